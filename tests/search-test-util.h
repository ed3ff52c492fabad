// Signature files written byte by byte for the search tests, independent of
// the indexer, and the configuration a library-level search needs.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "kavrin-config.h"
#include "test-util.h"

struct SigRecord {
    std::string name;
    int32_t quality = 0;
    int32_t offset_begin = 2147483647;
    int32_t offset_end = -1;
    std::vector<unsigned char> bits;  // W/8 bytes; shorter is zero-padded
};

// Header of format version `version`: 88 bytes with a seed field from
// version 2 on, 84 bytes without one below.
inline std::string SignatureHeader(int32_t version, int32_t n, int32_t w, int32_t density = 4,
                                   int32_t seed = 0, const std::string& method = "TRADITIONAL") {
    const bool has_seed = version > 1;
    std::string h = LE32(has_seed ? 88 : 84) + LE32(version) + LE32(n) + LE32(w) + LE32(density);
    if (has_seed) h += LE32(seed);
    std::string m = method.substr(0, 64);
    m.resize(64, '\0');
    return h + m;
}

// One record of N + 33 + W/8 bytes.
inline std::string SignatureRecord(int32_t n, int32_t w, const SigRecord& r) {
    std::string rec = r.name.substr(0, size_t(n));
    rec.resize(size_t(n) + 1, '\0');
    for (int32_t field : {0, 0, 0, r.quality, r.offset_begin, r.offset_end, 0, 0})
        rec += LE32(field);
    std::string bits(r.bits.begin(), r.bits.end());
    bits.resize(size_t(w) / 8, '\0');
    return rec + bits;
}

inline std::string SignatureFileBytes(int32_t version, int32_t n, int32_t w,
                                      const std::vector<SigRecord>& records) {
    std::string bytes = SignatureHeader(version, n, w);
    for (const SigRecord& r : records) bytes += SignatureRecord(n, w, r);
    return bytes;
}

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
    ConfigOverride("PSEUDO-FEEDBACK-SAMPLE", "0");
    ConfigOverride("PSEUDO-FEEDBACK-RERANK", "0");
    ConfigOverride("DUPLICATES_OK", "0");
    ConfigOverride("TALVEN-TERMWEIGHTS", "false");
    ConfigOverride("CHARMASK", "none");
    ConfigOverride("TERM-CACHE-SIZE", "0");
    ConfigOverride("STEMMER", "none");
}
