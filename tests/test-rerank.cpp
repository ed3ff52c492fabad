// The term file index writes beside the signature file and the exact second
// stage that ranks the signature ranking's head by BM25 over it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kavrin-config.h"
#include "kavrin-forward.h"
#include "kavrin-modules.h"
#include "kavrin-process.h"
#include "kavrin-rerank.h"
#include "kavrin-search.h"
#include "kavrin-stats.h"
#include "search-test-util.h"
#include "test-util.h"

namespace {

// Six documents (their names hold no term character) whose BM25 scores for
// "apple banana" were computed by hand: k1 1.2, b 0.75, N 6, mean length 2.5,
// idf = ln(N / df), a term of one document counting as df 1. Document 1,
// of length 3, so K = 1.2 (0.25 + 0.75 x 3 / 2.5) = 1.38:
// ln(6/3) x 2 x 2.2 / (2 + K) + ln(6/2) x 1 x 2.2 / (1 + K).
const char kDocs[] =
    "<DOC><DOCNO>1</DOCNO>apple apple banana</DOC>\n"
    "<DOC><DOCNO>2</DOCNO>apple cherry cherry cherry</DOC>\n"
    "<DOC><DOCNO>3</DOCNO>banana cherry</DOC>\n"
    "<DOC><DOCNO>4</DOCNO>durian elder fig grape</DOC>\n"
    "<DOC><DOCNO>5</DOCNO>apple</DOC>\n"
    "<DOC><DOCNO>6</DOCNO>kiwi</DOC>\n";
const double kScores[] = {1.917845738, 0.556541532, 1.196508433, 0.0, 0.918628794, 0.0};

const char kConfig[] =
    "TARGET-PATH = docs\nTARGET-FORMAT = wsj\nTARGET-FORMAT-FILTER = xml\nCHARMASK = alpha\n"
    "STEMMER = none\n"
    "SIGNATURE-WIDTH = 256\nSIGNATURE-DENSITY = 8\nSIGNATURE-METHOD = TRADITIONAL\n"
    "MAX-DOCNAME-LENGTH = 8\nSIGNATURE-PATH = sig\nFORWARD-PATH = terms\n"
    "TERMSTATS-SIZE = 1000\nTERMSTATS-PATH-OUTPUT = stats\nSIGNATURE-CACHE-SIZE = 1\n"
    "TOPIC-PATH = topics\nTOPIC-FORMAT = wsj\nTOPIC-OUTPUT-PATH = run\nTOPIC-OUTPUT-K = 6\n"
    "QUERY-TOP-K = 6\nQUERY-TOP-K-OUTPUT = 6\n";

// The configuration of the runs after termstats: the statistics loaded.
const std::string kRankConfig = std::string(kConfig) + "TERMSTATS-PATH = stats\n";

// A directory holding documents (the six above by default) with their
// statistics, signature file and term file; config.txt then loads the
// statistics.
struct Indexed {
    TempDir dir;
    explicit Indexed(const std::string& docs = kDocs) {
        WriteFile(dir.file("docs"), docs);
        WriteFile(dir.file("topics"), "q1 apple banana\n");
        WriteFile(dir.file("config.txt"), kConfig);
        RunResult r = RunKavrin(dir.path, {"termstats"});
        EXPECT_EQ(r.status, 0) << r.err;
        WriteFile(dir.file("config.txt"), kRankConfig);
        EXPECT_EQ((r = RunKavrin(dir.path, {"index"})).status, 0) << r.err;
    }
};

// `config` without the line that sets `key`.
std::string Without(const std::string& config, const std::string& key) {
    const size_t at = config.find(key + " = ");
    return config.substr(0, at) + config.substr(config.find('\n', at) + 1);
}

// The document names of a run file, in rank order, checking that ranks and
// scores agree with the order of the lines.
std::vector<std::string> RunOrder(const std::string& run) {
    std::vector<std::string> names;
    std::istringstream lines(run);
    std::string topic, q0, name, method;
    long rank, score, distance, begin, end;
    while (lines >> topic >> q0 >> name >> rank >> score >> method >> distance >> begin >> end) {
        EXPECT_EQ(rank, long(names.size()) + 1);
        EXPECT_EQ(score, 1000000 - long(names.size()));
        names.push_back(name);
    }
    return names;
}

}  // namespace

TEST(Rerank, Bm25ScoresEqualTheHandComputedOnes) {
    Indexed ix;
    struct Restore {
        FatalHandler previous = SetFatalHandler(ThrowFatalError);
        ~Restore() {
            SetFatalHandler(previous);
            ResetModules();
        }
    } restore;
    ResetModules();
    ResetSearchConfig(ix.dir.file("sig"));
    ConfigOverride("TERMSTATS-PATH", ix.dir.file("stats").c_str());
    ConfigOverride("FORWARD-PATH", ix.dir.file("terms").c_str());
    ConfigOverride("RERANK-DEPTH", "6");
    Stats_InitCfg();
    SearchPtr state(InitSearch());
    const Reranker* r = state->rerank;
    ASSERT_NE(r, nullptr);
    int32_t charmask[256];
    FillCharmask("alpha", charmask);
    const std::vector<WeightedTerm> query = QueryTerms("Apple, banana!", charmask);
    ASSERT_EQ(query.size(), 2u);
    EXPECT_DOUBLE_EQ(r->avg_length, 2.5);
    for (int d = 0; d < 6; ++d) EXPECT_NEAR(Bm25Score(*r, query, d), kScores[d], 1e-8) << d;
    // A repeated query term counts as often as it is written.
    const std::vector<WeightedTerm> twice = QueryTerms("banana banana", charmask);
    ASSERT_EQ(twice.size(), 1u);
    EXPECT_NEAR(Bm25Score(*r, twice, 2), 2 * kScores[2], 1e-8);
}

TEST(Rerank, TopicRunsInBm25OrderWithTiesInSignatureOrder) {
    Indexed ix;
    RunResult r = RunKavrin(ix.dir.path, {"topic", "-RERANK-DEPTH", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> first = RunOrder(ReadFile(ix.dir.file("run")));
    ASSERT_EQ(first.size(), 6u);
    ASSERT_EQ((r = RunKavrin(ix.dir.path, {"topic", "-RERANK-DEPTH", "1000"})).status, 0) << r.err;
    std::vector<std::string> expected = {"1", "3", "5", "2"};
    // 4 and 6 score 0: they keep the first stage's order.
    for (const std::string& name : first)
        if (name == "4" || name == "6") expected.push_back(name);
    EXPECT_EQ(RunOrder(ReadFile(ix.dir.file("run"))), expected);

    // A depth below the list re-orders the head only; query mode lists the
    // same order.
    ASSERT_EQ((r = RunKavrin(ix.dir.path, {"query", "-RERANK-DEPTH", "6", "-QUERY-TEXT",
                                           "apple banana", "-QUERY-TOP-K-OUTPUT", "3"}))
                  .status,
              0)
        << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find(" (")), "1. 1");
    EXPECT_NE(r.out.find("2. 3 ("), std::string::npos) << r.out;
    ASSERT_EQ((r = RunKavrin(ix.dir.path, {"topic", "-RERANK-DEPTH", "2"})).status, 0) << r.err;
    const std::vector<std::string> head = RunOrder(ReadFile(ix.dir.file("run")));
    EXPECT_EQ(std::vector<std::string>(head.begin() + 2, head.end()),
              std::vector<std::string>(first.begin() + 2, first.end()));
}

TEST(Rerank, ExpansionFromTheBestDocumentsReachesTheirOtherTerms) {
    // Cherry is in documents 2 and 3 only. Expanded from the best two
    // documents (1 and 3), the query gains cherry, and 2, with one apple and
    // three cherries, overtakes 5, a single apple, which it trails without.
    Indexed ix;
    auto position = [&](const std::vector<std::string>& feedback, const std::string& name) {
        std::vector<std::string> args = {"topic", "-RERANK-DEPTH", "6"};
        args.insert(args.end(), feedback.begin(), feedback.end());
        const RunResult r = RunKavrin(ix.dir.path, args);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> order = RunOrder(ReadFile(ix.dir.file("run")));
        return std::find(order.begin(), order.end(), name) - order.begin();
    };
    const std::vector<std::string> feedback = {"-RERANK-FEEDBACK-DOCS",   "2",
                                               "-RERANK-FEEDBACK-TERMS",  "3",
                                               "-RERANK-FEEDBACK-WEIGHT", "0.3"};
    EXPECT_GT(position({}, "2"), position({}, "5"));
    EXPECT_LT(position(feedback, "2"), position(feedback, "5"));
}

TEST(Rerank, TermFilesThatDoNotBelongOrAreDamagedAreRefused) {
    Indexed ix;
    const std::string terms = ReadFile(ix.dir.file("terms"));
    Indexed other(std::string(kDocs) + "<DOC><DOCNO>7</DOCNO>lime</DOC>\n");
    struct Case {
        const char* what;
        std::string bytes;  // of the term file; empty: no file
        std::string config;
        std::vector<std::string> args;
        const char* message;
    };
    const std::string rank = kRankConfig;
    const std::vector<Case> cases = {
        {"missing", "", rank, {}, "Term file could not be loaded"},
        {"cut short", terms.substr(0, terms.size() - 10), rank, {}, "is cut short or damaged"},
        {"tiny", terms.substr(0, 20), rank, {}, "is cut short (too small"},
        {"another file's", ReadFile(other.dir.file("terms")), rank, {}, "was written for another"},
        {"not a term file", std::string(terms.size(), 'x'), rank, {}, "not a term file"},
        {"no FORWARD-PATH", terms, Without(rank, "FORWARD-PATH"), {}, "set FORWARD-PATH"},
        {"no statistics", terms, Without(rank, "TERMSTATS-PATH"), {}, "set TERMSTATS-PATH"},
        {"b out of range", terms, rank, {"-BM25-B", "1.5"}, "BM25-B 1.5 is not between 0 and 1"},
        {"k1 not a number", terms, rank, {"-BM25-K1", "high"}, "BM25-K1 high is not a number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(ix.dir.file("terms"));
        if (!c.bytes.empty()) WriteFile(ix.dir.file("terms"), c.bytes);
        WriteFile(ix.dir.file("config.txt"), c.config);
        std::vector<std::string> args = {"topic", "-RERANK-DEPTH", "10"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = RunKavrin(ix.dir.path, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(FileExists(ix.dir.file("run")));
    }
    // info describes the file, then refuses one that does not belong.
    WriteFile(ix.dir.file("config.txt"), kRankConfig);
    WriteFile(ix.dir.file("terms"), ReadFile(other.dir.file("terms")));
    const RunResult r =
        RunKavrin(ix.dir.path, {"info", "-SIGNATURE-PATH", "sig", "-FORWARD-PATH", "terms"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("term-file: terms\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("records: 7\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("source-matches: no"), std::string::npos) << r.out;
}

TEST(Rerank, TermFileIsTheSameForEveryThreadCountAndLeavesTheSignaturesAlone) {
    std::mt19937 rng(3);
    std::string docs;
    for (int d = 0; d < 3000; ++d) {
        docs.append("<DOC><DOCNO>n").append(std::to_string(d)).append("</DOCNO>");
        // Mostly short documents, some long, one word often enough that its
        // count needs more than a byte.
        const bool long_one = d % 500 == 7;
        const int words = long_one ? 2000 : int(rng() % 40);
        for (int w = 0; w < words; ++w) {
            if (long_one && w % 3 != 0)
                docs += "often ";
            else
                docs.append("w").append(std::to_string(rng() % 900)).append(" ");
        }
        docs += "</DOC>\n";
    }
    Indexed ix(docs);
    const std::string terms = ReadFile(ix.dir.file("terms"));
    const std::string sig = ReadFile(ix.dir.file("sig"));
    RunResult r =
        RunKavrin(ix.dir.path, {"index", "-INDEX-THREADING", "multi", "-INDEX-THREADS", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(ix.dir.file("terms")) == terms);
    EXPECT_TRUE(ReadFile(ix.dir.file("sig")) == sig);
    WriteFile(ix.dir.file("config.txt"), Without(kRankConfig, "FORWARD-PATH"));
    ASSERT_EQ((r = RunKavrin(ix.dir.path, {"index", "-SIGNATURE-PATH", "plain"})).status, 0)
        << r.err;
    EXPECT_TRUE(ReadFile(ix.dir.file("plain")) == sig);
    // The long document's count of "often" is kept exactly.
    ASSERT_EQ((r = RunKavrin(ix.dir.path, {"info", "-FORWARD-PATH", "terms"})).status, 0) << r.err;
    EXPECT_NE(r.out.find("records: 3000\n"), std::string::npos) << r.out;
    ForwardFile f;
    ASSERT_TRUE(OpenForwardFile(&f, ix.dir.file("terms").c_str()));
    std::vector<ForwardTerm> all;
    ForwardTerms(ReadForwardRecord(f, 7), all);
    int32_t longest = 0, total = 0;
    for (const ForwardTerm& t : all) {
        longest = std::max(longest, t.count);
        total += t.count;
    }
    EXPECT_EQ(longest, 1333);
    EXPECT_EQ(total, ReadForwardRecord(f, 7).length);
}
