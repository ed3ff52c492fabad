// Writes that fail or are cut short, met by the real binary: a disk that
// fills up while a run writes, signals, SIGKILL and fatal errors while an
// output is written, and the temporary files a killed run leaves behind.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "faults-test-util.h"
#include "search-test-util.h"
#include "test-util.h"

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
// Temporary files that outlive their process.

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

namespace {

// The kills of the test below: KAVRIN_KILL_ROUNDS where it is set, else 8;
// 0 when it is not a whole number of 1 or more.
int KillRounds() {
    const char* rounds = std::getenv("KAVRIN_KILL_ROUNDS");
    if (!rounds) return 8;
    char* end = nullptr;
    const long n = std::strtol(rounds, &end, 10);
    return end != rounds && *end == '\0' && n >= 1 && n <= 100000 ? int(n) : 0;
}

}  // namespace

// SIGKILL, which no handler sees, at several points of each long run: the
// previous files are intact and no temporary file is left, now or after
// the next run on the same target. The kills (8, or KAVRIN_KILL_ROUNDS)
// are dealt to the output kinds in turn, each kind's spread from the start
// of its write to 40 polls later.
TEST(AtomicOutput, KilledRunsLeaveNothingBehind) {
    const int rounds = KillRounds();
    ASSERT_GT(rounds, 0) << "KAVRIN_KILL_ROUNDS is " << std::getenv("KAVRIN_KILL_ROUNDS")
                         << ": set it to a whole number of kills, 1 or more";
    LongRuns runs;
    const int kinds = int(std::size(kKinds));
    for (int k = 0; k < kinds; ++k) {
        const OutputKind& kind = kKinds[k];
        const int kills = (rounds - k + kinds - 1) / kinds;
        for (int j = 0; j < kills; ++j) {
            const int polls = kills > 1 ? 40 * j / (kills - 1) : 0;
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
