// Evaluation of TREC run files against relevance judgements, measured as
// trec_eval measures them with -c: every topic of the judgements that has
// a relevant document counts, a topic missing from the run scores 0, and
// each topic's documents are ordered by score (descending), ties by
// document name in descending byte order, whatever the rank column says.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

// Judgements: topic -> document -> grade (above 0: relevant; the grade is
// the gain of nDCG).
struct Qrels {
    std::map<std::string, std::map<std::string, int>> topics;
};

// One document of a run's topic and the score it is ordered by.
struct RunEntry {
    std::string doc;
    double score = 0;
};

// A run file: its tag (sixth column of the first line) and each topic's
// entries in evaluation order.
struct Run {
    std::string tag;
    std::map<std::string, std::vector<RunEntry>> topics;
};

// Reads a qrels file ("topic iteration document grade" lines). A line of
// another form or a document judged twice for one topic ends the run with
// the file and line; `key` names the setting the path came from.
Qrels ReadQrels(const char* key, const char* path);

// Reads a run file ("topic Q0 document rank score tag", further columns
// ignored) and orders each topic's entries for evaluation. A malformed line
// or a document listed twice for one topic ends the run with the line.
Run ReadRun(const char* key, const char* path);

// Every measure, in the order it is printed; the first four are counts.
const std::vector<std::string>& EvalMeasureNames();
// True for the counts (num_q, num_ret, num_rel, num_rel_ret): summed over
// topics instead of averaged, printed as integers.
bool EvalMeasureIsCount(const std::string& measure);
// The precision-recall curve's points: iprec_at_recall_0.00 ... _1.00.
std::vector<std::string> EvalRecallLevels();

// The measures of one topic, indexed as EvalMeasureNames().
std::vector<double> EvalTopic(const std::map<std::string, int>& judged,
                              const std::vector<RunEntry>& ranked);

// A run's measures: of each topic that counts, and over all of them.
struct Evaluation {
    std::vector<std::string> topics;         // every topic that counts, in order
    std::vector<std::vector<double>> value;  // [topic][measure]
    std::vector<double> all;                 // [measure]: mean, or sum for counts
};
// Measures `run` against `qrels` over every topic with a relevant document.
Evaluation Evaluate(const Qrels& qrels, const Run& run);

// Index of `measure` in EvalMeasureNames(), or -1.
int EvalMeasureIndex(const std::string& measure);

// The "eval" mode: QRELS-PATH, RUN-PATH; EVAL-MEASURES picks the measures,
// EVAL-PER-TOPIC adds a line per topic. Lines "measure<TAB>topic<TAB>value"
// as trec_eval prints them.
void RunEval();

// The white-space separated fields of `line`, as run, qrels and measure
// lists are read.
std::vector<std::string_view> SplitFields(std::string_view line);
