// Runs under mpirun with 1 to 4 ranks write what one process without
// mpirun writes, byte for byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "search-test-util.h"
#include "similarity-test-util.h"
#include "test-util.h"

namespace {

// The rank counts every distributed run is tried with; more ranks than
// cores (CI may have two) is allowed.
const int kRanks[] = {1, 2, 3, 4};

// The launcher for `ranks` ranks. Ranks told to stop (another rank failed)
// get 10 s instead of Open MPI's 1 s between SIGTERM and SIGKILL to remove
// their unfinished outputs: a loaded test machine may not schedule them
// within 1 s.
std::vector<std::string> Launcher(int ranks) {
    return {KAVRIN_MPIEXEC, "--allow-run-as-root",       "--oversubscribe",
            "--mca",        "odls_base_sigkill_timeout", "10",
            "-n",           std::to_string(ranks)};
}

RunResult RunRanks(const TempDir& dir, int ranks, const std::vector<std::string>& args) {
    RunOptions options;
    options.launcher = Launcher(ranks);
    return RunKavrin(dir.path, args, "", options);
}

TEST(Mpi, ExhaustiveDocsimWritesTheLinesOfOneProcess) {
    struct Case {
        int records;
        std::vector<std::string> args;
    };
    // Clusters of near-duplicates give many ties at the slots' edge; fewer
    // records than ranks leave ranks without any.
    const Case cases[] = {
        {1500, {"-search-doc-topk", "10", "-search-doc-last", "1499", "-search-doc-threads", "3"}},
        {1500, {"-search-doc-topk", "1", "-search-doc-first", "700", "-search-doc-last", "900"}},
        {1500,
         {"-search-doc-topk", "40", "-search-doc-first", "1490", "-search-doc-last", "1499",
          "-search-doc-threads", "2"}},
        {3, {"-search-doc-topk", "5", "-search-doc-last", "2"}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        WriteFile(dir.file("config.txt"), SimilarityConfig());
        WriteFile(dir.file("sig.bin"), SigFile(16, 256, ClusteredBits(c.records, 256, 30, 4, 7)));
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "exhaustive-docsim");
        const RunResult alone = RunKavrin(dir.path, args);
        ASSERT_EQ(alone.status, 0) << alone.err;
        ASSERT_FALSE(alone.out.empty());
        for (int ranks : kRanks) {
            SCOPED_TRACE(std::to_string(c.records) + " records, " + args[2] + " neighbours, " +
                         std::to_string(ranks) + " ranks");
            const RunResult r = RunRanks(dir, ranks, args);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(r.out == alone.out);
        }
    }
}

// wsj documents of words from a small vocabulary, low word numbers common
// as in real text.
std::string Documents(const std::string& prefix, int documents, std::mt19937& rng) {
    std::string out;
    for (int d = 0; d < documents; ++d) {
        out += "<DOC>\n<DOCNO> " + prefix + Numbered("D", d) + " </DOCNO>\n";
        const int words = 5 + int(rng() % 150);
        for (int i = 0; i < words; ++i) {
            const unsigned a = rng() % 400, b = rng() % 400;
            out += Numbered("w", long(std::min(a, b)));
            out += i % 10 == 9 ? "\n" : " ";
        }
        out += "\n</DOC>\n";
    }
    return out;
}

std::string IndexConfig(const std::string& extra) {
    return "SIGNATURE-WIDTH = 256\nSIGNATURE-DENSITY = 21\nMAX-DOCNAME-LENGTH = 16\n"
           "SIGNATURE-METHOD = TRADITIONAL\nSIGNATURE-SEED = 3\nSIGNATURE-PATH = sig\n"
           "TARGET-PATH = docs\nTARGET-PATH-2 = more.txt\nTARGET-FORMAT = wsj\n"
           "CHARMASK = alnum\nSTEMMER = porter\nTERM-CACHE-SIZE = 50\n"
           "TERMSTATS-PATH-OUTPUT = stats\n" +
           extra;
}

// The outputs of one run, each file's bytes in turn.
std::string Outputs(const TempDir& dir, const std::vector<std::string>& files) {
    std::string all;
    for (const std::string& f : files) all += f + ":" + ReadFile(dir.file(f)) + "\n";
    return all;
}

TEST(Mpi, IndexAndTermstatsWriteTheFilesOfOneProcess) {
    // Input files of very different sizes, an empty one, and a first one
    // without a document, so that some ranks read nothing or find nothing.
    struct Collection {
        std::vector<int> documents;  // per file of the directory; -1: no document markup
        const char* settings;
    };
    const Collection collections[] = {
        {{40, 0, 300, 5, 5, 120, 1, 60, 200}, "INDEX-THREADING = single\n"},
        {{-1, 80, 10}, "INDEX-THREADING = multi\nINDEX-THREADS = 3\n"},
        {{3}, "INDEX-THREADING = multi\nINDEX-THREADS = 1\n"},
    };
    std::mt19937 rng(11);
    for (const Collection& c : collections) {
        TempDir dir;
        std::filesystem::create_directory(dir.file("docs"));
        for (size_t f = 0; f < c.documents.size(); ++f)
            WriteFile(dir.file("docs/" + Numbered("f", long(f))),
                      c.documents[f] < 0 ? std::string(40000, 'x')
                                         : Documents(Numbered("F", long(f)), c.documents[f], rng));
        WriteFile(dir.file("more.txt"), Documents("M", 30, rng));
        WriteFile(dir.file("config.txt"),
                  IndexConfig(std::string(c.settings) + "TERMSTATS-SIZE = 100000\n"));
        RunResult r = RunKavrin(dir.path, {"termstats"});
        ASSERT_EQ(r.status, 0) << r.err;
        // The statistics weight the terms of the index runs.
        std::filesystem::rename(dir.file("stats"), dir.file("weights"));
        WriteFile(dir.file("config.txt"),
                  IndexConfig(std::string(c.settings) +
                              "TERMSTATS-SIZE = 100000\nTERMSTATS-PATH = weights\n"
                              "FORWARD-PATH = terms\n"));
        ASSERT_EQ((r = RunKavrin(dir.path, {"termstats"})).status, 0) << r.err;
        ASSERT_EQ((r = RunKavrin(dir.path, {"index"})).status, 0) << r.err;
        const std::vector<std::string> files = {"stats", "sig", "sig.config", "terms"};
        const std::string alone = Outputs(dir, files);
        ASSERT_GT(ReadFile(dir.file("sig")).size(), 88u);
        for (int ranks : kRanks) {
            SCOPED_TRACE(std::to_string(c.documents.size()) + " files, " + c.settings +
                         std::to_string(ranks) + " ranks");
            for (const std::string& f : files) std::filesystem::remove(dir.file(f));
            ASSERT_EQ((r = RunRanks(dir, ranks, {"termstats"})).status, 0) << r.err;
            ASSERT_EQ((r = RunRanks(dir, ranks, {"index"})).status, 0) << r.err;
            EXPECT_TRUE(Outputs(dir, files) == alone);
            EXPECT_EQ(TemporaryFiles(dir.path), std::vector<std::string>());
        }
    }
}

// Each query's neighbours (record numbers of the file, from the names
// doc0, doc1, ...) in docsim's and exhaustive-docsim's lines.
std::vector<std::vector<std::string>> Neighbours(const std::string& lines) {
    std::vector<std::vector<std::string>> out;
    std::string query, line;
    for (size_t at = 0; at < lines.size();) {
        const size_t end = lines.find('\n', at);
        line = lines.substr(at, end - at);
        at = end + 1;
        const std::string q = line.substr(0, line.find(' '));
        if (out.empty() || q != query) out.emplace_back();
        query = q;
        const size_t name = line.find(" Q0 ") + 4;
        out.back().push_back(line.substr(name, line.find(' ', name) - name));
    }
    return out;
}

// The share of the exhaustive neighbours that docsim found, over every query.
double Recall(const std::string& docsim, const std::string& exhaustive) {
    const auto found = Neighbours(docsim), truth = Neighbours(exhaustive);
    EXPECT_EQ(found.size(), truth.size());
    size_t hits = 0, total = 0;
    for (size_t q = 0; q < std::min(found.size(), truth.size()); ++q) {
        for (const std::string& t : truth[q])
            hits += std::count(found[q].begin(), found[q].end(), t) > 0 ? 1 : 0;
        total += truth[q].size();
    }
    return total ? double(hits) / double(total) : 1.0;
}

// createisl under P ranks writes one table per rank's range of the records;
// docsim answers every query from every table and merges the lists. At one
// rank it is the one-process run; with more, recall@10 against
// exhaustive-docsim is at least the one table's.
TEST(Mpi, DocsimMergesTheTablesOfEveryRank) {
    struct Case {
        int records;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {1200, {"-search-doc-topk", "10", "-search-doc-threads", "2", "-isl-max-dist", "1"}},
        {1200,
         {"-search-doc-topk", "10", "-search-doc-first", "300", "-search-doc-last", "700",
          "-search-doc-rerank", "20"}},
        {3, {"-search-doc-topk", "10", "-search-doc-last", "2"}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        WriteFile(dir.file("config.txt"), SimilarityConfig() + "ISL_SLICEWIDTH = 16\n");
        WriteFile(dir.file("sig.bin"), SigFile(16, 256, ClusteredBits(c.records, 256, 40, 12, 5)));
        std::vector<std::string> docsim = c.args, exhaustive = c.args;
        docsim.insert(docsim.begin(), "docsim");
        exhaustive.insert(exhaustive.begin(), "exhaustive-docsim");
        RunResult r = RunKavrin(dir.path, {"createisl"});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string table = ReadFile(dir.file("sig.isl"));
        const std::string source = ReadFile(dir.file("sig.isl.source"));
        const RunResult alone = RunKavrin(dir.path, docsim);
        const RunResult truth = RunKavrin(dir.path, exhaustive);
        ASSERT_EQ(alone.status, 0) << alone.err;
        ASSERT_EQ(truth.status, 0) << truth.err;
        const double one_table = Recall(alone.out, truth.out);
        for (int ranks : kRanks) {
            SCOPED_TRACE(std::to_string(c.records) + " records, " + std::to_string(ranks) +
                         " ranks");
            ASSERT_EQ((r = RunRanks(dir, ranks, {"createisl"})).status, 0) << r.err;
            // The one-table files stay as one process wrote them.
            EXPECT_TRUE(ReadFile(dir.file("sig.isl")) == table);
            EXPECT_EQ(ReadFile(dir.file("sig.isl.source")), source);
            const RunResult merged = RunRanks(dir, ranks, docsim);
            ASSERT_EQ(merged.status, 0) << merged.err;
            if (ranks == 1) {
                EXPECT_TRUE(merged.out == alone.out);
                continue;
            }
            for (int rank = 0; rank < ranks; ++rank) {
                const std::string name =
                    "sig.isl.rank-" + std::to_string(rank) + "-of-" + std::to_string(ranks);
                const int64_t first = int64_t(c.records) * rank / ranks;
                const int64_t count = int64_t(c.records) * (rank + 1) / ranks - first;
                const std::string rank_source = ReadFile(dir.file(name + ".source"));
                EXPECT_EQ(rank_source.substr(0, source.find("table-crc32")),
                          source.substr(0, source.find("table-crc32")));
                EXPECT_NE(rank_source.find("\nrange " + std::to_string(first) + " " +
                                           std::to_string(count) + "\n"),
                          std::string::npos)
                    << rank_source;
                // info describes a rank's table and checks it against the file.
                const RunResult info = RunKavrin(dir.path, {"info", "-ISL-PATH", name});
                EXPECT_EQ(info.status, 0) << info.err;
                EXPECT_NE(info.out.find("source-range: " + std::to_string(count) +
                                        " records from record " + std::to_string(first)),
                          std::string::npos)
                    << info.out;
                EXPECT_NE(info.out.find("source-matches: yes"), std::string::npos) << info.out;
            }
            const double recall = Recall(merged.out, truth.out);
            EXPECT_GE(recall, one_table);
            // Every merged line is one process's format, the query's own record first.
            EXPECT_EQ(Neighbours(merged.out).size(), Neighbours(alone.out).size());
        }
    }
}

// A table built under another number of ranks, or a rank whose table is
// missing, ends every rank with status 1; a createisl rank that cannot
// write its table leaves every rank's previous table in place.
TEST(Mpi, DocsimRefusesTablesOfAnotherRankCountAndFailedCreateislKeepsThePreviousTables) {
    TempDir dir;
    WriteFile(dir.file("config.txt"), SimilarityConfig());
    WriteFile(dir.file("sig.bin"), SigFile(16, 256, ClusteredBits(200, 256, 10, 10, 3)));
    RunResult r = RunRanks(dir, 2, {"createisl"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The tables of 2 ranks renamed as those of 3 cover other ranges: rank 0's
    // ends elsewhere, ranks 1 and 2 start elsewhere.
    for (const auto& [from, to] :
         {std::pair{"0-of-2", "0-of-3"}, {"1-of-2", "1-of-3"}, {"1-of-2", "2-of-3"}})
        for (const std::string suffix : {"", ".source"})
            std::filesystem::copy_file(dir.file(std::string("sig.isl.rank-") + from + suffix),
                                       dir.file(std::string("sig.isl.rank-") + to + suffix));
    r = RunRanks(dir, 3, {"docsim"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_NE(r.err.find("run createisl again with as many ranks as docsim"), std::string::npos)
        << r.err;
    // No tables for the ranks of the run: the counts there are tables for.
    r = RunRanks(dir, 4, {"docsim"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ISSL table sig.isl was built by createisl for 2, 3 MPI rank(s), not for "
                         "the 4 of this run: run docsim with that many ranks (one: without "
                         "mpirun), or createisl again with 4\n"),
              std::string::npos)
        << r.err;
    r = RunKavrin(dir.path, {"docsim"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("built by createisl for 2, 3 MPI rank(s), not for the 1 of this run"),
              std::string::npos)
        << r.err;

    const std::vector<std::string> tables = {"sig.isl.rank-0-of-2", "sig.isl.rank-0-of-2.source",
                                             "sig.isl.rank-1-of-2", "sig.isl.rank-1-of-2.source"};
    const std::string previous = Outputs(dir, tables);
    WriteFile(dir.file("sig.bin"), SigFile(16, 256, ClusteredBits(300, 256, 10, 10, 4)));
    // Rank 1's source file cannot be written: a directory stands in its place.
    std::filesystem::remove(dir.file("sig.isl.rank-1-of-2.source"));
    std::filesystem::create_directory(dir.file("sig.isl.rank-1-of-2.source"));
    r = RunRanks(dir, 2, {"createisl"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("sig.isl.rank-1-of-2.source"), std::string::npos) << r.err;
    std::filesystem::remove(dir.file("sig.isl.rank-1-of-2.source"));
    const std::string kept = Outputs(dir, {tables[0], tables[1], tables[2]});
    EXPECT_TRUE(kept == previous.substr(0, kept.size()));
    EXPECT_EQ(TemporaryFiles(dir.path), std::vector<std::string>());
}

// Topic runs over a collection whose documents are cut into segments
// (several records per name, so the merge must keep each name once), with
// and without blind feedback and refinement, and the query mode's list.
TEST(Mpi, TopicAndQueryRunsWriteTheListsOfOneProcess) {
    TempDir dir;
    std::mt19937 rng(5);
    WriteFile(dir.file("docs"), Documents("S", 2500, rng));
    std::string topics;
    for (int t = 0; t < 16; ++t) {
        topics += Numbered("T", t);
        for (int i = 0, terms = 1 + t % 3; i < terms; ++i)
            topics += Numbered(" w", long(rng() % 150));
        topics += "\n";
    }
    WriteFile(dir.file("topics"), topics);
    const std::string base =
        "SIGNATURE-WIDTH = 1024\nSIGNATURE-DENSITY = 21\nMAX-DOCNAME-LENGTH = 16\n"
        "SIGNATURE-METHOD = TRADITIONAL\nSIGNATURE-SEED = 3\nSIGNATURE-PATH = sig\n"
        "TARGET-PATH = docs\nTARGET-FORMAT = wsj\nCHARMASK = alnum\nSTEMMER = none\n"
        "SPLIT-TYPE = hard\nSPLIT-MAX = 12\nSPLIT-MIN = 1\nTOPIC-PATH = topics\n"
        "TOPIC-FORMAT = wsj\nTOPIC-OUTPUT-PATH = run\nTOPIC-OUTPUT-K = 120\n"
        "QUERY-TEXT = w3 w17 w40\nQUERY-TOP-K = 300\nQUERY-TOP-K-OUTPUT = 300\n"
        "FORWARD-PATH = terms\nTERMSTATS-PATH-OUTPUT = stats\nTERMSTATS-SIZE = 100000\n";
    WriteFile(dir.file("config.txt"), base);
    RunResult r = RunKavrin(dir.path, {"index"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ((r = RunKavrin(dir.path, {"termstats"})).status, 0) << r.err;
    const std::vector<std::vector<std::string>> settings = {
        {"-PSEUDO-FEEDBACK-SAMPLE", "0", "-SIGNATURE-CACHE-SIZE", "64"},
        {"-PSEUDO-FEEDBACK-SAMPLE", "0", "-SIGNATURE-CACHE-SIZE", "64", "-SEARCH-LAYOUT",
         "columns"},
        {"-PSEUDO-FEEDBACK-SAMPLE", "5", "-PSEUDO-FEEDBACK-RERANK", "60", "-SIGNATURE-CACHE-SIZE",
         "1"},
        {"-PSEUDO-FEEDBACK-SAMPLE", "3", "-PSEUDO-FEEDBACK-RERANK", "100", "-SEARCH-THREADING",
         "multi", "-SEARCH-THREADS", "3", "-SIGNATURE-CACHE-SIZE", "1", "-DUPLICATES_OK", "1"},
        // The exact second stage re-orders the merged list by the term file.
        {"-PSEUDO-FEEDBACK-SAMPLE", "0", "-RERANK-DEPTH", "200", "-RERANK-FEEDBACK-DOCS", "5",
         "-TERMSTATS-PATH", "stats", "-SIGNATURE-CACHE-SIZE", "1"},
    };
    for (const std::vector<std::string>& set : settings) {
        std::vector<std::string> topic = set, query = set;
        topic.insert(topic.begin(), "topic");
        query.insert(query.begin(), "query");
        ASSERT_EQ((r = RunKavrin(dir.path, topic)).status, 0) << r.err;
        const std::string run = ReadFile(dir.file("run"));
        ASSERT_GT(run.size(), 16u * 100);
        const RunResult listed = RunKavrin(dir.path, query);
        ASSERT_EQ(listed.status, 0) << listed.err;
        for (int ranks : kRanks) {
            SCOPED_TRACE(set[1] + " feedback sample, " + set.back() + " last setting, " +
                         std::to_string(ranks) + " ranks");
            std::filesystem::remove(dir.file("run"));
            ASSERT_EQ((r = RunRanks(dir, ranks, topic)).status, 0) << r.err;
            EXPECT_TRUE(ReadFile(dir.file("run")) == run);
            ASSERT_EQ((r = RunRanks(dir, ranks, query)).status, 0) << r.err;
            EXPECT_TRUE(r.out == listed.out);
        }
    }
}

// The process of rank `rank` among the children of launcher `launcher`
// (Open MPI's mpirun starts the ranks of one node itself), -1 while it is
// not there.
int RankProcess(int launcher, int rank) {
    const std::string wanted = "OMPI_COMM_WORLD_RANK=" + std::to_string(rank);
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string stat = ReadFile(entry.path().string() + "/stat");
        const size_t paren = stat.rfind(')');
        if (paren == std::string::npos) continue;
        int parent = 0;
        if (sscanf(stat.c_str() + paren + 1, " %*c %d", &parent) != 1 || parent != launcher)
            continue;
        std::string environ = ReadFile(entry.path().string() + "/environ");
        for (size_t at = 0; at < environ.size(); at = environ.find('\0', at) + 1) {
            if (environ.compare(at, wanted.size() + 1, wanted + '\0') == 0)
                return std::stoi(entry.path().filename().string());
            if (environ.find('\0', at) == std::string::npos) break;
        }
    }
    return -1;
}

// True when process `pid` is gone or a zombie, or becomes so within a few
// seconds: the launcher may return while the ranks it stopped go down.
bool Ends(int pid) {
    for (int tries = 0; tries < 500; ++tries) {
        const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
        const size_t paren = stat.rfind(')');
        if (paren == std::string::npos || stat.compare(paren, 4, ") Z ") == 0) return true;
        usleep(10000);
    }
    return false;
}

TEST(Mpi, ARankThatFailsOrIsKilledEndsEveryRankAndKeepsThePreviousFiles) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("docs"));
    std::mt19937 rng(2);
    for (int f = 0; f < 6; ++f)
        WriteFile(dir.file("docs/" + Numbered("f", f)), Documents(Numbered("F", f), 4000, rng));
    WriteFile(dir.file("more.txt"), Documents("M", 10, rng));
    WriteFile(dir.file("config.txt"), IndexConfig("TERMSTATS-SIZE = 100000\n"));
    const std::string old_sig = "an earlier signature file", old_stats = "earlier statistics";
    WriteFile(dir.file("sig"), old_sig);
    WriteFile(dir.file("stats"), old_stats);
    const auto expect_previous_files = [&] {
        EXPECT_EQ(ReadFile(dir.file("sig")), old_sig);
        EXPECT_EQ(ReadFile(dir.file("stats")), old_stats);
    };

    // A failure in one rank's run of the files (the last file is missing;
    // too many terms for the statistics table after the first rank).
    struct Failure {
        std::vector<std::string> args;
        std::string message;
    };
    const Failure failures[] = {
        {{"index", "-target-path-3", "missing.txt"}, "Error opening missing.txt"},
        {{"termstats", "-target-path-3", "missing.txt"}, "Error opening missing.txt"},
        {{"termstats", "-termstats-size", "20"},
         "met more distinct terms than TERMSTATS-SIZE (20)"},
    };
    for (const Failure& f : failures) {
        for (int ranks : {2, 3}) {
            SCOPED_TRACE(f.message + ", " + std::to_string(ranks) + " ranks");
            const RunResult r = RunRanks(dir, ranks, f.args);
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find(f.message), std::string::npos) << r.err;
            expect_previous_files();
            EXPECT_EQ(TemporaryFiles(dir.path), std::vector<std::string>());
        }
    }

    // A rank killed while every rank indexes its run: the launcher ends the
    // others and reports the signal (status 128 + its number).
    for (int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(strsignal(sig));
        RunOptions options;
        options.launcher = Launcher(3);
        const RunningKavrin run = StartKavrin(dir.path, {"index"}, "", options);
        // The ranks' unfinished signature files show that indexing is under way.
        std::vector<int> ranks(3, -1);
        for (int tries = 0; tries < 20000; ++tries) {
            size_t unfinished = 0;
            for (int rank = 0; rank < 3; ++rank) {
                if (ranks[size_t(rank)] < 0) ranks[size_t(rank)] = RankProcess(run.pid, rank);
                if (ranks[size_t(rank)] > 0)
                    unfinished += ProcessTemporaryFiles(ranks[size_t(rank)], dir.path);
            }
            if (unfinished > 0 && std::find(ranks.begin(), ranks.end(), -1) == ranks.end()) break;
            usleep(1000);
        }
        ASSERT_GT(ranks[1], 0);
        EXPECT_EQ(kill(ranks[1], sig), 0);
        const RunResult r = FinishKavrin(run);
        EXPECT_EQ(r.status, 128 + sig) << r.err;
        expect_previous_files();
        // A rank killed outright cannot remove its own unfinished file;
        // every rank that was told to stop removed its.
        EXPECT_LE(TemporaryFiles(dir.path).size(), sig == SIGKILL ? 1u : 0u);
        for (int pid : ranks) EXPECT_TRUE(Ends(pid)) << "process " << pid << " outlived the run";
    }
}

}  // namespace
