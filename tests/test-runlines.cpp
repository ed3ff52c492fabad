// Run lines for pooling and fusion: a run tag of one's own, six-column
// lines and a similarity score, which keeps the run's order for tools that
// sort by score; with none of them set the run file is as it was.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "test-util.h"

namespace {

// The order of the fields is used by parse, which fills them by position; moving one would put
// values into the wrong place. The tag is declared fourth although it is the sixth column of a run
// line.
struct Line {
    std::string topic, q0, doc, tag;
    int rank = 0;
    double score = 0;
    size_t columns = 0;
};

// Lines are split at white space, so runs with more than six columns can be read too; anything
// after the sixth is only counted.
std::vector<Line> parse(const std::string& run) {
    std::vector<Line> lines;
    std::istringstream in(run);
    for (std::string text; std::getline(in, text);) {
        std::istringstream words(text);
        std::vector<std::string> w;
        for (std::string word; words >> word;) w.push_back(word);
        EXPECT_GE(w.size(), 6u) << text;
        // The expectation above records the failure but does not stop, so a short line has to be
        // skipped before w[5] is read.
        if (w.size() < 6) continue;
        lines.push_back({w[0], w[1], w[2], w[5], std::stoi(w[3]), std::stod(w[4]), w.size()});
    }
    return lines;
}

TEST(RunLines, TagColumnsAndSimilarityScores) {
    TempDir dir;
    const std::string root = std::string(KAVRIN_FIXTURES) + "/../../";
    for (const char* file : {"collection.trec", "topics.trec", "qrels.txt"})
        WriteFile(dir.file(file), ReadFile(root + "sample/" + file));
    for (const char* file : {"english-adhoc.txt", "english-stoplist.txt"})
        WriteFile(dir.file(file), ReadFile(root + "configs/" + file));
    // Only termstats and index need the collection; the topic runs below work from what these two
    // leave in the directory.
    const std::vector<std::string> base = {"-config", "english-adhoc.txt", "-TARGET-FORMAT",
                                           "wsj",     "-TARGET-PATH",      "collection.trec"};
    for (const char* mode : {"termstats", "index"}) {
        std::vector<std::string> args = {mode};
        args.insert(args.end(), base.begin(), base.end());
        ASSERT_EQ(RunKavrin(dir.path, args).status, 0) << mode;
    }
    // Returns the text of the run and leaves the file in place, since eval reads it by name later.
    // The extra options go last so that they override the preset.
    const auto topic = [&](const std::string& out, std::vector<std::string> extra) {
        std::vector<std::string> args = {"topic",
                                         "-config",
                                         "english-adhoc.txt",
                                         "-TOPIC-PATH",
                                         "topics.trec",
                                         "-TOPIC-OUTPUT-PATH",
                                         out};
        args.insert(args.end(), extra.begin(), extra.end());
        const RunResult r = RunKavrin(dir.path, args);
        EXPECT_EQ(r.status, 0) << r.err;
        return ReadFile(dir.file(out));
    };
    const auto eval = [&](const std::string& run) {
        const RunResult r =
            RunKavrin(dir.path, {"eval", "-QRELS-PATH", "qrels.txt", "-RUN-PATH", run,
                                 "-EVAL-PER-TOPIC", "true", "-EVAL-MEASURES", "map ndcg P_5"});
        EXPECT_EQ(r.status, 0) << r.err;
        // The output is cut at the first runid because the runs compared carry different tags. If
        // the word is not there, find gives npos and everything is kept.
        return r.out.substr(0, r.out.find("runid"));
    };
    const std::vector<std::string> feedback = {"-PSEUDO-FEEDBACK-SAMPLE", "3",
                                               "-PSEUDO-FEEDBACK-RERANK", "10"};
    for (const auto& extra : {std::vector<std::string>{}, feedback}) {
        SCOPED_TRACE(extra.empty() ? "plain" : "blind feedback");
        const std::string plain = topic("plain.run", extra);
        // A copy is extended, because the same options are needed again for the fusion run.
        std::vector<std::string> with_tag = extra;
        with_tag.insert(with_tag.end(), {"-TOPIC-RUN-TAG", "Kavrin"});
        EXPECT_EQ(topic("tagged.run", with_tag), plain) << "the default tag changes nothing";

        std::vector<std::string> fusion = extra;
        fusion.insert(fusion.end(), {"-TOPIC-RUN-TAG", "kv-4096", "-TOPIC-OUTPUT-COLUMNS", "six",
                                     "-TOPIC-OUTPUT-SCORE", "similarity"});
        const auto ours = parse(topic("fusion.run", fusion));
        const auto theirs = parse(plain);
        // The loop reads both lists with one index, so unequal lengths must stop the test here.
        ASSERT_EQ(ours.size(), theirs.size());
        for (size_t i = 0; i < ours.size(); ++i) {
            EXPECT_EQ(ours[i].columns, 6u);
            EXPECT_EQ(ours[i].tag, "kv-4096");
            EXPECT_EQ(ours[i].doc, theirs[i].doc);
            EXPECT_EQ(ours[i].rank, theirs[i].rank);
            EXPECT_GT(ours[i].score, 0);
            EXPECT_LE(ours[i].score, 1);
            // Scores start afresh with each topic, so only neighbours of one topic are compared.
            // They must fall strictly: with a tie, a tool that sorts by score would be free to
            // swap the two documents.
            if (i > 0 && ours[i].topic == ours[i - 1].topic) {
                EXPECT_LT(ours[i].score, ours[i - 1].score) << "line " << i + 1;
            }
        }
        // Ordered by score as an evaluation orders them, the run is the same.
        EXPECT_EQ(eval("fusion.run"), eval("plain.run"));
    }
    // A blank in the tag would split it into two columns, so a six-column line would be read as
    // seven; the run has to refuse it.
    const RunResult bad =
        RunKavrin(dir.path, {"topic", "-config", "english-adhoc.txt", "-TOPIC-PATH", "topics.trec",
                             "-TOPIC-RUN-TAG", "two words"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("TOPIC-RUN-TAG \"two words\""), std::string::npos) << bad.err;
}

}  // namespace
