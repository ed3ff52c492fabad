// The analyse mode through the program: the lines of a query text and of a
// document of the collection, the weights against the statistics file, and
// the mistakes it refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "superfasthash.h"
#include "test-util.h"

namespace {

// Drives analyse mode through the real program over a four-document collection that each test gets
// afresh in its own directory. SetUp writes the collection, stop list and configuration; tests
// then start runs on them and compare the printed table, or the error text, with what they expect.
// Rows turns the table into fields and Stats decodes the file a termstats run leaves in the
// directory, so the weight test can recompute each figure independently. That test must therefore
// run termstats before it calls Stats or analyses anything.
class Analyse : public ::testing::Test {
protected:
    TempDir dir;
    void SetUp() override {
        // Other tests rely on these texts: the count of four documents is repeated in the weight
        // formula and in the d9 error message, and d1 must keep five terms after stop words, with
        // "rivers" twice.
        WriteFile(dir.file("docs.trec"),
                  "<DOC>\n<DOCNO> d1 </DOCNO>\n<TEXT>Rivers and lakes; the rivers <b>run</b> "
                  "deep</TEXT>\n</DOC>\n"
                  "<DOC>\n<DOCNO> d2 </DOCNO>\n<TEXT>lakes and mountains</TEXT>\n</DOC>\n"
                  "<DOC>\n<DOCNO> d3 </DOCNO>\n<TEXT>mountains, snow and rivers</TEXT>\n</DOC>\n"
                  "<DOC>\n<DOCNO> d4 </DOCNO>\n<TEXT>snow on mountains and lakes</TEXT>\n</DOC>\n");
        WriteFile(dir.file("stop"), "the and on\n");
        // No statistics path is set here, so runs that don't pass one show a flat weight of 1000
        // and "-" for df and cf.
        WriteFile(dir.file("config.txt"),
                  "TARGET-PATH = docs.trec\nTARGET-FORMAT = wsj\nTARGET-FORMAT-FILTER = xml\n"
                  "DOCID-TEXT = skip\nCHARMASK = alnum\nSTEMMER = porter\nSTOPLIST = stop\n"
                  "TERMSTATS-SIZE = 100\nSIGNATURE-WIDTH = 256\nSIGNATURE-DENSITY = 8\n"
                  "MAX-DOCNAME-LENGTH = 16\nSIGNATURE-METHOD = TRADITIONAL\n");
    }
    RunResult Run(std::vector<std::string> args) {
        RunResult r = RunKavrin(dir.path, args);
        // A non-fatal check: the result is still returned after a failure, so the caller's own
        // comparisons are reported too.
        EXPECT_EQ(r.status, 0) << r.err;
        return r;
    }
    // The lines after the column names, each split at its tabs.
    static std::vector<std::vector<std::string>> Rows(const std::string& out) {
        std::vector<std::vector<std::string>> rows;
        std::istringstream lines(out);
        std::string line;
        std::getline(lines, line);
        EXPECT_EQ(line, "offset\traw\tlower\tstem\tresult\ttf\tweight\tdf\tcf\tbreak");
        while (std::getline(lines, line)) {
            std::vector<std::string>& row = rows.emplace_back();
            std::istringstream fields(line);
            // getline yields no field after a final tab, so an empty last column would give 9
            // fields and fail the count below; unset columns have to be printed as "-".
            for (std::string field; std::getline(fields, field, '\t');) row.push_back(field);
            EXPECT_EQ(row.size(), 10u) << line;
        }
        return rows;
    }
    // doc_freq and coll_freq of each hash in a statistics file.
    std::map<uint32_t, std::pair<int32_t, int32_t>> Stats(const std::string& name) {
        const std::string bytes = ReadFile(dir.file(name));
        std::map<uint32_t, std::pair<int32_t, int32_t>> stats;
        const auto word = [&](size_t at) {
            uint32_t v = 0;
            // Assembles the word from its highest byte down, which reads it as little-endian
            // whatever the host's byte order.
            for (int i = 3; i >= 0; --i) v = v << 8 | (unsigned char)bytes[at + size_t(i)];
            return v;
        };
        // Records are 12 bytes: hash, document frequency, collection frequency. The bound ignores
        // an incomplete tail, and a repeated hash keeps its last record.
        for (size_t at = 0; at + 12 <= bytes.size(); at += 12)
            stats[word(at)] = {int32_t(word(at + 4)), int32_t(word(at + 8))};
        return stats;
    }
};

TEST_F(Analyse, TextLinesShowEveryStepAndTheBytesThatBreakWords) {
    struct Case {
        std::string text, out;
    };
    // Too long for a term: the raw column shows 127 of the 130 bytes and then "...", and the row
    // has no tf or weight.
    const std::string long_run(130, 'x');
    const Case cases[] = {
        {"The Planets",
         "0\tThe\tthe\tthe\tstop\t-\t-\t-\t-\t-\n"
         "4\tPlanets\tplanets\tplanet\tterm\t1\t1000\t-\t-\t-\n"},
        // A word cut by bytes of no term class, non-ASCII ones shown as such.
        {"na\xC3\xAFve AT&T e-mail",
         "0\tna\tna\tna\tterm\t1\t1000\t-\t-\t\"\\xC3\\xAF\"\n"
         "4\tve\tve\tve\tterm\t1\t1000\t-\t-\t-\n"
         "7\tAT\tat\tat\tterm\t1\t1000\t-\t-\t\"&\"\n"
         "10\tT\tt\tt\tterm\t1\t1000\t-\t-\t-\n"
         "12\te\te\te\tterm\t1\t1000\t-\t-\t\"-\"\n"
         "14\tmail\tmail\tmail\tterm\t1\t1000\t-\t-\t-\n"},
        // A query term met twice is added twice; a run too long for a term is dropped.
        {"lakes lake " + long_run,
         "0\tlakes\tlakes\tlake\tterm\t1\t1000\t-\t-\t-\n"
         "6\tlake\tlake\tlake\tterm\t1\t1000\t-\t-\t-\n"
         "11\t" +
             std::string(127, 'x') + "...\t-\t-\tlong\t-\t-\t-\t-\t-\n"},
        // Query texts are not filtered: markup is text.
        {"<b>x</b>",
         "1\tb\tb\tb\tterm\t1\t1000\t-\t-\t\">\"\n"
         "3\tx\tx\tx\tterm\t1\t1000\t-\t-\t\"</\"\n"
         "6\tb\tb\tb\tterm\t1\t1000\t-\t-\t-\n"},
    };
    for (const Case& c : cases) {
        const RunResult r = Run({"analyse", "-ANALYSE-TEXT", c.text});
        EXPECT_EQ(r.out, "offset\traw\tlower\tstem\tresult\ttf\tweight\tdf\tcf\tbreak\n" + c.out)
            << c.text;
    }
}

// The weights are those a signature adds: the query's and the document's
// under each weighting, computed here from the statistics the lines name.
TEST_F(Analyse, WeightsAndFrequenciesAreThoseOfTheStatistics) {
    for (const char* weighting : {"log", "tfidf"}) {
        SCOPED_TRACE(weighting);
        Run({"termstats", "-TERMSTATS-PATH", "stats", "-SIGNATURE-WEIGHTING", weighting});
        const auto stats = Stats("stats");
        double total = 0;
        for (const auto& [hash, freqs] : stats) total += freqs.second;
        const bool tfidf = std::strcmp(weighting, "tfidf") == 0;
        const double documents = 4;
        const auto expected = [&](const std::string& term, int32_t tf, int32_t dl, bool query) {
            // The statistics hold hashes, not words, so the lookup must hash the stem exactly as
            // printed; a term not found counts as 0 and 0.
            const auto found = stats.find(SuperFastHash(term.c_str(), int(term.size())));
            const int32_t df = found == stats.end() ? 0 : found->second.first;
            const int32_t cf = found == stats.end() ? 0 : found->second.second;
            if (tfidf) {
                // A term in no document is treated as being in one: with 4 documents its idf is
                // log(1 + 3.5 / 1.5), about 1.204, giving a query weight of 1203 after truncation.
                const double d = std::max(1.0, double(df));
                const double idf = std::log(1.0 + (documents - d + 0.5) / (d + 0.5));
                // The query side takes the whole idf and the document side its square root. With
                // df 2, idf is log 2: tf 1 in the query weighs 693, tf 2 in a document 1665.
                return int32_t(1000.0 * tf * (query ? idf : std::sqrt(idf)));
            }
            // The 3 is the number of terms in the query text below and must change with it; dl is
            // used for documents only. A cf of 0 is replaced by tf, which avoids dividing by zero.
            const double l = std::log(double(tf) / (query ? 3 : dl) * total / (cf == 0 ? tf : cf));
            // A term no more frequent here than in the whole collection has l at or below 0 and
            // falls back to 1000 per occurrence.
            return int32_t(l > 0 ? 1000.0 * (tf - 0.9) * l : 1000.0 * tf);
        };
        const auto check = [&](const RunResult& r, bool query, int32_t dl) {
            int kept = 0;
            for (const auto& row : Rows(r.out)) {
                // Stop words have "-" in the numeric columns, on which std::stoi would throw.
                if (row[4] != "term") continue;
                ++kept;
                const auto found = stats.find(SuperFastHash(row[3].c_str(), int(row[3].size())));
                EXPECT_EQ(row[7], std::to_string(found == stats.end() ? 0 : found->second.first));
                EXPECT_EQ(row[8], std::to_string(found == stats.end() ? 0 : found->second.second));
                EXPECT_EQ(row[6], std::to_string(expected(row[3], std::stoi(row[5]), dl, query)))
                    << row[3];
            }
            // Returned so that callers can check the number of term rows; otherwise a table
            // without any would pass unnoticed.
            return kept;
        };
        // "and" is a stop word, leaving three terms; "deserts" occurs in no document and so
        // exercises the zero-frequency branches.
        const RunResult text = Run({"analyse", "-TERMSTATS-PATH", "stats", "-SIGNATURE-WEIGHTING",
                                    weighting, "-ANALYSE-TEXT", "rivers, snow and deserts"});
        EXPECT_EQ(check(text, true, 0), 3) << text.out;

        // d1 as index reads it: the identifier and the markup are no text;
        // "rivers" is counted twice in a document of 5 terms.
        const RunResult doc = Run({"analyse", "-TERMSTATS-PATH", "stats", "-SIGNATURE-WEIGHTING",
                                   weighting, "-ANALYSE-NAME", "d1"});
        EXPECT_EQ(check(doc, false, 5), 5) << doc.out;
        const auto rows = Rows(doc.out);
        // Seven rows for five terms: "and" and "the" keep rows of their own.
        ASSERT_EQ(rows.size(), 7u) << doc.out;
        EXPECT_EQ(rows[0][1], "Rivers");
        EXPECT_EQ(rows[0][5], "2");
        EXPECT_EQ(rows[4][3], "river");
        // Both "rivers" rows carry the count for the whole document, not a running one.
        EXPECT_EQ(rows[4][5], "2");
        EXPECT_EQ(rows[5][1], "run");
        EXPECT_NE(doc.err.find("analyse: document d1 of docs.trec"), std::string::npos) << doc.err;
    }
}

TEST_F(Analyse, MistakesEndTheRunWithOneLine) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"analyse"}, "ANALYSE-TEXT and ANALYSE-NAME are not set"},
        {{"analyse", "-ANALYSE-TEXT", "x", "-ANALYSE-NAME", "d1"}, "are both set"},
        {{"analyse", "-ANALYSE-NAME", "d9"},
         "ANALYSE-NAME d9: no document of that name among the 4 documents of 1 input file;"},
        {{"analyse", "-ANALYSE-TEXT", "x", "-unset", "CHARMASK"},
         "no byte would be a term character"},
    };
    for (const Case& c : cases) {
        // Calls RunKavrin directly because the fixture's Run expects status 0.
        const RunResult r = RunKavrin(dir.path, c.args);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        // The first newline must also be the last byte, so the message is exactly one line.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
}

}  // namespace
