/*
 * Picks the instruction set whose distance kernels serve a width, and puts queries into the padded
 * form those kernels read. A choice joins the environment cap, the CPU test and the per-set
 * factories; a query goes to the row kernels as it is, or is first turned into a list of positions
 * for the column kernel. Widths in bits are cut to whole 32-bit words here, negative ones counting
 * as zero.
 */
#include "kavrin-kernel.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "kavrin-kernel-isa.h"

HammingKernel ScalarKernel(int32_t words32) {
    return scalar_kernel_for(KernelIsa::Scalar, words32);
}

const char* KernelIsaName(KernelIsa isa) {
    switch (isa) {
        case KernelIsa::Scalar: return "scalar";
        case KernelIsa::Avx2: return "avx2";
        case KernelIsa::Avx512: return "avx512";
        case KernelIsa::Neon: return "neon";
    }
    return "unknown";
}

bool KernelIsaAvailable(KernelIsa isa) {
    switch (isa) {
        case KernelIsa::Scalar: return true;
#ifdef KAVRIN_KERNELS_X86
        case KernelIsa::Avx2:
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
        case KernelIsa::Avx512:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vpopcntdq");
#endif
#ifdef KAVRIN_KERNELS_NEON
        case KernelIsa::Neon: return true;  // part of every aarch64 CPU
#endif
        default: return false;
    }
}

KernelIsa KernelBestIsa() {
    static const KernelIsa best = [] {
        // KAVRIN_KERNEL caps the choice, so that a benchmark can measure a
        // weaker set (avx2 on an AVX-512 CPU, say) on the same machine; an
        // unknown name, or a set the CPU lacks, leaves the choice as it is.
        constexpr KernelIsa kBestFirst[] = {KernelIsa::Avx512, KernelIsa::Avx2, KernelIsa::Neon,
                                            KernelIsa::Scalar};
        const char* cap = getenv("KAVRIN_KERNEL");
        size_t from = 0;
        // from becomes the cap's place in the list, so weaker sets remain as fallbacks: avx2 gives
        // 1, and the search below starts past Avx512.
        for (size_t i = 0; cap && i < std::size(kBestFirst); ++i)
            if (strcmp(cap, KernelIsaName(kBestFirst[i])) == 0 && KernelIsaAvailable(kBestFirst[i]))
                from = i;
        for (size_t i = from; i < std::size(kBestFirst); ++i)
            if (KernelIsaAvailable(kBestFirst[i])) return kBestFirst[i];
        return KernelIsa::Scalar;
    }();
    return best;
}

HammingKernel KernelFor(KernelIsa isa, int32_t width) {
    const int32_t words32 = std::max(width, 0) / 32;
    switch (isa) {
#ifdef KAVRIN_KERNELS_X86
        case KernelIsa::Avx2: return Avx2Kernel(words32);
        case KernelIsa::Avx512: return Avx512Kernel(words32);
#endif
#ifdef KAVRIN_KERNELS_NEON
        case KernelIsa::Neon: return NeonKernel(words32);
#endif
        default: return ScalarKernel(words32);
    }
}

HammingKernel ChooseKernel(int32_t width) { return KernelFor(KernelBestIsa(), width); }

int32_t KernelQueryStride(int32_t width) {
    // Counted in 64-bit words: 1056 bits are 33 words of 32 bits, (33 + 15) / 16 = 3 lines, times
    // 8 gives 24. Width 0 would give 0 and is raised to one line.
    return std::max((std::max(width, 0) / 32 + 15) / 16 * 8, 8);
}

void SetKernelQuery(KernelQuery* q, int32_t width, const unsigned char* bits,
                    const unsigned char* mask) {
    q->words32 = std::max(width, 0) / 32;
    const size_t words = size_t(KernelQueryStride(width));
    const size_t bytes = size_t(q->words32) * 4;
    // assign also clears what an earlier query left, so the padding has a zero mask and adds
    // nothing when a kernel loads a whole line. The all-ones fill for a null mask stops at the
    // counted bytes for the same reason.
    q->bits.assign(words, 0);
    q->mask.assign(words, 0);
    memcpy(q->bits.data(), bits, bytes);
    if (mask)
        memcpy(q->mask.data(), mask, bytes);
    else
        memset(q->mask.data(), 0xff, bytes);
}

KernelQuery MakeKernelQuery(int32_t width, const unsigned char* bits, const unsigned char* mask) {
    KernelQuery q;
    SetKernelQuery(&q, width, bits, mask);
    return q;
}

KernelColumnQuery MakeKernelColumnQuery(const KernelQuery& q) {
    KernelColumnQuery c;
    const size_t positions = size_t(q.words32) * 32;
    for (size_t w = 0; w * 64 < positions; ++w) {
        uint64_t mask = q.mask[w];
        // An odd word count ends in half a 64-bit word: with 96 positions, w = 1 keeps the low 32
        // bits. The test keeps the shift below 64.
        if (positions - w * 64 < 64) mask &= (uint64_t(1) << (positions - w * 64)) - 1;
        // mask &= mask - 1 clears the lowest set bit, so positions come out ascending: binary 1010
        // gives 1, then 3.
        for (; mask; mask &= mask - 1) {
            const unsigned bit = unsigned(std::countr_zero(mask));
            c.positions.push_back(uint32_t(w * 64 + bit));
            c.flips.push_back(q.bits[w] >> bit & 1 ? ~uint64_t(0) : 0);
        }
    }
    return c;
}

void KernelTranspose64(uint64_t a[64]) { transpose64(a); }

int32_t KernelDistance(int32_t width, const unsigned char* a, const unsigned char* mask,
                       const unsigned char* b) {
    return scalar_distance<0, true>(a, mask, b, 0, std::max(width, 0) / 32);
}
