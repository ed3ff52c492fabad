// Which bytes of a text are term characters: a CHARMASK's byte classes (as
// at most three ranges tested 16 bytes at once), the runs they make, each
// found with a few bit operations, and the markup filters' view of tags and
// character references.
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

// TARGET-FORMAT-FILTER: "xml" takes every "<" for a tag and every "&" for a
// reference; "markup" only those that can start one, so that the text of
// "AT&T" or "a < b" is kept.
enum MarkupFilter { FILTER_NONE = 0, FILTER_XML = 1, FILTER_MARKUP = 2 };

inline bool ascii_letter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
inline bool ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool hex_digit(unsigned char c) {
    return ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}

// Whether the "<" just before `at` opens markup: a tag name, an end tag, a
// declaration or comment, or a processing instruction.
inline bool opens_tag(const unsigned char* text, size_t at, size_t length) {
    if (at >= length) return false;
    const unsigned char c = text[at];
    return ascii_letter(c) || c == '/' || c == '!' || c == '?';
}

// Whether the "&" just before `at` starts a character reference: "&name;"
// (a letter, then letters and digits), "&#123;" or "&#x1F;". The look ends
// at the first byte that cannot belong to one, and never reaches another
// "&", so that every byte is looked at by at most one reference.
inline bool starts_reference(const unsigned char* text, size_t at, size_t length) {
    size_t p = at;
    if (p < length && text[p] == '#') {
        ++p;
        const bool hex = p < length && (text[p] | 0x20) == 'x';
        if (hex) ++p;
        const size_t digits = p;
        while (p < length && (hex ? hex_digit(text[p]) : ascii_digit(text[p]))) ++p;
        return p > digits && p < length && text[p] == ';';
    }
    if (p >= length || !ascii_letter(text[p])) return false;
    while (p < length && (ascii_letter(text[p]) || ascii_digit(text[p]))) ++p;
    return p < length && text[p] == ';';
}

// Where the markup filter stands in a text: within a tag or a reference.
struct MarkupState {
    bool in_tag = false, in_ref = false;
};

// Whether byte `p` of `text` is a term character of `charmask` under markup
// filter `Filter`; one table lookup per byte, and each filter is compiled in or out
// so the plain scan carries no state tests.
template <int Filter>
inline bool filtered_term_char(MarkupState& m, const int32_t charmask[256],
                               const unsigned char* text, size_t p, size_t length) {
    const unsigned char c = text[p];
    if constexpr (Filter == FILTER_MARKUP) {
        // A "<" or "&" that starts no markup is text like any other byte; a
        // reference is known whole before it is entered, so its ";" always
        // comes before the next "<".
        if (m.in_tag) {
            if (c == '>') m.in_tag = false;
            return false;
        }
        if (m.in_ref) {
            if (c == ';') m.in_ref = false;
            return false;
        }
        if (c == '<' && opens_tag(text, p + 1, length)) {
            m.in_tag = true;
            return false;
        }
        if (c == '&' && starts_reference(text, p + 1, length)) {
            m.in_ref = true;
            return false;
        }
        return charmask[c] != 0;
    } else if constexpr (Filter == FILTER_XML) {
        if (c == '<') {
            m.in_tag = true;
            m.in_ref = false;
            return false;
        }
        if (c == '&') {
            if (!m.in_tag) m.in_ref = true;
            return false;
        }
        if (m.in_ref && c == ';') {
            m.in_ref = false;
            return false;
        }
        if (m.in_tag) {
            if (c == '>') m.in_tag = false;
            return false;
        }
        return !m.in_ref && charmask[c];
    } else {
        return charmask[c] != 0;
    }
}
