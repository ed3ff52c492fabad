// Signature files and small collections built byte by byte for the
// similarity tests, so that they do not depend on the indexer.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sigfile-test-util.h"
#include "test-util.h"

// The 88-byte version-2 header (density 5, seed 0, TRADITIONAL).
inline std::string SigHeader(int32_t names, int32_t width) {
    return SignatureHeader(2, names, width, 5);
}

// A signature file of the given bit strings, named doc0, doc1, ...
inline std::string SigFile(int32_t names, int32_t width, const std::vector<std::string>& bits) {
    std::string f = SigHeader(names, width);
    for (size_t i = 0; i < bits.size(); ++i)
        f += SignatureRecord(names, width,
                             {"doc" + std::to_string(i), 0, 2147483647, -1,
                              std::vector<unsigned char>(bits[i].begin(), bits[i].end())});
    return f;
}

inline int BitCount(const std::string& a, const std::string& b, size_t bytes) {
    int d = 0;
    for (size_t i = 0; i < bytes; ++i) d += __builtin_popcount(uint8_t(a[i] ^ b[i]));
    return d;
}

// Clusters of near-duplicates: each record is a random base of its cluster
// with about `flip_percent` of its bits flipped.
inline std::vector<std::string> ClusteredBits(int count, int32_t width, int clusters,
                                              int flip_percent, uint32_t seed) {
    std::mt19937 rng(seed);
    const size_t bytes = size_t(width) / 8;
    std::vector<std::string> bases(size_t(clusters), std::string(bytes, '\0'));
    for (std::string& b : bases)
        for (char& c : b) c = char(rng() & 0xff);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        std::string b = bases[rng() % uint32_t(clusters)];
        for (int32_t bit = 0; bit < width; ++bit)
            if (int(rng() % 100) < flip_percent) b[size_t(bit / 8)] ^= char(1 << (bit % 8));
        out.push_back(b);
    }
    return out;
}

// The keys start-up checks in every mode, and the file paths of the
// similarity modes, for a config.txt in a test directory.
inline std::string SimilarityConfig() {
    return "SIGNATURE-WIDTH = 64\nSIGNATURE-DENSITY = 4\nMAX-DOCNAME-LENGTH = 16\n"
           "SIGNATURE-METHOD = TRADITIONAL\nSIGNATURE-PATH = sig.bin\nISL-PATH = sig.isl\n";
}

// A directory with config.txt and a signature file with its ISSL table
// (made by createisl with slice width `slice_width`).
struct IsslCollection {
    TempDir dir;
    explicit IsslCollection(const std::string& sig_file, int slice_width = 16) {
        WriteFile(dir.file("config.txt"),
                  SimilarityConfig() + "ISL_SLICEWIDTH = " + std::to_string(slice_width) + "\n");
        WriteFile(dir.file("sig.bin"), sig_file);
        RunResult r = RunKavrin(dir.path, {"createisl"});
        EXPECT_EQ(r.status, 0) << r.err;
    }
    RunResult Run(const std::string& mode, std::vector<std::string> args = {}) const {
        args.insert(args.begin(), mode);
        return RunKavrin(dir.path, args);
    }
};
