// The one test-side writer of signature files, byte by byte, so that the
// search and similarity tests, the benchmarks and the fuzz targets do not
// depend on the indexer. Header-only: the benchmarks and fuzz targets
// include it as well.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "bytes-test-util.h"
#include "kavrin-sigfile.h"

struct SigRecord {
    std::string name;
    int32_t quality = 0;
    int32_t offset_begin = 2147483647;
    int32_t offset_end = -1;
    std::vector<unsigned char> bits;  // W/8 bytes; shorter is zero-padded
    int32_t unique_terms = 0;
    int32_t text_length = 0;
    int32_t total_terms = 0;
};

// Header of format version `version`: 88 bytes with a seed field from
// version 2 on, 84 bytes without one below. `padding` zero bytes follow
// it, counted in the header size: the first record then starts later.
inline std::string SignatureHeader(int32_t version, int32_t n, int32_t w, int32_t density = 4,
                                   int32_t seed = 0, const std::string& method = "TRADITIONAL",
                                   int32_t padding = 0) {
    const bool has_seed = version > 1;
    const int32_t size = has_seed ? SIGFILE_HEADER_BYTES : SIGFILE_HEADER_BYTES_V1;
    std::string h = LE32(size + padding) + LE32(version) + LE32(n) + LE32(w) + LE32(density);
    if (has_seed) h += LE32(seed);
    std::string m = method.substr(0, SIGFILE_METHOD_BYTES);
    m.resize(SIGFILE_METHOD_BYTES, '\0');
    return h + m + std::string(size_t(padding), '\0');
}

// One record of N + 33 + W/8 bytes.
inline std::string SignatureRecord(int32_t n, int32_t w, const SigRecord& r) {
    std::string rec(SigRecordSize(size_t(n), size_t(w)), '\0');
    rec.replace(0, std::min(r.name.size(), size_t(n)), r.name, 0, size_t(n));
    unsigned char* p = reinterpret_cast<unsigned char*>(rec.data());
    SigPutField(p, size_t(n), SIG_UNIQUE_TERMS, r.unique_terms);
    SigPutField(p, size_t(n), SIG_TEXT_LENGTH, r.text_length);
    SigPutField(p, size_t(n), SIG_TOTAL_TERMS, r.total_terms);
    SigPutField(p, size_t(n), SIG_QUALITY, r.quality);
    SigPutField(p, size_t(n), SIG_OFFSET_BEGIN, r.offset_begin);
    SigPutField(p, size_t(n), SIG_OFFSET_END, r.offset_end);
    rec.replace(SigBitsOffset(size_t(n)), std::min(r.bits.size(), size_t(w) / 8),
                reinterpret_cast<const char*>(r.bits.data()),
                std::min(r.bits.size(), size_t(w) / 8));
    return rec;
}

inline std::string SignatureFileBytes(int32_t version, int32_t n, int32_t w,
                                      const std::vector<SigRecord>& records, int32_t padding = 0) {
    std::string bytes = SignatureHeader(version, n, w, 4, 0, "TRADITIONAL", padding);
    for (const SigRecord& r : records) bytes += SignatureRecord(n, w, r);
    return bytes;
}
