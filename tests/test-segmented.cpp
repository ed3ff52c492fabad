// Rankings of segmented collections (several records per document name)
// through the binary: every block size and thread count writes the run file
// of one resident single-threaded pass, blind feedback included, and run
// files list each document once and nothing that no document took.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "search-test-util.h"
#include "test-util.h"

namespace {

// Documents of words from a small vocabulary, cut into segments of at most
// 12 distinct terms: about four records per document name.
std::string SegmentedCollection(int documents, std::mt19937& rng) {
    std::string out;
    for (int d = 0; d < documents; ++d) {
        out += "<DOC>\n<DOCNO> ";
        out += Numbered("D", d);
        out += " </DOCNO>\n";
        const int words = 20 + int(rng() % 60);
        for (int i = 0; i < words; ++i) {
            // Low word numbers are common, as in real text.
            const unsigned a = rng() % 200, b = rng() % 200;
            out += Numbered("w", long(std::min(a, b)));
            out += i % 10 == 9 ? "\n" : " ";
        }
        out += "\n</DOC>\n";
    }
    return out;
}

std::string Config(const std::string& extra) {
    return "SIGNATURE-WIDTH = 1024\nSIGNATURE-DENSITY = 21\nMAX-DOCNAME-LENGTH = 16\n"
           "SIGNATURE-METHOD = TRADITIONAL\nSIGNATURE-SEED = 3\nSIGNATURE-PATH = sig\n"
           "TARGET-PATH = docs\nTARGET-FORMAT = wsj\nCHARMASK = alnum\nSTEMMER = none\n"
           "SPLIT-TYPE = hard\nSPLIT-MAX = 12\nSPLIT-MIN = 1\n"
           "TOPIC-PATH = topics\nTOPIC-FORMAT = wsj\nTOPIC-OUTPUT-PATH = run\n" +
           extra;
}

struct RunLine {
    std::string topic, name;
    long distance;
};

std::vector<RunLine> RunLines(const std::string& run) {
    std::vector<RunLine> lines;
    std::istringstream in(run);
    std::string topic, q0, name, tag;
    long rank, score, distance, begin, end;
    while (in >> topic >> q0 >> name >> rank >> score >> tag >> distance >> begin >> end)
        lines.push_back({topic, name, distance});
    return lines;
}

// No document twice in a topic, no line at the unfilled distance, at most
// k lines per topic; returns the number of lines per topic.
std::map<std::string, int> CheckRunLines(const std::string& run, int k) {
    std::map<std::string, int> per_topic;
    std::set<std::pair<std::string, std::string>> seen;
    for (const RunLine& l : RunLines(run)) {
        EXPECT_NE(l.distance, 2147483647L) << l.topic << " " << l.name;
        EXPECT_NE(l.name, "_") << l.topic;
        EXPECT_TRUE(seen.insert({l.topic, l.name}).second) << "twice: " << l.topic << " " << l.name;
        ++per_topic[l.topic];
    }
    for (const auto& [topic, lines] : per_topic) EXPECT_LE(lines, k) << topic;
    return per_topic;
}

TEST(SegmentedRanking, EveryThreadCountAndCacheSizeWritesTheResidentSingleThreadRun) {
    TempDir dir;
    std::mt19937 rng(5);
    WriteFile(dir.file("docs"), SegmentedCollection(3000, rng));
    std::string topics;
    for (int t = 0; t < 24; ++t) {
        topics += Numbered("T", t);
        for (int i = 0, terms = 1 + t % 3; i < terms; ++i)
            topics += Numbered(" w", long(rng() % 120));
        topics += "\n";
    }
    WriteFile(dir.file("topics"), topics);
    for (const char* feedback : {"PSEUDO-FEEDBACK-SAMPLE = 0\n",
                                 "PSEUDO-FEEDBACK-SAMPLE = 5\nPSEUDO-FEEDBACK-RERANK = 50\n"}) {
        SCOPED_TRACE(feedback);
        WriteFile(dir.file("config.txt"), Config(std::string(feedback) + "TOPIC-OUTPUT-K = 150\n"));
        RunResult r = RunKavrin(dir.path, {"index"});
        ASSERT_EQ(r.status, 0) << r.err;
        // About 12,000 records of 177 bytes: three blocks of 1 MiB, two of 2.
        ASSERT_GT(ReadFile(dir.file("sig")).size(), 2u * 1048576);
        r = RunKavrin(dir.path, {"topic", "-SIGNATURE-CACHE-SIZE", "64"});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string reference = ReadFile(dir.file("run"));
        const std::map<std::string, int> lines = CheckRunLines(reference, 150);
        EXPECT_EQ(lines.size(), 24u);
        for (const char* cache : {"64", "1", "2"}) {
            for (const char* threads : {"1", "2", "4", "8"}) {
                SCOPED_TRACE(std::string("cache ") + cache + " MiB, threads " + threads);
                r = RunKavrin(dir.path, {"topic", "-SIGNATURE-CACHE-SIZE", cache,
                                         "-SEARCH-THREADING", "multi", "-SEARCH-THREADS", threads});
                ASSERT_EQ(r.status, 0) << r.err;
                EXPECT_TRUE(ReadFile(dir.file("run")) == reference);
            }
        }
    }
}

// Fewer documents than TOPIC-OUTPUT-K, each in three segments, ranked in
// several blocks and threads: one line per document, none for the places
// left, and the query list prints the same documents.
TEST(SegmentedRanking, FewerDocumentsThanKGiveOneLinePerDocument) {
    TempDir dir;
    std::string docs;
    for (int d = 0; d < 4; ++d) {
        docs += "<DOC>\n<DOCNO> ";
        docs += Numbered("S", d);
        docs += " </DOCNO>\n";
        for (int i = 0; i < 36; ++i) docs += Numbered("t", (d * 7 + i) % 40) + " ";
        docs += "\n</DOC>\n";
    }
    WriteFile(dir.file("docs"), docs);
    WriteFile(dir.file("topics"), "1 t3 t9\n2 t20\n3 nothing\n");
    WriteFile(dir.file("config.txt"),
              Config("TOPIC-OUTPUT-K = 10\nQUERY-TEXT = t3 t9\nQUERY-TOP-K = 10\n"
                     "QUERY-TOP-K-OUTPUT = 10\nSIGNATURE-CACHE-SIZE = 1\n"));
    RunResult r = RunKavrin(dir.path, {"index"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string reference;
    for (const char* threads : {"1", "3", "12"}) {
        SCOPED_TRACE(std::string("threads ") + threads);
        r = RunKavrin(dir.path,
                      {"topic", "-SEARCH-THREADING", "multi", "-SEARCH-THREADS", threads});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string run = ReadFile(dir.file("run"));
        const std::map<std::string, int> lines = CheckRunLines(run, 10);
        EXPECT_EQ(lines, (std::map<std::string, int>{{"1", 4}, {"2", 4}, {"3", 4}})) << run;
        if (reference.empty()) reference = run;
        EXPECT_EQ(run, reference);

        r = RunKavrin(dir.path,
                      {"query", "-SEARCH-THREADING", "multi", "-SEARCH-THREADS", threads});
        ASSERT_EQ(r.status, 0) << r.err;
        std::istringstream out(r.out);
        std::set<std::string> names;
        int printed = 0;
        for (std::string line; std::getline(out, line); ++printed) {
            EXPECT_EQ(line.find("2147483647"), std::string::npos) << line;
            names.insert(line.substr(line.find(' ') + 1, line.find(" (") - line.find(' ') - 1));
        }
        EXPECT_EQ(printed, 40);  // ten searches of four documents
        EXPECT_EQ(names, (std::set<std::string>{"S0", "S1", "S2", "S3"}));
    }
}

}  // namespace
