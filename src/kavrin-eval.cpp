/*
 * Scores a ranked retrieval run against relevance judgements and prints the measures as
 * tab-separated lines. RunEval drives the path: the measure names are resolved to indexes, both
 * text files are parsed into maps keyed by topic, Evaluate applies EvalTopic to each topic having
 * a relevant document, and the values are summed or averaged. The name table kMeasures and the
 * enum MeasureIndex share one order, and every value vector is indexed by it. Malformed or
 * duplicate input lines end in a Fatal message that gives the file and line number.
 */
#include "kavrin-eval.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "kavrin-config.h"
#include "kavrin-file.h"
#include "kavrin-output.h"

namespace {

// Judgement and run files of the largest test collections are a few hundred
// megabytes; the bound only keeps a wrong path (a device, a disk image) out.
constexpr uint64_t EVAL_FILE_MAX = uint64_t(16) << 30;

// Returns false only when the input ends with nothing read, so a last line lacking its newline
// still counts, and a blank line comes back as true with an empty string. Read errors look like
// the end here, which is why callers test ferror after their loop.
bool read_line(FILE* file, std::string& line) {
    line.clear();
    int c;
    while ((c = getc(file)) != EOF && c != '\n') line.push_back(char(c));
    return c == '\n' || !line.empty();
}

FilePtr open_input(const char* key, const char* path, const char* what) {
    if (!path) Fatal("%s unspecified: set it to the %s to evaluate\n", key, what);
    OutputNoteInput(key, path);
    FilePtr file(OpenRegularFile(path, key, EVAL_FILE_MAX));
    if (!file) FatalCannotOpen("Failed to open the file to evaluate.", key, path);
    return file;
}

// The first characters of a line, for messages.
std::string shown(const std::string& line) {
    // Control bytes become spaces so that a binary or tabbed line cannot break up the message it
    // is quoted in.
    std::string text = line.substr(0, 80);
    for (char& c : text)
        if ((unsigned char)c < 32) c = ' ';
    return line.size() > 80 ? text + "..." : text;
}

// Accepts the text only when all of it is one decimal integer within ±2147483647, and leaves *out
// untouched otherwise. The copy supplies the terminating NUL that strtol needs and a string_view
// does not promise.
bool parse_int(std::string_view text, int* out) {
    const std::string copy(text);
    char* end = nullptr;
    errno = 0;
    const long value = strtol(copy.c_str(), &end, 10);
    if (errno != 0 || end == copy.c_str() || *end != '\0' || value < -2147483647L ||
        value > 2147483647L)
        return false;
    *out = int(value);
    return true;
}

bool parse_score(std::string_view text, double* out) {
    const std::string copy(text);
    char* end = nullptr;
    errno = 0;
    const double value = strtod(copy.c_str(), &end);
    // strtod also accepts "inf" and "nan"; isfinite turns them away, since a NaN score would break
    // the ordering that ReadRun sorts by.
    if (errno == ERANGE || end == copy.c_str() || *end != '\0' || !std::isfinite(value))
        return false;
    *out = value;
    return true;
}

const int RECALL_LEVELS = 11;
// The order is fixed by MeasureIndex: a name added, moved or removed here needs the same change
// there. The recall levels must stay last, because EvalRecallLevels takes everything from M_IPREC
// to the end.
const std::vector<std::string> kMeasures = [] {
    std::vector<std::string> names = {"num_q", "num_ret",     "num_rel",     "num_rel_ret",
                                      "map",   "Rprec",       "recip_rank",  "P_5",
                                      "P_10",  "P_20",        "recall_100",  "recall_1000",
                                      "ndcg",  "ndcg_cut_10", "ndcg_cut_20", "ndcg_cut_1000"};
    for (int i = 0; i < RECALL_LEVELS; ++i) {
        char name[32];
        snprintf(name, sizeof name, "iprec_at_recall_%.2f", i / 10.0);
        names.push_back(name);
    }
    return names;
}();

enum MeasureIndex {
    M_NUM_Q,
    M_NUM_RET,
    M_NUM_REL,
    M_NUM_REL_RET,
    M_MAP,
    M_RPREC,
    M_RECIP_RANK,
    M_P5,
    M_P10,
    M_P20,
    M_RECALL100,
    M_RECALL1000,
    M_NDCG,
    M_NDCG10,
    M_NDCG20,
    M_NDCG1000,
    M_IPREC,  // the first of RECALL_LEVELS
};

// DCG of the first `cut` gains (all of them when cut is 0), rank i
// discounted by log2(i + 1).
double dcg(const std::vector<int>& gains, size_t cut) {
    const size_t n = cut == 0 ? gains.size() : std::min(cut, gains.size());
    double sum = 0;
    // i counts from 0, hence the + 2: a gain of 3 adds 3 / log2(2) = 3 at the first rank and 3 /
    // log2(4) = 1.5 at the third. Zero and negative grades add nothing.
    for (size_t i = 0; i < n; ++i)
        if (gains[i] > 0) sum += gains[i] / std::log2(double(i) + 2);
    return sum;
}

}  // namespace

Qrels ReadQrels(const char* key, const char* path) {
    const FilePtr file = open_input(key, path, "qrels file");
    Qrels qrels;
    std::string line;
    for (long long number = 1; read_line(file.get(), line); ++number) {
        // The fields are views into `line`, which the next read overwrites, so whatever is kept is
        // copied into strings. Blank lines are skipped but still counted in the line number.
        const auto f = SplitFields(line);
        if (f.empty()) continue;
        int grade = 0;
        if (f.size() != 4 || !parse_int(f[3], &grade))
            Fatal(
                "Error: qrels file %s line %lld is \"%s\", not \"topic iteration document "
                "grade\" (grade an integer); correct the line or name another file in %s\n",
                path, number, shown(line).c_str(), key);
        auto& judged = qrels.topics[std::string(f[0])];
        // emplace leaves an existing judgement alone and reports false, which exposes the
        // duplicate.
        if (!judged.emplace(std::string(f[2]), grade).second)
            Fatal(
                "Error: qrels file %s line %lld judges document %s of topic %s a second time; "
                "keep one judgement per document and topic\n",
                path, number, std::string(f[2]).c_str(), std::string(f[0]).c_str());
    }
    if (ferror(file.get())) Fatal("Error reading qrels file %s (%s)\n", path, key);
    return qrels;
}

Run ReadRun(const char* key, const char* path) {
    const FilePtr file = open_input(key, path, "run file");
    Run run;
    // Kept only to catch repeats and to name the line of the first occurrence in the message.
    std::map<std::string, std::map<std::string, long long>> seen;  // topic -> doc -> line
    std::string line;
    for (long long number = 1; read_line(file.get(), line); ++number) {
        const auto f = SplitFields(line);
        if (f.empty()) continue;
        double score = 0;
        // Fields beyond the sixth are ignored, and the rank column f[3] is not consulted: the
        // ranking comes from the scores alone.
        if (f.size() < 6 || !parse_score(f[4], &score))
            Fatal(
                "Error: run file %s line %lld is \"%s\", not \"topic Q0 document rank score "
                "tag\" (score a finite number); correct the line or name another file in %s\n",
                path, number, shown(line).c_str(), key);
        if (run.tag.empty()) run.tag = std::string(f[5]);
        const std::string topic(f[0]), doc(f[2]);
        const auto [at, fresh] = seen[topic].emplace(doc, number);
        if (!fresh)
            Fatal(
                "Error: run file %s line %lld lists document %s for topic %s again (first on "
                "line %lld); a run ranks each document at most once per topic\n",
                path, number, doc.c_str(), topic.c_str(), at->second);
        run.topics[topic].push_back({doc, score});
    }
    if (ferror(file.get())) Fatal("Error reading run file %s (%s)\n", path, key);
    for (auto& [topic, entries] : run.topics)
        std::stable_sort(entries.begin(), entries.end(), [](const RunEntry& a, const RunEntry& b) {
            // Equal scores are ordered by descending document name, compared as strings, so "d2"
            // comes before "d10". Neither the order of lines in the file nor the written rank
            // affects the result.
            if (a.score != b.score) return a.score > b.score;
            return a.doc > b.doc;
        });
    return run;
}

const std::vector<std::string>& EvalMeasureNames() { return kMeasures; }

bool EvalMeasureIsCount(const std::string& measure) { return measure.rfind("num_", 0) == 0; }

std::vector<std::string> EvalRecallLevels() {
    return std::vector<std::string>(kMeasures.begin() + M_IPREC, kMeasures.end());
}

int EvalMeasureIndex(const std::string& measure) {
    const auto at = std::find(kMeasures.begin(), kMeasures.end(), measure);
    return at == kMeasures.end() ? -1 : int(at - kMeasures.begin());
}

// Computes one topic's values in kMeasures order. `ranked` must already be in rank order with no
// document repeated, as ReadRun leaves it; unjudged documents count as grade 0.
std::vector<double> EvalTopic(const std::map<std::string, int>& judged,
                              const std::vector<RunEntry>& ranked) {
    std::vector<double> v(kMeasures.size(), 0.0);
    std::vector<int> ideal;
    for (const auto& [doc, grade] : judged)
        if (grade > 0) ideal.push_back(grade);
    // Sorting through reverse iterators puts the highest grades first, the best possible ranking
    // that the nDCG values are divided by.
    std::sort(ideal.rbegin(), ideal.rend());
    const size_t num_rel = ideal.size();
    v[M_NUM_Q] = 1;
    v[M_NUM_RET] = double(ranked.size());
    v[M_NUM_REL] = double(num_rel);
    // Leaves before the divisions by num_rel; the counts are set and all other measures stay 0.
    if (num_rel == 0) return v;

    std::vector<int> gains(ranked.size(), 0);
    size_t hits = 0, at_r = 0, at5 = 0, at10 = 0, at20 = 0, at100 = 0, at1000 = 0;
    double precision_sum = 0;
    std::vector<double> best_precision(RECALL_LEVELS, 0.0);
    for (size_t i = 0; i < ranked.size(); ++i) {
        const auto found = judged.find(ranked[i].doc);
        const int grade = found == judged.end() ? 0 : found->second;
        gains[i] = grade;
        if (grade > 0) {
            ++hits;
            // With two relevant documents, found at ranks 1 and 3, the precisions are 1 and 2/3,
            // so map becomes (1 + 2/3) / 2 = 0.8333. Relevant documents never retrieved add
            // nothing to the sum but still count in the divisor.
            const double precision = double(hits) / double(i + 1);
            precision_sum += precision;
            if (hits == 1) v[M_RECIP_RANK] = 1.0 / double(i + 1);
            // Interpolated precision at level L is the best precision at any
            // rank whose recall reaches L, always met at a relevant document.
            const double recall = double(hits) / double(num_rel);
            // One hit out of four relevant documents is a recall of 0.25 and can raise levels 0.0,
            // 0.1 and 0.2.
            for (int level = 0; level < RECALL_LEVELS; ++level)
                if (recall >= level / 10.0)
                    best_precision[size_t(level)] =
                        std::max(best_precision[size_t(level)], precision);
        }
        // The snapshots come after the hit count is updated, so each includes the document at its
        // own rank.
        const size_t rank = i + 1;
        if (rank == 5) at5 = hits;
        if (rank == 10) at10 = hits;
        if (rank == 20) at20 = hits;
        if (rank == 100) at100 = hits;
        if (rank == 1000) at1000 = hits;
        if (rank == num_rel) at_r = hits;
    }
    // A run shorter than a cut-off has found all it will by then.
    const size_t n = ranked.size();
    if (n < 5) at5 = hits;
    if (n < 10) at10 = hits;
    if (n < 20) at20 = hits;
    if (n < 100) at100 = hits;
    if (n < 1000) at1000 = hits;
    if (n < num_rel) at_r = hits;

    const double rel = double(num_rel);
    v[M_NUM_REL_RET] = double(hits);
    v[M_MAP] = precision_sum / rel;
    v[M_RPREC] = double(at_r) / rel;
    // The divisor is the cut-off even for a shorter run: 2 hits among 3 retrieved documents give
    // P_5 = 0.4.
    v[M_P5] = double(at5) / 5;
    v[M_P10] = double(at10) / 10;
    v[M_P20] = double(at20) / 20;
    v[M_RECALL100] = double(at100) / rel;
    v[M_RECALL1000] = double(at1000) / rel;
    // Same order as M_NDCG to M_NDCG1000, which the loop reaches by adding c; 0 means no cut-off.
    const size_t cuts[] = {0, 10, 20, 1000};
    for (size_t c = 0; c < 4; ++c) {
        const double best = dcg(ideal, cuts[c]);
        v[M_NDCG + c] = best > 0 ? dcg(gains, cuts[c]) / best : 0;
    }
    for (int level = 0; level < RECALL_LEVELS; ++level)
        v[M_IPREC + size_t(level)] = best_precision[size_t(level)];
    return v;
}

Evaluation Evaluate(const Qrels& qrels, const Run& run) {
    Evaluation result;
    result.all.assign(kMeasures.size(), 0.0);
    const std::vector<RunEntry> none;
    // The judgements decide which topics count. Run topics without judgements are ignored, while a
    // judged topic missing from the run is scored on an empty ranking and pulls the averages down.
    for (const auto& [topic, judged] : qrels.topics) {
        if (std::none_of(judged.begin(), judged.end(), [](const auto& j) { return j.second > 0; }))
            continue;
        const auto ranked = run.topics.find(topic);
        result.topics.push_back(topic);
        result.value.push_back(
            EvalTopic(judged, ranked == run.topics.end() ? none : ranked->second));
        for (size_t m = 0; m < kMeasures.size(); ++m) result.all[m] += result.value.back()[m];
    }
    // Counts stay totals, so num_q ends as the number of topics evaluated. Other measures become
    // means: map values of 0.5 and 0 over two topics give 0.25.
    if (!result.topics.empty())
        for (size_t m = 0; m < kMeasures.size(); ++m)
            if (!EvalMeasureIsCount(kMeasures[m])) result.all[m] /= double(result.topics.size());
    return result;
}

namespace {

// EVAL-MEASURES: names separated by commas or blanks; "iprec_at_recall"
// stands for the eleven levels.
std::vector<int> chosen_measures() {
    const char* value = Config("EVAL-MEASURES");
    std::vector<int> chosen;
    if (!value) {
        for (size_t m = 0; m < kMeasures.size(); ++m) chosen.push_back(int(m));
        return chosen;
    }
    std::string names(value);
    std::replace(names.begin(), names.end(), ',', ' ');
    // Measures are kept in the order given, repeats included, and printed in that order. `names`
    // must outlive the loop because the fields point into it.
    for (const auto name : SplitFields(names)) {
        if (name == "iprec_at_recall") {
            for (int level = 0; level < RECALL_LEVELS; ++level) chosen.push_back(M_IPREC + level);
            continue;
        }
        const int index = EvalMeasureIndex(std::string(name));
        if (index < 0) {
            std::string known;
            for (size_t m = 0; m < M_IPREC; ++m) known += kMeasures[m] + " ";
            Fatal("EVAL-MEASURES names %s, which is no measure; choose from %siprec_at_recall\n",
                  std::string(name).c_str(), known.c_str());
        }
        chosen.push_back(index);
    }
    return chosen;
}

void print_value(int measure, const char* topic, double value) {
    const std::string& name = kMeasures[size_t(measure)];
    if (EvalMeasureIsCount(name))
        printf("%-22s\t%s\t%lld\n", name.c_str(), topic, (long long)value);
    else
        printf("%-22s\t%s\t%.4f\n", name.c_str(), topic, value);
}

}  // namespace

void RunEval() {
    // Resolved before either file is read, so a misspelt measure name stops the program at once.
    const std::vector<int> measures = chosen_measures();
    const bool per_topic = ConfigIs("EVAL-PER-TOPIC", "true");
    const Qrels qrels = ReadQrels("QRELS-PATH", Config("QRELS-PATH"));
    const Run run = ReadRun("RUN-PATH", Config("RUN-PATH"));
    const Evaluation result = Evaluate(qrels, run);
    if (result.topics.empty())
        Fatal(
            "Error: qrels file %s judges no document relevant, so no topic can be evaluated; "
            "name the qrels file of the run's collection in QRELS-PATH\n",
            Config("QRELS-PATH"));
    if (per_topic)
        for (size_t t = 0; t < result.topics.size(); ++t)
            for (const int m : measures)
                print_value(m, result.topics[t].c_str(), result.value[t][size_t(m)]);
    printf("%-22s\tall\t%s\n", "runid", run.tag.c_str());
    for (const int m : measures) print_value(m, "all", result.all[size_t(m)]);
}

// Splits at runs of white space, so no field is empty and a carriage return before the newline
// disappears. The views point into the caller's text and are valid only as long as it is
// unchanged.
std::vector<std::string_view> SplitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isspace((unsigned char)line[i])) ++i;
        const size_t begin = i;
        while (i < line.size() && !isspace((unsigned char)line[i])) ++i;
        // After trailing blanks the inner loops reach the end with i equal to begin, and nothing
        // is added.
        if (i > begin) fields.push_back(line.substr(begin, i - begin));
    }
    return fields;
}
