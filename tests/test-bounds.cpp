// Resources a run may ask for, met through the real binary: counts far
// beyond what they size, files that never end or block, and memory or
// threads the system cannot give. Every case ends with one message and
// exit status 1, or with the output of the largest count that means
// anything; never with an abort (status 134), a hang or endless output.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "search-test-util.h"
#include "sigfile-test-util.h"
#include "test-util.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the shadow memory fits under no useful RLIMIT_AS
#else
constexpr bool kSanitized = false;
#endif

// Letters only, so that CHARMASK alpha takes the whole word.
std::string Word(int i) {
    std::string w;
    for (++i; i > 0; i /= 26) w.push_back(char('a' + i % 26));
    return w;
}

constexpr int kDocuments = 40;

// A "newline" collection of kDocuments documents (the first line is not a
// document), indexed into `sigs`, with its ISSL table `table`.
struct Collection {
    TempDir dir;
    Collection() {
        std::string text = "header\n";
        for (int d = 0; d < kDocuments; ++d)
            text += Word(d % 7) + " " + Word(d % 11) + " " + Word(d % 13) + "\n";
        WriteFile(dir.file("docs.txt"), text);
        WriteFile(dir.file("topics"), "401 bca dba\n402 cb\n");
        WriteFile(dir.file("config.txt"),
                  "TARGET-FORMAT = newline\nTARGET-PATH = docs.txt\nCHARMASK = alpha\n"
                  "STEMMER = none\nSIGNATURE-PATH = sigs\nSIGNATURE-WIDTH = 64\n"
                  "SIGNATURE-DENSITY = 4\nSIGNATURE-METHOD = TRADITIONAL\n"
                  "MAX-DOCNAME-LENGTH = 15\nTERM-CACHE-SIZE = 100\nSIGNATURE-CACHE-SIZE = 1\n"
                  "TOPIC-PATH = topics\nTOPIC-FORMAT = wsj\nTOPIC-OUTPUT-PATH = run\n"
                  "TOPIC-OUTPUT-K = 10\nISL-PATH = table\nQUERY-TEXT = bca dba\n"
                  "QUERY-TOP-K = 10\nQUERY-TOP-K-OUTPUT = 100\nSEARCH-DOC-TOPK = 5\n"
                  "SEARCH-DOC-LAST = 39\n");
        for (const char* mode : {"index", "createisl"}) {
            RunResult r = Run({mode});
            EXPECT_EQ(r.status, 0) << mode << ": " << r.err;
        }
    }
    RunResult Run(const std::vector<std::string>& args, const std::string& input = "",
                  const RunOptions& options = {}) const {
        return RunKavrin(dir.path, args, input, options);
    }
};

void ExpectRefused(const RunResult& r, const std::string& message) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.substr(r.err.size() < message.size() ? 0 : r.err.size() - message.size()),
              message);
    EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
}

RunOptions AddressSpace(long long bytes) {
    RunOptions options;
    options.address_space_limit = bytes;
    return options;
}

}  // namespace

// Thread counts are capped before any thread starts; no count may stand
// for no work at all.
TEST(Bounds, ThreadAndJobCountsOutOfRangeAreRefused) {
    Collection c;
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"index", "-index-threading", "multi", "-index-threads", "2147483647", "-signature-path",
          "other"},
         "INDEX-THREADS is 2147483647; it must be at most 1024\n"},
        {{"index", "-index-threading", "multi", "-index-threads", "1025", "-signature-path",
          "other"},
         "INDEX-THREADS is 1025; it must be at most 1024\n"},
        {{"query", "-search-threading", "multi", "-search-threads", "100000"},
         "SEARCH-THREADS is 100000; it must be at most 1024\n"},
        {{"topic", "-search-threading", "multi", "-search-threads", "2147483647"},
         "SEARCH-THREADS is 2147483647; it must be at most 1024\n"},
        {{"docsim", "-search-doc-threads", "1025"},
         "SEARCH-DOC-THREADS is 1025; it must be at most 1024\n"},
        {{"exhaustive-docsim", "-search-doc-threads", "2147483647"},
         "SEARCH-DOC-THREADS is 2147483647; it must be at most 1024\n"},
        {{"docsim", "-search-doc-jobs", "0"}, "SEARCH-DOC-JOBS must be at least 1 (it is 0)\n"},
        {{"docsim", "-search-doc-jobs", " -5"}, "SEARCH-DOC-JOBS must be at least 1 (it is -5)\n"},
    };
    const std::string sigs = ReadFile(c.dir.file("sigs"));
    for (const auto& t : cases) {
        SCOPED_TRACE(t.args[0] + ": " + t.message);
        RunResult r = c.Run(t.args);
        ExpectRefused(r, t.message);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(FileExists(c.dir.file("other")));
    EXPECT_EQ(ReadFile(c.dir.file("sigs")), sigs);
}

// A count beyond what it sizes gives the output of the largest count that
// means anything: k above the record count ranks every record once, more
// jobs than queries and more threads than jobs change nothing. A 1 GiB
// address space shows that nothing is sized by a top-k itself (threads
// take more: a stack and a malloc arena each).
TEST(Bounds, CountsBeyondWhatTheySizeAreClamped) {
    Collection c;
    const RunOptions limited = AddressSpace(kSanitized ? 0 : 1LL << 30);
    const std::string all = std::to_string(kDocuments);
    const struct {
        std::vector<std::string> huge, reference;
        const char* output;  // file holding the results, or nullptr for standard output
        bool limited;        // run in 1 GiB of address space
    } cases[] = {
        {{"query", "-query-top-k", "2147483647"}, {"query", "-query-top-k", all}, nullptr, true},
        {{"query", "-query-top-k", "2147483647", "-search-threading", "multi", "-search-threads",
          "3"},
         {"query", "-query-top-k", all},
         nullptr,
         true},
        {{"topic", "-topic-output-k", "2147483647"},
         {"topic", "-topic-output-k", all},
         "run",
         true},
        {{"exhaustive-docsim", "-search-doc-topk", "2147483647"},
         {"exhaustive-docsim", "-search-doc-topk", all},
         nullptr,
         true},
        {{"exhaustive-docsim", "-search-doc-topk", "7", "-search-doc-threads", "1024"},
         {"exhaustive-docsim", "-search-doc-topk", "7"},
         nullptr,
         false},
        {{"docsim", "-search-doc-topk", "2147483647", "-search-doc-rerank", all},
         {"docsim", "-search-doc-topk", all, "-search-doc-rerank", all},
         nullptr,
         true},
        {{"docsim", "-search-doc-jobs", "2147483647", "-search-doc-threads", "1024"},
         {"docsim"},
         nullptr,
         false},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.huge[0] + " " + t.huge[1] + " " + t.huge[2]);
        RunResult want = c.Run(t.reference);
        ASSERT_EQ(want.status, 0) << want.err;
        const std::string want_out = t.output ? ReadFile(c.dir.file(t.output)) : want.out;
        RunResult r = c.Run(t.huge, "", t.limited ? limited : RunOptions());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(t.output ? ReadFile(c.dir.file(t.output)) : r.out, want_out);
    }
    // Every record is ranked, and only records: no placeholder entries.
    RunResult r = c.Run({"query", "-query-top-k", "2147483647"});
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 10 * kDocuments);
    EXPECT_EQ(r.out.find("2147483647"), std::string::npos);
}

// The term-vector cache takes memory as terms fill it, not for its size.
TEST(Bounds, HugeTermCacheIsFilledOnlyByTheTermsSeen) {
    Collection c;
    const std::string sigs = ReadFile(c.dir.file("sigs"));
    for (const bool threaded : {false, true}) {
        SCOPED_TRACE(threaded ? "threaded" : "single");
        std::vector<std::string> args = {"index", "-term-cache-size", "2147483647",
                                         "-signature-path", "big-cache"};
        // One worker keeps the records in input order.
        if (threaded) args.insert(args.end(), {"-index-threading", "multi", "-index-threads", "1"});
        RunResult r = c.Run(args, "", AddressSpace(kSanitized ? 0 : 1LL << 30));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(ReadFile(c.dir.file("big-cache")) == sigs);
        if (!kSanitized) {
            EXPECT_LT(r.max_rss_kb, 200 * 1024);
        }
    }
}

// An 88-byte signature file claiming W = 2147483640: the table format
// serves no such width, and says so before sizing anything by it.
TEST(Bounds, IsslRefusesAWidthAboveTheTableFormat) {
    Collection c;
    WriteFile(c.dir.file("wide"), SignatureHeader(2, 16, 2147483640));
    WriteFile(c.dir.file("65536"), SignatureHeader(2, 16, 65536));
    const RunOptions limited = AddressSpace(kSanitized ? 0 : 1LL << 30);
    for (const char* name : {"wide", "65536"}) {
        SCOPED_TRACE(name);
        RunResult r = c.Run({"createisl", "-signature-path", name, "-isl-path", "t"}, "", limited);
        ExpectRefused(r, std::string("Signature file ") + name + ": signature width " +
                             (name[0] == 'w' ? "2147483640" : "65536") +
                             " is above the 65535 bits an ISSL table serves\n");
        EXPECT_FALSE(FileExists(c.dir.file("t")));
    }
}

// Configuration, stop list, mapping, topic and topic text files are read
// whole: a device never ends, a FIFO blocks, a directory reads as nothing.
// Each is refused by its key and path before anything is written.
TEST(Bounds, SpecialFilesAreRefusedByKeyAndPath) {
    Collection c;
    ASSERT_EQ(mkfifo(c.dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(c.dir.file("folder").c_str(), 0700), 0);
    WriteFile(c.dir.file("run"), "previous run\n");
    const std::string sigs = ReadFile(c.dir.file("sigs"));
    const struct {
        const char* what;               // the key, or what the message calls the file
        std::vector<std::string> args;  // the special path follows
    } cases[] = {
        {"Configuration file", {"query", "-config"}},
        {"STOPLIST", {"index", "-signature-path", "other", "-stoplist"}},
        {"MEDTRACK-MAPPING-FILE",
         {"index", "-signature-path", "other", "-medtrack-mapping-records", "2",
          "-medtrack-mapping-file"}},
        {"TOPIC-PATH", {"topic", "-topic-path"}},
    };
    for (const auto& t : cases) {
        for (const std::string& path :
             {std::string("/dev/zero"), c.dir.file("fifo"), c.dir.file("folder")}) {
            // A directory named as a configuration file has a message of its own.
            if (t.what[0] == 'C' && path == c.dir.file("folder")) continue;
            SCOPED_TRACE(std::string(t.what) + " " + path);
            std::vector<std::string> args = t.args;
            args.push_back(path);
            RunResult r = c.Run(args);
            ExpectRefused(r, std::string(t.what) + " " + path +
                                 " is not a regular file (a device, FIFO or directory): name a "
                                 "regular file\n");
            EXPECT_EQ(r.out, "");
        }
    }
    EXPECT_EQ(ReadFile(c.dir.file("run")), "previous run\n");
    // Topic text files named by a filelist_rf topic file.
    for (const std::string& path :
         {std::string("/dev/zero"), c.dir.file("fifo"), c.dir.file("folder")}) {
        SCOPED_TRACE("topic text " + path);
        WriteFile(c.dir.file("list"), "401 " + path + "\n");
        RunResult r = c.Run({"topic", "-topic-format", "filelist_rf", "-topic-path", "list"});
        // Found while the run file is written: it is kept, and the message says so.
        ExpectRefused(r, "Topic text file " + path +
                             " is not a regular file (a device, FIFO or directory): name a "
                             "regular file; the previous run was kept\n");
    }
    EXPECT_EQ(ReadFile(c.dir.file("run")), "previous run\n");
    EXPECT_FALSE(FileExists(c.dir.file("other")));
    EXPECT_EQ(ReadFile(c.dir.file("sigs")), sigs);
}

// The binary files a run reads (signature file, term statistics file, ISSL
// table) as a device, FIFO or directory: refused by path, neither waited
// on (a FIFO without a writer) nor read as an empty file (/dev/zero).
TEST(Bounds, BinaryInputsThatAreNotRegularFilesAreRefused) {
    Collection c;
    RunResult stats = c.Run({"termstats", "-termstats-path", "stats", "-termstats-size", "100"});
    ASSERT_EQ(stats.status, 0) << stats.err;
    ASSERT_EQ(mkfifo(c.dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(c.dir.file("folder").c_str(), 0700), 0);
    const struct {
        std::vector<std::string> args;  // the special path follows
        std::string before, after;      // the message around the path
    } cases[] = {
        {{"query", "-signature-path"},
         "Signature file ",
         " is not a regular file: name a file written by index mode\n"},
        {{"createisl", "-isl-path", "t", "-signature-path"},
         "Signature file ",
         " is not a regular file: name a file written by index mode\n"},
        {{"query", "-termstats-path"},
         "Term statistics file ",
         " is not a regular file (a device, FIFO or directory): name a file written by termstats "
         "mode\n"},
        {{"docsim", "-isl-path"},
         "ISL-PATH ",
         " is not a regular file (a device, FIFO or directory): name a table written by "
         "createisl\n"},
    };
    for (const auto& t : cases) {
        for (const std::string& path :
             {std::string("/dev/zero"), c.dir.file("fifo"), c.dir.file("folder")}) {
            // A directory named as the term statistics file has a message of its own.
            if (t.before[0] == 'T' && path == c.dir.file("folder")) continue;
            SCOPED_TRACE(t.args[0] + " " + t.args.back() + " " + path);
            std::vector<std::string> args = t.args;
            args.push_back(path);
            RunResult r = c.Run(args);
            ExpectRefused(r, t.before + path + t.after);
            EXPECT_EQ(r.out, "");
        }
    }
    EXPECT_FALSE(FileExists(c.dir.file("t")));
}

// Files larger than anything they could usefully hold are refused by size
// before they are read (sparse files: they take no disk space); the
// interactive feedback of one turn is capped as it arrives.
TEST(Bounds, OversizedTextsAreRefused) {
    Collection c;
    auto sparse = [&](const char* name, off_t size, const std::string& start) {
        WriteFile(c.dir.file(name), start);
        ASSERT_EQ(truncate(c.dir.file(name).c_str(), size), 0);
    };
    sparse("big-config", (16 << 20) + 1, "QUERY-TOP-K = 3\n");
    sparse("big-stoplist", (64 << 20) + 1, "the\n");
    sparse("big-topic", (64 << 20) + 1, "first line\n");
    WriteFile(c.dir.file("list"), "401 big-topic\n");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"query", "-config", "big-config"},
         "Configuration file big-config is larger than 16 MiB (16777217 bytes): name a smaller "
         "file\n"},
        {{"index", "-signature-path", "other", "-stoplist", "big-stoplist"},
         "STOPLIST big-stoplist is larger than 64 MiB (67108865 bytes): name a smaller file\n"},
        {{"topic", "-topic-format", "filelist_rf", "-topic-path", "list"},
         "Topic text file big-topic is larger than 64 MiB (67108865 bytes): name a smaller file\n"},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.message);
        ExpectRefused(c.Run(t.args), t.message);
    }

    // One turn's feedback of 10 million lines (over 64 MiB): refused while
    // it is read, in memory bounded by the cap, not by the input.
    std::string input = "bca\n10000000\n";
    const std::string line = "dba bca cb dba bca cb dba bca cb\n";
    while (input.size() < (66u << 20)) input += line;
    RunResult r = c.Run({"experimental-rf"}, input);
    ExpectRefused(r,
                  "Relevance feedback for topic bca is longer than 64 MiB: give fewer or "
                  "shorter lines\n");
    if (!kSanitized) {
        EXPECT_LT(r.max_rss_kb, 400 * 1024);
    }

    // A topic line of over 64 MiB without a newline, read in pieces.
    const std::string endless(66u << 20, 'a');
    r = c.Run({"experimental-rf"}, endless);
    ExpectRefused(r,
                  "A topic line is longer than 64 MiB: give topics of at most 127 characters, "
                  "one a line\n");
    if (!kSanitized) {
        EXPECT_LT(r.max_rss_kb, 400 * 1024);
    }
}

// A FIFO (or socket, or device) inside an input directory would block the
// walk or never end: it is skipped with one line, the rest is indexed.
TEST(Bounds, WalkSkipsEntriesThatAreNotFilesOrDirectories) {
    Collection c;
    ASSERT_EQ(mkdir(c.dir.file("input").c_str(), 0700), 0);
    WriteFile(c.dir.file("input/docs.txt"), ReadFile(c.dir.file("docs.txt")));
    ASSERT_EQ(mkfifo(c.dir.file("input/pipe").c_str(), 0600), 0);
    RunResult r =
        c.Run({"index", "-target-path", c.dir.file("input"), "-signature-path", "walked"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The summary line follows.
    EXPECT_EQ(
        r.err.substr(0, r.err.find('\n') + 1),
        "Warning: " + c.dir.file("input/pipe") + ": not a regular file or directory; skipped\n");
    EXPECT_EQ(ReadFile(c.dir.file("walked")), ReadFile(c.dir.file("sigs")));
}

// Memory or threads the system cannot give: one line and status 1, never
// the abort of an uncaught std::bad_alloc or std::system_error.
TEST(Bounds, AllocationAndThreadFailuresEndWithAMessage) {
    if (kSanitized) GTEST_SKIP() << "RLIMIT_AS leaves no room for a sanitizer's shadow memory";
    Collection c;
    // A header-only signature file of 2^28-bit signatures: the query
    // signature alone needs 1 GiB of accumulators.
    WriteFile(c.dir.file("wide"), SignatureHeader(2, 15, 1 << 28));
    // Room for the program and a 64 MiB record buffer, not for a thread
    // stack (8 MiB of address space each) per record.
    const RunOptions small = AddressSpace(160LL << 20);
    const std::string out_of_memory =
        "Error: out of memory; lower the sizes and counts of the configuration (caches, top-k, "
        "threads) or free memory\n";
    const struct {
        std::vector<std::string> args;
        std::string message;  // the end of standard error
    } cases[] = {
        {{"query", "-signature-path", "wide", "-signature-cache-size", "64"}, out_of_memory},
        {{"query", "-signature-cache-size", "4096"}, "Unable to allocate signature cache\n"},
        {{"query", "-search-threading", "multi", "-search-threads", "1024"},
         "; lower SEARCH-THREADS\n"},
        {{"exhaustive-docsim", "-search-doc-threads", "1024"}, "; lower SEARCH-DOC-THREADS\n"},
        {{"docsim", "-search-doc-threads", "1024", "-search-doc-jobs", "1024"},
         "; lower SEARCH-DOC-THREADS\n"},
        {{"index", "-index-threading", "multi", "-index-threads", "1024", "-signature-path",
          "other"},
         "; lower INDEX-THREADS\n"},
        {{"termstats", "-termstats-size", "2147483647", "-termstats-path", "stats"},
         "Error: not enough memory for 2147483647 term statistics records; lower TERMSTATS-SIZE "
         "or free memory\n"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.args[0] + " " + t.args[1] + " " + t.args[2]);
        RunResult r = c.Run(t.args, "", small);
        // Threads already started may be the first to run out of memory.
        const bool threads = t.message[0] == ';';
        ExpectRefused(r, threads && r.err.find(out_of_memory) != std::string::npos ? out_of_memory
                                                                                   : t.message);
        // One line of its own (after the search's progress line, if any).
        const std::string last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
        EXPECT_TRUE(last.find(t.message) != std::string::npos || last == out_of_memory) << r.err;
        EXPECT_EQ(r.out, "");
    }

    // 8 threads ranking 200,000 records whole need the memory of one
    // thread and their stacks (8 MiB of address space each): they rank in
    // room for both, and memory that runs out before (one thread alone
    // fits) ends with a message, whether a thread cannot start, a search
    // thread or the thread that starts and merges them runs out.
    std::string many = SignatureHeader(2, 15, 64);
    for (int i = 0; i < 200000; ++i)
        many += SignatureRecord(15, 64, {Numbered("d", i), 0, 2147483647, -1, {}});
    WriteFile(c.dir.file("many"), many);
    std::vector<std::string> args = {"query", "-signature-path", "many",  "-signature-cache-size",
                                     "64",    "-query-top-k",    "200000"};
    RunResult one = c.Run(args, "", AddressSpace(140LL << 20));
    EXPECT_EQ(one.status, 0) << one.err;
    args.insert(args.end(), {"-search-threading", "multi", "-search-threads", "8"});
    RunResult eight = c.Run(args, "", AddressSpace(220LL << 20));
    EXPECT_EQ(eight.status, 0) << eight.err;
    RunResult r = c.Run(args, "", AddressSpace(140LL << 20));
    const std::string in_thread =
        "A thread ran out of memory; lower SEARCH-THREADS or the number of entries asked for\n";
    const std::string last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
    const bool start_failed =
        last.starts_with("Cannot start thread") && last.ends_with("; lower SEARCH-THREADS\n");
    ExpectRefused(r, start_failed                                 ? last
                     : r.err.find(in_thread) != std::string::npos ? in_thread
                                                                  : out_of_memory);
}

// Settings whose files would be absurd: a name length above 4096 (every
// record holds that many bytes), a density above the width (all-zero
// signatures) are refused before anything is written, and a density above
// a quarter of the width is warned about. A document longer than
// MAX-DOCUMENT-BYTES is cut, with a warning naming it.
TEST(Bounds, SignatureSettingsBeyondTheirUseAreRefused) {
    Collection c;
    const struct {
        std::vector<std::string> args;
        std::string message;  // "" for a run that succeeds
        std::string warning;
    } cases[] = {
        {{"-max-docname-length", "4097"},
         "Error: MAX-DOCNAME-LENGTH 4097 is above 4096: every record would hold that many bytes "
         "for its name; use the length of the longest document identifier\n",
         ""},
        {{"-max-docname-length", "2147483647"}, "MAX-DOCNAME-LENGTH 2147483647 is above 4096", ""},
        {{"-max-docname-length", "4096"}, "", ""},
        {{"-termstats-size", "0"},
         "Error: TERMSTATS-SIZE is 0: termstats would write an empty file; set it above the "
         "number of distinct terms of the collection\n",
         ""},
        {{"-signature-density", "65"},
         "Error: SIGNATURE-DENSITY 65 is above SIGNATURE-WIDTH 64: every signature would be all "
         "zeros; use a density far below the width (21 for 4096 bits)\n",
         ""},
        {{"-signature-density", "17"},
         "",
         "Warning: SIGNATURE-DENSITY 17 is above a quarter of SIGNATURE-WIDTH 64: term vectors "
         "overlap so much that signatures tell documents apart poorly\n"},
        {{"-signature-density", "16"}, "", ""},
        {{"-max-document-bytes", "3"},
         "",
         " bytes of text, more than MAX-DOCUMENT-BYTES 3: only its first 3 bytes are indexed\n"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.args[0] + " " + t.args[1]);
        const bool stats = t.args[0] == "-termstats-size";
        std::vector<std::string> args = {stats ? "termstats" : "index",
                                         stats ? "-termstats-path" : "-signature-path", "new"};
        args.insert(args.end(), t.args.begin(), t.args.end());
        RunResult r = c.Run(args);
        if (!t.message.empty()) {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find(t.message), std::string::npos) << r.err;
            EXPECT_FALSE(FileExists(c.dir.file("new")));
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("Warning") != std::string::npos, !t.warning.empty()) << r.err;
        if (!t.warning.empty()) {
            EXPECT_NE(r.err.find(t.warning), std::string::npos) << r.err;
        }
        std::filesystem::remove(c.dir.file("new"));
    }
}

// One document of distinct terms whose term table outgrows the memory the
// run may use: one message, status 1, and the previous signature file kept.
TEST(Bounds, DistinctTermsBeyondMemoryEndWithAMessage) {
    if (kSanitized) GTEST_SKIP() << "RLIMIT_AS leaves no room for a sanitizer's shadow memory";
    Collection c;
    std::string distinct = "header\n";
    for (int i = 0; distinct.size() < (size_t(24) << 20); ++i) distinct += Word(i) + " ";
    WriteFile(c.dir.file("distinct.txt"), distinct + "\n");
    WriteFile(c.dir.file("previous"), "previous");
    RunResult r = c.Run({"index", "-target-path", "distinct.txt", "-signature-path", "previous"},
                        "", AddressSpace(200LL << 20));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Error: out of memory"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the previous previous was kept\n"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(c.dir.file("previous")), "previous");
    EXPECT_EQ(TemporaryFiles(c.dir.path), std::vector<std::string>());
}
