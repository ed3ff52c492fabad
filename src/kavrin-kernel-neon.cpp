// NEON kernels for aarch64: byte population counts (vcntq_u8) of 128-bit
// vectors, summed per byte and folded with an across-vector add.
#include <algorithm>

#include "kavrin-kernel-isa.h"

#ifdef KAVRIN_KERNELS_NEON
#include <arm_neon.h>

namespace {

// Vectors counted into one byte-wise sum before it is folded: at most 8
// per byte each, so 16 vectors stay below 256.
constexpr int32_t kFold = 16;

inline uint8x16_t load128(const void* p) { return vld1q_u8(static_cast<const uint8_t*>(p)); }

// Distance over the first nv whole vectors (NV > 0 fixes nv).
template <int NV, bool Masked>
inline int32_t vector_distance(const unsigned char* r, const unsigned char* q,
                               const unsigned char* m, int32_t nv) {
    if constexpr (NV > 0) nv = NV;
    uint32_t total = 0;
    for (int32_t v0 = 0; v0 < nv; v0 += kFold) {
        uint8x16_t acc = vdupq_n_u8(0);
        const int32_t end = std::min(v0 + kFold, nv);
        for (int32_t v = v0; v < end; ++v) {
            uint8x16_t x = veorq_u8(load128(r + 16 * v), load128(q + 16 * v));
            if constexpr (Masked) x = vandq_u8(x, load128(m + 16 * v));
            acc = vaddq_u8(acc, vcntq_u8(x));
        }
        total += vaddlvq_u8(acc);
    }
    return int32_t(total);
}

// The whole distance: vectors, then the 32-bit words past the last one.
template <int NV, bool Masked>
inline int32_t neon_distance(const unsigned char* r, const unsigned char* q, const unsigned char* m,
                             int32_t words32) {
    const int32_t nv = NV ? NV : words32 / 4;
    int32_t d = vector_distance<NV, Masked>(r, q, m, nv);
    if (NV == 0 && 4 * nv < words32) d += scalar_distance<0, Masked>(q, m, r, 4 * nv, words32);
    return d;
}

template <int NV, class Records>
void neon_distances(const KernelQuery& q, Records at, size_t n, int32_t* out) {
    const unsigned char* qb = bytes_of(q.bits.data());
    const unsigned char* qm = bytes_of(q.mask.data());
    for (size_t i = 0; i < n; ++i) out[i] = neon_distance<NV, true>(at(i), qb, qm, q.words32);
}

template <int NV>
void neon_strided(const KernelQuery& q, const unsigned char* bits, size_t stride, size_t n,
                  int32_t* out) {
    neon_distances<NV>(q, StridedRecords{bits, stride}, n, out);
}

template <int NV>
void neon_gathered(const KernelQuery& q, const unsigned char* const* bits, size_t n, int32_t* out) {
    neon_distances<NV>(q, GatheredRecords{bits, n, size_t(q.words32) * 4}, n, out);
}

template <int NV>
void neon_block(const KernelBlock& b, const unsigned char* bits, size_t stride, int64_t first,
                int64_t n) {
    for (int64_t r = 0; r < n; ++r) {
        const unsigned char* rec = bits + size_t(r) * stride;
        for (int32_t i = 0; i < b.queries; ++i) {
            const unsigned char* q = bytes_of(b.words + size_t(i) * size_t(b.stride));
            const int32_t d = neon_distance<NV, false>(rec, q, nullptr, b.words32);
            if (d < b.limits[i]) b.hit(b.context, i, d, first + r);
        }
    }
}

template <int NV>
HammingKernel neon_kernel(int32_t words32) {
    return HammingKernel{KernelIsa::Neon,   words32,        neon_strided<NV>,
                         neon_gathered<NV>, neon_block<NV>, column_distances<ScalarLineOps>};
}

}  // namespace

// Unrolled for 256, 512, 1024, 2048 and 4096 bits; below one vector the
// scalar kernels do the work.
HammingKernel NeonKernel(int32_t words32) {
    switch (words32) {
        case 8: return neon_kernel<2>(words32);
        case 16: return neon_kernel<4>(words32);
        case 32: return neon_kernel<8>(words32);
        case 64: return neon_kernel<16>(words32);
        case 128: return neon_kernel<32>(words32);
        default:
            if (words32 < 4) return scalar_kernel_for(KernelIsa::Neon, words32);
            return neon_kernel<0>(words32);
    }
}

#endif
