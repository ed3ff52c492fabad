// Correct configurations give the same output bytes as before the program
// checked its configuration: every output file and standard output of the
// sample collection's runs, over the settings that change what is written.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "test-util.h"

namespace {

// The digests pin every output of the sample's runs at the default
// settings: a run file or query list ends at the last ranked document (no
// placeholder entries), and threaded index runs and segmented ranking runs
// write what the single-threaded resident runs write, so only the latter
// are fixed here and the others must equal them.
TEST(SampleRun, OutputsOfCorrectConfigurationsStayByteIdentical) {
    TempDir dir;
    const std::string sample = std::string(KAVRIN_FIXTURES) + "/../../sample/";
    for (const char* file : {"collection.trec", "config.txt", "stoplist.txt", "topics.txt"})
        WriteFile(dir.file(file), ReadFile(sample + file));
    std::string dialogue = "101 sourdough bread\n1\nflour water salt\n";
    for (int turn = 1; turn < 1000; ++turn) dialogue += "0\n";
    dialogue += "102 planets\n";
    for (int turn = 0; turn < 1000; ++turn) dialogue += "0\n";
    dialogue += "EOF\n";

    const struct {
        const char* mode;
        std::vector<std::string> args;
        const char* output;  // a file the run writes, or "" for standard output
        uint64_t digest;
    } runs[] = {
        {"termstats", {}, "sample.stats", 0x5411a61c340f6c68ull},
        {"index", {}, "sample.sig", 0x472621bd8ac34039ull},
        {"query", {}, "", 0x99e8e2a2a6e11619ull},
        {"topic", {}, "sample.run", 0xc0a9231e7b2c203dull},
        // More entries asked for than the collection holds.
        {"query", {"-QUERY-TOP-K", "30", "-QUERY-TOP-K-OUTPUT", "30"}, "", 0xb34f23c90a701f7bull},
        {"topic",
         {"-TOPIC-OUTPUT-K", "30", "-TOPIC-OUTPUT-PATH", "all.run"},
         "all.run",
         0x1e50dce4b437bef4ull},
        {"index",
         {"-SIGNATURE-METHOD", "SKIP", "-STEMMER", "s", "-SIGNATURE-PATH", "skip.sig"},
         "skip.sig",
         0x0f86b6a5da78412aull},
        {"topic",
         {"-SIGNATURE-PATH", "skip.sig", "-STEMMER", "s", "-TOPIC-OUTPUT-K", "10",
          "-TOPIC-OUTPUT-PATH", "skip.run"},
         "skip.run",
         0x5665086ada517e5eull},
        {"index",
         {"-SPLIT-TYPE", "sentence", "-SPLIT-MIN", "2", "-SPLIT-MAX", "10", "-SIGNATURE-PATH",
          "split.sig"},
         "split.sig",
         0xf1cc8720f9a1e52bull},
        {"topic",
         {"-SIGNATURE-PATH", "split.sig", "-TOPIC-OUTPUT-K", "10", "-TOPIC-OUTPUT-PATH",
          "split.run"},
         "split.run",
         0x5169af61625f6e94ull},
        {"topic",
         {"-SIGNATURE-PATH", "split.sig", "-TOPIC-OUTPUT-K", "10", "-DUPLICATES_OK", "1",
          "-TOPIC-OUTPUT-PATH", "dup.run"},
         "dup.run",
         0x8e48a19534791764ull},
        {"index",
         {"-SPLIT-TYPE", "hard", "-SPLIT-MIN", "0", "-SPLIT-MAX", "15", "-SIGNATURE-PATH",
          "hard.sig"},
         "hard.sig",
         0xe0eb70ac20bb4149ull},
        {"topic",
         {"-SIGNATURE-PATH", "hard.sig", "-TOPIC-OUTPUT-K", "12", "-TOPIC-OUTPUT-PATH", "hard.run"},
         "hard.run",
         0x22e92e93ca68a1e3ull},
        {"topic",
         {"-SIGNATURE-PATH", "hard.sig", "-TOPIC-OUTPUT-K", "12", "-TOPIC-OUTPUT-PATH",
          "hard-threads.run", "-SIGNATURE-CACHE-SIZE", "1", "-SEARCH-THREADING", "multi",
          "-SEARCH-THREADS", "4"},
         "hard-threads.run",
         0x22e92e93ca68a1e3ull},
        {"index",
         {"-TALVEN-TERMWEIGHTS", "true", "-SIGNATURE-SEED", "7", "-SIGNATURE-WIDTH", "256",
          "-SIGNATURE-PATH", "talven.sig"},
         "talven.sig",
         0x8fae2caabb1cdb81ull},
        {"index",
         {"-TALVEN-TERMWEIGHTS", "true", "-SIGNATURE-SEED", "7", "-SIGNATURE-WIDTH", "256",
          "-SIGNATURE-PATH", "talven-threads.sig", "-INDEX-THREADING", "multi", "-INDEX-THREADS",
          "3"},
         "talven-threads.sig",
         0x8fae2caabb1cdb81ull},
        {"topic",
         {"-TOPIC-OUTPUT-K", "10", "-PSEUDO-FEEDBACK-SAMPLE", "3", "-PSEUDO-FEEDBACK-RERANK", "10",
          "-SEARCH-THREADING", "multi", "-SEARCH-THREADS", "3", "-TOPIC-OUTPUT-PATH", "fb.run"},
         "fb.run",
         0x26a3d0997bd5e2bbull},
        {"createisl",
         {"-ISL-PATH", "sample.isl", "-ISL_SLICEWIDTH", "8"},
         "sample.isl",
         0x23b9fa0ed4f38b31ull},
        {"docsim",
         {"-ISL-PATH", "sample.isl", "-ISL_SLICEWIDTH", "8", "-SEARCH-DOC-TOPK", "5",
          "-SEARCH-DOC-RERANK", "10"},
         "",
         0xfa93921336915aebull},
        {"exhaustive-docsim",
         {"-SEARCH-DOC-TOPK", "5", "-SEARCH-DOC-LAST", "19"},
         "",
         0xba9bb9cf9ac9511cull},
        {"experimental-rf", {}, "", 0xfbe802dc680b94e3ull},
    };
    for (const auto& run : runs) {
        std::vector<std::string> args = run.args;
        args.insert(args.begin(), run.mode);
        std::string shown;
        for (const std::string& a : args) shown += " " + a;
        SCOPED_TRACE(shown);
        RunResult r =
            RunKavrin(dir.path, args, run.mode == std::string("experimental-rf") ? dialogue : "");
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string output = *run.output ? ReadFile(dir.file(run.output)) : r.out;
        ASSERT_FALSE(output.empty());
        EXPECT_EQ(Fnv1a(output), run.digest) << "digest " << std::hex << Fnv1a(output);
    }
}

}  // namespace
