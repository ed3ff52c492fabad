// Inside the kernel module: which instruction sets this build has, the
// entry point of each set's translation unit, and the scalar kernels every
// translation unit builds with its own flags (so each copy has internal
// linkage: a copy built for AVX2 must never stand in for the portable one).
#pragma once

#include <cstring>

#include "kavrin-kernel.h"

#if !defined(KAVRIN_NO_INTRINSICS) && defined(__GNUC__) && defined(__x86_64__)
#define KAVRIN_KERNELS_X86 1
#endif
#if !defined(KAVRIN_NO_INTRINSICS) && defined(__aarch64__)
#define KAVRIN_KERNELS_NEON 1
#endif

// Each instruction set's entry point: its kernels for `words32` counted
// 32-bit words; KernelFor picks among them.
HammingKernel ScalarKernel(int32_t words32);
#ifdef KAVRIN_KERNELS_X86
HammingKernel Avx2Kernel(int32_t words32);
HammingKernel Avx512Kernel(int32_t words32);
#endif
#ifdef KAVRIN_KERNELS_NEON
HammingKernel NeonKernel(int32_t words32);
#endif

namespace {

// Loads from any byte offset: a record's bits need not be aligned.
inline uint64_t load64(const unsigned char* p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

// The odd last 32-bit word of a record.
inline uint32_t load32(const unsigned char* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// The bytes of a query's padded words.
inline const unsigned char* bytes_of(const uint64_t* words) {
    return reinterpret_cast<const unsigned char*>(words);
}

// Distance over the 32-bit words [from, to), as 64-bit words and an odd
// last 32-bit word. Fixed > 0 fixes `to` at compile time (from 0), so that
// the loop unrolls; Masked = false counts every bit.
template <int Fixed, bool Masked>
inline int32_t scalar_distance(const unsigned char* q, const unsigned char* m,
                               const unsigned char* r, int32_t from, int32_t to) {
    if constexpr (Fixed > 0) {
        from = 0;
        to = Fixed;
    }
    uint64_t d = 0;
    int32_t i = from;
    for (; i + 2 <= to; i += 2) {
        uint64_t x = load64(q + 4 * i) ^ load64(r + 4 * i);
        if constexpr (Masked) x &= load64(m + 4 * i);
        d += uint64_t(__builtin_popcountll(x));
    }
    if (i < to) {
        uint32_t x = load32(q + 4 * i) ^ load32(r + 4 * i);
        if constexpr (Masked) x &= load32(m + 4 * i);
        d += uint64_t(__builtin_popcount(x));
    }
    return int32_t(d);
}

// Where record i's bits start: every `stride` bytes, or at bits[i].
struct StridedRecords {
    const unsigned char* bits;
    size_t stride;
    const unsigned char* operator()(size_t i) const { return bits + i * stride; }
};
// Gathered records are scattered through memory: each access starts the
// loads of every line of the record kRecordsAhead places on (a record that
// does not start on a line boundary touches one line more than its size
// asks for).
constexpr size_t kRecordsAhead = 8;

struct GatheredRecords {
    const unsigned char* const* bits;
    size_t n;
    size_t bytes;  // counted bytes of a record
    const unsigned char* operator()(size_t i) const {
        if (i + kRecordsAhead < n) {
            const uintptr_t from = reinterpret_cast<uintptr_t>(bits[i + kRecordsAhead]);
            for (uintptr_t line = from & ~uintptr_t(63); line < from + bytes; line += 64)
                __builtin_prefetch(reinterpret_cast<const void*>(line));
        }
        return bits[i];
    }
};

// out[i] = distance of record at(i) under the query's mask.
template <int Fixed, class Records>
void scalar_distances(const KernelQuery& q, Records at, size_t n, int32_t* out) {
    const unsigned char* qb = bytes_of(q.bits.data());
    const unsigned char* qm = bytes_of(q.mask.data());
    for (size_t i = 0; i < n; ++i)
        out[i] = scalar_distance<Fixed, true>(qb, qm, at(i), 0, q.words32);
}

// HammingKernel::strided by scalar_distance.
template <int Fixed>
void scalar_strided(const KernelQuery& q, const unsigned char* bits, size_t stride, size_t n,
                    int32_t* out) {
    scalar_distances<Fixed>(q, StridedRecords{bits, stride}, n, out);
}

// HammingKernel::gathered by scalar_distance.
template <int Fixed>
void scalar_gathered(const KernelQuery& q, const unsigned char* const* bits, size_t n,
                     int32_t* out) {
    scalar_distances<Fixed>(q, GatheredRecords{bits, n, size_t(q.words32) * 4}, n, out);
}

// HammingKernel::block by scalar_distance, every bit counted.
template <int Fixed>
void scalar_block(const KernelBlock& b, const unsigned char* bits, size_t stride, int64_t first,
                  int64_t n) {
    for (int64_t r = 0; r < n; ++r) {
        const unsigned char* rec = bits + size_t(r) * stride;
        for (int32_t i = 0; i < b.queries; ++i) {
            const unsigned char* q = bytes_of(b.words + size_t(i) * size_t(b.stride));
            const int32_t d = scalar_distance<Fixed, false>(q, nullptr, rec, 0, b.words32);
            if (d < b.limits[i]) b.hit(b.context, i, d, first + r);
        }
    }
}

// The scalar kernels unrolled for `Fixed` words (0: any width), labelled `isa`.
template <int Fixed>
HammingKernel scalar_kernel(KernelIsa isa, int32_t words32) {
    return HammingKernel{isa, words32, scalar_strided<Fixed>, scalar_gathered<Fixed>,
                         scalar_block<Fixed>};
}

// Fully unrolled for 64, 256, 512, 1024, 2048 and 4096 bits.
inline HammingKernel scalar_kernel_for(KernelIsa isa, int32_t words32) {
    switch (words32) {
        case 2: return scalar_kernel<2>(isa, words32);
        case 8: return scalar_kernel<8>(isa, words32);
        case 16: return scalar_kernel<16>(isa, words32);
        case 32: return scalar_kernel<32>(isa, words32);
        case 64: return scalar_kernel<64>(isa, words32);
        case 128: return scalar_kernel<128>(isa, words32);
        default: return scalar_kernel<0>(isa, words32);
    }
}

}  // namespace
