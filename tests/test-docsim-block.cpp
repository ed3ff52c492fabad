// docsim's block order (SEARCH-DOC-ORDER block): against the exhaustive
// search at full radius, against a direct computation of its scores and
// tie rule, and its own output digest.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "kavrin-issl.h"
#include "similarity-test-util.h"
#include "test-util.h"

namespace {

using Collection = IsslCollection;

// One output line: query, neighbour's record number (from its name docN),
// rank and distance.
struct Line {
    int query, record, rank, distance;
};

std::vector<Line> Parse(const std::string& out) {
    std::vector<Line> lines;
    std::istringstream in(out);
    for (std::string text; std::getline(in, text);) {
        std::istringstream f(text);
        Line l{};
        std::string q0, name, score, tag;
        f >> l.query >> q0 >> name >> l.rank >> score >> tag >> l.distance;
        l.record = std::stoi(name.substr(3));
        lines.push_back(l);
    }
    return lines;
}

std::vector<std::tuple<int, int, int>> ByQueryDistanceRecord(const std::vector<Line>& lines) {
    std::vector<std::tuple<int, int, int>> t;
    for (const Line& l : lines) t.emplace_back(l.query, l.distance, l.record);
    std::sort(t.begin(), t.end());
    return t;
}

// Every record is probed in every slice at full radius, and re-ranking all
// of them makes the search exact: the lines are the exhaustive search's,
// equal distances by record number.
TEST(DocsimBlock, FullRadiusGivesTheExhaustiveNeighbours) {
    // Duplicates give many equal distances.
    std::vector<std::string> bits = ClusteredBits(240, 256, 12, 15, 77);
    for (int i = 0; i < 30; ++i) bits.push_back(bits[size_t(i * 7)]);
    Collection c(SigFile(8, 256, bits), 8);
    const std::vector<std::string> common = {"-search-doc-topk", "10", "-search-doc-last", "269"};
    std::vector<std::string> args = common;
    args.insert(args.end(), {"-search-doc-order", "block", "-isl-max-dist", "8",
                             "-isl-max-dist-nonew", "8", "-search-doc-rerank", "1000"});
    RunResult block = c.Run("docsim", args);
    ASSERT_EQ(block.status, 0) << block.err;
    // The exhaustive search ranking every record: its first ten by
    // (distance, record) are the lines wanted.
    RunResult exact =
        c.Run("exhaustive-docsim", {"-search-doc-topk", "270", "-search-doc-last", "269"});
    ASSERT_EQ(exact.status, 0) << exact.err;
    const std::vector<Line> got = Parse(block.out);
    std::vector<std::tuple<int, int, int>> want;
    int query = -1, taken = 0;
    for (const auto& t : ByQueryDistanceRecord(Parse(exact.out))) {
        if (std::get<0>(t) != query) query = std::get<0>(t), taken = 0;
        if (taken++ < 10) want.push_back(t);
    }
    ASSERT_EQ(got.size(), 270u * 10);
    std::vector<std::tuple<int, int, int>> in_order;
    for (const Line& l : got) in_order.emplace_back(l.query, l.distance, l.record);
    ASSERT_EQ(in_order.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
        ASSERT_EQ(in_order[i], want[i])
            << "line " << i << ": query " << std::get<0>(want[i]) << ", record "
            << std::get<2>(in_order[i]) << " at " << std::get<1>(in_order[i]) << " where "
            << std::get<2>(want[i]) << " at " << std::get<1>(want[i]) << " was wanted";
}

// The stated rule, computed directly: a record scores the agreeing bits of
// every slice within the radius of the query's, the R highest scores are
// re-ranked (equal scores by record number), and the lines go by distance,
// then record number.
std::vector<std::tuple<int, int, int>> Reference(const std::vector<std::string>& bits,
                                                 int32_t width, int32_t slice_width, int32_t radius,
                                                 int32_t rerank, int32_t topk, int32_t queries) {
    const SliceLayout sl = MakeSliceLayout(width, slice_width);
    auto value = [&](const std::string& b, int32_t j) {
        return SliceValue(reinterpret_cast<const unsigned char*>(b.data()), sl.begin[size_t(j)],
                          sl.width[size_t(j)]);
    };
    std::vector<std::tuple<int, int, int>> out;
    for (int32_t q = 0; q < queries; ++q) {
        std::vector<std::pair<int, int>> scored;  // (-score, record)
        for (size_t r = 0; r < bits.size(); ++r) {
            int score = 0;
            for (int32_t j = 0; j < sl.count; ++j) {
                const int differ = std::popcount(value(bits[size_t(q)], j) ^ value(bits[r], j));
                if (differ <= radius) score += sl.width[size_t(j)] - differ;
            }
            if (score > 0) scored.emplace_back(-score, int(r));
        }
        std::sort(scored.begin(), scored.end());
        scored.resize(std::min(scored.size(), size_t(rerank)));
        std::vector<std::pair<int, int>> ranked;  // (distance, record)
        for (const auto& [s, r] : scored)
            ranked.emplace_back(BitCount(bits[size_t(q)], bits[size_t(r)], size_t(width) / 8), r);
        std::sort(ranked.begin(), ranked.end());
        for (size_t i = 0; i < ranked.size() && i < size_t(topk); ++i)
            out.emplace_back(q, ranked[i].first, ranked[i].second);
    }
    return out;
}

TEST(DocsimBlock, CandidatesAndLinesFollowTheStatedTieRule) {
    const std::vector<std::string> bits = ClusteredBits(400, 256, 25, 12, 2027);
    Collection c(SigFile(8, 256, bits), 16);
    // Small R (the two-hit filter decides), large R (every candidate scored),
    // and radius 1, where single hits must compete.
    const struct {
        int radius, rerank, topk;
    } settings[] = {{2, 20, 10}, {2, 5000, 10}, {1, 15, 5}, {3, 40, 20}};
    for (const auto& s : settings) {
        SCOPED_TRACE("radius " + std::to_string(s.radius) + " rerank " + std::to_string(s.rerank));
        RunResult r = c.Run(
            "docsim", {"-search-doc-order", "block", "-isl-max-dist", "3", "-isl-max-dist-nonew",
                       std::to_string(s.radius), "-search-doc-rerank", std::to_string(s.rerank),
                       "-search-doc-topk", std::to_string(s.topk), "-search-doc-last", "149"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::tuple<int, int, int>> got;
        for (const Line& l : Parse(r.out)) got.emplace_back(l.query, l.distance, l.record);
        EXPECT_EQ(got, Reference(bits, 256, 16, s.radius, s.rerank, s.topk, 150));
    }
}

TEST(DocsimBlock, ThreadsJobsAndBlocksDoNotChangeTheOutput) {
    Collection c(SigFile(8, 256, ClusteredBits(500, 256, 20, 10, 9)));
    const std::vector<std::string> base = {
        "-search-doc-order", "block", "-isl-max-dist-nonew", "2", "-search-doc-rerank", "50"};
    RunResult one = c.Run("docsim", base);
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_GT(one.out.size(), 1000u);
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{"-search-doc-threads", "4"},
          std::vector<std::string>{"-search-doc-threads", "3", "-search-doc-jobs", "77"},
          std::vector<std::string>{"-search-doc-first", "0", "-search-doc-last", "499"}}) {
        std::vector<std::string> args = base;
        args.insert(args.end(), extra.begin(), extra.end());
        RunResult r = c.Run("docsim", args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, one.out);
    }
}

// The block order's lines, byte for byte, on the collection of the default
// order's digest test.
TEST(DocsimBlock, OutputDigest) {
    Collection c(SigFile(12, 1024, ClusteredBits(6000, 1024, 300, 13, 2026)));
    RunResult r = c.Run(
        "docsim", {"-search-doc-order", "block", "-isl-max-dist-nonew", "2", "-search-doc-rerank",
                   "100", "-search-doc-threads", "2", "-search-doc-last", "599"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Parse(r.out).size(), 6000u);
    EXPECT_EQ(Fnv1a(r.out), 0x706a9527d5ae031eull) << "digest " << std::hex << Fnv1a(r.out);
}

TEST(DocsimBlock, UnknownOrderIsRefused) {
    Collection c(SigFile(8, 64, ClusteredBits(20, 64, 2, 10, 5)));
    RunResult r = c.Run("docsim", {"-search-doc-order", "sorted"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("block"), std::string::npos) << r.err;
}

}  // namespace
