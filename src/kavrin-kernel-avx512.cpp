// AVX-512 kernels (built with -mavx512f -mavx512vpopcntdq -mpopcnt): 64-bit
// lane population counts; records are read with masked loads that never
// touch bytes past their counted words.
#include <algorithm>

#include "kavrin-kernel-isa.h"

#ifdef KAVRIN_KERNELS_X86
#include <immintrin.h>

namespace {

// The record's 32-bit words 16v ... 16v + 15 that are counted, zero beyond.
inline __m512i load_record(const unsigned char* r, int32_t words32, int32_t v) {
    const int32_t left = std::min(words32 - 16 * v, 16);
    return _mm512_maskz_loadu_epi32(__mmask16((1u << left) - 1), r + 64 * v);
}

// Lane k of the result is the sum of the eight lanes of a[k]: three rounds
// of adding the even and odd lanes of vector pairs.
inline __m512i sum_lanes8(const __m512i* a) {
    const __m512i even = _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14);
    const __m512i odd = _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15);
    __m512i v[8];
    for (int k = 0; k < 8; ++k) v[k] = a[k];
    for (int n = 8; n > 1; n /= 2)
        for (int k = 0; k < n / 2; ++k)
            v[k] = _mm512_add_epi64(_mm512_permutex2var_epi64(v[2 * k], even, v[2 * k + 1]),
                                    _mm512_permutex2var_epi64(v[2 * k], odd, v[2 * k + 1]));
    return v[0];
}

// Which of the record's 32-bit words a load counts: `whole` vectors of
// sixteen, then the `last` words of a vector cut short. Made once per call,
// so that no record's load waits on a mask computed beside it.
struct RecordLoads {
    int32_t whole;
    __mmask16 last;  // 0: no vector is cut short
    explicit RecordLoads(int32_t words32)
        : whole(words32 / 16), last(__mmask16((1u << (words32 % 16)) - 1)) {}
};

// The masked distance of one record, as eight 64-bit lane sums. NV > 0:
// exactly NV whole vectors, unrolled.
template <int NV>
inline __m512i record_sums(const KernelQuery& q, const unsigned char* r, const RecordLoads& loads) {
    const uint64_t* qb = q.bits.data();
    const uint64_t* qm = q.mask.data();
    auto count = [&](__m512i x, int32_t v) {
        x = _mm512_and_si512(_mm512_xor_si512(x, _mm512_loadu_si512(qb + 8 * v)),
                             _mm512_loadu_si512(qm + 8 * v));
        return _mm512_popcnt_epi64(x);
    };
    __m512i sum[2] = {_mm512_setzero_si512(), _mm512_setzero_si512()};
    const int32_t whole = NV ? NV : loads.whole;
    int32_t v = 0;
    for (; v < whole; ++v)
        sum[v & 1] = _mm512_add_epi64(sum[v & 1], count(_mm512_loadu_si512(r + 64 * v), v));
    if (NV == 0 && loads.last)
        sum[0] =
            _mm512_add_epi64(sum[0], count(_mm512_maskz_loadu_epi32(loads.last, r + 64 * v), v));
    return _mm512_add_epi64(sum[0], sum[1]);
}

// Eight records per lane-sum, the last n mod 8 one at a time.
template <int NV, class Records>
void avx512_distances(const KernelQuery& q, Records at, size_t n, int32_t* out) {
    const RecordLoads loads(q.words32);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m512i s[8];
        for (int k = 0; k < 8; ++k) s[k] = record_sums<NV>(q, at(i + size_t(k)), loads);
        alignas(64) int64_t d[8];
        _mm512_store_si512(d, sum_lanes8(s));
        for (int k = 0; k < 8; ++k) out[i + size_t(k)] = int32_t(d[k]);
    }
    for (; i < n; ++i) {
        alignas(64) int64_t lanes[8];
        _mm512_store_si512(lanes, record_sums<NV>(q, at(i), loads));
        int64_t d = 0;
        for (int64_t lane : lanes) d += lane;
        out[i] = int32_t(d);
    }
}

template <int NV>
void avx512_strided(const KernelQuery& q, const unsigned char* bits, size_t stride, size_t n,
                    int32_t* out) {
    avx512_distances<NV>(q, StridedRecords{bits, stride}, n, out);
}

template <int NV>
void avx512_gathered(const KernelQuery& q, const unsigned char* const* bits, size_t n,
                     int32_t* out) {
    avx512_distances<NV>(q, GatheredRecords{bits, n, size_t(q.words32) * 4}, n, out);
}

// The record in NV vectors, eight queries per lane-sum. NV 0: any width.
template <int NV>
void avx512_block(const KernelBlock& b, const unsigned char* bits, size_t stride, int64_t first,
                  int64_t n) {
    const int32_t nv = NV ? NV : b.stride / 8;
    constexpr int32_t kHeld = NV ? NV : 1;
    const int32_t groups = (b.queries + 7) / 8;
    for (int64_t d = 0; d < n; ++d) {
        const unsigned char* r = bits + size_t(d) * stride;
        __m512i rv[kHeld];
        if constexpr (NV > 0)
            for (int32_t v = 0; v < NV; ++v) rv[v] = load_record(r, b.words32, v);
        for (int32_t g = 0; g < groups; ++g) {
            __m512i acc[8];
            for (int32_t k = 0; k < 8; ++k) {
                const uint64_t* q = b.words + size_t(8 * g + k) * size_t(b.stride);
                __m512i sum = _mm512_setzero_si512();
                for (int32_t v = 0; v < nv; ++v) {
                    __m512i x;
                    if constexpr (NV > 0)
                        x = rv[v];
                    else
                        x = load_record(r, b.words32, v);
                    x = _mm512_xor_si512(x, _mm512_loadu_si512(q + 8 * v));
                    sum = _mm512_add_epi64(sum, _mm512_popcnt_epi64(x));
                }
                acc[k] = sum;
            }
            const __m512i distances = sum_lanes8(acc);
            const __mmask8 enter =
                _mm512_cmplt_epi64_mask(distances, _mm512_loadu_si512(b.limits + 8 * g));
            if (!enter) continue;
            alignas(64) int64_t dist[8];
            _mm512_store_si512(dist, distances);
            for (int32_t k = 0; k < 8; ++k)
                if (enter >> k & 1) b.hit(b.context, 8 * g + k, int32_t(dist[k]), first + d);
        }
    }
}

// A line of columns in one register; the carry-save adder is two
// three-input logic instructions (majority and xor).
struct Avx512LineOps {
    using V = __m512i;
    static V load(const KernelLine* line) { return _mm512_load_si512(line->words); }
    static void store(uint64_t* to, V v) { _mm512_store_si512(to, v); }
    static V zero() { return _mm512_setzero_si512(); }
    static V broadcast(uint64_t word) { return _mm512_set1_epi64(int64_t(word)); }
    static V xor_(V a, V b) { return _mm512_xor_si512(a, b); }
    static V and_(V a, V b) { return _mm512_and_si512(a, b); }
    static void csa(V* carry, V* sum, V a, V b, V c) {
        *carry = _mm512_ternarylogic_epi64(a, b, c, 0xE8);
        *sum = _mm512_ternarylogic_epi64(a, b, c, 0x96);
    }
};

template <int NV>
HammingKernel avx512_kernel(int32_t words32) {
    return HammingKernel{KernelIsa::Avx512,   words32,          avx512_strided<NV>,
                         avx512_gathered<NV>, avx512_block<NV>, column_distances<Avx512LineOps>};
}

}  // namespace

// Unrolled, and held in registers by the block kernel, for 512, 1024, 2048
// and 4096 bits.
HammingKernel Avx512Kernel(int32_t words32) {
    if (words32 % 16 != 0) return avx512_kernel<0>(words32);
    switch (words32 / 16) {
        case 1: return avx512_kernel<1>(words32);
        case 2: return avx512_kernel<2>(words32);
        case 4: return avx512_kernel<4>(words32);
        case 8: return avx512_kernel<8>(words32);
        default: return avx512_kernel<0>(words32);
    }
}

#endif
