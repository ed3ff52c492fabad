// Faults of the environment met by the real binary: a disk that fills up
// while a run writes, inputs that fail part-way through a run, and a
// signature file cut off inside a record.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "index-test-util.h"
#include "search-test-util.h"
#include "similarity-test-util.h"
#include "test-util.h"

namespace {

// Letters only, so that CHARMASK alpha takes the whole word.
std::string Word(int i) {
    std::string w;
    for (++i; i > 0; i /= 26) w.push_back(char('a' + i % 26));
    return w;
}

// A "newline" collection whose words each occur in several documents, so
// that the term statistics file, the signature file, the run file and the
// ISSL table all grow well beyond a few kilobytes.
std::string Collection(int documents, int vocabulary) {
    std::string text = "header\n";
    for (int d = 0; d < documents; ++d) {
        for (int k = 0; k < 4; ++k) {
            if (k) text += ' ';
            text += Word((d * (7 * k + 1) + 13 * k) % vocabulary);
        }
        text += '\n';
    }
    return text;
}

const char* kConfig =
    "TARGET-FORMAT = newline\nTARGET-PATH = docs.txt\nCHARMASK = alpha\nSTEMMER = none\n"
    "SIGNATURE-PATH = sigs\nSIGNATURE-WIDTH = 64\nSIGNATURE-DENSITY = 4\n"
    "SIGNATURE-METHOD = TRADITIONAL\nMAX-DOCNAME-LENGTH = 15\nTERM-CACHE-SIZE = 1000\n"
    "TERMSTATS-SIZE = 10000\nTERMSTATS-PATH-OUTPUT = stats\nSIGNATURE-CACHE-SIZE = 1\n"
    "TOPIC-PATH = topics\nTOPIC-FORMAT = wsj\nTOPIC-OUTPUT-PATH = run\nTOPIC-OUTPUT-K = 10\n"
    "ISL-PATH = table\nQUERY-TEXT = bca dba\nQUERY-TOP-K = 50\nQUERY-TOP-K-OUTPUT = 50\n"
    "SEARCH-DOC-TOPK = 5\nSEARCH-DOC-LAST = 99\n";

void ExpectFailure(const RunResult& r, const std::string& message) {
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
}

}  // namespace

// Every mode that writes a file or standard output, against a full device
// (/dev/full) and against a disk that fills part-way through the output
// (a file-size limit): one clear message naming the output, exit status 1,
// none of the messages that follow a successful run, and an output file
// that was there before kept as it was, with no temporary file left.
TEST(Faults, FullDiskEndsEveryWritingRun) {
    TempDir dir;
    WriteFile(dir.file("config.txt"), kConfig);
    WriteFile(dir.file("docs.txt"), Collection(600, 400));
    std::string topics;
    for (int t = 0; t < 100; ++t)
        topics += Numbered("t", t) + " " + Word(t) + " " + Word(t + 1) + "\n";
    WriteFile(dir.file("topics"), topics);
    for (const char* mode : {"index", "termstats", "createisl"}) {
        RunResult r = RunKavrin(dir.path, {mode});
        ASSERT_EQ(r.status, 0) << mode << ": " << r.err;
    }

    struct Case {
        const char* name;
        std::vector<std::string> args;  // the output path key comes last
        const char* message;            // followed by the path
        const char* success;            // written only after a good run
    };
    const Case cases[] = {
        {"index", {"index", "-signature-path"}, "Error: unable to write signature file ", nullptr},
        {"threaded index",
         {"index", "-index-threading", "multi", "-index-threads", "3", "-signature-path"},
         "Error: unable to write signature file ", nullptr},
        {"termstats", {"termstats", "-termstats-path-output"},
         "Error: unable to write term statistics file ", "unique terms"},
        {"topic", {"topic", "-topic-output-path"}, "Error: unable to write run file ", nullptr},
        {"createisl", {"createisl", "-isl-path"}, "Error: unable to write ISSL table ",
         "total time"},
    };
    const std::string previous = "the previous output\n";
    for (const bool limited : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (limited ? ", file-size limit" : ", /dev/full"));
            const std::string path = limited ? dir.file("out") : "/dev/full";
            if (limited) WriteFile(path, previous);
            std::vector<std::string> args = c.args;
            args.push_back(path);
            RunOptions options;
            if (limited) options.file_size_limit = 2048;
            RunResult r = RunKavrin(dir.path, args, "", options);
            ExpectFailure(r, c.message + path);
            EXPECT_NE(r.err.find(limited ? "File too large; the previous " + path + " was kept\n"
                                         : "No space left on device\n"),
                      std::string::npos)
                << r.err;
            if (c.success) {
                EXPECT_EQ(r.err.find(c.success), std::string::npos) << r.err;
            }
            if (limited) {
                EXPECT_EQ(ReadFile(path), previous);
            }
            EXPECT_EQ(TemporaryFiles(limited ? dir.path : "/dev"), std::vector<std::string>());
        }
    }

    // Modes whose results go to standard output.
    for (const bool limited : {false, true}) {
        for (const char* mode : {"query", "docsim", "exhaustive-docsim"}) {
            SCOPED_TRACE(std::string(mode) + (limited ? ", file-size limit" : ", /dev/full"));
            RunOptions options;
            options.stdout_path = limited ? dir.file("stdout") : "/dev/full";
            if (limited) options.file_size_limit = 2048;
            RunResult r = RunKavrin(dir.path, {mode}, "", options);
            ExpectFailure(r, "Error: unable to write standard output\n");
            EXPECT_EQ(r.err.find("search time"), std::string::npos) << r.err;
        }
    }
}

// A multi-file run whose third input path fails: the message names that
// path, the run ends with status 1, and the output files are as they were
// before (absent, or holding an earlier run's records), even though the
// documents before the failing path were already indexed.
TEST(Faults, InputFailingPartWayNamesThePath) {
    TempDir dir;
    WriteFile(dir.file("config.txt"), kConfig);
    const std::string doc = "header\nriver lake\n";
    std::filesystem::create_directories(dir.file("docs"));
    WriteFile(dir.file("docs/a"), doc);
    WriteFile(dir.file("docs/b"), doc);
    WriteFile(dir.file("good"), doc);
    std::filesystem::create_directories(dir.file("holder/inner"));
    const std::string gz = GzipBytes(Collection(2000, 300));
    WriteFile(dir.file("cut.gz"), gz.substr(0, gz.size() / 2));
    WriteFile(dir.file("locked"), doc);
    chmod(dir.file("locked").c_str(), 0);

    struct Case {
        const char* third;            // TARGET-PATH-3
        std::string message;
        std::vector<std::string> args;
    };
    std::vector<Case> cases = {
        {"missing", "Error opening missing\n", {}},
        {"holder", "Error opening holder/inner\n", {}},
        {"cut.gz", "Error reading cut.gz: ", {"-target-format-compression", "gz"}},
    };
    // Permissions do not keep the superuser from reading.
    if (geteuid() != 0) cases.push_back({"locked", "Error opening locked\n", {}});
    const std::string earlier = "an earlier run's output";
    for (const Case& c : cases) {
        for (const char* mode : {"index", "threaded index", "termstats"}) {
            for (const bool existed : {false, true}) {
                SCOPED_TRACE(std::string(c.third) + ", " + mode + (existed ? ", existing" : ""));
                std::filesystem::remove(dir.file("sigs"));
                std::filesystem::remove(dir.file("stats"));
                if (existed) {
                    WriteFile(dir.file("sigs"), earlier);
                    WriteFile(dir.file("stats"), earlier);
                }
                const std::string m = mode;
                std::vector<std::string> args = {
                    m == "termstats" ? "termstats" : "index", "-target-path", "docs",
                    "-target-path-2", "good", "-target-path-3", c.third, "-target-path-4", "good"};
                if (m == "threaded index")
                    args.insert(args.end(), {"-index-threading", "multi", "-index-threads", "2"});
                args.insert(args.end(), c.args.begin(), c.args.end());
                RunResult r = RunKavrin(dir.path, args);
                ExpectFailure(r, c.message);
                EXPECT_EQ(r.err.find("unique terms"), std::string::npos) << r.err;
                for (const char* output : {"sigs", "stats"}) {
                    EXPECT_EQ(FileExists(dir.file(output)), existed) << output;
                    if (existed) {
                        EXPECT_EQ(ReadFile(dir.file(output)), earlier) << output;
                    }
                }
                EXPECT_EQ(TemporaryFiles(dir.path), std::vector<std::string>());
            }
        }
    }
}

// A signature file that ends inside a record is read as if the partial
// record were not there, by every reader of signature files.
TEST(Faults, TruncatedSignatureFileIgnoresThePartialRecord) {
    constexpr int32_t kNames = 15, kWidth = 64, kRecord = kNames + 33 + kWidth / 8;
    TempDir dir;
    WriteFile(dir.file("config.txt"), kConfig);
    WriteFile(dir.file("topics"), "one 123\ntwo 456\n");  // no terms under CHARMASK alpha
    // The partial record would rank first: its quality is the highest, and
    // without terms every distance is 0, so rank goes by quality.
    const std::string partial =
        SignatureRecord(kNames, kWidth, {"partial", 1 << 30, 0, 0, {}}).substr(0, kNames + 20);

    for (const int records : {50, 40000}) {  // resident, and streamed through 3 blocks
        SCOPED_TRACE(Numbered("records ", records));
        std::mt19937 rng{uint32_t(records)};
        std::string clean = SignatureHeader(2, kNames, kWidth);
        for (int i = 0; i < records; ++i)
            clean += SignatureRecord(kNames, kWidth,
                                     {Numbered("d", i), int32_t(rng() % 100000), 0, 0,
                                      RandomBits(rng, kWidth)});
        WriteFile(dir.file("clean"), clean);
        WriteFile(dir.file("cut"), clean + partial);
        ASSERT_EQ((ReadFile(dir.file("cut")).size() - 88) % kRecord, size_t(kNames + 20));

        auto run = [&](const std::vector<std::string>& args, const char* file) {
            std::vector<std::string> all = args;
            all.insert(all.end(), {"-signature-path", file});
            RunResult r = RunKavrin(dir.path, all);
            EXPECT_EQ(r.status, 0) << r.err;
            return r;
        };
        run({"topic", "-topic-output-path", "run-clean"}, "clean");
        RunResult topic = run({"topic", "-topic-output-path", "run-cut"}, "cut");
        const std::string lines = ReadFile(dir.file("run-cut"));
        EXPECT_EQ(lines, ReadFile(dir.file("run-clean")));
        EXPECT_EQ(lines.find("partial"), std::string::npos);
        EXPECT_EQ(lines.find(" Q0 "), 3u) << lines;
        if (records > 20000) {
            // Streamed: three blocks per topic, the file rewound in between.
            size_t reads = 0;
            for (size_t at = 0; (at = topic.err.find("Reading from signature file", at)) !=
                                std::string::npos;
                 ++at)
                ++reads;
            EXPECT_EQ(reads, 6u) << topic.err;
            continue;
        }

        RunResult built = run({"createisl", "-isl-path", "table-cut"}, "cut");
        EXPECT_NE(built.err.find(Numbered("Writing ", records) + " signatures\n"),
                  std::string::npos)
            << built.err;
        run({"createisl", "-isl-path", "table-clean"}, "clean");
        EXPECT_EQ(ReadFile(dir.file("table-cut")), ReadFile(dir.file("table-clean")));
        const std::vector<std::string> docsim = {"docsim", "-isl-path", "table-clean",
                                                 "-search-doc-last", "49"};
        EXPECT_EQ(run(docsim, "cut").out, run(docsim, "clean").out);
        const std::vector<std::string> exhaustive = {"exhaustive-docsim", "-search-doc-last", "49"};
        RunResult all = run(exhaustive, "cut");
        EXPECT_EQ(all.out, run(exhaustive, "clean").out);
        EXPECT_EQ(all.out.find("partial"), std::string::npos);
    }
}
