// Inside the kernel module: which instruction sets this build has, the
// entry point of each set's translation unit, and the scalar kernels every
// translation unit builds with its own flags (so each copy has internal
// linkage: a copy built for AVX2 must never stand in for the portable one).
#pragma once

#include <algorithm>
#include <bit>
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

// The column kernel of every instruction set. `Ops` gives the type V of a
// 64-byte line of columns and its operations: load, store, zero, broadcast
// of a word, xor and a carry-save adder (csa: the carry and the sum bits of
// a + b + c). A block's counts are kept in bit planes, one line per bit of
// the count: the positions are added 16 at a time by a Harley-Seal tree into
// planes of weight 1, 2, 4 and 8, whose carries of weight 16 ripple into the
// planes above. Eight blocks are counted together, so that each position's
// eight lines are read in one run while the planes stay in the L1 cache.
constexpr size_t kColumnGroup = 16;
constexpr size_t kColumnChunkBlocks = 8;
constexpr size_t kColumnAhead = 2 * kColumnGroup;
constexpr int kColumnMaxPlanes = 4 + 32;

// Transposes a 64 x 64 bit matrix in place (KernelTranspose64): six
// rounds, each swapping the off-diagonal halves of every block of the size
// before.
inline void transpose64(uint64_t a[64]) {
    uint64_t m = 0x00000000FFFFFFFFull;
    for (unsigned j = 32; j != 0; j >>= 1, m ^= m << j) {
        for (unsigned k = 0; k < 64; k = ((k | j) + 1) & ~j) {
            const uint64_t t = ((a[k] >> j) ^ a[k | j]) & m;
            a[k | j] ^= t;
            a[k] ^= t << j;
        }
    }
}

// The records of one 64-bit word of a block whose count is at most `limit`
// (0 <= limit < 2^planes), compared plane by plane from the top.
inline uint64_t column_counts_within(const uint64_t (*planes)[8], int count_planes, size_t word,
                                     int32_t limit) {
    uint64_t below = 0, equal = ~uint64_t(0);
    for (int p = count_planes - 1; p >= 0; --p) {
        const uint64_t bits = planes[p][word];
        if (limit >> p & 1) {
            below |= equal & ~bits;
            equal &= bits;
        } else {
            equal &= ~bits;
        }
    }
    return below | equal;
}

// Writes the distances of records [from, to) of the block starting at
// record `base` from its stored planes.
inline void column_block_out(const uint64_t (*planes)[8], int count_planes, size_t base,
                             size_t from, size_t to, size_t first, int32_t limit, int32_t max_count,
                             int32_t* out) {
    for (size_t r = from; r < to;) {
        const size_t word = (r - base) / 64;
        const size_t word_end = std::min(to, base + 64 * (word + 1));
        // Every count is at most max_count: at or above it, no comparison.
        const uint64_t near = limit >= max_count ? ~uint64_t(0)
                              : limit < 0        ? 0
                                          : column_counts_within(planes, count_planes, word, limit);
        if (std::popcount(near) > 16) {
            // Most of the word is wanted: its counts all at once, the
            // planes transposed into one count per record.
            uint64_t counts[64] = {};
            for (int p = 0; p < count_planes; ++p) counts[p] = planes[p][word];
            transpose64(counts);
            for (; r < word_end; ++r) {
                const unsigned bit = unsigned((r - base) % 64);
                out[r - first] = near >> bit & 1 ? int32_t(counts[bit]) : limit + 1;
            }
            continue;
        }
        for (; r < word_end; ++r) {
            const unsigned bit = unsigned((r - base) % 64);
            if (!(near >> bit & 1)) {
                out[r - first] = limit + 1;
                continue;
            }
            int32_t d = 0;
            for (int p = 0; p < count_planes; ++p) d |= int32_t(planes[p][word] >> bit & 1) << p;
            out[r - first] = d;
        }
    }
}

template <class Ops>
void column_distances(const KernelColumnQuery& q, const KernelColumns& c, size_t first, size_t n,
                      int32_t limit, int32_t* out) {
    using V = typename Ops::V;
    if (n == 0) return;
    const size_t m = q.positions.size();
    const int planes = 4 + std::bit_width(m >> 4);
    static const KernelLine kZeroLines[kColumnChunkBlocks] = {};
    const size_t end_block = (first + n + kColumnBlockRecords - 1) / kColumnBlockRecords;
    for (size_t b0 = first / kColumnBlockRecords; b0 < end_block; b0 += kColumnChunkBlocks) {
        const size_t blocks = std::min(kColumnChunkBlocks, end_block - b0);
        V count[kColumnChunkBlocks][kColumnMaxPlanes];
        for (size_t j = 0; j < blocks; ++j)
            for (int p = 0; p < planes; ++p) count[j][p] = Ops::zero();
        for (size_t g = 0; g < m; g += kColumnGroup) {
            const KernelLine* src[kColumnGroup];
            V flip[kColumnGroup];
            for (size_t k = 0; k < kColumnGroup; ++k) {
                // A last group short of 16 adds lines of zeros.
                const bool in = g + k < m;
                src[k] = in ? c.lines + size_t(q.positions[g + k]) * c.blocks + b0 : kZeroLines;
                flip[k] = Ops::broadcast(in ? q.flips[g + k] : 0);
                // The lines two groups on are asked for now: the positions
                // lie anywhere in the columns, beyond what the processor
                // would guess.
                if (g + kColumnAhead + k < m) {
                    const KernelLine* ahead =
                        c.lines + size_t(q.positions[g + kColumnAhead + k]) * c.blocks + b0;
                    for (size_t j = 0; j < blocks; ++j) __builtin_prefetch(ahead + j);
                }
            }
            for (size_t j = 0; j < blocks; ++j) {
                V v[kColumnGroup];
                for (size_t k = 0; k < kColumnGroup; ++k)
                    v[k] = Ops::xor_(Ops::load(src[k] + j), flip[k]);
                V* w = count[j];
                V twos_a, twos_b, fours_a, fours_b, eights_a, eights_b, sixteens;
                Ops::csa(&twos_a, &w[0], w[0], v[0], v[1]);
                Ops::csa(&twos_b, &w[0], w[0], v[2], v[3]);
                Ops::csa(&fours_a, &w[1], w[1], twos_a, twos_b);
                Ops::csa(&twos_a, &w[0], w[0], v[4], v[5]);
                Ops::csa(&twos_b, &w[0], w[0], v[6], v[7]);
                Ops::csa(&fours_b, &w[1], w[1], twos_a, twos_b);
                Ops::csa(&eights_a, &w[2], w[2], fours_a, fours_b);
                Ops::csa(&twos_a, &w[0], w[0], v[8], v[9]);
                Ops::csa(&twos_b, &w[0], w[0], v[10], v[11]);
                Ops::csa(&fours_a, &w[1], w[1], twos_a, twos_b);
                Ops::csa(&twos_a, &w[0], w[0], v[12], v[13]);
                Ops::csa(&twos_b, &w[0], w[0], v[14], v[15]);
                Ops::csa(&fours_b, &w[1], w[1], twos_a, twos_b);
                Ops::csa(&eights_b, &w[2], w[2], fours_a, fours_b);
                Ops::csa(&sixteens, &w[3], w[3], eights_a, eights_b);
                for (int p = 4; p < planes; ++p) {
                    const V carry = Ops::and_(w[p], sixteens);
                    w[p] = Ops::xor_(w[p], sixteens);
                    sixteens = carry;
                }
            }
        }
        for (size_t j = 0; j < blocks; ++j) {
            alignas(64) uint64_t stored[kColumnMaxPlanes][8];
            for (int p = 0; p < planes; ++p) Ops::store(stored[p], count[j][p]);
            const size_t base = (b0 + j) * kColumnBlockRecords;
            column_block_out(stored, planes, base, std::max(first, base),
                             std::min(first + n, base + kColumnBlockRecords), first, limit,
                             int32_t(m), out);
        }
    }
}

// A line as eight words, for the portable column kernel.
struct ScalarLineOps {
    struct V {
        uint64_t w[8];
    };
    static V load(const KernelLine* line) {
        V v;
        memcpy(v.w, line->words, sizeof v.w);
        return v;
    }
    static void store(uint64_t* to, const V& v) { memcpy(to, v.w, sizeof v.w); }
    static V zero() { return V{}; }
    static V broadcast(uint64_t word) {
        V v;
        for (uint64_t& x : v.w) x = word;
        return v;
    }
    static V xor_(const V& a, const V& b) {
        V v;
        for (int i = 0; i < 8; ++i) v.w[i] = a.w[i] ^ b.w[i];
        return v;
    }
    static V and_(const V& a, const V& b) {
        V v;
        for (int i = 0; i < 8; ++i) v.w[i] = a.w[i] & b.w[i];
        return v;
    }
    static void csa(V* carry, V* sum, const V& a, const V& b, const V& c) {
        for (int i = 0; i < 8; ++i) {
            const uint64_t u = a.w[i] ^ b.w[i];
            carry->w[i] = (a.w[i] & b.w[i]) | (u & c.w[i]);
            sum->w[i] = u ^ c.w[i];
        }
    }
};

// The scalar kernels unrolled for `Fixed` words (0: any width), labelled `isa`.
template <int Fixed>
HammingKernel scalar_kernel(KernelIsa isa, int32_t words32) {
    return HammingKernel{isa,
                         words32,
                         scalar_strided<Fixed>,
                         scalar_gathered<Fixed>,
                         scalar_block<Fixed>,
                         column_distances<ScalarLineOps>};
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
