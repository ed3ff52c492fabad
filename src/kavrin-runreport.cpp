#include "kavrin-runreport.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kavrin-docname.h"
#include "kavrin-progress.h"

namespace {

// Warnings named one by one; later drops are only counted, so that a
// collection with many broken records does not bury the rest of the log.
constexpr uint64_t NAMED_DROPS = 10;

// Counted on the readers' thread, except the skip counts, which term
// extraction adds to from the pipeline's workers.
std::atomic<uint64_t> skipped[SKIP_REASONS];
uint64_t dropped_total = 0;
RunCounts counts;
std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

// The names whose stored form is exactly `stored_length` bytes (the only
// ones a cut name can be equal to), by hash of that form: how many there
// are and how many of them were cut.
struct FullLengthName {
    uint64_t names = 0, cut = 0;
    bool first_cut = false;  // the first of them was cut
    std::string first;       // its whole name, when it was cut and kept for examples
};
std::unordered_map<uint64_t, FullLengthName> full_length_names;

// Two pairs of whole names that became equal when cut, for the warning; the
// whole cut names kept for them stay within a budget.
constexpr size_t EXAMPLE_NAMES = 2;
constexpr size_t KEPT_NAME_BYTES = size_t(64) << 20;
std::vector<std::pair<std::string, std::string>> equal_examples;
size_t kept_name_bytes = 0;
size_t longest_name = 0;

__attribute__((format(printf, 1, 0))) void write_warning(const char* format, va_list args) {
    ProgressBreak();
    fputs("Warning: ", stderr);
    vfprintf(stderr, format, args);
}

// 64-bit FNV-1a: collisions among the names of one run are negligible.
uint64_t name_hash(std::string_view name) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : name) h = (h ^ c) * 0x100000001b3ull;
    return h;
}

// Zero takes the plural form, as in "0 names".
std::string count_of(uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

void ReportStart() {
    for (auto& count : skipped) count = 0;
    dropped_total = 0;
    counts = RunCounts();
    full_length_names.clear();
    equal_examples.clear();
    kept_name_bytes = longest_name = 0;
    started = std::chrono::steady_clock::now();
}

void ReportInputFile(uint64_t bytes) {
    ++counts.files;
    counts.bytes += bytes;
}

void ReportDocument() { ++counts.documents; }

// Relaxed order is enough: the addition itself is atomic, and no other data is published through
// these counts.
void ReportSkipped(SkipReason reason) { skipped[reason].fetch_add(1, std::memory_order_relaxed); }

void ReportDropped(SkipReason reason, const char* format, ...) {
    ReportSkipped(reason);
    // The count rises even when the message is held back, so drops 1 to 10 are written, and drop
    // 11 onwards only shows in the total that ReportDroppedTotal reads.
    if (dropped_total++ >= NAMED_DROPS) return;
    va_list args;
    va_start(args, format);
    write_warning(format, args);
    va_end(args);
}

void ReportWarning(const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_warning(format, args);
    va_end(args);
}

void ReportName(const char* name, int32_t stored_length) {
    const size_t length = strlen(name), stored = size_t(stored_length > 0 ? stored_length : 0);
    const bool cut = length > stored;
    const std::string_view kept(name, cut ? stored : length);
    if (NameNeedsCleaning(kept)) ++counts.names_unclean;
    if (cut) ++counts.names_cut;
    longest_name = std::max(longest_name, length);
    if (kept.size() != stored) return;
    FullLengthName& same = full_length_names[name_hash(kept)];
    if (++same.names == 1) {
        same.first_cut = cut;
        if (cut && equal_examples.size() < EXAMPLE_NAMES && kept_name_bytes < KEPT_NAME_BYTES) {
            same.first = name;
            kept_name_bytes += length;
        }
    } else if ((cut || same.first_cut) && equal_examples.size() < EXAMPLE_NAMES &&
               (!same.first_cut || !same.first.empty())) {
        equal_examples.emplace_back(same.first_cut ? same.first : std::string(kept), name);
        same.first_cut = false;  // one example per stored name
        same.first.clear();
        same.first.shrink_to_fit();
    }
    same.cut += cut;
}

void ReportEqualNames(int32_t stored_length) {
    const uint64_t equal = ReportCounts().names_duplicated;
    if (equal == 0) return;
    std::string examples, scratch;
    const auto add_name = [&](const std::string& name) {
        examples += '"';
        examples += PrintableName(name, scratch);
        examples += '"';
    };
    for (const auto& [a, b] : equal_examples) {
        examples += examples.empty() ? ", as " : " and ";
        add_name(a);
        examples += " and ";
        add_name(b);
        examples += " (both kept as ";
        add_name(a.substr(0, size_t(stored_length)));
        examples += ')';
    }
    fprintf(stderr,
            "Warning: %llu %s cut to MAX-DOCNAME-LENGTH %d became equal to another name%s; "
            "ranking merges records of one name: index with MAX-DOCNAME-LENGTH %zu (the longest "
            "name) or rank with DUPLICATES_OK 1\n",
            (unsigned long long)equal, equal == 1 ? "name" : "names", int(stored_length),
            examples.c_str(), longest_name);
}

// Fills in a copy and leaves the running counts alone, so calling it again does not add the
// duplicates twice.
RunCounts ReportCounts() {
    RunCounts c = counts;
    for (int i = 0; i < SKIP_REASONS; ++i) c.skipped[i] = skipped[i].load();
    // Whether a cut name has a twin is known only once the other names have arrived, so this is
    // settled here and not in ReportName. Two names cut to the same form add 2; a cut name equal
    // to one uncut name adds 1.
    for (const auto& [hash, same] : full_length_names)
        if (same.names > 1) c.names_duplicated += same.cut;
    c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return c;
}

std::string ReportSummary(const RunCounts& c, int32_t stored_length) {
    uint64_t skipped_all = 0;
    for (uint64_t n : c.skipped) skipped_all += n;
    // Documents without a term are left out of this sum because a reader had already handed them
    // on. With 95 handed on, 2 of them without a term, and 5 lacking an identifier, the line says
    // 100 read and 7 skipped.
    std::string s = count_of(c.documents + c.skipped[SKIP_NO_IDENTIFIER] + c.skipped[SKIP_NO_END] +
                                 c.skipped[SKIP_CUT_SHORT] + c.skipped[SKIP_MAPPING],
                             "document", "documents") +
                    " read, " + std::to_string(skipped_all) + " skipped (" +
                    std::to_string(c.skipped[SKIP_NO_TERM]) + " without a term, " +
                    std::to_string(c.skipped[SKIP_NO_IDENTIFIER]) + " without an identifier, " +
                    std::to_string(c.skipped[SKIP_NO_END]) + " without an end marker, " +
                    std::to_string(c.skipped[SKIP_CUT_SHORT]) + " cut short or damaged, " +
                    std::to_string(c.skipped[SKIP_MAPPING]) + " dropped by the mapping)";
    if (stored_length > 0)
        s += "; " + count_of(c.names_cut, "name", "names") + " cut to MAX-DOCNAME-LENGTH " +
             std::to_string(stored_length) + " (" + std::to_string(c.names_duplicated) +
             " of them now equal to another name), " +
             count_of(c.names_unclean, "name holds", "names hold") +
             " blanks or control bytes (written with _ in output lines)";
    char rate[128];
    // The tiny floor keeps the two rates from dividing by zero; the time printed is still the
    // measured one.
    const double seconds = c.seconds > 0 ? c.seconds : 1e-9;
    snprintf(rate, sizeof rate, " in %.2f s (%.2f MB/s, %.0f documents/s)", c.seconds,
             double(c.bytes) / 1e6 / seconds, double(c.documents) / seconds);
    s += "; " + count_of(c.files, "input file", "input files") + ", " +
         count_of(c.bytes, "byte", "bytes") + rate;
    return s;
}

void ReportDroppedTotal() {
    // With exactly 10 drops each was already named, so nothing is written. Skips counted through
    // ReportSkipped alone are not part of this total.
    if (dropped_total > NAMED_DROPS)
        fprintf(stderr,
                "Warning: %llu documents were dropped or skipped in all (the first %llu are named "
                "above); the collection was not read whole\n",
                (unsigned long long)dropped_total, (unsigned long long)NAMED_DROPS);
}
