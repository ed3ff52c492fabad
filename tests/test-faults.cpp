// Faults of the environment met by the real binary: a disk that fills up
// while a run writes, inputs that fail part-way through a run, signals and
// fatal errors while an output is written, and a signature file cut off
// inside a record.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <thread>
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
         "Error: unable to write signature file ",
         nullptr},
        {"termstats",
         {"termstats", "-termstats-path-output"},
         "Error: unable to write term statistics file ",
         "unique terms"},
        {"topic", {"topic", "-topic-output-path"}, "Error: unable to write run file ", nullptr},
        {"createisl",
         {"createisl", "-isl-path"},
         "Error: unable to write ISSL table ",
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
        const char* third;  // TARGET-PATH-3
        std::string message;
        std::vector<std::string> args;
    };
    std::vector<Case> cases = {
        {"missing", "Error opening missing: No such file or directory", {}},
        {"holder", "Error opening holder/inner: a directory inside an input directory", {}},
        {"cut.gz", "Error reading cut.gz: ", {"-target-format-compression", "gz"}},
    };
    // Permissions do not keep the superuser from reading.
    if (geteuid() != 0) cases.push_back({"locked", "Error opening locked: Permission denied", {}});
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
                std::vector<std::string> args = {m == "termstats" ? "termstats" : "index",
                                                 "-target-path",
                                                 "docs",
                                                 "-target-path-2",
                                                 "good",
                                                 "-target-path-3",
                                                 c.third,
                                                 "-target-path-4",
                                                 "good"};
                if (m == "threaded index")
                    args.insert(args.end(), {"-index-threading", "multi", "-index-threads", "2"});
                args.insert(args.end(), c.args.begin(), c.args.end());
                RunResult r = RunKavrin(dir.path, args);
                // The one file the run writes, when it existed, is named as kept.
                const std::string kept = std::string("; the previous ") +
                                         (m == "termstats" ? "stats" : "sigs") + " was kept\n";
                std::string message = c.message;
                if (existed && message.back() == '\n') message.replace(message.size() - 1, 1, kept);
                ExpectFailure(r, message);
                EXPECT_EQ(r.err.find(kept) != std::string::npos, existed) << r.err;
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

// A WARC record damaged inside (cut in its content, an unreadable
// Content-Length) is dropped with a warning naming the file and the
// record's offset; the rest of the file and the other files of the walk
// are read, by every indexing mode.
TEST(Faults, DamagedWarcRecordsAreDroppedAndTheWalkGoesOn) {
    TempDir dir;
    WriteFile(dir.file("config.txt"), kConfig);
    const auto record = [](const std::string& id, const std::string& length,
                           const std::string& content) {
        return "WARC/1.0\r\nWARC-Type: response\r\nWARC-TREC-ID: " + id +
               "\r\nContent-Length: " + length + "\r\n\r\n" + content;
    };
    const std::string a1 = record("a1", "10", "river lake") + "\r\n\r\n";
    const std::string b1 = record("b1", "4", "lake") + "\r\n\r\n";
    std::filesystem::create_directories(dir.file("crawl"));
    WriteFile(dir.file("crawl/a.warc"), a1 + record("a2", "100", "cut by a partial copy"));
    WriteFile(dir.file("crawl/b.warc"),
              b1 + record("b2", "four", "hill") + "\r\n\r\n" + record("b3", "5", "river"));
    for (const char* mode : {"index", "threaded index", "termstats"}) {
        SCOPED_TRACE(mode);
        const std::string m = mode;
        std::vector<std::string> args = {m == "termstats" ? "termstats" : "index", "-target-format",
                                         "warc", "-target-path", "crawl"};
        if (m == "threaded index")
            args.insert(args.end(), {"-index-threading", "multi", "-index-threads", "2"});
        RunResult r = RunKavrin(dir.path, args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.rfind("Warning: crawl/a.warc: WARC record at byte offset " +
                                  std::to_string(a1.size()) +
                                  " is cut inside its content (21 of 100 bytes); dropped\n"
                                  "Warning: crawl/b.warc: WARC record at byte offset " +
                                  std::to_string(b1.size()) +
                                  " has no readable Content-Length (read on at the next WARC/ "
                                  "line); dropped\n",
                              0),
                  0u)
            << r.err;
        EXPECT_NE(r.err.find("5 documents read, 2 skipped"), std::string::npos) << r.err;
        if (m != "termstats") {
            EXPECT_NE(r.err.find("Index summary: 3 signatures written"), std::string::npos)
                << r.err;
        }
    }
}

// A signature file cut off inside a record is refused by every mode that
// reads one, before anything is ranked or written, and a term statistics
// file cut off inside a record by every mode that loads one: a partial
// record is never ignored in silence.
TEST(Faults, TruncatedFilesAreRefusedByEveryReader) {
    constexpr int32_t kNames = 15, kWidth = 64;
    TempDir dir;
    WriteFile(dir.file("config.txt"), kConfig);
    WriteFile(dir.file("topics"), "one 123\ntwo 456\n");
    WriteFile(dir.file("docs.txt"), Collection(20, 10));
    std::mt19937 rng{50};
    std::string clean = SignatureHeader(2, kNames, kWidth);
    for (int i = 0; i < 50; ++i)
        clean += SignatureRecord(
            kNames, kWidth,
            {Numbered("d", i), int32_t(rng() % 100000), 0, 0, RandomBits(rng, kWidth)});
    WriteFile(dir.file("clean"), clean);
    // The partial record would rank first if it were read: its quality is
    // the highest.
    WriteFile(
        dir.file("cut"),
        clean +
            SignatureRecord(kNames, kWidth, {"partial", 1 << 30, 0, 0, {}}).substr(0, kNames + 20));
    ASSERT_EQ(RunKavrin(dir.path, {"createisl", "-signature-path", "clean"}).status, 0);

    const std::string cut_signatures =
        "Signature file cut ends inside a record (35 bytes after the last whole record): it is "
        "truncated\n";
    const std::vector<std::vector<std::string>> readers = {
        {"query"},           {"topic", "-topic-output-path", "run-cut"},
        {"experimental-rf"}, {"createisl", "-isl-path", "table-cut"},
        {"docsim"},          {"exhaustive-docsim"},
    };
    for (std::vector<std::string> args : readers) {
        SCOPED_TRACE(args[0]);
        args.insert(args.end(), {"-signature-path", "cut"});
        RunResult r = RunKavrin(dir.path, args, "EOF\n");
        ExpectFailure(r, cut_signatures);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(FileExists(dir.file("table-cut")));

    // 2 records and 6 bytes.
    WriteFile(dir.file("stats-cut"), std::string(30, 'x'));
    for (const char* mode : {"index", "query", "topic", "experimental-rf"}) {
        SCOPED_TRACE(mode);
        RunResult r = RunKavrin(
            dir.path, {mode, "-termstats-path", "stats-cut", "-signature-path", "new"}, "EOF\n");
        ExpectFailure(r,
                      "Term statistics file stats-cut ends inside a record (6 bytes after the "
                      "last whole record): it is truncated\n");
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(FileExists(dir.file("new")));
}

// ---------------------------------------------------------------------------
// Interrupted and failing writes of each output file, through the real
// binary: every one leaves the previous file byte for byte and no temporary
// file behind.

namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Checked builds run every document slowly, and so are interrupted as
// surely with fewer.
#if defined(__SANITIZE_THREAD__)
constexpr int kLongDocuments = 15000, kLongTopics = 100;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int kLongDocuments = 60000, kLongTopics = 400;
#else
constexpr int kLongDocuments = 200000, kLongTopics = 400;
#endif

// The settings of runs long enough to be interrupted part-way.
const char* kLongConfig =
    "TARGET-FORMAT = newline\nTARGET-PATH = docs.txt\nCHARMASK = alpha\nSTEMMER = none\n"
    "SIGNATURE-PATH = sigs\nSIGNATURE-WIDTH = 1024\nSIGNATURE-DENSITY = 8\n"
    "SIGNATURE-METHOD = TRADITIONAL\nMAX-DOCNAME-LENGTH = 15\nTERM-CACHE-SIZE = 100000\n"
    "TERMSTATS-SIZE = 1000000\nTERMSTATS-PATH-OUTPUT = stats\nSIGNATURE-CACHE-SIZE = 512\n"
    "TOPIC-PATH = topics\nTOPIC-FORMAT = wsj\nTOPIC-OUTPUT-PATH = run\nTOPIC-OUTPUT-K = 20\n"
    "ISL-PATH = table\n";

// One kind of output file: the arguments of a long run that writes it (its
// output key last, the path to follow) and of a short one that made the
// previous file.
struct OutputKind {
    const char* what;  // as messages name it
    const char* file;  // the previous file in the test directory
    std::vector<std::string> long_run;
    std::vector<std::string> short_run;
    const char* beside = nullptr;  // suffix of a file written with it
};

const OutputKind kKinds[] = {
    {"signature file",
     "sigs",
     {"index", "-signature-path"},
     {"index", "-target-path", "small.txt", "-signature-path"}},
    {"term statistics file",
     "stats",
     {"termstats", "-termstats-path-output"},
     {"termstats", "-target-path", "small.txt", "-termstats-path-output"}},
    {"ISSL table",
     "table",
     {"createisl", "-signature-path", "big.sig", "-isl-path"},
     {"createisl", "-isl-path"},
     ".source"},
    {"run file",
     "run",
     {"topic", "-signature-path", "big.sig", "-topic-output-path"},
     {"topic", "-topic-path", "small-topics", "-topic-output-path"}},
};

std::vector<std::string> With(std::vector<std::string> args, const std::string& path) {
    args.push_back(path);
    return args;
}

// The file of `kind` at `path`, and the one written with it.
std::vector<std::string> Files(const OutputKind& kind, const std::string& path) {
    if (!kind.beside) return {path};
    return {path, path + kind.beside};
}

// A directory holding a large collection, the signature file indexed from
// it, and a previous file of every output kind made by short runs.
struct LongRuns {
    TempDir dir;
    std::map<std::string, std::string> previous;  // file -> its bytes

    LongRuns() {
        WriteFile(dir.file("config.txt"), kLongConfig);
        WriteFile(dir.file("docs.txt"), Collection(kLongDocuments, 20000));
        WriteFile(dir.file("small.txt"), Collection(30, 20));
        std::string topics, small_topics;
        for (int t = 0; t < kLongTopics; ++t)
            topics += Numbered("t", t) + " " + Word(t) + " " + Word(t + 1) + "\n";
        WriteFile(dir.file("topics"), topics);
        WriteFile(dir.file("small-topics"), "s1 bca\ns2 dba\n");
        Run({"index", "-signature-path", "big.sig"});
        for (const OutputKind& kind : kKinds) {
            Run(With(kind.short_run, kind.file));
            for (const std::string& file : Files(kind, kind.file))
                previous[file] = ReadFile(dir.file(file));
        }
    }

    void Run(const std::vector<std::string>& args) {
        RunResult r = RunKavrin(dir.path, args);
        ASSERT_EQ(r.status, 0) << args[0] << ": " << r.err;
    }

    // Puts the previous files of `kind` at `path`.
    void Restore(const OutputKind& kind, const std::string& path) const {
        const std::vector<std::string> names = Files(kind, kind.file);
        const std::vector<std::string> paths = Files(kind, path);
        for (size_t i = 0; i < names.size(); ++i) WriteFile(paths[i], previous.at(names[i]));
    }

    // The previous files of `kind` at `path` are as they were, and no
    // temporary file is left beside them.
    void ExpectKept(const OutputKind& kind, const std::string& path) const {
        const std::vector<std::string> names = Files(kind, kind.file);
        const std::vector<std::string> paths = Files(kind, path);
        for (size_t i = 0; i < names.size(); ++i)
            EXPECT_EQ(ReadFile(paths[i]), previous.at(names[i])) << paths[i];
        EXPECT_EQ(TemporaryFiles(std::filesystem::path(path).parent_path()),
                  std::vector<std::string>());
    }
};

// The end of a message about the files of `kind` at `path`: what was kept
// of each, or that none was written.
std::string Kept(const OutputKind& kind, const std::string& path, bool existed = true) {
    std::string note;
    for (const std::string& file : Files(kind, path))
        note += existed ? "; the previous " + file + " was kept" : "; no " + file + " was written";
    return note + "\n";
}

// Waits until the run has made `count` temporary files in `dir` (true), or
// has ended without them (false).
bool WaitForTemporaryFiles(const RunningKavrin& run, const std::string& dir, size_t count) {
    for (;;) {
        if (ProcessTemporaryFiles(run.pid, dir) >= count) return true;
        siginfo_t info = {};
        if (waitid(P_PID, id_t(run.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == run.pid)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

const char* SignalName(int sig) {
    switch (sig) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        case SIGPIPE: return "SIGPIPE";
        case SIGQUIT: return "SIGQUIT";
        case SIGUSR1: return "SIGUSR1";
        case SIGUSR2: return "SIGUSR2";
        case SIGALRM: return "SIGALRM";
        default: return "SIGXFSZ";
    }
}

// A small file system mounted for the life of the object, where the
// process may mount one (the superuser, with mount(2) allowed).
struct SmallFileSystem {
    std::string path;
    bool mounted = false;
    SmallFileSystem(const std::string& at, size_t bytes) : path(at) {
        std::filesystem::create_directory(path);
        const std::string options = "size=" + std::to_string((bytes + 4095) / 4096 * 4) + "k";
        mounted = mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallFileSystem() {
        if (mounted) umount2(path.c_str(), MNT_DETACH);
    }
};

}  // namespace

// SIGINT, SIGTERM and SIGHUP while each output is being written, single-
// and multi-threaded indexing alike, and the other signals that end a
// process (SIGPIPE of a closed pipe, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM),
// spread over the outputs: the run ends with the signal's status and a
// message, the temporary file is gone, and the previous file (or its
// absence) is as it was.
TEST(AtomicOutput, SignalsMidRunKeepThePreviousFile) {
    LongRuns runs;
    const int others[] = {SIGPIPE, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM};
    for (size_t k = 0; k < std::size(kKinds); ++k) {
        const OutputKind& kind = kKinds[k];
        std::vector<int> signals = {SIGINT, SIGTERM, SIGHUP};
        for (size_t i = k; i < std::size(others); i += std::size(kKinds))
            signals.push_back(others[i]);
        for (const int sig : signals) {
            for (const bool existed : {true, false}) {
                if (!existed && sig != SIGINT && sig != SIGTERM && sig != SIGHUP) continue;
                SCOPED_TRACE(std::string(kind.what) + ", " + SignalName(sig) +
                             (existed ? "" : ", no previous file"));
                const std::string path = existed ? kind.file : std::string("new-") + kind.file;
                std::vector<std::string> args = With(kind.long_run, path);
                if (sig == SIGHUP && std::string(kind.file) == "sigs")
                    args.insert(args.end(), {"-index-threading", "multi", "-index-threads", "3"});
                RunningKavrin run = StartKavrin(runs.dir.path, args, "", RunOptions());
                const bool started =
                    WaitForTemporaryFiles(run, runs.dir.path, Files(kind, path).size());
                if (started) kill(run.pid, sig);
                RunResult r = FinishKavrin(run);
                ASSERT_TRUE(started) << "the run ended before writing: " << r.err;
                EXPECT_EQ(r.signal, sig) << r.err;
                const std::string stopped = std::string("Error: stopped by ") + SignalName(sig) +
                                            " while writing " + kind.what + " " + path;
                const std::string note = Kept(kind, path, existed);
                EXPECT_NE(r.err.find(stopped + note), std::string::npos) << r.err;
                if (existed) {
                    runs.ExpectKept(kind, runs.dir.file(path));
                } else {
                    EXPECT_FALSE(FileExists(runs.dir.file(path)));
                    EXPECT_EQ(TemporaryFiles(runs.dir.path), std::vector<std::string>());
                }
            }
        }
    }
}

// A file system that fills up while each output is written (a small tmpfs
// where one can be mounted) and a file-size limit, both with SIGXFSZ
// ignored (the write fails with EFBIG) and at its default action (the
// signal ends the run): the previous file stays, byte for byte.
TEST(AtomicOutput, FullFileSystemKeepsThePreviousFile) {
    LongRuns runs;
    bool mounted_any = false;
    for (const OutputKind& kind : kKinds) {
        SCOPED_TRACE(kind.what);
        {
            SCOPED_TRACE("small file system");
            size_t before = 0;
            for (const std::string& file : Files(kind, kind.file))
                before += runs.previous.at(file).size();
            SmallFileSystem fs(runs.dir.file(std::string("fs-") + kind.file), before + 65536);
            if (fs.mounted) {
                mounted_any = true;
                const std::string path = fs.path + "/" + kind.file;
                runs.Restore(kind, path);
                RunResult r = RunKavrin(runs.dir.path, With(kind.long_run, path));
                EXPECT_EQ(r.status, 1);
                EXPECT_NE(r.err.find("Error: unable to write " + std::string(kind.what) + " " +
                                     path + ": No space left on device" + Kept(kind, path)),
                          std::string::npos)
                    << r.err;
                runs.ExpectKept(kind, path);
            }
        }
        for (const bool raise : {false, true}) {
            SCOPED_TRACE(raise ? "file-size limit, SIGXFSZ" : "file-size limit, EFBIG");
            RunOptions options;
            options.file_size_limit = 65536;
            options.raise_sigxfsz = raise;
            RunResult r = RunKavrin(runs.dir.path, With(kind.long_run, kind.file), "", options);
            const std::string path = kind.file;
            if (raise) {
                EXPECT_EQ(r.signal, SIGXFSZ) << r.err;
                EXPECT_NE(r.err.find("Error: stopped by SIGXFSZ while writing " +
                                     std::string(kind.what) + " " + path + Kept(kind, path)),
                          std::string::npos)
                    << r.err;
            } else {
                EXPECT_EQ(r.status, 1);
                EXPECT_NE(r.err.find("Error: unable to write " + std::string(kind.what) + " " +
                                     path + ": File too large" + Kept(kind, path)),
                          std::string::npos)
                    << r.err;
            }
            runs.ExpectKept(kind, runs.dir.file(path));
        }
    }
    if (!mounted_any)
        std::cout << "[ SKIPPED  ] no tmpfs can be mounted here: file-size limits only\n";
}

// A signature file that fills the disk only after many megabytes, long
// after the writer first flushed and started write-back, by one thread and
// by the pipeline's writer: the same message, and the previous file kept.
TEST(AtomicOutput, DiskFullAfterWriteBackStartedKeepsThePreviousFile) {
    TempDir dir;
    WriteFile(dir.file("config.txt"), kConfig);
    WriteFile(dir.file("docs.txt"), Collection(4000, 400));
    SmallFileSystem fs(dir.file("fs"), size_t(12) << 20);
    if (!fs.mounted) {
        std::cout << "[ SKIPPED  ] no tmpfs can be mounted here\n";
        return;
    }
    const std::string path = fs.path + "/sigs";
    const std::string previous = "the previous signatures\n";
    // 4 KiB a record: about 16 MB of signatures in all.
    const std::vector<std::string> wide = {
        "index", "-signature-width", "32768", "-signature-density",
        "1024",  "-signature-path",  path};
    for (const bool threaded : {false, true}) {
        SCOPED_TRACE(threaded ? "pipeline" : "one thread");
        WriteFile(path, previous);
        std::vector<std::string> args = wide;
        if (threaded) args.insert(args.end(), {"-index-threading", "multi", "-index-threads", "3"});
        RunResult r = RunKavrin(dir.path, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("Error: unable to write signature file " + path +
                             ": No space left on device; the previous " + path + " was kept"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(ReadFile(path), previous);
        EXPECT_EQ(TemporaryFiles(fs.path), std::vector<std::string>());
    }
}

// Fatal errors while the threads of a run are at work: a missing input
// after the threaded pipeline has queued a whole collection, and a missing
// topic text after threaded searches have written part of a run file; and
// memory running out once the ISSL table is started. The previous file is
// kept every time, the message says so, and no partial file appears.
TEST(OutputFaults, FatalErrorWhileThreadsRunKeepsThePreviousFile) {
    TempDir dir;
    WriteFile(dir.file("config.txt"), kConfig);
    // More documents than the pipeline queues (512), so that workers are
    // still at work when the missing input is reached.
    WriteFile(dir.file("docs.txt"), Collection(5000, 3000));
    RunResult r = RunKavrin(dir.path, {"index", "-signature-path", "big.sig"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string topics;
    for (int t = 0; t < 40; ++t) {
        const std::string text = Numbered("text", t);
        if (t < 30) WriteFile(dir.file(text), Word(t) + " " + Word(t + 7) + "\n");
        topics += Numbered("t", t) + " " + text + "\n";
    }
    WriteFile(dir.file("filelist"), topics);
    // 43 slices of 24 bits: the table's counts alone take 2.7 GB.
    SigRecord record;
    record.name = "one";
    WriteFile(dir.file("wide.sig"), SignatureFileBytes(2, 15, 1024, {record, record}));

    const std::string previous = "the previous output\n";
    struct Case {
        const char* name;
        const char* file;
        std::vector<std::string> args;
        const char* message;  // what was kept follows
        std::vector<std::string> files;
    } cases[] = {
        {"threaded index",
         "sigs",
         {"index", "-index-threading", "multi", "-index-threads", "4", "-target-path-2", "missing"},
         "Error opening missing",
         {"sigs"}},
        {"threaded topic",
         "run",
         {"topic", "-signature-path", "big.sig", "-topic-path", "filelist", "-topic-format",
          "filelist_rf", "-search-threading", "multi", "-search-threads", "4"},
         "Failed to open topic text file text30 (topic t30)",
         {"run"}},
        {"ISSL table out of memory",
         "table",
         {"createisl", "-signature-path", "wide.sig", "-isl_slicewidth", "24"},
         "Ran out of memory generating ISSL table.\nMemory required for table: ",
         {"table", "table.source"}},
    };
    for (const Case& c : cases) {
        RunOptions options;
        if (std::string(c.file) == "table") {
            // A sanitizer's shadow memory needs more than any useful limit.
            if (kSanitized) continue;
            options.address_space_limit = 1LL << 30;
        }
        for (int attempt = 0; attempt < 3; ++attempt) {
            SCOPED_TRACE(Numbered(c.name, attempt));
            std::string kept;
            for (const std::string& file : c.files) {
                WriteFile(dir.file(file), previous);
                kept += "; the previous " + file + " was kept";
            }
            r = RunKavrin(dir.path, c.args, "", options);
            ExpectFailure(r, c.message);
            EXPECT_NE(r.err.find(kept + "\n"), std::string::npos) << r.err;
            for (const std::string& file : c.files) {
                EXPECT_EQ(ReadFile(dir.file(file)), previous) << file;
            }
            EXPECT_EQ(TemporaryFiles(dir.path), std::vector<std::string>());
        }
    }
}

// ---------------------------------------------------------------------------
// Files that belong together, temporary files that outlive their process,
// and readers given files of another kind.

namespace {

// The host part of a temporary file's name, as the program makes it.
std::string HostTag() {
    char host[256] = {0};
    gethostname(host, sizeof host - 1);
    uint32_t h = 2166136261u;
    for (const char* c = host; *c; ++c) h = (h ^ (unsigned char)*c) * 16777619u;
    char text[16];
    snprintf(text, sizeof text, "%08x", h);
    return text;
}

// The id of a process that has ended.
int EndedProcess() {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return int(pid);
}

}  // namespace

// The settings file names the signature file it describes by its
// checksums: one left beside a signature file indexed since (another run
// replaced the signature file but not the settings file) is skipped by the
// ranking modes with a warning, and its stale differences are not warned
// about; info says it does not match. A settings file that cannot be
// written keeps the previous signature file too, as the message says.
TEST(Faults, SettingsFileOfAnotherSignatureFileIsSkipped) {
    TempDir dir;
    WriteFile(dir.file("config.txt"), kConfig);
    WriteFile(dir.file("docs.txt"), Collection(60, 40));
    ASSERT_EQ(RunKavrin(dir.path, {"index", "-stemmer", "porter"}).status, 0);
    const std::string stale = ReadFile(dir.file("sigs.config"));
    EXPECT_NE(stale.find("\n# signature-file records 60 width 64 size "), std::string::npos)
        << stale;
    // The settings file's stemmer differs from the query's: warned.
    RunResult r = RunKavrin(dir.path, {"query"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Warning: STEMMER is none, but sigs was indexed with porter"),
              std::string::npos)
        << r.err;

    ASSERT_EQ(RunKavrin(dir.path, {"index", "-signature-seed", "7"}).status, 0);
    const std::string signatures = ReadFile(dir.file("sigs"));
    WriteFile(dir.file("sigs.config"), stale);
    r = RunKavrin(dir.path, {"query"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Warning: settings file sigs.config describes another signature file "
                         "than sigs (its header differs), so its settings are not "
                         "compared or used; run index again to rewrite both\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("STEMMER"), std::string::npos) << r.err;
    r = RunKavrin(dir.path, {"info"});
    EXPECT_NE(r.out.find("settings-file-matches: no (its header differs"), std::string::npos)
        << r.out;

    // A settings file of an older version, without checksums, is compared.
    std::string old = stale;
    old.erase(old.find("# signature-file"),
              old.find('\n', old.find("# signature-file")) - old.find("# signature-file") + 1);
    WriteFile(dir.file("sigs.config"), old);
    r = RunKavrin(dir.path, {"query"});
    EXPECT_NE(r.err.find("Warning: STEMMER is none"), std::string::npos) << r.err;

    // A settings file that cannot be made is found before anything is
    // written: nothing is replaced.
    std::filesystem::remove(dir.file("sigs.config"));
    std::filesystem::create_directory(dir.file("sigs.config"));
    r = RunKavrin(dir.path, {"index", "-stemmer", "porter"});
    ExpectFailure(r,
                  "Error: SIGNATURE-PATH sigs.config is a directory, which no file replaces: "
                  "remove it or give SIGNATURE-PATH another path\n");
    EXPECT_EQ(ReadFile(dir.file("sigs")), signatures);
    EXPECT_EQ(TemporaryFiles(dir.path), std::vector<std::string>());
}

// A temporary file whose process is gone (killed where no unnamed file
// could be made) is removed by the next run on the same target, which says
// so; one of a live process, of another host or without a process (an
// older version's) is left, the last named in a warning. A directory walk
// skips names starting with ".", temporary files among them.
TEST(Faults, LeftoverTemporaryFilesAreRemovedByTheNextRun) {
    TempDir dir;
    WriteFile(dir.file("config.txt"), kConfig);
    std::filesystem::create_directory(dir.file("docs"));
    WriteFile(dir.file("docs/a"), "header\nriver lake\n");
    WriteFile(dir.file("docs/.hidden"), "header\nboat\n");
    WriteFile(dir.file("docs/.a.tmp.123-00000000.abcdef"), "header\nsea\n");
    const std::string dead = ".sigs.tmp." + std::to_string(EndedProcess()) + "-" + HostTag();
    const std::string live = ".sigs.tmp." + std::to_string(getpid()) + "-" + HostTag();
    const std::string elsewhere = ".sigs.tmp." + std::to_string(EndedProcess()) + "-x1234567";
    for (const std::string& name : {dead + ".abc123", live + ".abc123", elsewhere + ".abc123",
                                    std::string(".sigs.tmp.q1w2e3")})
        WriteFile(dir.file(name), "unfinished");
    RunResult r = RunKavrin(dir.path, {"index", "-target-path", "docs"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Warning: removed " + dead + ".abc123" +
                         ", an unfinished sigs left by process "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Warning: .sigs.tmp.q1w2e3 looks like an unfinished sigs left by an "
                         "earlier run; remove it unless a run is writing sigs now\n"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(FileExists(dir.file(dead + ".abc123")));
    for (const std::string& name :
         {live + ".abc123", elsewhere + ".abc123", std::string(".sigs.tmp.q1w2e3")})
        EXPECT_TRUE(FileExists(dir.file(name))) << name;
    EXPECT_NE(r.err.find("1 signature written"), std::string::npos) << r.err;
}

// SIGKILL, which no handler sees, at several points of each long run: the
// previous files are intact and no temporary file is left, now or after
// the next run on the same target.
TEST(AtomicOutput, KilledRunsLeaveNothingBehind) {
    LongRuns runs;
    for (const OutputKind& kind : kKinds) {
        for (const int polls : {0, 40}) {
            SCOPED_TRACE(std::string(kind.what) + ", after " + std::to_string(polls) + " polls");
            RunningKavrin run =
                StartKavrin(runs.dir.path, With(kind.long_run, kind.file), "", RunOptions());
            bool started = WaitForTemporaryFiles(run, runs.dir.path, Files(kind, kind.file).size());
            // Later points of the same run: whatever it has reached by then.
            for (int i = 0; started && i < polls; ++i)
                started = WaitForTemporaryFiles(run, runs.dir.path, 1);
            kill(run.pid, SIGKILL);
            RunResult r = FinishKavrin(run);
            ASSERT_TRUE(started) << "the run ended before writing: " << r.err;
            EXPECT_EQ(r.signal, SIGKILL) << r.err;
            for (const std::string& file : Files(kind, kind.file))
                EXPECT_EQ(ReadFile(runs.dir.file(file)), runs.previous.at(file)) << file;
            // The window between linking a finished file and renaming it
            // is the only one that leaves a name, which the next run removes.
            runs.Run(With(kind.short_run, kind.file));
            EXPECT_EQ(TemporaryFiles(runs.dir.path), std::vector<std::string>());
            runs.Restore(kind, runs.dir.file(kind.file));
        }
    }
}

// Files of another kind given as term statistics (a signature file, an
// ISSL table, records counting fewer occurrences than documents, a term
// met once, a repeated term) are refused by every mode that loads them,
// before anything is written; and a settings file beside the signature
// file that is a FIFO or a device is refused rather than waited on or read
// for ever.
TEST(Faults, ReadersRefuseFilesOfAnotherKind) {
    TempDir dir;
    WriteFile(dir.file("config.txt"), kConfig);
    WriteFile(dir.file("docs.txt"), Collection(40, 30));
    WriteFile(dir.file("topics"), "one bca\n");
    ASSERT_EQ(RunKavrin(dir.path, {"index"}).status, 0);
    ASSERT_EQ(RunKavrin(dir.path, {"createisl"}).status, 0);
    const auto record = [](uint32_t hash, int32_t documents, int32_t occurrences) {
        return LE32(int32_t(hash)) + LE32(documents) + LE32(occurrences);
    };
    // Cut to whole records: any file of the right size was loaded.
    std::string signatures = ReadFile(dir.file("sigs")), table = ReadFile(dir.file("table"));
    signatures.resize(signatures.size() / 12 * 12);
    table.resize(table.size() / 12 * 12);
    const struct {
        const char* name;
        std::string bytes;
        const char* message;
    } cases[] = {
        {"signature file", signatures, "record 1 (byte 12) counts 0 occurrences in 4 documents"},
        {"ISSL table", table, "record 0 (byte 0) counts 2 occurrences in 0 documents"},
        {"fewer occurrences", record(7, 2, 2) + record(8, 3, 2),
         "record 1 (byte 12) counts 2 occurrences in 3 documents"},
        {"a term of one document", record(7, 1, 4),
         "record 0 (byte 0) counts 4 occurrences in 1 "
         "documents"},
        {"a repeated term", record(7, 2, 2) + record(9, 2, 3) + record(7, 4, 4),
         "record 2 repeats the term hash 00000007 of an earlier record"},
    };
    for (const auto& c : cases) {
        WriteFile(dir.file("other"), c.bytes);
        for (const char* mode : {"index", "topic", "query"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + mode);
            const bool index = std::string(mode) == "index";
            RunResult r =
                RunKavrin(dir.path, {mode, "-termstats-path", "other", "-signature-path",
                                     index ? "new" : "sigs", "-topic-output-path", "run"});
            ExpectFailure(r, "Error: term statistics file other is not one termstats writes: " +
                                 std::string(c.message) +
                                 "; name a file written by termstats, or run termstats again\n");
            EXPECT_EQ(r.out, "");
            EXPECT_FALSE(FileExists(dir.file(index ? "new" : "run")));
        }
    }

    std::filesystem::remove(dir.file("sigs.config"));
    ASSERT_EQ(mkfifo(dir.file("sigs.config").c_str(), 0644), 0);
    std::filesystem::create_symlink("/dev/zero", dir.file("zero.sig.config"));
    std::filesystem::copy_file(dir.file("sigs"), dir.file("zero.sig"));
    for (const char* sig : {"sigs", "zero.sig"}) {
        for (const char* mode : {"query", "topic", "experimental-rf"}) {
            SCOPED_TRACE(std::string(sig) + ", " + mode);
            RunResult r = RunKavrin(dir.path, {mode, "-signature-path", sig}, "EOF\n");
            ExpectFailure(r, "Error: settings file " + std::string(sig) +
                                 ".config is not a regular file (a device, FIFO or directory): "
                                 "remove it, or run index again to rewrite it\n");
        }
    }
    WriteFile(dir.file("big.sig.config"), std::string(size_t(1) << 21, '#'));
    std::filesystem::copy_file(dir.file("sigs"), dir.file("big.sig"));
    ExpectFailure(RunKavrin(dir.path, {"query", "-signature-path", "big.sig"}),
                  "Error: settings file big.sig.config is larger than 1 MiB");
}

// The files beside an output are outputs and inputs of the alias check,
// checked before anything is written; they follow a symlinked target to
// its file; a dangling link's file is made and the link kept; a target the
// user may not write is refused.
TEST(Faults, SidecarsAndLinks) {
    TempDir dir;
    WriteFile(dir.file("config.txt"), kConfig);
    WriteFile(dir.file("docs.txt"), Collection(30, 20));
    WriteFile(dir.file("topics"), "one bca\n");
    ASSERT_EQ(RunKavrin(dir.path, {"index"}).status, 0);
    const std::string settings = ReadFile(dir.file("sigs.config"));
    const struct {
        std::vector<std::string> args;
        const char* message;
    } clashes[] = {
        {{"topic", "-topic-output-path", "sigs.config"},
         "Error: TOPIC-OUTPUT-PATH sigs.config and the settings file of SIGNATURE-PATH "
         "sigs.config are the same file: the run would overwrite its own input; give "
         "TOPIC-OUTPUT-PATH another path\n"},
        {{"createisl", "-isl-path", "sigs.config"},
         "Error: ISL-PATH sigs.config and the settings file of SIGNATURE-PATH sigs.config"},
        {{"index", "-forward-path", "sigs.config", "-signature-path", "sigs"},
         "Error: SIGNATURE-PATH sigs.config and FORWARD-PATH sigs.config are the same file: the "
         "run would write both into one; give FORWARD-PATH another path\n"},
        {{"index", "-signature-path", "docs.txt.config", "-target-path", "docs.txt.config.config"},
         "Error: SIGNATURE-PATH docs.txt.config.config and TARGET-PATH docs.txt.config.config "
         "are the same file"},
    };
    WriteFile(dir.file("docs.txt.config.config"), "header\nriver\n");
    for (const auto& c : clashes) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        RunResult r = RunKavrin(dir.path, c.args);
        ExpectFailure(r, c.message);
        EXPECT_EQ(r.err.find("Index summary"), std::string::npos) << r.err;
        EXPECT_EQ(ReadFile(dir.file("sigs.config")), settings);
        EXPECT_FALSE(FileExists(dir.file("docs.txt.config")));
    }

    // A link to the signature file: the settings file goes beside the file,
    // where the ranking modes look for it.
    std::filesystem::create_directory(dir.file("real"));
    std::filesystem::create_symlink("real/s", dir.file("link"));
    RunResult r = RunKavrin(dir.path, {"index", "-signature-path", "link", "-stemmer", "porter"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link")));
    EXPECT_TRUE(FileExists(dir.file("real/s")));
    EXPECT_TRUE(FileExists(dir.file("real/s.config")));
    EXPECT_FALSE(FileExists(dir.file("link.config")));
    r = RunKavrin(dir.path, {"query", "-signature-path", "link"});
    EXPECT_NE(r.err.find("Warning: STEMMER is none, but link was indexed with porter"),
              std::string::npos)
        << r.err;

    if (geteuid() != 0) {
        chmod(dir.file("sigs").c_str(), 0444);
        r = RunKavrin(dir.path, {"index"});
        ExpectFailure(r,
                      "Error: unable to create signature file sigs: Permission denied; the "
                      "previous sigs was kept\n");
    }
}
