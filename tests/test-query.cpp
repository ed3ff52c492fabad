// The query and topic modes as processes: output, messages and the
// failures that end a run.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "search-test-util.h"
#include "test-util.h"

namespace {

// Width of the hand-made signature files, kept different from the 2048 in kBaseConfig: a signature
// here takes W / 8 = 8 bytes, and a search has to go by the file's own header.
constexpr int32_t W = 64;
constexpr int32_t N = 8;

// Start-up checks the signature settings before any mode runs; search then
// replaces them with the file's.
const char* const kBaseConfig =
    "SIGNATURE-WIDTH = 2048\n"
    "SIGNATURE-DENSITY = 4\n"
    "MAX-DOCNAME-LENGTH = 16\n"
    "SIGNATURE-METHOD = TRADITIONAL\n"
    "CHARMASK = alpha\n";

// GoogleTest builds a new fixture for each test, so every test has its own directory with a fresh
// "sig" file. The settings name files relative to that directory, which is why a TOPIC-OUTPUT-PATH
// of out.run is later read back as dir.file("out.run").
class ModeTest : public ::testing::Test {
protected:
    TempDir dir;
    // The records are stored in the order 1, 3, 2 of quality, so a result list in file order can't
    // pass for a ranked one.
    void SetUp() override {
        // Queries without letters have no term: every distance is 0 and the
        // order is by quality.
        WriteFile(
            dir.file("sig"),
            SignatureFileBytes(
                2, N, W, {{"low", 1, 0, 0, {}}, {"high", 3, 7, 8, {}}, {"mid", 2, 0, 0, {}}}));
    }
    void WriteConfig(const std::string& extra) {
        WriteFile(dir.file("config.txt"), std::string(kBaseConfig) + extra);
    }
    // Counts matches that don't overlap, as the search resumes behind each match. `what` must not
    // be empty: the step would be 0 and the loop would not end.
    static int Count(const std::string& text, const std::string& what) {
        int n = 0;
        for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
        return n;
    }
};

TEST_F(ModeTest, QueryPrintsTenIdenticalListsAndReadsAResidentFileOnce) {
    // The query has digits only, which CHARMASK alpha leaves without a term. Both limits, 4 and 9,
    // exceed the three documents in the file.
    WriteConfig(
        "SIGNATURE-PATH = sig\nSIGNATURE-CACHE-SIZE = 1\nQUERY-TEXT = 1 2 3\n"
        "QUERY-TOP-K = 4\nQUERY-TOP-K-OUTPUT = 9\n");
    RunResult r = RunKavrin(dir.path, {"query"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string ten;
    // Three documents for a top-k of 4: three lines, no placeholder.
    for (int i = 0; i < 10; ++i) ten += "1. high (0)\n2. mid (0)\n3. low (0)\n";
    // Comparing the whole output also shows that progress messages stay out of it; they go to the
    // error stream.
    EXPECT_EQ(r.out, ten);
    EXPECT_EQ(Count(r.err, "Reading from signature file... done\n"), 1) << r.err;

    // The command line's top-k and a streamed file (records of 512 KiB, two per block).
    const int32_t big_n = 524288 - 33 - W / 8;
    // big_n is 524288 - 33 - 8 = 524247, which brings each record to 524288 bytes. Three records
    // make 1.5 MiB, so at two per block the file needs a second, partly filled block.
    WriteFile(dir.file("big"),
              SignatureFileBytes(2, big_n, W,
                                 {{"x", 1, 0, 0, {}}, {"y", 2, 0, 0, {}}, {"z", 3, 0, 0, {}}}));
    r = RunKavrin(dir.path, {"query", "-SIGNATURE-PATH", "big", "-QUERY-TOP-K-OUTPUT", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    // z has the highest quality but is the third record, in the second block. A search that
    // stopped after the first block would list y instead.
    EXPECT_EQ(Count(r.out, "1. z (0)\n"), 10);
    // Read again in blocks for every search, reported once.
    EXPECT_EQ(Count(r.err, "Reading from signature file... done\n"), 1) << r.err;
}

TEST_F(ModeTest, SetUpFailures) {
    struct Case {
        std::string config, err;
    };
    // Each case leaves out or spoils one setting and is otherwise complete, so only one message
    // can be the right one.
    const Case cases[] = {
        {"SIGNATURE-CACHE-SIZE = 1\nQUERY-TEXT = q\n",
         "Signature file could not be loaded. (SIGNATURE-PATH is not set)\n"},
        {"SIGNATURE-PATH = nothing-here\nSIGNATURE-CACHE-SIZE = 1\nQUERY-TEXT = q\n",
         "Signature file could not be loaded. (SIGNATURE-PATH nothing-here: No such file or "
         "directory)\n"},
        {"SIGNATURE-PATH = sig\nQUERY-TEXT = q\n", "SIGNATURE-CACHE-SIZE unspecified\n"},
        {"SIGNATURE-PATH = sig\nSIGNATURE-CACHE-SIZE = 1\nSEARCH-THREADING = Multi\n"
         "QUERY-TEXT = q\n",
         "Invalid SEARCH-THREADS value\n"},
        {"SIGNATURE-PATH = sig\nSIGNATURE-CACHE-SIZE = 1\n", "QUERY-TEXT unspecified\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        // The two top-k settings are always given, so that their absence can't be what ends the
        // run.
        WriteConfig("QUERY-TOP-K = 1\nQUERY-TOP-K-OUTPUT = 1\n" + c.config);
        RunResult r = RunKavrin(dir.path, {"query"});
        EXPECT_EQ(r.status, 1);
        // The match is exact: the case without QUERY-TEXT has a good signature file, yet must fail
        // before any message about reading it.
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(ModeTest, TopicRunWritesTheRunFile) {
    WriteFile(dir.file("topics"), "401 one\n402 two\n");
    WriteConfig(
        "SIGNATURE-PATH = sig\nSIGNATURE-CACHE-SIZE = 1\nTOPIC-PATH = topics\n"
        "TOPIC-FORMAT = WSJ\nTOPIC-OUTPUT-PATH = out.run\nTOPIC-OUTPUT-K = 4\n");
    RunResult r = RunKavrin(dir.path, {"topic"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The score column falls by one per rank from 1000000, so rank 3 has 999998. The last two
    // columns repeat the numbers stored with the document, 7 and 8 for high. TOPIC-OUTPUT-K is 4,
    // but each topic gets just three lines.
    EXPECT_EQ(ReadFile(dir.file("out.run")),
              "401 Q0 high 1 1000000 Kavrin 8 7 8\n"
              "401 Q0 mid 2 999999 Kavrin 8 0 0\n"
              "401 Q0 low 3 999998 Kavrin 8 0 0\n"
              "402 Q0 high 1 1000000 Kavrin 8 7 8\n"
              "402 Q0 mid 2 999999 Kavrin 8 0 0\n"
              "402 Q0 low 3 999998 Kavrin 8 0 0\n");
    EXPECT_EQ(r.out, "");
}

TEST_F(ModeTest, TopicFailures) {
    WriteFile(dir.file("topics"), "401 first\n");
    // Holds what all cases share; path, format and output of the topic run are left to each case,
    // so that it can omit one.
    const std::string base = "SIGNATURE-PATH = sig\nSIGNATURE-CACHE-SIZE = 1\nTOPIC-OUTPUT-K = 2\n";
    struct Case {
        std::string config, err;
    };
    const Case cases[] = {
        {"TOPIC-PATH = topics\nTOPIC-OUTPUT-PATH = out.run\n", "TOPIC-FORMAT unspecified\n"},
        {"TOPIC-PATH = topics\nTOPIC-FORMAT = trek\nTOPIC-OUTPUT-PATH = out.run\n",
         "Unknown TOPIC-FORMAT value trek (expected wsj, filelist_rf, plagdet or trec)\n"},
        {"TOPIC-PATH = topics\nTOPIC-FORMAT = wsj\n", "TOPIC-OUTPUT-PATH unspecified\n"},
        {"TOPIC-PATH = topics\nTOPIC-FORMAT = wsj\nTOPIC-OUTPUT-PATH = no-dir/out.run\n",
         "Error: unable to create run file no-dir/out.run: No such file or directory; no "
         "no-dir/out.run was written\n"},
        {"TOPIC-PATH = topics\nTOPIC-FORMAT = wsj\nTOPIC-OUTPUT-PATH = /dev/full\n",
         "Error: unable to write run file /dev/full: No space left on device\n"},
        {"TOPIC-PATH = topics\nTOPIC-FORMAT = plagdet\nTOPIC-OUTPUT-PATH = out.run\n"
         "TOPIC-REFINE-INVERT = true\n",
         "TOPIC-REFINE-INVERT true needs a second topic text, which only TOPIC-FORMAT "
         "filelist_rf has (TOPIC-FORMAT is plagdet)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        WriteConfig(base + c.config);
        RunResult r = RunKavrin(dir.path, {"topic"});
        // Compares only the end of the messages. Taking the smaller size keeps the unsigned
        // subtraction from wrapping: with 5 bytes of output and 30 expected, the start is 5 - 5 =
        // 0 and the comparison fails normally.
        EXPECT_EQ(r.status, 1);
        // Reading messages may come first (the /dev/full case ranks before failing).
        EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), c.err.size())), c.err);
    }
    // A missing topic file or signature file leaves the run file alone:
    // none is created, and an old one keeps its lines.
    for (const bool old : {false, true}) {
        SCOPED_TRACE(old ? "old run file" : "no run file");
        // Removing a file that doesn't exist is no error, so this also works on the first pass.
        std::filesystem::remove(dir.file("kept.run"));
        if (old) WriteFile(dir.file("kept.run"), "401 Q0 old 1 1000000 Kavrin 0 0 0\n");
        WriteConfig(base +
                    "TOPIC-PATH = missing\nTOPIC-FORMAT = wsj\nTOPIC-OUTPUT-PATH = kept.run\n");
        RunResult r = RunKavrin(dir.path, {"topic"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err,
                  "Failed to open topic file. (TOPIC-PATH missing: No such file or directory)\n");
        // The command line replaces both paths, here with option names in lower case. The topic
        // file now exists, so the run gets as far as the missing signature file, while the output
        // path is still kept.run.
        r = RunKavrin(dir.path, {"topic", "-topic-path", "topics", "-signature-path", "no-sig"});
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(r.err.empty());
        // Checked after both failed runs, so either of them creating or deleting the file would
        // show.
        EXPECT_EQ(FileExists(dir.file("kept.run")), old);
        if (old) {
            EXPECT_EQ(ReadFile(dir.file("kept.run")), "401 Q0 old 1 1000000 Kavrin 0 0 0\n");
        }
    }
}

// Index and search meet: documents indexed by the real indexer, searched
// with a command-line width that the file's header overrides.
TEST(SearchEndToEnd, IndexThenQueryAndTopic) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("docs"));
    WriteFile(dir.file("docs/fox.txt"), "the quick brown fox jumps over the lazy dog\n");
    WriteFile(dir.file("docs/river.txt"), "rivers flow into the sea and the oceans\n");
    WriteFile(dir.file("docs/mount.txt"), "mountains are high and covered with snow\n");
    // Indexing and searching share this file: the index run writes the "sig" that the later runs
    // read, with the same seed, density and stemmer.
    WriteFile(dir.file("config.txt"),
              "SIGNATURE-WIDTH = 1024\nSIGNATURE-DENSITY = 21\nMAX-DOCNAME-LENGTH = 64\n"
              "SIGNATURE-METHOD = TRADITIONAL\nSIGNATURE-SEED = 7\nSIGNATURE-PATH = sig\n"
              "SIGNATURE-CACHE-SIZE = 1\nTARGET-PATH = docs\nTARGET-FORMAT = file\n"
              "DOCID-FORMAT = basename\nCHARMASK = alpha\nSTEMMER = porter\n");
    RunResult r = RunKavrin(dir.path, {"index"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string expected;
    // 1024 is the width used for indexing and comes first, so its output is the reference for the
    // two widths that don't fit the file.
    for (const char* width : {"1024", "2048", "64"}) {
        SCOPED_TRACE(width);
        r = RunKavrin(dir.path, {"query", "-QUERY-TEXT", "River", "-QUERY-TOP-K", "3",
                                 "-QUERY-TOP-K-OUTPUT", "1", "-SIGNATURE-WIDTH", width});
        ASSERT_EQ(r.status, 0) << r.err;
        if (expected.empty()) expected = r.out;
        // The nine characters end before the distance, which isn't fixed here. The document only
        // has "rivers", so "River" finds it through stemming and regardless of case.
        EXPECT_EQ(r.out.substr(0, 9), "1. river ");
        EXPECT_EQ(r.out, expected);
    }
    WriteFile(dir.file("topics"), "7 foxes\n8 snow\n");
    r = RunKavrin(dir.path, {"topic", "-TOPIC-PATH", "topics", "-TOPIC-FORMAT", "wsj",
                             "-TOPIC-OUTPUT-PATH", "run", "-TOPIC-OUTPUT-K", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string run = ReadFile(dir.file("run"));
    // Cuts the first line off before the run tag, leaving out the columns behind it. "foxes" has
    // to be stemmed to match the "fox" in fox.txt.
    EXPECT_EQ(run.substr(0, run.find(" Kavrin")), "7 Q0 fox 1 1000000");
    // The leading line feed ties the match to the start of a line, so topic 8 must begin a line of
    // its own.
    EXPECT_NE(run.find("\n8 Q0 mount 1 1000000 Kavrin "), std::string::npos) << run;
}

}  // namespace
