// The harness of the configuration-mistake tests (see mistakes-test-util.h).
#include "mistakes-test-util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

// Every setting needs the form "KEY = value" and a closing newline, because Workspace splits this
// text into lines and matches keys by that form.
const char* const kWorking =
    "SIGNATURE-WIDTH = 64\n"
    "SIGNATURE-DENSITY = 4\n"
    "MAX-DOCNAME-LENGTH = 16\n"
    "SIGNATURE-METHOD = TRADITIONAL\n"
    "SIGNATURE-PATH = out.sig\n"
    "SIGNATURE-CACHE-SIZE = 1\n"
    "TARGET-FORMAT = wsj\n"
    "TARGET-PATH = docs.trec\n"
    "CHARMASK = alpha\n"
    "STEMMER = porter\n"
    "QUERY-TEXT = rivers\n"
    "QUERY-TOP-K = 2\n"
    "QUERY-TOP-K-OUTPUT = 2\n"
    "TOPIC-PATH = topics.txt\n"
    "TOPIC-FORMAT = wsj\n"
    "TOPIC-OUTPUT-PATH = out.run\n"
    "TOPIC-OUTPUT-K = 2\n"
    "TERMSTATS-SIZE = 100\n"
    "ISL-PATH = out.isl\n"
    "SEARCH-DOC-TOPK = 2\n";

const char* const kDocs =
    "<DOC>\n<DOCNO> D1 </DOCNO>\nrivers and boats on the river\n</DOC>\n"
    "<DOC>\n<DOCNO> D2 </DOCNO>\nmountains and valleys\n</DOC>\n"
    "<DOC>\n<DOCNO> D3 </DOCNO>\nboats at sea\n</DOC>\n";

// Indexing runs with the full working configuration; only then is config.txt rewritten without the
// dropped key and with the extra lines, so a case's mistake can't spoil the signature file it
// starts from.
Workspace::Workspace(const std::string& extra, bool indexed, const std::string& drop) {
    WriteFile(dir.file("docs.trec"), kDocs);
    WriteFile(dir.file("topics.txt"), "1 river boats\n2 mountains\n");
    WriteFile(dir.file("config.txt"), kWorking);
    if (indexed) {
        RunResult r = RunKavrin(dir.path, {"index"});
        EXPECT_EQ(r.status, 0) << r.err;
    }
    std::string config;
    for (size_t at = 0; at < std::string(kWorking).size();) {
        const std::string working(kWorking);
        // Relies on the final newline: without one, find would return npos, end would wrap to 0
        // and the loop would start over forever.
        const size_t end = working.find('\n', at) + 1;
        const std::string line = working.substr(at, end - at);
        // Matching the key together with " =" at the line's start keeps longer keys: dropping
        // QUERY-TOP-K leaves QUERY-TOP-K-OUTPUT in place.
        if (drop.empty() || line.rfind(drop + " =", 0) != 0) config += line;
        at = end;
    }
    WriteFile(dir.file("config.txt"), config + extra);
}

bool NeedsIndex(const std::string& mode) {
    return mode == "query" || mode == "topic" || mode == "experimental-rf" || mode == "createisl" ||
           mode == "docsim" || mode == "exhaustive-docsim";
}

// Builds a new workspace, runs the program once in it and compares status and output. The checks
// are EXPECTs, so one failure doesn't hide the others.
void Check(const Mistake& m) {
    SCOPED_TRACE(m.what);
    Workspace s(m.config, m.indexed || NeedsIndex(m.mode), m.drop);
    // Written after any indexing, so a case's file can replace one of the workspace's own, even
    // the signature file.
    for (const auto& [path, contents] : m.files) {
        std::filesystem::create_directories(std::filesystem::path(s.dir.file(path)).parent_path());
        WriteFile(s.dir.file(path), contents);
    }
    std::vector<std::string> args = m.args;
    // An empty mode passes the arguments alone, for runs that name no mode.
    if (*m.mode) args.insert(args.begin(), m.mode);
    RunResult r = RunKavrin(s.dir.path, args);
    EXPECT_EQ(r.status, m.status) << r.err;
    if (!m.message.empty()) {
        // The line stands once, however often the mistake was made.
        const std::string err = "\n" + r.err, line = "\n" + m.message + "\n";
        // The newline put before the error text lets its first line match as a whole line too.
        const size_t at = err.find(line);
        EXPECT_NE(at, std::string::npos) << "expected line: " << m.message << "\nstandard error:\n"
                                         << r.err;
        if (at != std::string::npos) {
            // Neighbouring copies share a newline; searching from at + 1 still finds the second
            // one.
            EXPECT_EQ(err.find(line, at + 1), std::string::npos) << "repeated line: " << m.message;
        }
    }
    // Null skips the check, whereas an empty string demands that nothing was printed.
    if (m.output) {
        EXPECT_EQ(r.out, m.output) << r.err;
    }
    if (m.quiet) {
        EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
    }
}

// Cuts the fixture path at its last "/tests/fixtures": /src/tests/fixtures gives /src. A path
// without that part is returned whole.
std::string SourceDir() {
    const std::string fixtures = KAVRIN_FIXTURES;
    return fixtures.substr(0, fixtures.rfind("/tests/fixtures"));
}
