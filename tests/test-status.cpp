// The status line of the long modes, through the binary: redrawn in place
// and ended on a terminal, plain lines into a file, and the reports of the
// OUTPUT-PROGRESS keys as they were.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sigfile-test-util.h"
#include "test-util.h"

namespace {

const char* const kConfig =
    "SIGNATURE-WIDTH = 64\n"
    "SIGNATURE-DENSITY = 4\n"
    "MAX-DOCNAME-LENGTH = 16\n"
    "SIGNATURE-METHOD = TRADITIONAL\n"
    "SIGNATURE-PATH = out.sig\n"
    "SIGNATURE-CACHE-SIZE = 1\n"
    "TARGET-FORMAT = wsj\n"
    "TARGET-PATH = docs.trec\n"
    "CHARMASK = alpha\n"
    "TOPIC-PATH = topics.txt\n"
    "TOPIC-FORMAT = wsj\n"
    "TOPIC-OUTPUT-PATH = out.run\n"
    "TOPIC-OUTPUT-K = 2\n"
    "TERMSTATS-SIZE = 100\n"
    "TERMSTATS-PATH-OUTPUT = out.stats\n"
    "ISL-PATH = out.isl\n"
    "SEARCH-DOC-TOPK = 2\n";

const char* const kDocs =
    "<DOC>\n<DOCNO> D1 </DOCNO>\nrivers and boats on the river\n</DOC>\n"
    "<DOC>\n<DOCNO> D2 </DOCNO>\nmountains and valleys\n</DOC>\n"
    "<DOC>\n<DOCNO> D3 </DOCNO>\nboats at sea\n</DOC>\n";

// "- M:SS.mmm (R per sec)" as "<t>": reports compare apart from the clock.
std::string Masked(const std::string& text) {
    std::string out;
    for (size_t at = 0; at < text.size();) {
        unsigned minutes = 0, seconds = 0, millis = 0, rate = 0;
        int used = 0;
        if (text.compare(at, 2, "- ") == 0 &&
            sscanf(text.c_str() + at, "- %u:%2u.%3u (%u per sec)%n", &minutes, &seconds, &millis,
                   &rate, &used) == 4 &&
            used > 0) {
            out += "<t>";
            at += size_t(used);
        } else {
            out += text[at++];
        }
    }
    return out;
}

struct Workspace {
    TempDir dir;
    Workspace() {
        WriteFile(dir.file("docs.trec"), kDocs);
        WriteFile(dir.file("topics.txt"), "t1 river boats\nt2 mountains\nt3 sea\n");
        WriteFile(dir.file("config.txt"), kConfig);
    }
    RunResult Run(std::vector<std::string> args, bool terminal = false) const {
        RunOptions options;
        options.stderr_terminal = terminal;
        return RunKavrin(dir.path, args, "", options);
    }
};

// A mode, the last state of its status lines and the line that follows.
struct StatusCase {
    std::vector<std::string> args;
    std::vector<std::string> last;  // each drawn line's last state, masked
    std::string next;               // the message after the status line
};

const std::vector<StatusCase> kModes = {
    {{"termstats"}, {"termstats: 3 documents <t>"}, "Termstats summary"},
    {{"index"}, {"index: 3 documents <t>"}, "Index summary"},
    {{"topic"}, {"topic: 3 topics ranked <t>"}, "Topic summary"},
    {{"createisl"},
     {"createisl first pass: 3/3 signatures <t>", "createisl second pass: 3/3 signatures <t>"},
     "ISSL table generation: second pass"},
    {{"docsim"}, {"docsim: 3/3 queries <t>"}, "search time"},
};

}  // namespace

TEST(Status, OnATerminalOneLineRedrawnInPlaceAndEnded) {
    Workspace s;
    for (const StatusCase& c : kModes) {
        SCOPED_TRACE(c.args[0]);
        const RunResult r = s.Run(c.args, true);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string err = Masked(r.err);
        for (const std::string& last : c.last) {
            // Drawn from the line's start, blanks over a longer earlier state, then ended.
            bool ended = false;
            for (size_t at = err.find("\r" + last); !ended && at != std::string::npos;
                 at = err.find("\r" + last, at + 1)) {
                const size_t after = err.find_first_not_of(' ', at + 1 + last.size());
                ended = after != std::string::npos && err[after] == '\n';
            }
            EXPECT_TRUE(ended) << err;
        }
        const size_t next = err.find(c.next);
        ASSERT_NE(next, std::string::npos) << err;
        EXPECT_EQ(err[next - 1], '\n') << err;
        EXPECT_EQ(r.out.find('\r'), std::string::npos);
    }
    // OUTPUT-PROGRESS none: quiet.
    const RunResult r = s.Run({"index", "-OUTPUT-PROGRESS", "none"}, true);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("index:"), std::string::npos) << r.err;
}

TEST(Status, IntoAFilePlainLinesEveryInterval) {
    Workspace s;
    for (const StatusCase& c : kModes) {
        SCOPED_TRACE(c.args[0]);
        // A short run into a file writes no status line at the default interval.
        RunResult r = s.Run(c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find(c.args[0] + ":"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(c.args[0] + " first pass:"), std::string::npos) << r.err;
        // At every step with an interval of 0 seconds, each line whole.
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-OUTPUT-PROGRESS-SECONDS", "0"});
        r = s.Run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
        for (const std::string& last : c.last)
            EXPECT_NE(Masked(r.err).find(last + "\n"), std::string::npos) << r.err;
    }
    const struct {
        std::vector<std::string> args;
        std::string lines;
    } steps[] = {
        {{"index"}, "index: 1 documents <t>\nindex: 2 documents <t>\nindex: 3 documents <t>\n"},
        {{"topic"},
         "topic: 0 topics ranked, ranking t1 <t>\nReading from signature file... done\n"
         "topic: 1 topics ranked, ranking t2 <t>\ntopic: 2 topics ranked, ranking t3 <t>\n"},
        {{"docsim"}, "docsim: 1/3 queries <t>\ndocsim: 2/3 queries <t>\ndocsim: 3/3 queries <t>\n"},
    };
    for (const auto& c : steps) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-OUTPUT-PROGRESS-SECONDS", "0"});
        const RunResult r = s.Run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(Masked(r.err).find(c.lines), std::string::npos) << r.err;
    }
    const RunResult r = s.Run({"index", "-OUTPUT-PROGRESS-SECONDS", " -1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("OUTPUT-PROGRESS-SECONDS must be 0 or more seconds, not -1"),
              std::string::npos)
        << r.err;
}

TEST(Status, OutputProgressKeysKeepTheirReports) {
    Workspace s;
    const struct {
        std::vector<std::string> args;
        std::string out, err;  // masked; err: text that standard error holds
    } cases[] = {
        // The bar is finished before the summary line.
        {{"-OUTPUT-PROGRESS", "periodic", "-OUTPUT-PERIOD", "1", "-OUTPUT-PROGRESS-DOCUMENTS", "3"},
         "",
         "\n\r[***       ] 1/3 <t>\r[*******   ] 2/3 <t>\r[**********] 3/3 <t>\nIndex summary"},
        {{"-OUTPUT-PROGRESS", "full", "-OUTPUT-PERIOD", "1"},
         "[D1]  1 <t>\n[D2]  2 <t>\n[D3]  3 <t>\n",
         "Index summary"},
    };
    for (const auto& c : cases) {
        for (bool terminal : {false, true}) {
            std::vector<std::string> args = {"index"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            const RunResult r = s.Run(args, terminal);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(Masked(r.out), c.out);
            const std::string err = Masked(r.err);
            EXPECT_NE(err.find(c.err), std::string::npos) << err;
            EXPECT_EQ(err.find("index:"), std::string::npos) << err;
        }
    }
}

TEST(Status, StatisticsBarRedrawnOnlyOnATerminal) {
    Workspace s;
    ASSERT_EQ(s.Run({"termstats"}).status, 0);
    const std::vector<std::string> args = {"index", "-TERMSTATS-PATH", "out.stats"};
    RunResult r = s.Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Reading term stats: [**********]\n"), std::string::npos) << r.err;
    r = s.Run(args, true);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("\n\rReading term stats: ["), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\rReading term stats: [**********]\n"), std::string::npos) << r.err;
}

// A file larger than the cache is read in blocks for every topic, and the
// reading is reported once in the run.
TEST(Status, StreamedSignatureFileReportedOnce) {
    Workspace s;
    // Records of 512 KiB: two to a block of SIGNATURE-CACHE-SIZE 1.
    const int32_t names = 524288 - 33 - 64 / 8;
    std::vector<SigRecord> records;
    for (const char* name : {"a", "b", "c", "d", "e"}) records.push_back({name, 1, 0, 0, {}});
    WriteFile(s.dir.file("big.sig"), SignatureFileBytes(2, names, 64, records));
    const RunResult r = s.Run({"topic", "-SIGNATURE-PATH", "big.sig"});
    ASSERT_EQ(r.status, 0) << r.err;
    size_t reads = 0;
    for (size_t at = 0; (at = r.err.find("Reading from signature file", at)) != std::string::npos;
         ++at)
        ++reads;
    EXPECT_EQ(reads, 1u) << r.err;
    EXPECT_NE(r.err.find("Topic summary: 3 topics"), std::string::npos) << r.err;
}
