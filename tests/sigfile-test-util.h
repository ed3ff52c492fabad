// Signature files written byte by byte, so that the search and similarity
// tests do not depend on the indexer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
