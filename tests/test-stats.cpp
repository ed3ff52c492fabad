// Term statistics: gathering, the 12-byte record file, loading with its
// bar, and the weights that loaded statistics give.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "kavrin-config.h"
#include "kavrin-signature.h"
#include "kavrin-sigsettings.h"
#include "kavrin-sigwriter.h"
#include "kavrin-stats.h"
#include "kavrin-termvector.h"
#include "superfasthash.h"
#include "test-util.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// The statistics are gathered or loaded once per process, so every test
// runs its body in a fresh process started from the test binary. The body
// returns "" when every check held, else a description of what differed.
void ExpectInFreshProcess(const std::function<std::string()>& body) {
    // The threadsafe style starts the test binary again and reruns this test up to the death test,
    // so nothing that earlier tests gathered or configured in the parent reaches the body. A plain
    // fork would inherit it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A gtest failure recorded inside the child would not reach the parent. The outcome therefore
    // travels as exit status and stderr text: a body that fails prints its mismatches and exits
    // with 1, and gtest shows that stderr when the status or the pattern does not fit.
    EXPECT_EXIT(
        {
            const std::string failure = body();
            fprintf(stderr, "%s", failure.empty() ? "[all checks held]" : failure.c_str());
            exit(failure.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "\\[all checks held\\]$");
}

// Collects the mismatches of one fresh-process body.
struct Checks {
    // Mismatches add up here, so one run reports all that differ and not just the first.
    std::ostringstream failures;
    template <class A, class B>
    void equal(const A& got, const B& want, const char* what) {
        // Both values are streamed as text into the report. Callers with binary data pass the
        // result of a comparison and true instead, which keeps raw bytes out of the message.
        if (!(got == want)) failures << what << ": got [" << got << "], want [" << want << "]\n";
    }
    std::string result() const { return failures.str(); }
};

// Builds one 12-byte record: the hash of the term, then the two counts, each as four bytes with
// the lowest first. The term itself is not stored, so two terms with the same hash would give
// records that cannot be told apart.
std::string Record(const char* term, int32_t doc_freq, int32_t coll_freq) {
    return LE32(int32_t(SuperFastHash(term, int(strlen(term))))) + LE32(doc_freq) + LE32(coll_freq);
}

// One drawing of the progress bar, ten cells wide. The leading carriage return makes each drawing
// overwrite the one before. The argument must lie in 0 to 10, since a negative number of blanks
// would become a huge size_t.
std::string Bar(int stars) {
    return "\rReading term stats: [" + std::string(size_t(stars), '*') +
           std::string(size_t(10 - stars), ' ') + "]";
}

// Makes carriage returns visible, so that a reported mismatch does not overwrite itself on a
// terminal. Expected and actual text both go through it.
std::string Printable(std::string text) {
    for (char& c : text)
        if (c == '\r') c = '|';
    return text;
}

}  // namespace

// Each AddTermStat call stands for one document holding the term, with its occurrences there. The
// term a comes in two documents and gets a record, while b and c come in one each and get none.
// They still count in the totals: 3 unique terms, and 2 + 1 + 1 + 1 = 5 occurrences.
TEST(TermStats, GatheredExampleFile) {
    ExpectInFreshProcess([] {
        Checks check;
        TempDir dir;
        ConfigOverride("TERMSTATS-SIZE", "10");
        ConfigOverride("TERMSTATS-PATH-OUTPUT", dir.file("stats").c_str());
        ConfigOverride("TERMSTATS-PATH", dir.file("not-this-one").c_str());
        AddTermStat("a", 2);  // document "a b a"
        AddTermStat("b", 1);
        AddTermStat("a", 1);  // document "a c"
        AddTermStat("c", 1);
        // Lookups see the counts gathered so far.
        check.equal(TermFrequencyStats("a"), 3, "a gathered");
        check.equal(TermFrequencyStats("c"), 1, "c gathered");
        CaptureStderr();
        WriteStats();
        check.equal(GetCapturedStderr(),
                    std::string("\n3 unique terms (1 written)\n5 total terms\n"), "messages");
        // SuperFastHash("a") = 0x115ea782, doc_freq 2, coll_freq 3
        const std::string expected("\x82\xa7\x5e\x11\x02\0\0\0\x03\0\0\0", 12);
        check.equal(ReadFile(dir.file("stats")) == expected, true, "file bytes");
        check.equal(FileExists(dir.file("not-this-one")), false, "TERMSTATS-PATH untouched");
        return check.result();
    });
}

// With room for two terms, x and y take the places and keep counting in later documents, while z
// is turned away each time. The total covers recorded terms only: 3 x 1 + 3 x 2 = 9, without the
// 15 occurrences of z.
TEST(TermStats, CapacityDropsLaterTermsOnly) {
    ExpectInFreshProcess([] {
        Checks check;
        TempDir dir;
        ConfigOverride("TERMSTATS-SIZE", "2");
        ConfigOverride("TERMSTATS-PATH", dir.file("stats").c_str());  // output when no -OUTPUT
        for (int doc = 0; doc < 3; ++doc) {
            AddTermStat("x", 1);
            AddTermStat("y", 2);
            AddTermStat("z", 5);
        }
        CaptureStderr();
        WriteStats();
        check.equal(GetCapturedStderr(),
                    std::string("\n2 unique terms (2 written)\n9 total terms\n"), "messages");
        check.equal(ReadFile(dir.file("stats")) == Record("x", 3, 3) + Record("y", 3, 6), true,
                    "file bytes");
        return check.result();
    });
}

// Terms that come once the table is full are counted once each, however
// often they come and across many merges of the counter's list.
TEST(TermStats, TermsBeyondTheTableAreCountedOnceEach) {
    // The small run and the large one check the same rule; the large one brings far more new terms
    // than the two places can hold.
    for (const uint32_t terms : {1000u, 400000u}) {
        SCOPED_TRACE(terms);
        ExpectInFreshProcess([terms] {
            Checks check;
            ConfigOverride("TERMSTATS-SIZE", "2");
            std::vector<uint32_t> hashes(terms);
            char term[16];
            // Every term a second time once all have come.
            for (int pass = 0; pass < 2; ++pass)
                for (uint32_t i = 0; i < terms; ++i) {
                    const int n = snprintf(term, sizeof term, "t%u", i);
                    AddTermStat(term, 1);
                    // The hashes are kept from the first pass only, because the second pass brings
                    // the same terms again.
                    if (pass == 0) hashes[i] = SuperFastHash(term, n);
                }
            std::sort(hashes.begin(), hashes.end());
            // The expected count is of distinct hashes, not of terms, since different terms can
            // share a 32-bit hash. Among 400000 evenly spread hashes about 400000 x 400000 / 2 /
            // 2^32, or 19, such pairs are to be expected.
            const size_t distinct =
                size_t(std::unique(hashes.begin(), hashes.end()) - hashes.begin());
            const TermStatsCounts counts = TermStatsSummary();
            check.equal(counts.recorded, int64_t(2), "recorded");
            // The first two terms fill the table, so they are taken off the number of distinct
            // hashes.
            check.equal(counts.not_recorded, int64_t(distinct) - 2, "not recorded");
            return check.result();
        });
    }
}

// A capacity of zero is valid and not an error: the output file is still created, with no bytes in
// it.
TEST(TermStats, CapacityZeroRecordsNothing) {
    ExpectInFreshProcess([] {
        Checks check;
        TempDir dir;
        ConfigOverride("TERMSTATS-SIZE", "0");
        ConfigOverride("TERMSTATS-PATH-OUTPUT", dir.file("stats").c_str());
        AddTermStat("x", 1);
        AddTermStat("x", 1);
        CaptureStderr();
        WriteStats();
        check.equal(GetCapturedStderr(),
                    std::string("\n0 unique terms (0 written)\n0 total terms\n"), "messages");
        check.equal(ReadFile(dir.file("stats")).size(), 0u, "file size");
        return check.result();
    });
}

TEST(TermStats, GatheringAndWritingErrors) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each statement runs in its own child, so a key set in one is not seen by the next. Here no
    // capacity is configured, and below no output path is.
    EXPECT_EXIT(AddTermStat("a", 1), ::testing::ExitedWithCode(1), "TERMSTATS-SIZE unspecified");
    EXPECT_EXIT(WriteStats(), ::testing::ExitedWithCode(1),
                "^Error: undefined termstats output path\n$");
    EXPECT_EXIT(
        {
            ConfigOverride("TERMSTATS-PATH-OUTPUT", "/no-such-dir/stats");
            WriteStats();
        },
        ::testing::ExitedWithCode(1),
        "^Error: unable to create term statistics file /no-such-dir/stats: No such file or "
        "directory; no /no-such-dir/stats was written\n$");
    // The device /dev/full can be opened but refuses every write for lack of space, which
    // separates this error from the failed open above. The term is added twice so that it counts
    // as in two documents and there is a record to write.
    EXPECT_EXIT(
        {
            ConfigOverride("TERMSTATS-SIZE", "10");
            ConfigOverride("TERMSTATS-PATH-OUTPUT", "/dev/full");
            AddTermStat("a", 1);
            AddTermStat("a", 1);
            WriteStats();
        },
        ::testing::ExitedWithCode(1),
        "^Error: unable to write term statistics file /dev/full: .+\n$");
}

TEST(TermStats, LoadsRecordsWithBar) {
    ExpectInFreshProcess([] {
        Checks check;
        TempDir dir;
        WriteFile(dir.file("stats"),
                  Record("river", 2, 10) + Record("the", 9, 600000) + Record("lake", 3, 399990));
        ConfigOverride("TERMSTATS-PATH", dir.file("stats").c_str());
        check.equal(TermFrequencyStats("river"), -1, "before loading");
        CaptureStderr();
        Stats_InitCfg();
        // Into a file the bar is drawn once, finished (a terminal sees 3, 7, 10 stars).
        check.equal(Printable(GetCapturedStderr()), Bar(10).substr(1) + "\n", "bar");
        check.equal(TermFrequencyStats("river"), 10, "river");
        check.equal(TermFrequencyStats("the"), 600000, "the");
        check.equal(TermFrequencyStats("pond"), 0, "unknown term");
        check.equal(total_terms, 1000000, "total_terms");
        CaptureStderr();
        Stats_InitCfg();  // loads at most once
        check.equal(GetCapturedStderr(), std::string(), "second load");
        return check.result();
    });
}

TEST(TermStats, HundredRecordsDrawOneBarIntoAFile) {
    ExpectInFreshProcess([] {
        Checks check;
        TempDir dir;
        std::string file;
        for (int i = 0; i < 100; ++i)
            file += Record(std::string("t").append(std::to_string(i)).c_str(), 2, 2);
        WriteFile(dir.file("stats"), file);
        ConfigOverride("TERMSTATS-PATH", dir.file("stats").c_str());
        CaptureStderr();
        Stats_InitCfg();
        check.equal(Printable(GetCapturedStderr()), Bar(10).substr(1) + "\n", "bars");
        check.equal(total_terms, 200, "total_terms");
        return check.result();
    });
}

// A file that is not a whole number of records was cut short: it is
// refused rather than loaded without its last record.
TEST(TermStats, PartialRecordIsRefused) {
    // In this style the child runs the test from its start and makes its own directory and file.
    // The pattern therefore leaves the directory open.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    const struct {
        std::string bytes;
        int partial;  // bytes after the last whole record
    } cases[] = {
        {Record("river", 2, 10) + Record("lake", 2, 5) + "\x07", 1},
        {"12345678901", 11},  // shorter than one record
        {Record("river", 2, 10).substr(0, 8), 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.partial);
        WriteFile(dir.file("stats"), c.bytes);
        EXPECT_EXIT(
            {
                ConfigOverride("TERMSTATS-PATH", dir.file("stats").c_str());
                Stats_InitCfg();
            },
            ::testing::ExitedWithCode(1),
            "^Term statistics file .*/stats ends inside a record \\(" + std::to_string(c.partial) +
                " bytes after the last whole record\\): it is truncated\n$");
    }
}

TEST(TermStats, MissingFileEndsTheRunAndEmptyFileLoadsNothing) {
    TempDir absent;
    ConfigOverride("TERMSTATS-PATH", absent.file("absent").c_str());
    EXPECT_EXIT(Stats_InitCfg(), testing::ExitedWithCode(1),
                "^Cannot read TERMSTATS-PATH " + absent.file("absent") +
                    ": No such file or directory; run termstats to make it, or remove the key to "
                    "rank without collection statistics\n$");
    ConfigOverride("TERMSTATS-PATH", absent.path.c_str());
    EXPECT_EXIT(Stats_InitCfg(), testing::ExitedWithCode(1),
                "^Cannot read TERMSTATS-PATH " + absent.path + ": it is a directory");
    ExpectInFreshProcess([] {
        Checks check;
        TempDir dir;
        WriteFile(dir.file("empty"), "");
        ConfigOverride("TERMSTATS-PATH", dir.file("empty").c_str());
        CaptureStderr();
        Stats_InitCfg();
        // No record, no bar: into a file nothing at all.
        check.equal(GetCapturedStderr(), std::string(), "empty file");
        check.equal(TermFrequencyStats("river"), -1, "empty file");
        return check.result();
    });
}

namespace {

// A term (text, with an optional :factor), its tf and dl, and the weight m
// its vector is expected to be added with; "pond" is not in the statistics.
struct WeightCase {
    const char* text;
    int32_t tf, dl, m;
};

// Adds every case to a signature of its own of W 1024, without a
// term-vector cache and twice through one, which keeps only the terms the
// statistics know (one they do not know occurred once in the collection
// they were gathered from and will not come back); the mismatches.
std::string CheckWeights(const std::vector<WeightCase>& cases) {
    Checks check;
    ConfigOverride("SIGNATURE-WIDTH", "1024");
    ConfigOverride("SIGNATURE-DENSITY", "21");
    ConfigOverride("MAX-DOCNAME-LENGTH", "8");
    ConfigOverride("SIGNATURE-METHOD", "TRADITIONAL");
    Signature_InitCfg();
    SignatureCache* cache = NewSignatureCache(CACHE_NOT_OWNER, WITH_TERM_CACHE);
    for (SignatureCache* through : {(SignatureCache*)nullptr, cache, cache})
        for (const WeightCase& c : cases) {
            Signature* sig = NewSignature("q");
            SignatureAdd(through, sig, c.text, c.tf, c.dl, 1);
            const char* term = strchr(c.text, ':') ? "river" : c.text;
            std::vector<int32_t> expected(1024, 0);
            for (uint32_t e : TermVector(nullptr, term))
                expected[size_t(TermEntryPosition(e))] = TermEntrySign(e) * c.m;
            check.equal(sig->values == expected, true, c.text);
            SignatureDestroy(sig);
        }
    check.equal(TermVectorCached(cache, "river"), true, "known term cached");
    check.equal(TermVectorCached(cache, "pond"), false, "unknown term cached");
    DestroySignatureCache(cache);
    return check.result();
}

}  // namespace

// With statistics loaded, accumulation takes its weights from them.
TEST(TermStats, WeightsFromLoadedStatistics) {
    ExpectInFreshProcess([] {
        TempDir dir;
        WriteFile(dir.file("stats"),
                  Record("river", 2, 10) + Record("the", 9, 600000) + Record("lake", 3, 399990));
        ConfigOverride("TERMSTATS-PATH", dir.file("stats").c_str());
        Stats_InitCfg();
        const std::vector<WeightCase> cases = {
            {"river", 1, 100, 690},      // ln(1000), trunc(100 x 6.9077...)
            {"pond", 1, 100, 921},       // absent: cf = tf, L = ln(T / dl)
            {"the", 2, 10, 2000},        // L < 0: 1000 x tf
            {"river:0.5", 1, 100, 345},  // trunc(690 x 0.5)
            {"river:-2", 1, 100, -1380},
        };
        return CheckWeights(cases);
    });
}

namespace {

// The document count file that SIGNATURE-WEIGHTING tfidf reads beside
// statistics of `bytes`.
std::string DocumentCounts(int64_t documents, const std::string& bytes, int64_t records = -1) {
    char text[160];
    snprintf(text, sizeof text,
             "kavrin-termstats-documents 1\ndocuments %lld\nrecords %lld\ncrc32 %08lx\n",
             (long long)documents,
             (long long)(records >= 0 ? records : int64_t(bytes.size() / TERMSTAT_RECORD_BYTES)),
             crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), uInt(bytes.size())));
    return text;
}

}  // namespace

TEST(TermStats, TfIdfWeightsFromLoadedStatistics) {
    ExpectInFreshProcess([] {
        Checks check;
        TempDir dir;
        const std::string stats =
            Record("river", 2, 10) + Record("the", 9, 600000) + Record("lake", 3, 399990);
        WriteFile(dir.file("stats"), stats);
        WriteFile(dir.file("stats.documents"), DocumentCounts(1000, stats));
        ConfigOverride("TERMSTATS-PATH", dir.file("stats").c_str());
        ConfigOverride("SIGNATURE-WEIGHTING", "tfidf");
        Stats_InitCfg();
        check.equal(TermStatsDocuments(), int64_t(1000), "documents");
        // idf = ln(1 + (1000 - df + 0.5) / (df + 0.5)); documents weigh
        // 1000 x tf x root(idf), queries 1000 x idf, whatever dl.
        const std::vector<WeightCase> cases = {
            {"river", 1, 100, 2447},  // df 2: idf 5.9924...
            {"river", 3, 7, 7343},
            {"river", 1, QUERY_LENGTH, 5992},
            {"lake", 2, 100, 4756},  // df 3: idf 5.6559...
            {"the", 1, 100, 2158},   // df 9: idf 4.6574...
            {"the", 1, QUERY_LENGTH, 4657},
            {"pond", 1, 100, 2550},  // unknown: df 1, idf 6.5032...
            {"pond", 1, QUERY_LENGTH, 6503},
            {"river:0.5", 1, 100, 1223},
        };
        return check.result() + CheckWeights(cases);
    });
}

// The document count must belong to the statistics loaded: another
// termstats run may have rewritten one file and not the other.
TEST(TermStats, TfIdfRefusesStatisticsWithoutTheirDocumentCount) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string stats = Record("river", 2, 10) + Record("lake", 3, 5);
    const struct {
        const char* what;
        bool with_stats;
        std::string counts;  // "": no document count file
        std::string message;
    } cases[] = {
        {"no statistics", false, "",
         "^SIGNATURE-WEIGHTING tfidf weighs terms by their document frequencies: set "
         "TERMSTATS-PATH"},
        {"no document count file", true, "",
         "SIGNATURE-WEIGHTING tfidf needs the number of documents of the term statistics "
         ".*/stats, which .*/stats.documents holds \\(No such file or directory\\): run "
         "termstats with SIGNATURE-WEIGHTING tfidf"},
        {"other statistics", true,
         DocumentCounts(10, Record("river", 2, 10) + Record("lake", 3, 6)),
         "/stats.documents counts the documents of other term statistics than .*/stats "},
        {"another record count", true, DocumentCounts(10, stats, 3),
         "counts the documents of other term statistics"},
        {"not a document count file", true, "kavrin-issl-source 2\nrecords 3\n",
         "/stats.documents is not a document count file written by termstats"},
        {"another version", true,
         "kavrin-termstats-documents 2\ndocuments 10\nrecords 2\ncrc32 0\n",
         "is not a document count file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        WriteFile(dir.file("stats"), stats);
        if (!c.counts.empty()) WriteFile(dir.file("stats.documents"), c.counts);
        EXPECT_EXIT(
            {
                if (c.with_stats) ConfigOverride("TERMSTATS-PATH", dir.file("stats").c_str());
                ConfigOverride("SIGNATURE-WEIGHTING", "tfidf");
                Stats_InitCfg();
            },
            ::testing::ExitedWithCode(1), c.message);
    }
}

// Runs the gathering example through the program itself, which is a process of its own and needs
// no fresh-process wrapper. The paths in the configuration are relative and resolve against the
// temporary directory. Only a, found in both files, gets a record.
TEST(TermStats, ExampleThroughTheProgram) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("docs"));
    WriteFile(dir.file("docs/d1"), "a b a\n");
    WriteFile(dir.file("docs/d2"), "a c\n");
    WriteFile(
        dir.file("config.txt"),
        "TARGET-PATH = docs\nTARGET-FORMAT = file\nDOCID-FORMAT = basename\nCHARMASK = alpha\n"
        "TERMSTATS-SIZE = 100\nTERMSTATS-PATH = stats\nSIGNATURE-WIDTH = 64\n"
        "SIGNATURE-DENSITY = 4\nMAX-DOCNAME-LENGTH = 16\nSIGNATURE-METHOD = TRADITIONAL\n");
    const RunResult run = RunKavrin(dir.path, {"termstats"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("\n3 unique terms (1 written)\n5 total terms\n"), std::string::npos)
        << run.err;
    EXPECT_EQ(ReadFile(dir.file("stats")), Record("a", 2, 3));
}

namespace {

// The header of a format-2 statistics file.
std::string Format2Header(uint32_t records, uint64_t documents, uint32_t version = 2) {
    std::string header = "KAVRINTS";
    header += LE32(int32_t(version));
    header += LE32(int32_t(records));
    header += LE32(int32_t(uint32_t(documents)));
    header += LE32(int32_t(uint32_t(documents >> 32)));
    return header;
}

}  // namespace

// Format 2 holds format 1's records behind its header, so an index made
// with either is the same; under tfidf the header's document count stands
// in for the document count file.
TEST(TermStats, FormatTwoIndexesAsFormatOne) {
    for (const char* weighting : {"log", "tfidf"}) {
        SCOPED_TRACE(weighting);
        TempDir dir;
        std::filesystem::create_directory(dir.file("docs"));
        WriteFile(dir.file("docs/d1"), "river lake river stone\n");
        WriteFile(dir.file("docs/d2"), "river stone stone moss\n");
        WriteFile(dir.file("docs/d3"), "lake moss fern river\n");
        std::string config =
            "TARGET-PATH = docs\nTARGET-FORMAT = file\nDOCID-FORMAT = basename\n"
            "CHARMASK = alpha\nTERMSTATS-SIZE = 100\nSIGNATURE-WIDTH = 256\n"
            "SIGNATURE-DENSITY = 7\nMAX-DOCNAME-LENGTH = 16\nSIGNATURE-METHOD = TRADITIONAL\n"
            "SIGNATURE-WEIGHTING = ";
        config += weighting;
        WriteFile(dir.file("config.txt"), config + "\n");
        for (const char* format : {"1", "2"}) {
            const std::string stats = std::string("stats") + format;
            const RunResult run = RunKavrin(
                dir.path, {"termstats", "-TERMSTATS-PATH", stats, "-TERMSTATS-FORMAT", format});
            ASSERT_EQ(run.status, 0) << run.err;
            const std::string sig = std::string("index") + format + ".sig";
            const RunResult index =
                RunKavrin(dir.path, {"index", "-TERMSTATS-PATH", stats, "-SIGNATURE-PATH", sig});
            ASSERT_EQ(index.status, 0) << index.err;
        }
        // river, lake, stone, moss: in two documents or more.
        const std::string format1 = ReadFile(dir.file("stats1"));
        EXPECT_EQ(format1.size(), 4 * TERMSTAT_RECORD_BYTES);
        EXPECT_EQ(ReadFile(dir.file("stats2")), Format2Header(4, 3) + format1);
        EXPECT_EQ(FileExists(dir.file("stats1.documents")), std::string(weighting) == "tfidf");
        EXPECT_FALSE(FileExists(dir.file("stats2.documents")));
        const std::string sig = ReadFile(dir.file("index1.sig"));
        EXPECT_FALSE(sig.empty());
        EXPECT_TRUE(sig == ReadFile(dir.file("index2.sig")));
        // The statistics change the signatures, so both files were loaded.
        if (std::string(weighting) == "log") {
            const RunResult bare = RunKavrin(dir.path, {"index", "-SIGNATURE-PATH", "bare.sig"});
            ASSERT_EQ(bare.status, 0) << bare.err;
            EXPECT_FALSE(sig == ReadFile(dir.file("bare.sig")));
        }
    }
}

TEST(TermStats, FormatTwoLoadsItsDocumentCount) {
    ExpectInFreshProcess([] {
        Checks check;
        TempDir dir;
        WriteFile(dir.file("stats"),
                  Format2Header(2, 5000000000ull) + Record("river", 2, 10) + Record("lake", 3, 5));
        ConfigOverride("TERMSTATS-PATH", dir.file("stats").c_str());
        ConfigOverride("SIGNATURE-WEIGHTING", "tfidf");
        CaptureStderr();
        Stats_InitCfg();
        GetCapturedStderr();
        check.equal(TermStatsDocuments(), int64_t(5000000000ll), "documents");
        check.equal(TermFrequencyStats("lake"), 5, "lake");
        check.equal(total_terms, 15, "total_terms");
        return check.result();
    });
}

// A format-2 file is held to its header: the version must be one this
// reader knows, and the size the one the record count gives.
TEST(TermStats, FormatTwoRefusals) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string records = Record("river", 2, 10) + Record("lake", 3, 5);
    const struct {
        const char* what;
        std::string bytes;
        std::string message;  // after "Term statistics file .../stats "
    } cases[] = {
        {"a later version", Format2Header(2, 9, 3) + records,
         "is of format version 3, which this kavrin does not read \\(it reads 1 and 2\\): run "
         "this kavrin's termstats to write one it reads"},
        {"a later version, cut short", Format2Header(2, 9, 7).substr(0, 12),
         "is of format version 7, which"},
        {"the magic alone", "KAVRINTS",
         "ends inside its header \\(8 of 24 bytes\\): it is truncated"},
        {"cut in the header", Format2Header(2, 9).substr(0, 20),
         "ends inside its header \\(20 of 24 bytes\\): it is truncated; run termstats again"},
        {"cut in the records", Format2Header(2, 9) + records.substr(0, 20),
         "is 44 bytes long, but its header counts 2 records \\(48 bytes\\): it is truncated; run "
         "termstats again"},
        {"a record missing", Format2Header(3, 9) + records,
         "is 48 bytes long, but its header counts 3 records \\(60 bytes\\): it is truncated"},
        {"bytes past the records", Format2Header(1, 9) + records,
         "is 48 bytes long, but its header counts 1 records \\(36 bytes\\): it is not one "
         "termstats wrote"},
        {"a document count out of range", Format2Header(2, ~0ull) + records,
         "counts 18446744073709551615 documents, which no termstats run writes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        WriteFile(dir.file("stats"), c.bytes);
        // A threadsafe death test runs the test again in a child, with a directory of its own.
        std::string message = "^Term statistics file .*/stats ";
        message += c.message;
        EXPECT_EXIT(
            {
                ConfigOverride("TERMSTATS-PATH", dir.file("stats").c_str());
                Stats_InitCfg();
            },
            ::testing::ExitedWithCode(1), message);
    }
    // Records are held to what termstats writes, at their offsets behind the header.
    TempDir dir;
    WriteFile(dir.file("stats"),
              Format2Header(2, 9) + Record("river", 2, 10) + Record("lake", 1, 1));
    EXPECT_EXIT(
        {
            ConfigOverride("TERMSTATS-PATH", dir.file("stats").c_str());
            Stats_InitCfg();
        },
        ::testing::ExitedWithCode(1),
        "is not one termstats writes: record 1 \\(byte 36\\) counts 1 "
        "occurrences in 1 documents");
}

// A mode given statistics of a later format stops with one line, before
// reading the collection.
TEST(TermStats, LaterFormatEndsTheRunThroughTheProgram) {
    TempDir dir;
    WriteFile(dir.file("d1"), "river lake\n");
    WriteFile(dir.file("stats"), Format2Header(1, 9, 3) + Record("river", 2, 10));
    WriteFile(dir.file("config.txt"),
              "TARGET-PATH = d1\nTARGET-FORMAT = file\nCHARMASK = alpha\nTERMSTATS-PATH = stats\n"
              "SIGNATURE-PATH = d.sig\nSIGNATURE-WIDTH = 64\nSIGNATURE-DENSITY = 4\n"
              "MAX-DOCNAME-LENGTH = 16\nSIGNATURE-METHOD = TRADITIONAL\n");
    const RunResult r = RunKavrin(dir.path, {"index"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Term statistics file stats is of format version 3, which this kavrin does not read "
              "(it reads 1 and 2): run this kavrin's termstats to write one it reads\n");
    EXPECT_FALSE(FileExists(dir.file("d.sig")));
}
