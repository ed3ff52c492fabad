// The exhaustive similarity search: kernels, slot rule, job split, output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kavrin-exhaustive-docsim.h"
#include "kavrin-search.h"
#include "similarity-test-util.h"
#include "test-util.h"

namespace {

// The slot rule by scanning all K slots, with the distance of the search
// module under an all-ones mask.
std::vector<DocsimSlot> ReferenceSlots(const SignatureSet& set, int32_t q, int32_t k) {
    const int32_t w = set.layout.width;
    std::vector<unsigned char> mask(size_t(w / 8), 0xff);
    const unsigned char* query = RecordAt(set, q) + set.layout.bits_offset;
    std::vector<DocsimSlot> slots(size_t(k), DocsimSlot{0, 0, 0});
    // The slots start with score 0 and a record needs more than the current minimum, so one that
    // differs in every bit never enters.
    int32_t cur_min = 0, cur_slot = 0;
    for (int32_t d = 0; d < set.count; ++d) {
        const int32_t s =
            w - DocumentDistance(w, query, mask.data(), RecordAt(set, d) + set.layout.bits_offset);
        // Skipping equal scores makes ties go to the record with the lower number.
        if (s <= cur_min) continue;
        slots[size_t(cur_slot)] = DocsimSlot{s, 0, d};
        // Finds the next slot to replace: the lowest score, and the first such slot on a tie. With
        // k = 3 and scores 5, 7, 6 stored in order, the minimum is 5 in slot 0; a score of 8
        // replaces it, and the minimum becomes 6 in slot 2.
        cur_min = slots[0].score;
        cur_slot = 0;
        for (int32_t i = 1; i < k; ++i)
            if (slots[size_t(i)].score < cur_min) cur_min = slots[size_t(i)].score, cur_slot = i;
    }
    // A slot that was never filled ends up as record 0 at distance w.
    for (DocsimSlot& slot : slots) slot.distance = w - slot.score;
    return slots;
}

// Every kernel this machine runs keeps exactly the slots of the scanning
// rule, over widths that take every code path, more records than one cache
// chunk, and query counts that leave partial blocks.
TEST(ExhaustiveKernel, MatchesTheSlotRuleAtEveryWidth) {
    for (int32_t width : {8, 32, 64, 96, 256, 512, 1000, 1024, 1056, 1120, 2048, 4096}) {
        SCOPED_TRACE("width " + std::to_string(width));
        const int32_t names = 5, m = 2100;
        std::vector<std::string> bits = ClusteredBits(m, width, 40, 15, uint32_t(width));
        std::string records;
        for (int32_t i = 0; i < m; ++i)
            records += SignatureRecord(
                names, width,
                {"d", 0, 2147483647, -1,
                 std::vector<unsigned char>(bits[size_t(i)].begin(), bits[size_t(i)].end())});
        SignatureSet set{};
        // With 5 name bytes the signature bits start at byte 38, and a record ends width / 8 bytes
        // later: at width 64 it is 46 bytes long.
        set.layout = {88, names, width, names + 33, names + 33 + width / 8};
        set.count = set.available = m;
        // The records are allocated with malloc because the set is handed to FreeSignatures at the
        // end of each width.
        set.records = static_cast<unsigned char*>(malloc(records.size()));
        memcpy(set.records, records.data(), records.size());

        for (KernelIsa isa : kAllKernelIsas) {
            // Running a kernel whose instructions the processor lacks would kill the test program,
            // so it is skipped.
            if (!KernelIsaAvailable(isa)) continue;
            SCOPED_TRACE(KernelIsaName(isa));
            ExhaustiveJob job;
            job.isa = isa;
            job.layout = set.layout;
            job.signatures = &set;
            // The range is half open: 3 to 40 means queries 3 through 39, which are 37 results,
            // and the result of query q sits at index q - first.
            job.first = 3;
            job.end = 40;
            job.k = 6;
            // The job function is called directly in this thread and leaves its output in
            // job.results.
            Throughput_Job(static_cast<void*>(&job));
            ASSERT_EQ(job.results.size(), 37u);
            for (int32_t q = job.first; q < job.end; ++q) {
                std::vector<DocsimSlot> want = ReferenceSlots(set, q, job.k);
                DocsimResult expected;
                // The reference slots go through StoreDocsimResult so that both sides have the
                // same form and can be compared list by list, order included.
                StoreDocsimResult(&expected, want, set, job.k);
                const DocsimResult& got = job.results[size_t(q - job.first)];
                ASSERT_EQ(got.signatures, expected.signatures) << "query " << q;
                ASSERT_EQ(got.distances, expected.distances) << "query " << q;
            }
        }
        FreeSignatures(&set);
    }
}

// A temporary directory with a configuration and a signature file. Each Run starts the real
// program there, and the directory must outlive those runs.
struct Collection {
    TempDir dir;
    explicit Collection(const std::string& sig_file) {
        WriteFile(dir.file("config.txt"), SimilarityConfig());
        WriteFile(dir.file("sig.bin"), sig_file);
    }
    RunResult Run(std::vector<std::string> args) const {
        args.insert(args.begin(), "exhaustive-docsim");
        return RunKavrin(dir.path, args);
    }
};

// The score column falls by one per rank, from 1000000 at rank 1 to 999998 at rank 3, while the
// last column carries the real distance.
std::string Line(int q, const std::string& name, int rank, int dist) {
    return std::to_string(q) + " Q0 " + name + " " + std::to_string(rank) + " " +
           std::to_string(1000000 - rank + 1) + " Kavrin-Exhaustive " + std::to_string(dist) + "\n";
}

// Stores the lowest byte first, so bit i of the number lands in byte i / 8 of the signature.
std::string Bits64(uint64_t v) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[size_t(i)] = char(v >> (8 * i));
    return s;
}

TEST(Exhaustive, TiesKeepEarlierRecordsAndMSmallerThanK) {
    // Records 1-4 are one bit from record 0; record 5 differs in every bit.
    Collection c(
        SigFile(8, 64, {Bits64(0), Bits64(1), Bits64(2), Bits64(4), Bits64(8), Bits64(~0ull)}));
    RunResult r = c.Run({"-search-doc-topk", "3", "-search-doc-last", "0"});
    EXPECT_EQ(r.status, 0);
    // Four records tie at distance 1 for the two places left after doc0, and the lower numbers
    // take them.
    EXPECT_EQ(r.out, Line(0, "doc0", 1, 0) + Line(0, "doc1", 2, 1) + Line(0, "doc2", 3, 1));
    // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
    EXPECT_EQ(r.err.rfind("search time ", 0), 0u);

    // K above M ranks M neighbours. A record at distance W (score 0) never
    // enters: the last slot stays unfilled and names record 0 at distance W.
    r = c.Run({"-search-doc-topk", "8", "-search-doc-first", "5", "-search-doc-last", "5"});
    // Record 5 has all 64 bits set and records 1 to 4 have one each, so they are 63 apart and rank
    // in record order. Record 0 is 64 apart and scores 64 - 64 = 0.
    std::string want = Line(5, "doc5", 1, 0);
    for (int rank = 2; rank <= 5; ++rank)
        want += Line(5, "doc" + std::to_string(rank - 1), rank, 63);
    want += Line(5, "doc0", 6, 64);
    EXPECT_EQ(r.out, want);
}

TEST(Exhaustive, JobSplitCoversTheRangeInOrder) {
    Collection c(SigFile(8, 128, ClusteredBits(30, 128, 5, 10, 4)));
    RunResult one = c.Run({"-search-doc-topk", "4", "-search-doc-last", "9"});
    ASSERT_EQ(one.status, 0) << one.err;
    // Four lines per query, in query order: the expected text begins "0,0,0,0,1,".
    std::string expected_queries;
    for (int q = 0; q < 10; ++q)
        for (int i = 0; i < 4; ++i) expected_queries += std::to_string(q) + ",";
    std::string got_queries;
    // Collects the first field of each line. The final newline moves the position to the end of
    // the text, which stops the loop.
    for (size_t at = 0; at < one.out.size(); at = one.out.find('\n', at) + 1)
        got_queries += one.out.substr(at, one.out.find(' ', at) - at) + ",";
    EXPECT_EQ(got_queries, expected_queries);
    // Ten queries do not divide evenly among 3 or 4 threads, and 16 threads outnumber them; the
    // output must not change in either case.
    for (const char* threads : {"3", "4", "16"}) {
        RunResult r = c.Run(
            {"-search-doc-topk", "4", "-search-doc-last", "9", "-search-doc-threads", threads});
        EXPECT_EQ(r.out, one.out) << threads << " threads";
    }
    // Queries FIRST..LAST are named by their signature numbers.
    RunResult part = c.Run({"-search-doc-topk", "4", "-search-doc-first", "7", "-search-doc-last",
                            "9", "-search-doc-threads", "2"});
    // The range ends at the same query as the full run, so the expected output is the tail of that
    // run from its first line for query 7.
    EXPECT_EQ(part.out, one.out.substr(one.out.find("7 Q0 ")));
}

TEST(Exhaustive, Width1000CountsWholeWordsOnly) {
    // 1000 bits take 125 bytes but hold only 31 whole 32-bit words, or 992 bits. The eight
    // differing bits lie in byte 124, after those words, so both records are at distance 0 and
    // doc0 ranks first.
    std::string a(125, '\0'), b = a;
    b[124] = char(0xff);  // positions 992-999: beyond the last whole 32-bit word
    Collection c(SigFile(8, 1000, {a, b}));
    RunResult r = c.Run({"-search-doc-topk", "2", "-search-doc-last", "0"});
    EXPECT_EQ(r.out, Line(0, "doc0", 1, 0) + Line(0, "doc1", 2, 0));
}

TEST(Exhaustive, SettingsAndRange) {
    Collection c(SigFile(8, 64, {Bits64(0), Bits64(1), Bits64(3)}));
    // No threads: no queries, only the time, and no K or range needed.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-search-doc-threads", "0", "-search-doc-last", "2"},
          std::vector<std::string>{"-search-doc-threads", "0"},
          std::vector<std::string>{"-search-doc-threads", " -1", "-search-doc-last", "99"}}) {
        RunResult r = c.Run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("search time ", 0), 0u);
        // The first newline is also the last character, so the timing message is the only line.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1);
    }
    // Without SEARCH-DOC-LAST a file of fewer than 10,000 records is searched to its end.
    RunResult r = c.Run({"-search-doc-topk", "1"});
    // Each record is its own nearest neighbour at distance 0, so with K = 1 every query returns
    // itself.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, Line(0, "doc0", 1, 0) + Line(1, "doc1", 1, 0) + Line(2, "doc2", 1, 0));

    // The file holds records 0 to 2, so 3 is the first value out of range.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-search-doc-topk", "1", "-search-doc-last", "3"},
         "ERROR: SEARCH_DOC_LAST value (3) out of range (3).\n"},
        // A leading space keeps a negative value from reading as a key.
        {{"-search-doc-topk", "1", "-search-doc-first", " -2"},
         "ERROR: SEARCH_DOC_FIRST value (-2) out of range.\n"},
        {{"-search-doc-topk", "1", "-search-doc-first", "2", "-search-doc-last", "1"},
         "ERROR: SEARCH_DOC_LAST (1) lower than SEARCH_DOC_FIRST (2).\n"},
        {{"-search-doc-last", "2"},
         "SEARCH-DOC-TOPK must be at least 1 for exhaustive-docsim (it is absent)\n"},
        {{"-search-doc-last", "2", "-search-doc-topk", " -3"},
         "SEARCH-DOC-TOPK must be at least 1 for exhaustive-docsim (it is -3)\n"},
        {{"-signature-path", "none.bin"},
         "Unable to open signature file for reading. (SIGNATURE-PATH none.bin: No such file or "
         "directory)\n"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.message);
        r = c.Run(t.args);
        EXPECT_EQ(r.status, 1);
        // The whole of standard error is compared, so a refused run must not print the search time
        // either.
        EXPECT_EQ(r.err, t.message);
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
