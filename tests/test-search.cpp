// Search set-up, block loading and the ranking rules, on signature files
// written byte by byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "kavrin-config.h"
#include "kavrin-search.h"
#include "kavrin-signature.h"
#include "kavrin-sigsettings.h"
#include "kavrin-workers.h"
#include "search-test-util.h"
#include "superfasthash.h"
#include "test-util.h"

namespace {

constexpr int32_t W = 64;
constexpr int32_t N = 8;

struct Search {
    SearchState* state;
    Search() : state(InitSearch()) {}
    ~Search() { FreeSearch(state); }
};

// A query with every component non-zero: +1 where `bits` is set, -1 elsewhere,
// so that the mask is full and the distance is the plain Hamming distance.
Signature* FullQuery(const std::vector<unsigned char>& bits) {
    Signature* q = NewSignature("query");
    for (size_t i = 0; i < q->values.size(); ++i)
        q->values[i] = i / 8 < bits.size() && (bits[i / 8] & (0x80 >> (i % 8))) ? 1 : -1;
    return q;
}

// Ranks the file against the all-zero full-mask query: a record's distance is
// its number of one bits.
ResultList* RankByOnes(SearchState* state, int32_t k) {
    Signature* q = FullQuery({});
    ResultList* list = SearchCollection(state, q, k);
    SignatureDestroy(q);
    return list;
}

using Entry = std::tuple<std::string, int32_t, int32_t>;  // name, distance, quality

// The record an entry was taken from: its offsets and signature copy.
std::tuple<int32_t, int32_t, std::vector<unsigned char>> Occurrence(const Result& r) {
    return {r.offset_begin, r.offset_end,
            std::vector<unsigned char>(r.signature.get(), r.signature.get() + W / 8)};
}

std::vector<Entry> Entries(const ResultList* list) {
    std::vector<Entry> out;
    for (const Result& r : list->entries) out.emplace_back(r.name.get(), r.distance, r.quality);
    return out;
}

SigRecord Rec(const std::string& name, int ones, int32_t quality = 0, int32_t begin = 2147483647,
              int32_t end = -1) {
    return {name, quality, begin, end, FirstOnes(W, ones)};
}

class SearchTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir.file("signatures");
    void SetUp() override { ResetSearchConfig(path); }
    void Write(const std::vector<SigRecord>& records, int32_t n = N, int32_t w = W,
               int32_t version = 2) {
        WriteFile(path, SignatureFileBytes(version, n, w, records));
    }
};

TEST_F(SearchTest, Version2HeaderOverridesTheConfiguredSignatureSettings) {
    WriteFile(path, SignatureHeader(2, 16, 1024, 7, -5, "skip") +
                        SignatureRecord(16, 1024, {"doc", 3, 10, 20, {}}));
    // What config.txt or the command line said loses against the header.
    ConfigOverride("SIGNATURE-WIDTH", "2048");
    ConfigOverride("SIGNATURE-DENSITY", "3");
    ConfigOverride("SIGNATURE-SEED", "99");
    ConfigOverride("MAX-DOCNAME-LENGTH", "255");
    ConfigOverride("SIGNATURE-METHOD", "TRADITIONAL");
    Search s;
    EXPECT_EQ(s.state->layout.header_size, 88);
    EXPECT_EQ(s.state->layout.max_name_length, 16);
    EXPECT_EQ(s.state->layout.width, 1024);
    EXPECT_EQ(s.state->header.density, 7);
    EXPECT_EQ(s.state->header.seed, -5);
    EXPECT_STREQ(s.state->header.method, "skip");
    EXPECT_EQ(size_t(s.state->layout.record_size), 16u + 33 + 128);
    EXPECT_EQ(s.state->block_records, 1048576u / (16 + 33 + 128));
    EXPECT_EQ(s.state->buffer_state, BUFFER_UNKNOWN);
    EXPECT_STREQ(Config("SIGNATURE-WIDTH"), "1024");
    EXPECT_STREQ(Config("SIGNATURE-DENSITY"), "7");
    EXPECT_STREQ(Config("SIGNATURE-SEED"), "-5");
    EXPECT_STREQ(Config("MAX-DOCNAME-LENGTH"), "16");
    EXPECT_STREQ(Config("SIGNATURE-METHOD"), "skip");
    EXPECT_EQ(SignatureSettings().width, 1024);
    EXPECT_EQ(SignatureSettings().method, SKIP);
    // Query signatures now have the file's width.
    Signature* q = NewSignature("query");
    EXPECT_EQ(q->values.size(), 1024u);
    SignatureDestroy(q);
    ResultList* list = RankByOnes(s.state, 1);
    ASSERT_EQ(list->count(), 1);
    EXPECT_STREQ(list->entries[0].name.get(), "doc");
    EXPECT_EQ(list->entries[0].quality, 3);
    EXPECT_EQ(list->entries[0].offset_begin, 10);
    EXPECT_EQ(list->entries[0].offset_end, 20);
    FreeResults(list);
}

TEST_F(SearchTest, Version1HeaderHasNoSeedField) {
    ConfigOverride("SIGNATURE-SEED", "9");
    Write({Rec("first", 2, 1), Rec("second", 1, 1)}, N, W, 1);
    ASSERT_EQ(ReadFile(path).size(), 84u + 2 * (N + 33 + W / 8));
    Search s;
    EXPECT_EQ(s.state->layout.header_size, 84);
    EXPECT_EQ(s.state->header.seed, 0);
    EXPECT_STREQ(s.state->header.method, "TRADITIONAL");
    EXPECT_STREQ(Config("SIGNATURE-SEED"), "0");
    ResultList* list = RankByOnes(s.state, 2);
    EXPECT_EQ(Entries(list), (std::vector<Entry>{{"second", 1, 1}, {"first", 2, 1}}));
    FreeResults(list);
}

TEST_F(SearchTest, SetUpFailuresEndTheRun) {
    Write({Rec("a", 1)});
    ConfigOverride("SIGNATURE-PATH", dir.file("missing").c_str());
    EXPECT_EXIT(
        InitSearch(), ::testing::ExitedWithCode(1),
        "^Signature file could not be loaded\\. \\(SIGNATURE-PATH .*/missing: No such file or "
        "directory\\)\n$");
    ConfigOverride("SIGNATURE-PATH", path.c_str());

    struct ThreadsCase {
        const char* threads;
        const char* message;
    } threads_cases[] = {
        {"0", "^Invalid SEARCH-THREADS value\n$"},
        {"-2", "^Invalid SEARCH-THREADS value\n$"},
        {"word", "^SEARCH-THREADS word is not a number: write a decimal integer\n$"},
    };
    for (const ThreadsCase& c : threads_cases) {
        SCOPED_TRACE(c.threads);
        ConfigOverride("SEARCH-THREADING", "MuLtI");
        ConfigOverride("SEARCH-THREADS", c.threads);
        EXPECT_EXIT(InitSearch(), ::testing::ExitedWithCode(1), c.message);
        // Without multi-threading the thread count is never read.
        ConfigOverride("SEARCH-THREADING", "Single");
        Search s;
        EXPECT_EQ(s.state->multi_threaded, 0);
    }
    // Only the whole word selects a choice.
    ConfigOverride("SEARCH-THREADING", "multiple");
    EXPECT_EXIT(InitSearch(), ::testing::ExitedWithCode(1),
                "^Unknown SEARCH-THREADING value multiple \\(expected multi or single\\)\n$");
    ConfigOverride("SEARCH-THREADING", "MULTI");
    ConfigOverride("SEARCH-THREADS", "3");
    {
        Search s;
        EXPECT_EQ(s.state->multi_threaded, 1);
        EXPECT_EQ(s.state->search_threads, 3);
    }
    ConfigOverride("SEARCH-THREADING", "single");

    // A buffer that cannot hold one record would never reach the last block.
    ConfigOverride("SIGNATURE-CACHE-SIZE", "0");
    EXPECT_EXIT(InitSearch(), ::testing::ExitedWithCode(1),
                "SIGNATURE-CACHE-SIZE 0 MiB cannot hold one signature record of 49 bytes");
    ConfigOverride("SIGNATURE-CACHE-SIZE", "1");
    WriteFile(path, SignatureHeader(2, 1048576, W));
    EXPECT_EXIT(InitSearch(), ::testing::ExitedWithCode(1),
                "SIGNATURE-CACHE-SIZE 1 MiB cannot hold one signature record of 1048617 bytes");
}

// Found by fuzzing: a streamed file is rewound to its header size after
// every pass, so a negative one ended the run only after a full scan. It is
// refused at set-up instead, whether the file would be streamed or not.
TEST_F(SearchTest, NegativeHeaderSizeIsRefusedAtSetUp) {
    const std::string fixture = KAVRIN_FIXTURES "/fuzz/sigfile-negative-header-size.sig";
    ConfigOverride("SIGNATURE-PATH", fixture.c_str());
    EXPECT_EXIT(InitSearch(), ::testing::ExitedWithCode(1),
                "^Signature file .*sigfile-negative-header-size.sig is not a signature file: "
                "header size -1 is smaller than the header \\(88 bytes\\)\n$");
}

TEST_F(SearchTest, TiesGoByQualityThenName) {
    Write({Rec("c", 2, 5), Rec("b", 2, 5), Rec("a", 2, 3), Rec("d", 1, 0), Rec("e", 2, 9),
           Rec("\xE9", 2, 5)});
    Search s;
    ResultList* list = RankByOnes(s.state, 6);
    // Names compare as unsigned bytes: 0xE9 sorts after every ASCII letter.
    EXPECT_EQ(
        Entries(list),
        (std::vector<Entry>{
            {"d", 1, 0}, {"e", 2, 9}, {"b", 2, 5}, {"c", 2, 5}, {"\xE9", 2, 5}, {"a", 2, 3}}));
    FreeResults(list);
}

TEST_F(SearchTest, RecordEqualToTheWorstKeptEntryDoesNotReplaceIt) {
    Write({Rec("m", 1, 0), Rec("z", 3, 4), Rec("a", 3, 4)});
    {
        Search s;
        ResultList* list = RankByOnes(s.state, 2);
        // "a" would sort before "z", but the earlier record stays.
        EXPECT_EQ(Entries(list), (std::vector<Entry>{{"m", 1, 0}, {"z", 3, 4}}));
        FreeResults(list);
    }
    Write({Rec("m", 1, 0), Rec("z", 3, 4), Rec("a", 3, 4), Rec("y", 3, 5)});
    Search s;
    ResultList* list = RankByOnes(s.state, 2);
    EXPECT_EQ(Entries(list), (std::vector<Entry>{{"m", 1, 0}, {"y", 3, 5}}));
    FreeResults(list);
}

TEST_F(SearchTest, DuplicateWithinABlockImprovesTheFirstOccurrence) {
    Write({Rec("x", 7, 10, 1, 2), Rec("p", 6, 0), Rec("x", 5, 20, 3, 4)});
    {
        Search s;
        ResultList* list = RankByOnes(s.state, 3);
        EXPECT_EQ(Entries(list), (std::vector<Entry>{{"x", 5, 20}, {"p", 6, 0}}));
        EXPECT_EQ(Occurrence(list->entries[0]), std::make_tuple(1, 2, FirstOnes(W, 7)));
        FreeResults(list);
    }
    ConfigOverride("DUPLICATES_OK", "1");
    Search s;
    ResultList* list = RankByOnes(s.state, 3);
    EXPECT_EQ(Entries(list), (std::vector<Entry>{{"x", 5, 20}, {"p", 6, 0}, {"x", 7, 10}}));
    EXPECT_EQ(list->entries[0].offset_begin, 3);
    FreeResults(list);
}

TEST_F(SearchTest, UpdatedDuplicateCanStillBeEvicted) {
    // x improves from 7 to 6 and is then the worst entry, which z replaces.
    Write({Rec("x", 7), Rec("y", 3), Rec("x", 6), Rec("z", 5)});
    Search s;
    ResultList* list = RankByOnes(s.state, 2);
    EXPECT_EQ(Entries(list), (std::vector<Entry>{{"y", 3, 0}, {"z", 5, 0}}));
    FreeResults(list);
}

// A ranking holds the documents there are: no placeholder for the places
// no record took.
TEST_F(SearchTest, FewerDocumentsThanK) {
    Write({Rec("b", 2), Rec("a", 1), Rec("c", 3), Rec("d", 4)});
    Search s;
    ResultList* list = RankByOnes(s.state, 6);
    EXPECT_EQ(Entries(list),
              (std::vector<Entry>{{"a", 1, 0}, {"b", 2, 0}, {"c", 3, 0}, {"d", 4, 0}}));
    ::testing::internal::CaptureStdout();
    PrintResults(list, 10);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "1. a (1)\n2. b (2)\n3. c (3)\n4. d (4)\n");
    ::testing::internal::CaptureStdout();
    PrintResults(list, 1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "1. a (1)\n");
    EXPECT_STREQ(GetResult(list, 1), "b");
    RemoveResult(list, 0);
    EXPECT_STREQ(GetResult(list, 0), "b");
    RemoveResult(list, list->count() - 1);
    EXPECT_EQ(list->count(), 2);
    FreeResults(list);
    // k of 0 asks for nothing.
    list = RankByOnes(s.state, 0);
    EXPECT_EQ(list->count(), 0);
    FreeResults(list);
}

TEST_F(SearchTest, ResultCompar) {
    auto make = [](const char* name, int32_t d, int32_t q) {
        Result r;
        r.name = std::make_unique<char[]>(8);
        strcpy(r.name.get(), name);
        r.distance = d;
        r.quality = q;
        return r;
    };
    const Result a = make("a", 1, 0), b = make("b", 1, 0), hq = make("z", 1, 5),
                 far = make("a", 2, 9);
    EXPECT_LT(result_compar(&a, &b), 0);
    EXPECT_GT(result_compar(&b, &a), 0);
    EXPECT_EQ(result_compar(&a, &a), 0);
    EXPECT_LT(result_compar(&hq, &a), 0);
    EXPECT_LT(result_compar(&a, &far), 0);
}

// Large buffers are sized in 64 bits, and a record named "_" is a document
// like any other, not an unfilled entry.
TEST_F(SearchTest, LargeCacheAndUnderscoreName) {
    ConfigOverride("SIGNATURE-CACHE-SIZE", "2048");
    Write({Rec("_", 3, 0), Rec("a", 1, 0), Rec("_", 2, 0)});
    Search s;
    EXPECT_EQ(s.state->buffer_bytes, size_t(2048) * 1048576);
    EXPECT_EQ(s.state->block_records, size_t(2048) * 1048576 / 49);
    ResultList* list = RankByOnes(s.state, 3);
    EXPECT_EQ(Entries(list), (std::vector<Entry>{{"a", 1, 0}, {"_", 2, 0}}));
    EXPECT_EQ(s.state->buffer_state, BUFFER_RESIDENT);
    FreeResults(list);
}

// The kernels of the ranking scan (unrolled for common widths, generic for
// others) give exactly DocumentDistance, odd last 32-bit word included.
TEST_F(SearchTest, ScanDistanceEqualsDocumentDistanceAtEveryWidth) {
    std::mt19937 rng(123);
    for (int32_t w : {8, 32, 40, 64, 96, 128, 160, 256, 480, 512, 1000, 1024, 2048, 2080, 4096}) {
        SCOPED_TRACE(Numbered("W = ", w));
        std::vector<SigRecord> records;
        for (int i = 0; i < 20; ++i)
            records.push_back({Numbered("r", i), i, 2147483647, -1, RandomBits(rng, w)});
        WriteFile(path, SignatureFileBytes(2, N, w, records));
        Search s;
        bool last = false;
        ASSERT_EQ(LoadNextBlock(s.state, &last), 20u);
        std::vector<unsigned char> bits = RandomBits(rng, w), mask = RandomBits(rng, w);
        bits.resize(bits.size() + 8);  // room for a flattened query of any width
        mask.resize(mask.size() + 8);
        ResultList* list = FindHighestScoring(s.state, 0, 20, 20, bits.data(), mask.data());
        for (const Result& r : list->entries) {
            ASSERT_NE(r.distance, INT_MAX);
            EXPECT_EQ(r.distance, DocumentDistance(w, bits.data(), mask.data(), r.signature.get()))
                << r.name.get();
        }
        FreeResults(list);
    }
    // W = 1000: the last 8 bits never count.
    std::vector<unsigned char> tail(125, 0);
    tail[124] = 0xFF;
    WriteFile(path, SignatureFileBytes(2, N, 1000, {{"tail", 0, 0, 0, tail}}));
    Search s;
    bool last = false;
    LoadNextBlock(s.state, &last);
    std::vector<unsigned char> zero(125, 0), ones(125, 0xFF);
    ResultList* list = FindHighestScoring(s.state, 0, 1, 1, zero.data(), ones.data());
    EXPECT_EQ(list->entries[0].distance, 0);
    FreeResults(list);
}

// Records of 512 KiB: a 1 MiB buffer holds B = 2 of them.
constexpr int32_t BIG_N = 524288 - 33 - W / 8;

int CountReads(const std::string& err) {
    int n = 0;
    for (size_t at = 0;
         (at = err.find("Reading from signature file... done\n", at)) != std::string::npos; ++at)
        ++n;
    return n;
}

TEST_F(SearchTest, StreamingAndResidentFiles) {
    struct Case {
        int records;
        int first_reads, later_reads;
        BufferState state;
    };
    // The reading is reported once, at the first block, however many follow.
    for (const Case& c : {Case{1, 1, 0, BUFFER_RESIDENT}, Case{2, 1, 0, BUFFER_STREAMING},
                          Case{3, 1, 0, BUFFER_STREAMING}, Case{5, 1, 0, BUFFER_STREAMING}}) {
        SCOPED_TRACE(Numbered("records: ", c.records));
        std::vector<SigRecord> records;
        for (int i = 0; i < c.records; ++i) records.push_back(Rec(Numbered("d", i), c.records - i));
        Write(records, BIG_N);
        Search s;
        ASSERT_EQ(s.state->block_records, 2u);
        std::vector<Entry> first;
        for (int search = 0; search < 3; ++search) {
            ::testing::internal::CaptureStderr();
            ResultList* list = RankByOnes(s.state, 2);
            const std::string err = ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(CountReads(err), search == 0 ? c.first_reads : c.later_reads) << err;
            EXPECT_EQ(err.size(), 36u * size_t(CountReads(err)));
            if (search == 0)
                first = Entries(list);
            else
                EXPECT_EQ(Entries(list), first);
            FreeResults(list);
        }
        EXPECT_EQ(s.state->buffer_state, c.state);
        EXPECT_EQ(std::get<0>(first[0]), Numbered("d", c.records - 1));
    }
}

// Blocks and threads rank as one pass over the file: of a name met in two
// blocks or ranges the entry keeps the first occurrence's signature and
// offsets and takes the better distance and quality, and nothing is listed
// twice.
TEST_F(SearchTest, DuplicatesAcrossBlocksAndThreadsRankAsOnePass) {
    struct Case {
        const char* what;
        int32_t n, threads;
    };
    for (const Case& c :
         {Case{"one block, one thread", N, 1}, Case{"blocks of two", BIG_N, 1},
          Case{"two threads", N, 2}, Case{"blocks of two, two threads", BIG_N, 2}}) {
        SCOPED_TRACE(c.what);
        // x at 7 first, p, x again at 5 (second block, second range), q.
        Write({Rec("x", 7, 10, 1, 2), Rec("p", 1, 0), Rec("x", 5, 20, 3, 4), Rec("q", 9, 0)}, c.n);
        auto rank = [&](int32_t k) {
            Search s;
            s.state->multi_threaded = c.threads > 1;
            s.state->search_threads = c.threads;
            ::testing::internal::CaptureStderr();
            ResultList* list = RankByOnes(s.state, k);
            ::testing::internal::GetCapturedStderr();
            return list;
        };
        ResultList* list = rank(4);
        EXPECT_EQ(Entries(list), (std::vector<Entry>{{"p", 1, 0}, {"x", 5, 20}, {"q", 9, 0}}));
        EXPECT_EQ(Occurrence(list->entries[1]), std::make_tuple(1, 2, FirstOnes(W, 7)));
        FreeResults(list);
        // Evicted and met again: the entry is the later occurrence's, whole.
        Write({Rec("x", 7, 0, 1, 1), Rec("y", 3, 0), Rec("z", 2, 0), Rec("x", 1, 0, 2, 2)}, c.n);
        list = rank(2);
        EXPECT_EQ(Entries(list), (std::vector<Entry>{{"x", 1, 0}, {"z", 2, 0}}));
        EXPECT_EQ(Occurrence(list->entries[0]), std::make_tuple(2, 2, FirstOnes(W, 1)));
        FreeResults(list);
    }
}

// The block scan against a plain transcription of its rules: one linear pass
// over the k entries per record. Narrow signatures, few qualities and few
// names make ties and duplicates common.
struct RefEntry {
    std::string name = "_";
    int32_t distance = INT_MAX, quality = 0, begin = 2147483647, end = -1;
};

std::vector<RefEntry> LinearScan(const std::vector<SigRecord>& records, int32_t w,
                                 const std::vector<unsigned char>& bits,
                                 const std::vector<unsigned char>& mask, int32_t k, bool dup_ok) {
    std::vector<RefEntry> e(static_cast<size_t>(k));
    auto worse = [](const RefEntry& x, const RefEntry& y) {
        if (x.distance != y.distance) return x.distance > y.distance;
        if (x.quality != y.quality) return x.quality < y.quality;
        return x.name > y.name;
    };
    for (const SigRecord& r : records) {
        std::vector<unsigned char> sig = r.bits;
        sig.resize(size_t(w) / 8);
        const int32_t d = DocumentDistance(w, bits.data(), mask.data(), sig.data());
        const int32_t q = r.quality;
        size_t c = 0;
        bool duplicate = false;
        for (size_t j = 0; j < e.size() && !duplicate; ++j) {
            if (!dup_ok && e[j].distance != INT_MAX && e[j].name == r.name) {
                duplicate = true;
                if (d < e[j].distance || (d == e[j].distance && q > e[j].quality)) {
                    e[j].distance = d;
                    e[j].quality = q;
                }
            } else if (worse(e[j], e[c])) {
                c = j;
            }
        }
        if (duplicate || e.empty()) continue;
        if (d < e[c].distance || (d == e[c].distance && q > e[c].quality))
            e[c] = {r.name, d, q, r.offset_begin, r.offset_end};
    }
    return e;
}

TEST_F(SearchTest, BlockScanFollowsTheLinearRules) {
    std::mt19937 rng(2024);
    for (int round = 0; round < 40; ++round) {
        const int32_t w = round % 2 ? 64 : 96;
        const bool dup_ok = round % 4 >= 2;
        const int32_t k = int32_t(1 + rng() % 40);
        std::vector<SigRecord> records;
        const int names = int(1 + rng() % 60);
        for (int i = 0; i < 300; ++i) {
            std::vector<unsigned char> bits = RandomBits(rng, w);
            for (size_t b = 1; b < bits.size(); ++b)
                bits[b] &= (unsigned char)rng();  // clustered distances
            records.push_back(
                {Numbered("n", long(rng() % unsigned(names))), int32_t(rng() % 3), i, -i, bits});
        }
        SCOPED_TRACE(::testing::Message() << "round " << round << ", W " << w << ", k " << k
                                          << ", names " << names << ", DUPLICATES_OK " << dup_ok);
        WriteFile(path, SignatureFileBytes(2, N, w, records));
        ConfigOverride("DUPLICATES_OK", dup_ok ? "1" : "0");
        Search s;
        bool last = false;
        ASSERT_EQ(LoadNextBlock(s.state, &last), 300u);
        std::vector<unsigned char> bits = RandomBits(rng, w), mask = RandomBits(rng, w);
        ResultList* list = FindHighestScoring(s.state, 0, 300, k, bits.data(), mask.data());
        std::vector<RefEntry> ref = LinearScan(records, w, bits, mask, k, dup_ok);
        auto key = [](const std::string& name, int32_t d, int32_t q, int32_t b, int32_t e) {
            return std::make_tuple(d, -q, name, b, e);
        };
        std::vector<std::tuple<int32_t, int32_t, std::string, int32_t, int32_t>> got, want;
        for (const Result& r : list->entries)
            got.push_back(key(r.name.get(), r.distance, r.quality, r.offset_begin, r.offset_end));
        for (const RefEntry& r : ref)
            if (r.distance != INT_MAX)
                want.push_back(key(r.name, r.distance, r.quality, r.begin, r.end));
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
        FreeResults(list);
    }
}

// Segmented records (few names, many records each), narrow signatures and
// few qualities make ties and duplicates at the boundary of the k kept
// common. Every block size and thread count must give the list of one
// resident single-threaded pass, field for field, with and without blind
// feedback.
TEST_F(SearchTest, EveryBlockSizeAndThreadCountRanksAsOneResidentPass) {
    constexpr int32_t w = 64;
    constexpr int32_t n = 65536 - 33 - w / 8;  // 64 KiB records: 16 per MiB
    std::mt19937 rng(11);
    std::vector<SigRecord> records;
    for (int i = 0; i < 150; ++i) {
        std::vector<unsigned char> bits = RandomBits(rng, w);
        for (size_t b = 1; b < bits.size(); ++b) bits[b] &= (unsigned char)rng();
        records.push_back(
            {Numbered("doc", long(rng() % 40)), int32_t(rng() % 3), i, 1000 + i, bits});
    }
    WriteFile(path, SignatureFileBytes(2, n, w, records));
    for (const char* dup : {"0", "1"}) {
        for (const char* sample : {"0", "3"}) {
            auto configure = [&](int cache_mib) {
                ResetSearchConfig(path, cache_mib);
                ConfigOverride("DUPLICATES_OK", dup);
                ConfigOverride("PSEUDO-FEEDBACK-SAMPLE", sample);
                ConfigOverride("PSEUDO-FEEDBACK-RERANK", "8");
            };
            for (int32_t k : {1, 7, 30, 200}) {
                const std::vector<unsigned char> qbits = RandomBits(rng, w);
                Signature* q = FullQuery(qbits);
                std::vector<FullEntry> reference;
                {
                    configure(16);
                    Search s;
                    ResultList* list = SearchCollection(s.state, q, k);
                    ASSERT_EQ(s.state->buffer_state, BUFFER_RESIDENT);
                    reference = FullEntries(list, w);
                    FreeResults(list);
                }
                for (int cache_mib : {16, 1, 3}) {
                    configure(cache_mib);
                    Search s;
                    for (int32_t threads : {1, 2, 3, 8, 151}) {
                        SCOPED_TRACE(::testing::Message()
                                     << "DUPLICATES_OK " << dup << ", sample " << sample << ", k "
                                     << k << ", cache " << cache_mib << " MiB, threads "
                                     << threads);
                        s.state->multi_threaded = threads > 1;
                        s.state->search_threads = threads;
                        ::testing::internal::CaptureStderr();
                        ResultList* list = SearchCollection(s.state, q, k);
                        ::testing::internal::GetCapturedStderr();
                        EXPECT_EQ(FullEntries(list, w), reference);
                        FreeResults(list);
                    }
                }
                SignatureDestroy(q);
            }
        }
    }
    ResetSearchConfig(path);
}

// Query terms: runs of the character class, lower-cased, stemmed, stop
// words dropped, terms of 128 bytes or more discarded, each occurrence added.
TEST_F(SearchTest, QuerySignaturesFollowTheDocumentTermRules) {
    WriteFile(path, SignatureHeader(2, N, 1024));
    TempDir stopdir;
    WriteFile(stopdir.file("stop"), "zzstop\n");
    ConfigOverride("STOPLIST", stopdir.file("stop").c_str());
    ConfigOverride("CHARMASK", "alpha");
    // The stop list goes with the test: later tests load none.
    struct UnsetStoplist {
        ~UnsetStoplist() { ConfigOverride("unset", "STOPLIST"); }
    } unset_stoplist;
    Search s;
    auto values = [&](const std::string& text) {
        Signature* sig = CreateQuerySignature(s.state, text.c_str());
        EXPECT_EQ(sig->name, "query");
        std::vector<int32_t> v = sig->values;
        SignatureDestroy(sig);
        return v;
    };
    const std::vector<int32_t> zero(1024, 0), river = values("river");
    ASSERT_NE(river, zero);
    std::vector<int32_t> twice = river;
    for (int32_t& x : twice) x *= 2;
    EXPECT_EQ(values("RiVeR"), river);
    EXPECT_EQ(values(",river;;zzstop 42"), river);
    EXPECT_EQ(values("river river"), twice);
    EXPECT_EQ(values("river12river"), twice);
    EXPECT_NE(values("zzstop the-end"), zero);
    EXPECT_EQ(values("zzstop, 123 !"), zero);
    EXPECT_EQ(values(std::string(128, 'a') + " river"), river);
    EXPECT_NE(values(std::string(127, 'a')), zero);

    // "alnum" keeps digits in terms.
    ConfigOverride("CHARMASK", "alnum");
    {
        Search t;
        Signature* sig = CreateQuerySignature(t.state, "river12river");
        EXPECT_NE(sig->values, twice);
        SignatureDestroy(sig);
    }
    // Term weights after a colon, which only "all" puts into a term.
    ConfigOverride("CHARMASK", "all");
    ConfigOverride("TALVEN-TERMWEIGHTS", "TRUE");
    Search t;
    Signature* sig = CreateQuerySignature(t.state, "river:0.5");
    std::vector<int32_t> half = sig->values;
    SignatureDestroy(sig);
    for (int32_t& x : half) x *= 2;
    EXPECT_EQ(half, river);
}

class FeedbackTest : public SearchTest {
protected:
    // a, b and c at distances 1, 4 and 5 from the all-zero query. The top
    // three disagree on bit 5, where b and c together outvote a.
    void SetUp() override {
        SearchTest::SetUp();
        Write({{"a", 0, 0, 0, BitsWith(W, {0})},
               {"b", 0, 0, 0, BitsWith(W, {1, 2, 5, 6})},
               {"c", 0, 0, 0, BitsWith(W, {0, 3, 4, 5, 7})}});
    }
    std::vector<Entry> Rank(const char* sample, const char* rerank, int32_t k = 3) {
        ConfigOverride("PSEUDO-FEEDBACK-SAMPLE", sample);
        ConfigOverride("PSEUDO-FEEDBACK-RERANK", rerank);
        Search s;
        ResultList* list = RankByOnes(s.state, k);
        std::vector<Entry> out = Entries(list);
        FreeResults(list);
        return out;
    }
};

TEST_F(FeedbackTest, BlindFeedbackVotesByRank) {
    const std::vector<Entry> plain{{"a", 1, 0}, {"b", 4, 0}, {"c", 5, 0}};
    EXPECT_EQ(Rank("0", "3"), plain);
    // S = 1 reproduces the top entry: it is re-ranked at distance 0.
    const std::vector<Entry> top_only{{"a", 0, 0}, {"c", 4, 0}, {"b", 5, 0}};
    EXPECT_EQ(Rank("1", "3"), top_only);
    // S = 2: where a and b disagree, a (weight 1 against 0.94) wins.
    EXPECT_EQ(Rank("2", "3"), top_only);
    // S = 3: bit 5 goes to b and c (0.96 + 0.85 against 1).
    EXPECT_EQ(Rank("3", "3"), (std::vector<Entry>{{"a", 1, 0}, {"c", 3, 0}, {"b", 4, 0}}));
    // R = 0: the feedback signature changes nothing.
    EXPECT_EQ(Rank("1", "0"), plain);
    // R = 1: only the head moves; the tail keeps its query distances.
    EXPECT_EQ(Rank("1", "1"), (std::vector<Entry>{{"a", 0, 0}, {"b", 4, 0}, {"c", 5, 0}}));
}

TEST_F(FeedbackTest, SampleAndReRankBeyondAShortList) {
    Write({{"a", 0, 0, 0, BitsWith(W, {0, 1})}});
    EXPECT_EQ(Rank("3", "5", 3), (std::vector<Entry>{{"a", 0, 0}}));
}

TEST_F(FeedbackTest, ExplicitFeedbackWithoutTermsReordersByQualityAndName) {
    Write({Rec("x", 1, 1), Rec("y", 2, 9), Rec("z", 3, 5), Rec("w", 4, 7)});
    Search s;
    ResultList* list = RankByOnes(s.state, 5);
    // Under "CHARMASK" alpha the text has no terms: every re-ranked entry is at 0.
    ApplyFeedback(s.state, list, "12 345", 2);
    EXPECT_EQ(Entries(list),
              (std::vector<Entry>{{"y", 0, 9}, {"x", 0, 1}, {"z", 3, 5}, {"w", 4, 7}}));
    ApplyFeedback(s.state, list, "12 345", 100);
    EXPECT_EQ(Entries(list),
              (std::vector<Entry>{{"y", 0, 9}, {"w", 0, 7}, {"z", 0, 5}, {"x", 0, 1}}));
    FreeResults(list);
}

TEST(WorkDivision, DivideWorkAndDivideWorkTP) {
    DivideWork(
        nullptr, [](void*) -> void* { return nullptr; }, 0);

    struct Log {
        std::mutex mutex;
        std::vector<std::pair<int, int>> runs;  // job, thread value
    } log;
    struct Job {
        Log* log;
        int id;
    };
    auto fn = [](void* job, void* value) -> void* {
        Job* j = static_cast<Job*>(job);
        std::lock_guard<std::mutex> lock(j->log->mutex);
        j->log->runs.emplace_back(j->id, *static_cast<int*>(value));
        return nullptr;
    };
    std::vector<Job> jobs;
    for (int i = 0; i < 25; ++i) jobs.push_back({&log, i});
    std::vector<void*> job_ptrs;
    for (Job& j : jobs) job_ptrs.push_back(&j);
    int values[4] = {0, 1, 2, 3};
    void* value_ptrs[4] = {&values[0], &values[1], &values[2], &values[3]};

    DivideWorkTP(job_ptrs.data(), value_ptrs, fn, 0, 4);
    EXPECT_TRUE(log.runs.empty());
    DivideWorkTP(job_ptrs.data(), value_ptrs, fn, 25, 1);
    ASSERT_EQ(log.runs.size(), 25u);
    for (int i = 0; i < 25; ++i) EXPECT_EQ(log.runs[size_t(i)], std::make_pair(i, 0));
    log.runs.clear();
    DivideWorkTP(job_ptrs.data(), value_ptrs, fn, 25, 4);
    std::vector<int> seen(25, 0);
    for (auto [job, value] : log.runs) {
        ++seen[size_t(job)];
        EXPECT_GE(value, 0);
        EXPECT_LT(value, 4);
    }
    EXPECT_EQ(seen, std::vector<int>(25, 1));
}

}  // namespace
