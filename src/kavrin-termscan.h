// Term characters found 64 bytes at a time: a CHARMASK's byte classes as
// at most three ranges tested 16 bytes at once, and the runs of term
// characters of a text, each found with a few bit operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kavrin-kernel.h"

#ifdef KAVRIN_SSE2
#include <emmintrin.h>
#endif

// The term characters as at most three byte ranges [lo, lo + span], so that
// 16 bytes are classified at once; count -1: the table is not three ranges.
// Each range's bounds are kept as 16 copies, ready to load; fewer than three
// ranges repeat the first, so that every block tests three.
struct CharRanges {
    int count = 0;
    alignas(16) unsigned char lo[3][16] = {}, span[3][16] = {};
};

// A CHARMASK table (non-zero: a term character) and its ranges.
struct CharClasses {
    int32_t charmask[256] = {0};
    CharRanges ranges;
};

// The ranges of CHARMASK table `table`: count 0 when it marks no byte, -1
// when it takes more than three ranges (bytes are then looked up one by one).
inline CharRanges ranges_of(const int32_t table[256]) {
    CharRanges r;
    for (int c = 0; c < 256; ++c) {
        if (!table[c] || (c > 0 && table[c - 1])) continue;
        int last = c;
        while (last < 255 && table[last + 1]) ++last;
        if (r.count == 3) return CharRanges{-1};
        std::memset(r.lo[r.count], c, 16);
        std::memset(r.span[r.count++], last - c, 16);
    }
    for (int j = r.count; r.count > 0 && j < 3; ++j) {
        std::memcpy(r.lo[j], r.lo[0], 16);
        std::memcpy(r.span[j], r.span[0], 16);
    }
    return r;
}

// Bit i set: byte i of the 64 at `p` is a term character.
inline uint64_t classify(const CharClasses& cc, const unsigned char* p) {
#ifdef KAVRIN_SSE2
    if (cc.ranges.count > 0) {
        __m128i lo[3], span[3];
        for (int j = 0; j < 3; ++j) {
            lo[j] = _mm_load_si128(reinterpret_cast<const __m128i*>(cc.ranges.lo[j]));
            span[j] = _mm_load_si128(reinterpret_cast<const __m128i*>(cc.ranges.span[j]));
        }
        uint64_t bits = 0;
        for (int k = 0; k < 4; ++k) {
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
            __m128i in = _mm_setzero_si128();
            for (int j = 0; j < 3; ++j) {
                // c - lo <= span, unsigned: min(d, span) == d
                const __m128i d = _mm_sub_epi8(c, lo[j]);
                in = _mm_or_si128(in, _mm_cmpeq_epi8(_mm_min_epu8(d, span[j]), d));
            }
            bits |= uint64_t(uint32_t(_mm_movemask_epi8(in))) << (16 * k);
        }
        return bits;
    }
#endif
    uint64_t bits = 0;
    for (unsigned i = 0; i < 64; ++i) bits |= uint64_t(cc.charmask[p[i]] != 0) << i;
    return bits;
}

// The term characters of the block of `text` starting at `at`; none past
// `length`.
inline uint64_t block_bits(const CharClasses& cc, const unsigned char* text, size_t at,
                           size_t length) {
    if (length - at >= 64) return classify(cc, text + at);
    unsigned char tail[64] = {0};
    std::memcpy(tail, text + at, length - at);
    return classify(cc, tail) & ((uint64_t(1) << (length - at)) - 1);
}

// The runs of term characters of a text, found from the bit mask of each
// block of 64 bytes: a run costs a few bit operations, not a branch per byte.
struct RunFinder {
    const CharClasses& classes;
    const unsigned char* text;
    size_t length;
    size_t block = 0;  // where the block of `bits` starts
    uint64_t bits;     // its term characters not yet taken into a run

    RunFinder(const CharClasses& cc, const unsigned char* t, size_t n)
        : classes(cc), text(t), length(n), bits(block_bits(cc, t, 0, n)) {}

    // The next run [start, end); false when the text holds no more.
    bool next(size_t& start, size_t& end) {
        while (bits == 0) {
            block += 64;
            if (block >= length) return false;
            bits = block_bits(classes, text, block, length);
        }
        const unsigned first = unsigned(__builtin_ctzll(bits));
        start = block + first;
        uint64_t rest = ~bits & (~uint64_t(0) << first);
        while (rest == 0) {  // the run goes on into the next block
            block += 64;
            if (block >= length) {
                end = length;
                bits = 0;
                return true;
            }
            bits = block_bits(classes, text, block, length);
            rest = ~bits;
        }
        const unsigned last = unsigned(__builtin_ctzll(rest));
        end = block + last;
        bits &= ~uint64_t(0) << last;
        return true;
    }
};
