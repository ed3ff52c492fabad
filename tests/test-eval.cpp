// kavrin eval: every measure on a fixture worked out by hand, agreement with
// an independent scorer on runs of the preset, the refusals of files it
// cannot evaluate, and the significance tests the experiments use.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kavrin-significance.h"
#include "test-util.h"

namespace {

// Topic 1: three relevant documents (one of grade 2), a tie in score broken
// by name (dX before d2, names descending) and a rank column that says
// otherwise; topic 2: its one relevant document at rank 11; topic 3: judged
// but not in the run (scores 0); topic 4: nothing relevant (not counted);
// topic 5: in the run only (ignored).
const char kQrels[] =
    "1 0 d1 1\n1 0 d2 2\n1 0 d3 0\n1 0 d4 1\n"
    "2 0 e1 1\n"
    "3 0 x1 1\n"
    "4 0 z1 0\n";

std::string fixture_run() {
    std::string run =
        "1 Q0 d9 1 1 tagA\n1 Q0 d4 2 7 tagA\n1 Q0 d2 3 8 tagA\n1 Q0 dX 4 8 tagA\n"
        "1 Q0 d1 5 9 tagA\n1 Q0 d3 6 10 tagA\n";
    for (int i = 1; i <= 10; ++i)
        run += "2 Q0 n" + std::to_string(i) + " " + std::to_string(i) + " " +
               std::to_string(30 - i) + " tagA\n";
    run += "2 Q0 e1 11 1 tagA\n5 Q0 f1 1 3 tagA\n";
    return run;
}

// "measure topic value" lines of an eval run.
std::map<std::string, std::string> eval_lines(const std::string& out) {
    std::map<std::string, std::string> lines;
    std::istringstream in(out);
    std::string measure, topic, value;
    while (in >> measure >> topic >> value) lines[measure + " " + topic] = value;
    return lines;
}

TEST(Eval, EveryMeasureOnAHandCheckedFixture) {
    TempDir dir;
    WriteFile(dir.file("qrels"), kQrels);
    WriteFile(dir.file("run"), fixture_run());
    const RunResult r = RunKavrin(
        dir.path, {"eval", "-QRELS-PATH", "qrels", "-RUN-PATH", "run", "-EVAL-PER-TOPIC", "true"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = eval_lines(r.out);
    // Topic 1 ranks d3 d1 dX d2 d4 d9 (gains 0 1 0 2 1 0); topic 2's hit is
    // at rank 11 (gain 1); topic 3 scores 0. The means are over 3 topics.
    const struct {
        const char* measure;
        const char* all;
        const char* topic1;
    } cases[] = {
        {"runid", "tagA", nullptr},
        {"num_q", "3", "1"},
        {"num_ret", "17", "6"},
        {"num_rel", "5", "3"},
        {"num_rel_ret", "4", "3"},
        {"map", "0.2081", "0.5333"},         // (1/2 + 2/4 + 3/5) / 3; topic 2: 1/11
        {"Rprec", "0.1111", "0.3333"},       // 1 of the first 3
        {"recip_rank", "0.1970", "0.5000"},  // (1/2 + 1/11) / 3
        {"P_5", "0.2000", "0.6000"},         // missing entries count as not relevant
        {"P_10", "0.1000", "0.3000"},
        {"P_20", "0.0667", "0.1500"},  // topic 2's hit at 11 counts here
        {"recall_100", "0.6667", "1.0000"},
        {"recall_1000", "0.6667", "1.0000"},
        // DCG 1/log2(3) + 2/log2(5) + 1/log2(6) over the ideal 2 + 1/log2(3) + 1/2.
        {"ndcg", "0.2930", "0.6002"},
        {"ndcg_cut_10", "0.2001", "0.6002"},  // topic 2 gets nothing within 10
        {"ndcg_cut_20", "0.2930", "0.6002"},  // topic 2: 1/log2(12)
        {"ndcg_cut_1000", "0.2930", "0.6002"},
        // Topic 1's precision at recall 1/3 is 1/2, but 3/5 is reached later.
        {"iprec_at_recall_0.00", "0.2303", "0.6000"},
        {"iprec_at_recall_0.50", "0.2303", "0.6000"},
        {"iprec_at_recall_1.00", "0.2303", "0.6000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.measure);
        ASSERT_TRUE(lines.count(std::string(c.measure) + " all"));
        EXPECT_EQ(lines.at(std::string(c.measure) + " all"), c.all);
        if (c.topic1) {
            EXPECT_EQ(lines.at(std::string(c.measure) + " 1"), c.topic1);
        }
    }
    EXPECT_EQ(lines.at("map 2"), "0.0909");
    EXPECT_EQ(lines.at("map 3"), "0.0000");
    EXPECT_FALSE(lines.count("map 4")) << "a topic without a relevant document does not count";
    EXPECT_FALSE(lines.count("map 5")) << "a topic without judgements does not count";
    // The lines are trec_eval's: the name padded to 22, then tabs.
    EXPECT_NE(r.out.find("map                   \tall\t0.2081\n"), std::string::npos);

    const RunResult some = RunKavrin(dir.path, {"eval", "-QRELS-PATH", "qrels", "-RUN-PATH", "run",
                                                "-EVAL-MEASURES", "P_5,map"});
    ASSERT_EQ(some.status, 0) << some.err;
    EXPECT_EQ(some.out,
              "runid                 \tall\ttagA\nP_5                   \tall\t0.2000\n"
              "map                   \tall\t0.2081\n");
}

TEST(Eval, RefusesWhatItCannotEvaluateWithTheLine) {
    TempDir dir;
    WriteFile(dir.file("qrels"), kQrels);
    WriteFile(dir.file("run"), fixture_run());
    WriteFile(dir.file("dup.run"), "1 Q0 d1 1 9 t\n1 Q0 d2 2 8 t\n1 Q0 d1 3 7 t\n");
    WriteFile(dir.file("short.run"), "1 Q0 d1 1 9 t\n1 Q0 d2 2\n");
    WriteFile(dir.file("score.run"), "1 Q0 d1 1 high t\n");
    WriteFile(dir.file("bad.qrels"), "1 0 d1 1\n\n1 0 d2 relevant\n");
    WriteFile(dir.file("twice.qrels"), "1 0 d1 1\n1 0 d1 0\n");
    const struct {
        const char* qrels;
        const char* run;
        std::vector<std::string> extra;
        std::vector<std::string> said;  // each must be in the message
    } cases[] = {
        {"qrels", "dup.run", {}, {"dup.run line 3", "d1", "topic 1", "line 1"}},
        {"qrels", "short.run", {}, {"short.run line 2", "topic Q0 document rank score tag"}},
        {"qrels", "score.run", {}, {"score.run line 1", "score a finite number"}},
        {"bad.qrels", "run", {}, {"bad.qrels line 3", "topic iteration document grade"}},
        {"twice.qrels", "run", {}, {"twice.qrels line 2", "d1"}},
        {"missing.qrels", "run", {}, {"QRELS-PATH", "missing.qrels"}},
        {"qrels", "run", {"-EVAL-MEASURES", "map,P_7"}, {"EVAL-MEASURES", "P_7", "P_10"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.qrels) + " " + c.run);
        std::vector<std::string> args = {"eval", "-QRELS-PATH", c.qrels, "-RUN-PATH", c.run};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const RunResult r = RunKavrin(dir.path, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        const std::string last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
        for (const std::string& text : c.said)
            EXPECT_NE(last.find(text), std::string::npos) << last;
    }
}

// The preset's runs on the sample and, where they are beside the
// repository, on CACM and CISI, scored by kavrin eval and by the peers'
// evaluate.py (which scores as trec_eval -c does).
TEST(Eval, AgreesWithAnIndependentScorerOnPresetRuns) {
    const std::string peer = std::string(KAVRIN_SHARED_DATA) + "/../peers/bm25/evaluate.py";
    if (!FileExists(peer)) GTEST_SKIP() << "no " << peer;
    const std::string sample = std::string(KAVRIN_FIXTURES) + "/../../sample/";
    const std::string configs = std::string(KAVRIN_FIXTURES) + "/../../configs/";
    const struct {
        std::string docs, topics, qrels, compression;
    } collections[] = {
        {sample + "collection.trec", sample + "topics.trec", sample + "qrels.txt", "none"},
        {SharedData("collections/cacm/docs.trec.gz"), SharedData("collections/cacm/topics.trec"),
         SharedData("collections/cacm/qrels.txt"), "gz"},
        {SharedData("collections/cisi/docs.trec.gz"), SharedData("collections/cisi/topics.trec"),
         SharedData("collections/cisi/qrels.txt"), "gz"},
    };
    for (const auto& c : collections) {
        if (c.docs.empty() || !FileExists(c.docs)) continue;
        SCOPED_TRACE(c.docs);
        TempDir dir;
        for (const char* file : {"english-adhoc.txt", "english-stoplist.txt"})
            WriteFile(dir.file(file), ReadFile(configs + file));
        const std::vector<std::string> input = {
            "-config", "english-adhoc.txt",          "-TARGET-FORMAT", "wsj", "-TARGET-PATH",
            c.docs,    "-TARGET-FORMAT-COMPRESSION", c.compression};
        for (const char* mode : {"termstats", "index"}) {
            std::vector<std::string> args = {mode};
            args.insert(args.end(), input.begin(), input.end());
            ASSERT_EQ(RunKavrin(dir.path, args).status, 0) << mode;
        }
        for (const std::vector<std::string>& extra :
             {std::vector<std::string>{},
              {"-PSEUDO-FEEDBACK-SAMPLE", "5", "-PSEUDO-FEEDBACK-RERANK", "20"}}) {
            std::vector<std::string> args = {"topic", "-config", "english-adhoc.txt", "-TOPIC-PATH",
                                             c.topics};
            args.insert(args.end(), extra.begin(), extra.end());
            ASSERT_EQ(RunKavrin(dir.path, args).status, 0);
            const RunResult ours =
                RunKavrin(dir.path, {"eval", "-QRELS-PATH", c.qrels, "-RUN-PATH", "collection.run",
                                     "-EVAL-MEASURES", "map P_10 recall_1000"});
            ASSERT_EQ(ours.status, 0) << ours.err;
            const auto lines = eval_lines(ours.out);
            const std::string command = "cd " + dir.path + " && python3 " + peer + " " + c.qrels +
                                        " collection.run > peer.txt";
            ASSERT_EQ(system(command.c_str()), 0);
            const std::string theirs = ReadFile(dir.file("peer.txt"));
            const std::string expected = "map " + lines.at("map all") + "  P_10 " +
                                         lines.at("P_10 all") + "  recall_1000 " +
                                         lines.at("recall_1000 all");
            EXPECT_EQ(theirs.substr(0, expected.size()), expected) << theirs;
        }
    }
}

TEST(Significance, TestsAndCorrectionMatchKnownValues) {
    // scipy.stats.ttest_rel gives these p-values.
    EXPECT_NEAR(PairedTTest({1, 2, 3, 4, 5}, {0, 0, 0, 0, 0}), 0.0132356, 1e-6);
    EXPECT_NEAR(PairedTTest({0.3, 0.5, 0.2, 0.9, 0.4, 0.6}, {0.1, 0.5, 0.3, 0.6, 0.2, 0.5}),
                0.1098665, 1e-6);
    EXPECT_EQ(PairedTTest({0.5, 0.5}, {0.5, 0.5}), 1.0);
    EXPECT_NEAR(RegularisedIncompleteBeta(2, 3, 0.5), 0.6875, 1e-12);
    EXPECT_NEAR(RegularisedIncompleteBeta(30, 0.5, 0.2), 1.226521971415884e-22, 1e-30);
    // Differences 1 2 3: 2 of the 8 sign assignments reach |6|.
    EXPECT_NEAR(PairedRandomisationTest({1, 2, 3}, {0, 0, 0}, 10000, 1), 0.25, 0.02);
    EXPECT_EQ(PairedRandomisationTest({1, 2, 3}, {0, 0, 0}, 10000, 7),
              PairedRandomisationTest({1, 2, 3}, {0, 0, 0}, 10000, 7));
    EXPECT_EQ(PairedRandomisationTest({0.2, 0.4}, {0.2, 0.4}, 1000, 1), 1.0);
    const std::vector<double> holm = HolmAdjust({0.01, 0.04, 0.03});
    ASSERT_EQ(holm.size(), 3u);
    EXPECT_NEAR(holm[0], 0.03, 1e-12);
    EXPECT_NEAR(holm[1], 0.06, 1e-12);  // never below a smaller p's adjustment
    EXPECT_NEAR(holm[2], 0.06, 1e-12);
    EXPECT_EQ(HolmAdjust({0.6, 0.9})[1], 1.0);
}

}  // namespace
