// Signature bits and the configuration a library-level search needs.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "kavrin-config.h"
#include "sigfile-test-util.h"
#include "test-util.h"

// Bits with exactly the given positions set (bit 0 is the top bit of byte 0).
inline std::vector<unsigned char> BitsWith(int32_t w, std::initializer_list<int> ones) {
    std::vector<unsigned char> bits(size_t(w) / 8, 0);
    for (int i : ones) bits[size_t(i) / 8] |= (unsigned char)(0x80 >> (i % 8));
    return bits;
}

// Bits whose first `ones` positions are set: at distance `ones` from an
// all-zero query under a full mask.
inline std::vector<unsigned char> FirstOnes(int32_t w, int ones) {
    std::vector<unsigned char> bits(size_t(w) / 8, 0);
    for (int i = 0; i < ones; ++i) bits[size_t(i) / 8] |= (unsigned char)(0x80 >> (i % 8));
    return bits;
}

inline std::vector<unsigned char> RandomBits(std::mt19937& rng, int32_t w) {
    std::vector<unsigned char> bits(size_t(w) / 8);
    for (unsigned char& b : bits) b = (unsigned char)(rng() & 0xFF);
    return bits;
}

// prefix followed by i in decimal (built by appending: GCC 12 warns
// falsely on "literal" + std::string).
inline std::string Numbered(const char* prefix, long i) {
    std::string s = prefix;
    s += std::to_string(i);
    return s;
}

// Neutral search settings, so that tests sharing the process do not see
// each other's keys; a test then sets what it needs.
inline void ResetSearchConfig(const std::string& signature_path, int cache_mib = 1) {
    ConfigOverride("SIGNATURE-PATH", signature_path.c_str());
    ConfigOverride("SIGNATURE-CACHE-SIZE", std::to_string(cache_mib).c_str());
    ConfigOverride("SEARCH-THREADING", "single");
    ConfigOverride("SEARCH-THREADS", "1");
    ConfigOverride("SEARCH-LAYOUT", "rows");
    ConfigOverride("PSEUDO-FEEDBACK-SAMPLE", "0");
    ConfigOverride("PSEUDO-FEEDBACK-RERANK", "0");
    ConfigOverride("DUPLICATES_OK", "0");
    ConfigOverride("TALVEN-TERMWEIGHTS", "false");
    ConfigOverride("CHARMASK", "alpha");
    ConfigOverride("TERM-CACHE-SIZE", "0");
    ConfigOverride("STEMMER", "none");
}

// Every entry field a run line or feedback reads, of a ResultList (a
// template, so that this header need not bring in the search module).
using FullEntry =
    std::tuple<std::string, int32_t, int32_t, int32_t, int32_t, std::vector<unsigned char>>;

template <class List>
std::vector<FullEntry> FullEntries(const List* list, int32_t w) {
    std::vector<FullEntry> out;
    for (const auto& r : list->entries)
        out.emplace_back(
            r.name.get(), r.distance, r.quality, r.offset_begin, r.offset_end,
            std::vector<unsigned char>(r.signature.get(), r.signature.get() + size_t(w) / 8));
    return out;
}
