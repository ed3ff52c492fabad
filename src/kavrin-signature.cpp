#include "kavrin-signature.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kavrin-document.h"
#include "kavrin-kernel.h"
#include "kavrin-sigsettings.h"
#include "kavrin-stats.h"
#include "kavrin-termvector.h"
#include "superfasthash.h"

#ifdef KAVRIN_SSE2
#include <emmintrin.h>
#endif

namespace {

// Read on every term: bound once rather than asked for each time.
const SignatureConfig& cfg = SignatureSettings();

// Truncation toward zero into the signed 32-bit range; not a number is 0.
int32_t clamp_int32(double x) {
    if (std::isnan(x)) return 0;
    if (x >= 2147483647.0) return INT32_MAX;
    if (x <= -2147483648.0) return INT32_MIN;
    return int32_t(x);
}

// The factor of a weighted term: a decimal number after optional white
// space, 0 when none can be read (hexadecimal, infinity and not-a-number
// spellings are not decimal numbers).
double read_factor(const char* text) {
    while (isspace((unsigned char)*text)) ++text;
    const char* p = text;
    if (*p == '+' || *p == '-') ++p;
    if (!(isdigit((unsigned char)p[0]) || (p[0] == '.' && isdigit((unsigned char)p[1]))))
        return 0.0;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) return 0.0;
    return strtod(text, nullptr);
}

// The weight under SIGNATURE-WEIGHTING of a term seen tf times in a text of
// dl terms (QUERY_LENGTH: a query), `statistic` as TermVectorAndStatistic
// gives it.
int32_t weight_of(int32_t tf, int32_t dl, int32_t statistic) {
    return cfg.weighting == WEIGHT_TFIDF
               ? TfIdfWeight(tf, statistic, TermStatsDocuments(), dl == QUERY_LENGTH)
               : TermWeight(tf, dl == QUERY_LENGTH ? 3 : dl, statistic, total_terms);
}

// The adds of 32-bit positions: vectors drawn at once rather than cached,
// and widths past 65536. Kept out of add_hashed, where inlined it would sit
// among the instructions of every cache hit.
__attribute__((noinline)) void add_wide(uint32_t* values, size_t size, const TermPositions& v,
                                        uint32_t add) {
    AddTermPositions<uint32_t>(values, size, v, add);
}

// The weighted term vector of a bare term (no weight suffix) added into
// the accumulators; `hash` is the term's SuperFastHash, shared by the
// statistics and the term-vector cache.
void add_hashed(SignatureCache* cache, Signature* sig, const char* term, size_t length,
                uint32_t hash, int32_t* vector_slot, int32_t tf, int32_t dl, double factor,
                DrawMode mode = DRAW_NOW) {
    int32_t statistic;
    const TermPositions v =
        TermVectorAndStatistic(cache, term, length, hash, vector_slot, &statistic, mode);
    const uint32_t add = uint32_t(clamp_int32(weight_of(tf, dl, statistic) * factor));
    if (!v.positions) {
        SignatureCache::PendingDraw& pending = cache->pending[cache->pending_count - 1];
        pending.values = &sig->values;
        pending.add = add;
        if (cache->pending_count == RANDLANES) CompleteTermDraws(cache);
        return;
    }
    uint32_t* values = reinterpret_cast<uint32_t*>(sig->values.data());
    if (v.narrow)
        AddTermPositions<uint16_t>(values, sig->values.size(), v, add);
    else
        add_wide(values, sig->values.size(), v, add);
}

void add_text(SignatureCache* cache, Signature* sig, const char* text, int32_t tf, int32_t dl,
              int weighted) {
    const char* colon = weighted ? strchr(text, ':') : nullptr;
    if (!colon) {
        SignatureAddWeighted(cache, sig, text, tf, dl, 1.0);
        return;
    }
    std::string term(text, colon);
    SignatureAddWeighted(cache, sig, term.c_str(), tf, dl, read_factor(colon + 1));
}

// Packs nbytes of bits (entry > 0) and mask (entry != 0), entry 8k + j at
// bit 7 - j of byte k; entries past `count` read as 0.
void pack_bits(const int32_t* values, size_t count, size_t nbytes, unsigned char* bits,
               unsigned char* mask) {
    auto pack = [bits, mask](const int32_t* v, size_t k) {
        unsigned b = 0, m = 0;
        for (size_t j = 0; j < 8; ++j) {
            b = b << 1 | unsigned(v[j] > 0);
            m = m << 1 | unsigned(v[j] != 0);
        }
        if (bits) bits[k] = (unsigned char)b;
        if (mask) mask[k] = (unsigned char)m;
    };
    // Whole groups of eight entries test nothing else; the bytes after them
    // read a copy padded with zeros.
    const size_t whole = std::min(nbytes, count / 8);
    size_t k = 0;
#ifdef KAVRIN_SSE2
    // Two bytes at a time from one mask of sixteen tests. Each group of
    // eight is reversed, so that its first entry lands in its byte's top bit.
    auto reversed = [](__m128i x) { return _mm_shuffle_epi32(x, _MM_SHUFFLE(0, 1, 2, 3)); };
    const __m128i zero = _mm_setzero_si128();
    for (; k + 2 <= whole; k += 2) {
        __m128i v[4];
        for (int i = 0; i < 4; ++i)
            v[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + 8 * k + 4 * i));
        auto bits_of = [&](auto test) {
            const __m128i first = _mm_packs_epi32(reversed(test(v[1])), reversed(test(v[0])));
            const __m128i second = _mm_packs_epi32(reversed(test(v[3])), reversed(test(v[2])));
            return unsigned(_mm_movemask_epi8(_mm_packs_epi16(first, second)));
        };
        if (bits) {
            const unsigned b = bits_of([&](__m128i x) { return _mm_cmpgt_epi32(x, zero); });
            bits[k] = (unsigned char)b;
            bits[k + 1] = (unsigned char)(b >> 8);
        }
        if (mask) {
            const unsigned m = ~bits_of([&](__m128i x) { return _mm_cmpeq_epi32(x, zero); });
            mask[k] = (unsigned char)m;
            mask[k + 1] = (unsigned char)(m >> 8);
        }
    }
#endif
    for (; k < whole; ++k) pack(values + 8 * k, k);
    for (k = whole; k < nbytes; ++k) {
        int32_t padded[8] = {0};
        if (8 * k < count) std::copy(values + 8 * k, values + std::min(count, 8 * k + 8), padded);
        pack(padded, k);
    }
}

}  // namespace

int32_t TermWeight(int32_t tf, int32_t dl, int32_t cf, int32_t total) {
    if (cf == -1) return clamp_int32(1000.0 * tf);
    if (cf == 0) cf = tf;
    const double L = std::log(double(tf) / dl * total / cf);
    if (L > 0) return clamp_int32(1000.0 * (tf - 0.9) * L);
    return clamp_int32(1000.0 * tf);
}

int32_t TfIdfWeight(int32_t tf, int32_t df, int64_t documents, bool query) {
    if (df == -1) return clamp_int32(1000.0 * tf);
    // Statistics keep the terms of two documents or more: an unknown term
    // is in this one document (or, for a query, in none).
    const double n = double(std::max<int64_t>(documents, 1));
    const double d = std::clamp(double(df), 1.0, n);
    const double idf = std::log(1.0 + (n - d + 0.5) / (d + 0.5));
    // The Hamming distance estimates the angle between the query's and the
    // document's weighted vectors, their dot product over their lengths.
    // Under the full idf most of a document's length is its rarest terms (a
    // term of this document alone weighs the most), which few queries hold;
    // under its root the terms it shares with queries count for more.
    return clamp_int32(1000.0 * tf * (query ? idf : std::sqrt(idf)));
}

int32_t SignatureTermWeight(const char* text, int32_t tf, int32_t dl, int weighted) {
    const char* colon = weighted ? strchr(text, ':') : nullptr;
    const std::string term = colon ? std::string(text, colon) : std::string(text);
    int32_t statistic;
    TermVectorAndStatistic(nullptr, term.c_str(), term.size(),
                           SuperFastHash(term.c_str(), int(term.size())), nullptr, &statistic,
                           DRAW_NOW);
    return clamp_int32(weight_of(tf, dl, statistic) * (colon ? read_factor(colon + 1) : 1.0));
}

Signature* NewSignature(const char* name) {
    Signature* sig = new Signature;
    if (name) sig->name = name;
    sig->values.assign(size_t(cfg.width > 0 ? cfg.width : 0), 0);
    return sig;
}

void SignatureSetValues(Signature* sig, const Document* doc) {
    sig->unique_terms = doc->unique_terms;
    sig->text_length = doc->text_length;
    sig->total_terms = doc->total_terms;
    sig->quality = DocumentQuality(doc);
    sig->reserved1 = 0;
    sig->reserved2 = 0;
}

void SignatureAddWeighted(SignatureCache* cache, Signature* sig, const char* term, int32_t tf,
                          int32_t dl, double factor) {
    const size_t length = strlen(term);
    add_hashed(cache, sig, term, length, SuperFastHash(term, int(length)), nullptr, tf, dl, factor);
}

void SignatureAddHashed(SignatureCache* cache, Signature* sig, const char* term, size_t length,
                        uint32_t hash, int32_t* vector_slot, int32_t tf, int32_t dl, int32_t start,
                        int32_t end, int weighted) {
    if (weighted && memchr(term, ':', length)) {
        SignatureAddOffset(cache, sig, term, tf, dl, start, end, weighted);
        return;
    }
    add_hashed(cache, sig, term, length, hash, vector_slot, tf, dl, 1.0, DRAW_LATER);
    if (start < sig->offset_begin) sig->offset_begin = start;
    if (end > sig->offset_end) sig->offset_end = end;
}

void SignatureAdd(SignatureCache* cache, Signature* sig, const char* text, int32_t tf, int32_t dl,
                  int weighted) {
    add_text(cache, sig, text, tf, dl, weighted);
}

void SignatureAddOffset(SignatureCache* cache, Signature* sig, const char* text, int32_t tf,
                        int32_t dl, int32_t start, int32_t end, int weighted) {
    add_text(cache, sig, text, tf, dl, weighted);
    if (start < sig->offset_begin) sig->offset_begin = start;
    if (end > sig->offset_end) sig->offset_end = end;
}

void FlattenSignature(const Signature* sig, unsigned char* bits, unsigned char* mask) {
    const size_t count = sig->values.size();
    pack_bits(sig->values.data(), count, (count + 7) / 8, bits, mask);
}

void FlattenSignatureBits(const Signature* sig, size_t nbytes, unsigned char* bits) {
    pack_bits(sig->values.data(), sig->values.size(), nbytes, bits, nullptr);
}

void SignatureFillDoubles(Signature* sig, const double* reals) {
    for (size_t i = 0; i < sig->values.size(); ++i) sig->values[i] = reals[i] > 0 ? 1 : -1;
}

void SignaturePrint(const Signature* sig) {
    const size_t shown = std::min<size_t>(sig->values.size(), 128);
    for (size_t i = 0; i < shown; ++i) printf("%d ", sig->values[i]);
    printf("\n");
}

void SignatureDestroy(Signature* sig) { delete sig; }
