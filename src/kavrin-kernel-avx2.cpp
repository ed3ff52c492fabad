// AVX2 kernels (built with -mavx2 -mpopcnt): population counts of 256-bit
// vectors by nibble table lookups (vpshufb), summed per byte and folded
// with vpsadbw; four records or four queries share one lane-sum.
#include <algorithm>

#include "kavrin-kernel-isa.h"

#ifdef KAVRIN_KERNELS_X86
#include <immintrin.h>

namespace {

// Vectors counted into one byte-wise sum before it is folded: at most 8
// per byte each, so 16 vectors stay below 256.
constexpr int32_t kFold = 16;

inline __m256i load256(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }

inline __m256i popcount_bytes(__m256i x) {
    const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1,
                                           2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
    const __m256i low = _mm256_set1_epi8(0x0f);
    const __m256i lo = _mm256_shuffle_epi8(table, _mm256_and_si256(x, low));
    const __m256i hi = _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(x, 4), low));
    return _mm256_add_epi8(lo, hi);
}

// Lane k of the result is the sum of the four 64-bit lanes of s[k].
inline __m256i sum_lanes4(const __m256i* s) {
    const __m256i ab =
        _mm256_add_epi64(_mm256_unpacklo_epi64(s[0], s[1]), _mm256_unpackhi_epi64(s[0], s[1]));
    const __m256i cd =
        _mm256_add_epi64(_mm256_unpacklo_epi64(s[2], s[3]), _mm256_unpackhi_epi64(s[2], s[3]));
    return _mm256_add_epi64(_mm256_permute2x128_si256(ab, cd, 0x20),
                            _mm256_permute2x128_si256(ab, cd, 0x31));
}

// Four 64-bit partial sums of the distance over the first nv vectors
// (NV > 0 fixes nv). Masked = false counts every bit.
template <int NV, bool Masked>
inline __m256i vector_sums(const unsigned char* r, const uint64_t* q, const uint64_t* m,
                           int32_t nv) {
    if constexpr (NV > 0) nv = NV;
    __m256i total = _mm256_setzero_si256();
    for (int32_t v0 = 0; v0 < nv; v0 += kFold) {
        __m256i acc = _mm256_setzero_si256();
        const int32_t end = std::min(v0 + kFold, nv);
        for (int32_t v = v0; v < end; ++v) {
            __m256i x = _mm256_xor_si256(load256(r + 32 * v), load256(q + 4 * v));
            if constexpr (Masked) x = _mm256_and_si256(x, load256(m + 4 * v));
            acc = _mm256_add_epi8(acc, popcount_bytes(x));
        }
        total = _mm256_add_epi64(total, _mm256_sad_epu8(acc, _mm256_setzero_si256()));
    }
    return total;
}

// The low 32 bits of the four 64-bit lanes.
inline __m128i narrow_lanes(__m256i v) {
    return _mm256_castsi256_si128(
        _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)));
}

// Four records per lane-sum; the words past the last whole vector (widths
// other than the unrolled ones) and the last n mod 4 records are counted by
// the scalar kernel.
template <int NV, class Records>
void avx2_distances(const KernelQuery& q, Records at, size_t n, int32_t* out) {
    const int32_t nv = NV ? NV : q.words32 / 8;
    const int32_t tail = 8 * nv;
    const unsigned char* qb = bytes_of(q.bits.data());
    const unsigned char* qm = bytes_of(q.mask.data());
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        __m256i s[4];
        for (int k = 0; k < 4; ++k)
            s[k] = vector_sums<NV, true>(at(i + size_t(k)), q.bits.data(), q.mask.data(), nv);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), narrow_lanes(sum_lanes4(s)));
        if (NV == 0 && tail < q.words32)
            for (size_t k = i; k < i + 4; ++k)
                out[k] += scalar_distance<0, true>(qb, qm, at(k), tail, q.words32);
    }
    for (; i < n; ++i) out[i] = scalar_distance<0, true>(qb, qm, at(i), 0, q.words32);
}

template <int NV>
void avx2_strided(const KernelQuery& q, const unsigned char* bits, size_t stride, size_t n,
                  int32_t* out) {
    avx2_distances<NV>(q, StridedRecords{bits, stride}, n, out);
}

template <int NV>
void avx2_gathered(const KernelQuery& q, const unsigned char* const* bits, size_t n, int32_t* out) {
    avx2_distances<NV>(q, GatheredRecords{bits, n, size_t(q.words32) * 4}, n, out);
}

// Every query of the block against each record, four queries per lane-sum.
// Records of up to four vectors stay in registers for the whole block.
template <int NV>
void avx2_block(const KernelBlock& b, const unsigned char* bits, size_t stride, int64_t first,
                int64_t n) {
    constexpr bool kHeld = NV > 0 && NV <= 4;
    const int32_t nv = NV ? NV : b.words32 / 8;
    const int32_t tail = 8 * nv;
    const int32_t groups = (b.queries + 3) / 4;
    for (int64_t r = 0; r < n; ++r) {
        const unsigned char* rec = bits + size_t(r) * stride;
        __m256i held[kHeld ? NV : 1];
        if constexpr (kHeld)
            for (int32_t v = 0; v < NV; ++v) held[v] = load256(rec + 32 * v);
        for (int32_t g = 0; g < groups; ++g) {
            const uint64_t* q0 = b.words + size_t(4 * g) * size_t(b.stride);
            __m256i s[4];
            for (int k = 0; k < 4; ++k) {
                const uint64_t* q = q0 + size_t(k) * size_t(b.stride);
                if constexpr (kHeld) {
                    __m256i acc = _mm256_setzero_si256();
                    for (int32_t v = 0; v < NV; ++v)
                        acc = _mm256_add_epi8(
                            acc, popcount_bytes(_mm256_xor_si256(held[v], load256(q + 4 * v))));
                    s[k] = _mm256_sad_epu8(acc, _mm256_setzero_si256());
                } else {
                    s[k] = vector_sums<NV, false>(rec, q, nullptr, nv);
                }
            }
            __m256i d = sum_lanes4(s);
            if (NV == 0 && tail < b.words32) {
                alignas(32) int64_t t[4];
                for (int k = 0; k < 4; ++k)
                    t[k] = scalar_distance<0, false>(bytes_of(q0 + size_t(k) * size_t(b.stride)),
                                                     nullptr, rec, tail, b.words32);
                d = _mm256_add_epi64(d, load256(t));
            }
            const __m256i enter = _mm256_cmpgt_epi64(load256(b.limits + 4 * g), d);
            const int mask = _mm256_movemask_pd(_mm256_castsi256_pd(enter));
            if (mask == 0) continue;
            alignas(32) int64_t dist[4];
            _mm256_store_si256(reinterpret_cast<__m256i*>(dist), d);
            for (int k = 0; k < 4; ++k)
                if (mask >> k & 1) b.hit(b.context, 4 * g + k, int32_t(dist[k]), first + r);
        }
    }
}

// A line of columns in two registers.
struct Avx2LineOps {
    struct V {
        __m256i lo, hi;
    };
    static V load(const KernelLine* line) {
        return {load256(line->words), load256(line->words + 4)};
    }
    static void store(uint64_t* to, const V& v) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), v.lo);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 4), v.hi);
    }
    static V zero() { return {_mm256_setzero_si256(), _mm256_setzero_si256()}; }
    static V broadcast(uint64_t word) {
        const __m256i w = _mm256_set1_epi64x(int64_t(word));
        return {w, w};
    }
    static V xor_(const V& a, const V& b) {
        return {_mm256_xor_si256(a.lo, b.lo), _mm256_xor_si256(a.hi, b.hi)};
    }
    static V and_(const V& a, const V& b) {
        return {_mm256_and_si256(a.lo, b.lo), _mm256_and_si256(a.hi, b.hi)};
    }
    static void csa(V* carry, V* sum, const V& a, const V& b, const V& c) {
        const V u = xor_(a, b);
        const V both = and_(a, b), one = and_(u, c);
        *carry = {_mm256_or_si256(both.lo, one.lo), _mm256_or_si256(both.hi, one.hi)};
        *sum = xor_(u, c);
    }
};

template <int NV>
HammingKernel avx2_kernel(int32_t words32) {
    return HammingKernel{KernelIsa::Avx2,   words32,        avx2_strided<NV>,
                         avx2_gathered<NV>, avx2_block<NV>, column_distances<Avx2LineOps>};
}

}  // namespace

// Unrolled for 256, 512, 1024, 2048 and 4096 bits; below one vector the
// scalar kernels (built here with popcnt) do the work.
HammingKernel Avx2Kernel(int32_t words32) {
    switch (words32) {
        case 8: return avx2_kernel<1>(words32);
        case 16: return avx2_kernel<2>(words32);
        case 32: return avx2_kernel<4>(words32);
        case 64: return avx2_kernel<8>(words32);
        case 128: return avx2_kernel<16>(words32);
        default:
            if (words32 < 8) return scalar_kernel_for(KernelIsa::Avx2, words32);
            return avx2_kernel<0>(words32);
    }
}

#endif
