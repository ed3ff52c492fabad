// Ranking through bit columns (SEARCH-LAYOUT columns) gives the lists of the
// row scan, field for field: duplicates, ties, blind feedback, threads, and
// files that do not fit the buffer (which the rows then serve).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kavrin-config.h"
#include "kavrin-search.h"
#include "kavrin-signature.h"
#include "search-test-util.h"

namespace {

// A query with `percent` of its components non-zero, so that its mask
// covers about that share of the width.
Signature* SparseQuery(std::mt19937& rng, int percent) {
    Signature* q = NewSignature("query");
    for (int32_t& v : q->values) v = int(rng() % 100) < percent ? (rng() % 2 ? 1 : -1) : 0;
    return q;
}

TEST(ColumnLayout, RanksAsTheRows) {
    TempDir dir;
    const std::string path = dir.file("signatures");
    std::mt19937 rng(20270105);
    for (int32_t w : {96, 1024, 4096}) {
        // Records past two blocks of 512, few names and qualities: ties and
        // duplicates at the edge of the k kept.
        std::vector<SigRecord> records;
        for (int i = 0; i < 1300; ++i)
            records.push_back({Numbered("doc", long(rng() % 400)), int32_t(rng() % 3), i, 1000 + i,
                               RandomBits(rng, w)});
        WriteFile(path, SignatureFileBytes(2, 16, w, records));
        for (const int percent : {3, 14, 45}) {
            for (const char* dup : {"0", "1"}) {
                for (const char* sample : {"0", "3"}) {
                    for (int32_t k : {1, 10, 200, 2000}) {
                        for (int32_t threads : {1, 3}) {
                            SCOPED_TRACE(::testing::Message()
                                         << "W " << w << ", mask " << percent << "%, k " << k
                                         << ", DUPLICATES_OK " << dup << ", sample " << sample
                                         << ", threads " << threads);
                            Signature* q = SparseQuery(rng, percent);
                            std::vector<FullEntry> lists[2];
                            for (int columns = 0; columns < 2; ++columns) {
                                ResetSearchConfig(path, 16);
                                ConfigOverride("SEARCH-LAYOUT", columns ? "columns" : "rows");
                                ConfigOverride("DUPLICATES_OK", dup);
                                ConfigOverride("PSEUDO-FEEDBACK-SAMPLE", sample);
                                ConfigOverride("PSEUDO-FEEDBACK-RERANK", "8");
                                SearchPtr s(InitSearch());
                                s->multi_threaded = threads > 1;
                                s->search_threads = threads;
                                ::testing::internal::CaptureStderr();
                                // The columns are made at the second pass.
                                FreeResults(SearchCollection(s.get(), q, k));
                                EXPECT_FALSE(s->columns);
                                ResultList* list = SearchCollection(s.get(), q, k);
                                ::testing::internal::GetCapturedStderr();
                                EXPECT_EQ(bool(s->columns), columns == 1);
                                lists[columns] = FullEntries(list, w);
                                FreeResults(list);
                            }
                            EXPECT_EQ(lists[1], lists[0]);
                            SignatureDestroy(q);
                        }
                    }
                }
            }
        }
    }
    ResetSearchConfig(path);
}

// A file larger than the buffer is read block by block, never put in
// columns, and ranks as before.
TEST(ColumnLayout, StreamingFilesKeepTheRows) {
    TempDir dir;
    const std::string path = dir.file("signatures");
    std::mt19937 rng(7);
    constexpr int32_t w = 64;
    std::vector<SigRecord> records;
    for (int i = 0; i < 200; ++i)
        records.push_back({Numbered("doc", i), 0, i, i, RandomBits(rng, w)});
    // 64 KiB records: 16 to a MiB, so a 1 MiB buffer streams the file.
    WriteFile(path, SignatureFileBytes(2, 65536 - 33 - w / 8, w, records));
    Signature* q = SparseQuery(rng, 10);
    std::vector<FullEntry> lists[2];
    for (int columns = 0; columns < 2; ++columns) {
        ResetSearchConfig(path, 1);
        ConfigOverride("SEARCH-LAYOUT", columns ? "columns" : "rows");
        SearchPtr s(InitSearch());
        ::testing::internal::CaptureStderr();
        FreeResults(SearchCollection(s.get(), q, 20));
        ResultList* list = SearchCollection(s.get(), q, 20);
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(s->buffer_state, BUFFER_STREAMING);
        EXPECT_FALSE(s->columns);
        lists[columns] = FullEntries(list, w);
        FreeResults(list);
    }
    EXPECT_EQ(lists[1], lists[0]);
    SignatureDestroy(q);
    ResetSearchConfig(path);
}

}  // namespace
