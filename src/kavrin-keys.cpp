/*
 * Decides which setting names exist and whether a value suits its key, with one table as the
 * source for both. A name is lower-cased and looked up in a hash index over that table, and the
 * entry found then goes to the value check, which calls Fatal for a bad number, real or choice.
 * For a name that matches nothing, an edit distance search offers the nearest spelling, or null
 * when none is near enough.
 */
#include "kavrin-keys.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "kavrin-fatal.h"

namespace {

// Has to stay above key_table, which copies it: these objects are initialised in the order they
// are defined.
const std::vector<const char*> kSwitch = {"true", "false"};

// Adding a choice to a key is a change to its line here; the module that
// acts on the value decides what the new choice does.
const std::vector<KeyInfo> key_table = {
    // Input
    {"TARGET-PATH", KEY_TEXT, {}},
    {"TARGET-PATH-%d", KEY_TEXT, {}},
    {"TARGET-FORMAT",
     KEY_CHOICE,
     {"file", "tar", "wsj", "warc", "newline", "khresmoi", "mediaeval"}},
    {"TARGET-FORMAT-COMPRESSION", KEY_CHOICE, {"none", "gz", "bz2"}},
    {"TARGET-FORMAT-FILTER", KEY_CHOICE, {"xml", "markup", "none"}},
    {"DOCID-FORMAT", KEY_CHOICE, {"path", "basename.ext", "basename", "xmlfield"}},
    {"XML-DOCID-FIELD", KEY_TEXT, {}},
    {"DOCID-TEXT", KEY_CHOICE, {"index", "skip"}},
    {"MEDTRACK-MAPPING-FILE", KEY_TEXT, {}},
    {"MEDTRACK-MAPPING-TYPE", KEY_TEXT, {}},
    {"MEDTRACK-MAPPING-RECORDS", KEY_NUMBER, {}},
    {"INDEX-THREADING", KEY_CHOICE, {"multi", "single"}, true},
    {"INDEX-THREADS", KEY_NUMBER, {}},
    {"OUTPUT-PROGRESS", KEY_CHOICE, {"none", "periodic", "full"}},
    {"OUTPUT-PERIOD", KEY_NUMBER, {}},
    {"OUTPUT-PROGRESS-DOCUMENTS", KEY_NUMBER, {}},
    {"OUTPUT-PROGRESS-SECONDS", KEY_NUMBER, {}},
    // Terms
    {"CHARMASK", KEY_CHOICE, {"alpha", "alnum", "all"}},
    {"TALVEN-TERMWEIGHTS", KEY_CHOICE, kSwitch},
    {"SPLIT-TYPE", KEY_CHOICE, {"hard", "sentence", "none"}},
    {"SPLIT-MIN", KEY_NUMBER, {}},
    {"SPLIT-MAX", KEY_NUMBER, {}},
    {"STEMMER", KEY_CHOICE, {"porter", "s", "none"}, true},
    {"STOPLIST", KEY_TEXT, {}},
    {"STOPLIST-CHECKSUM", KEY_TEXT, {}},
    {"TERMSTATS-PATH", KEY_TEXT, {}},
    {"TERMSTATS-CHECKSUM", KEY_TEXT, {}},
    {"TERMSTATS-PATH-OUTPUT", KEY_TEXT, {}},
    {"TERMSTATS-SIZE", KEY_NUMBER, {}},
    {"TERMSTATS-FORMAT", KEY_CHOICE, {"1", "2"}},
    // Signatures
    {"SIGNATURE-PATH", KEY_TEXT, {}},
    {"SIGNATURE-METHOD", KEY_CHOICE, {"TRADITIONAL", "SKIP"}},
    {"SIGNATURE-WIDTH", KEY_NUMBER, {}},
    {"SIGNATURE-DENSITY", KEY_NUMBER, {}},
    {"SIGNATURE-SEED", KEY_NUMBER, {}},
    {"MAX-DOCNAME-LENGTH", KEY_NUMBER, {}},
    {"MAX-DOCUMENT-BYTES", KEY_NUMBER, {}},
    {"TERM-CACHE-SIZE", KEY_NUMBER, {}},
    {"SIGNATURE-WEIGHTING", KEY_CHOICE, {"log", "tfidf"}},
    {"FORWARD-PATH", KEY_TEXT, {}},
    // Ranking
    {"SIGNATURE-CACHE-SIZE", KEY_NUMBER, {}},
    {"SEARCH-THREADING", KEY_CHOICE, {"multi", "single"}},
    {"SEARCH-THREADS", KEY_NUMBER, {}},
    {"SEARCH-LAYOUT", KEY_CHOICE, {"rows", "columns"}},
    {"PSEUDO-FEEDBACK-SAMPLE", KEY_NUMBER, {}},
    {"PSEUDO-FEEDBACK-RERANK", KEY_NUMBER, {}},
    {"DUPLICATES_OK", KEY_NUMBER, {}},
    {"RERANK-DEPTH", KEY_NUMBER, {}},
    {"BM25-K1", KEY_REAL, {}},
    {"BM25-B", KEY_REAL, {}},
    {"RERANK-FEEDBACK-DOCS", KEY_NUMBER, {}},
    {"RERANK-FEEDBACK-TERMS", KEY_NUMBER, {}},
    {"RERANK-FEEDBACK-WEIGHT", KEY_REAL, {}},
    {"QUERY-TEXT", KEY_TEXT, {}},
    {"QUERY-TOP-K", KEY_NUMBER, {}},
    {"QUERY-TOP-K-OUTPUT", KEY_NUMBER, {}},
    {"TOPIC-PATH", KEY_TEXT, {}},
    {"TOPIC-FORMAT", KEY_CHOICE, {"wsj", "filelist_rf", "plagdet", "trec"}},
    {"TOPIC-FIELDS", KEY_TEXT, {}},
    {"TOPIC-OUTPUT-PATH", KEY_TEXT, {}},
    {"TOPIC-OUTPUT-K", KEY_NUMBER, {}},
    {"TOPIC-REFINE-K", KEY_NUMBER, {}},
    {"TOPIC-REFINE-INVERT", KEY_CHOICE, kSwitch},
    // Document similarity
    {"ISL-PATH", KEY_TEXT, {}},
    {"ISL_SLICEWIDTH", KEY_NUMBER, {}},
    {"ISL-MAX-DIST", KEY_NUMBER, {}},
    {"ISL-MAX-DIST-NONEW", KEY_NUMBER, {}},
    {"SEARCH-DOC-JOBS", KEY_NUMBER, {}},
    {"SEARCH-DOC-RERANK", KEY_NUMBER, {}},
    {"SEARCH-DOC-TOPK", KEY_NUMBER, {}},
    {"SEARCH-DOC-FIRST", KEY_NUMBER, {}},
    {"SEARCH-DOC-LAST", KEY_NUMBER, {}},
    {"SEARCH-DOC-THREADS", KEY_NUMBER, {}},
    {"SEARCH-DOC-NAMES", KEY_CHOICE, kSwitch},
    {"SEARCH-DOC-ORDER", KEY_CHOICE, {"discovery", "block"}},
    // Inspection
    {"INFO-RECORDS", KEY_TEXT, {}},
    {"INFO-NAME", KEY_TEXT, {}},
    // Evaluation and experiments
    {"QRELS-PATH", KEY_TEXT, {}},
    {"RUN-PATH", KEY_TEXT, {}},
    {"EVAL-MEASURES", KEY_TEXT, {}},
    {"EVAL-PER-TOPIC", KEY_CHOICE, kSwitch},
    {"EXPERIMENT-PATH", KEY_TEXT, {}},
    {"EXPERIMENT-OUTPUT", KEY_TEXT, {}},
    {"EXPERIMENT-SEEDS", KEY_TEXT, {}},
    {"EXPERIMENT-MEASURES", KEY_TEXT, {}},
    {"EXPERIMENT-TEST", KEY_CHOICE, {"randomisation", "t-test"}},
    {"EXPERIMENT-PLOTS", KEY_CHOICE, {"png", "svg", "none"}},
    // Run lines for pooling and fusion
    {"TOPIC-RUN-TAG", KEY_TEXT, {}},
    {"TOPIC-OUTPUT-COLUMNS", KEY_CHOICE, {"kavrin", "six"}},
    {"TOPIC-OUTPUT-SCORE", KEY_CHOICE, {"rank", "similarity"}},
    // What the analyser shows, and query signatures for other tools
    {"ANALYSE-TEXT", KEY_TEXT, {}},
    {"ANALYSE-NAME", KEY_TEXT, {}},
    {"TOPIC-SIGNATURES-PATH", KEY_TEXT, {}},
};

// In lower case because numbered_input_key compares it with a name that FindKey has already passed
// through lower.
const char kNumberedPrefix[] = "target-path-";

std::string lower(const char* text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// Built on the first call and kept; its entries point into key_table, which never changes. emplace
// keeps the first of two equal names, so a later line differing only in case would not be found.
const std::unordered_map<std::string, const KeyInfo*>& key_index() {
    static const std::unordered_map<std::string, const KeyInfo*> index = [] {
        std::unordered_map<std::string, const KeyInfo*> map;
        for (const KeyInfo& key : key_table) map.emplace(lower(key.name), &key);
        return map;
    }();
    return index;
}

// TARGET-PATH-2, -3, ...: the numbers the input walk asks for.
bool numbered_input_key(const std::string& key) {
    const size_t prefix = sizeof kNumberedPrefix - 1;
    if (key.compare(0, prefix, kNumberedPrefix) != 0 || key.size() == prefix) return false;
    const std::string number = key.substr(prefix);
    // At most nine digits keep stoi within int, as 999999999 is below 2147483647. Refusing a
    // leading zero gives each number one spelling: target-path-2 is taken, target-path-02 is not.
    if (number[0] == '0' || number.size() > 9) return false;
    for (char c : number)
        if (c < '0' || c > '9') return false;
    return std::stoi(number) >= 2;
}

// Optimal string alignment distance: insertions, deletions, substitutions
// and swaps of neighbours each count one.
size_t edit_distance(const std::string& a, const std::string& b) {
    // d[i][j] is the distance between the first i characters of a and the first j of b, so column
    // 0 holds pure deletions and row 0 pure insertions.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // A swap steps back two characters on both sides: for stemmre and stemmer, d[7][7]
            // becomes d[5][5] + 1 = 1, where two substitutions would give 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// exact_case comes from the key's table line: STEMMER takes porter but not Porter, while CHARMASK
// takes Alpha as well as alpha.
bool choice_matches(const KeyInfo& key, const char* choice, const char* value) {
    return key.exact_case ? strcmp(choice, value) == 0 : text_iequal(choice, value);
}

// "a, b or c".
std::string choice_list(const KeyInfo& key) {
    std::string list;
    for (size_t i = 0; i < key.choices.size(); ++i) {
        if (i > 0) list += i + 1 == key.choices.size() ? " or " : ", ";
        list += key.choices[i];
    }
    return list;
}

void check_number(const KeyInfo& key, const char* value) {
    if (!*value) Fatal("%s is empty: write a decimal integer\n", key.name);
    const char* digits = value + (*value == '+' || *value == '-');
    bool all_digits = *digits != '\0';
    for (const char* c = digits; *c; ++c) all_digits = all_digits && *c >= '0' && *c <= '9';
    if (!all_digits) Fatal("%s %s is not a number: write a decimal integer\n", key.name, value);
    // Leading zeros aside, more than ten digits is beyond the range anyway.
    while (digits[0] == '0' && digits[1]) ++digits;
    // The length test must come first, because stoll throws on a number too long for long long,
    // while ten digits fit. 9999999999 passes it and fails the range test. stoll reads value
    // rather than digits so that the sign counts and -2147483648 is accepted.
    const bool fits = strlen(digits) <= 10 && [&] {
        const long long n = std::stoll(value);
        return n >= INT32_MIN && n <= INT32_MAX;
    }();
    if (!fits)
        Fatal("%s %s is out of range: a number setting is a 32-bit integer (%d to %d)\n", key.name,
              value, INT32_MIN, INT32_MAX);
}

void check_real(const KeyInfo& key, const char* value) {
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an ERANGE left by an
    // earlier call would refuse a good value.
    errno = 0;
    // end shows how far the parse got: still at value for abc, at the x for 0.75x, and both are
    // refused. ERANGE catches 1e999, and isfinite catches inf and nan, which strtod accepts.
    const double x = strtod(value, &end);
    if (!*value || end == value || *end != '\0' || errno == ERANGE || !std::isfinite(x))
        Fatal("%s %s is not a number: write a decimal number such as 0.75\n", key.name, value);
}

}  // namespace

bool text_iequal(const char* a, const char* b) {
    // Null equals nothing, not even another null.
    if (!a || !b) return false;
    for (; *a && *b; ++a, ++b) {
        if (tolower((unsigned char)*a) != tolower((unsigned char)*b)) return false;
    }
    // True only if both strings ended together: s against st stops with a zero byte facing t.
    return *a == *b;
}

const std::vector<KeyInfo>& KeyTable() { return key_table; }

// name must not be null, since lower builds a std::string from it. The result points into the
// table, or is null for an unknown key.
const KeyInfo* FindKey(const char* name) {
    const std::string key = lower(name);
    const auto& index = key_index();
    auto found = index.find(key);
    if (found != index.end()) return found->second;
    // Numbered names share one entry: TARGET-PATH-3 gets the TARGET-PATH-%d line. That line must
    // stay in the table, or at throws.
    if (numbered_input_key(key)) return index.at("target-path-%d");
    return nullptr;
}

const char* ClosestKey(const char* name) {
    const std::string key = lower(name);
    // A third of the name, at most three: near enough to be a slip of the
    // fingers, far enough apart that two real keys are not confused.
    const size_t allowed = std::min<size_t>(3, std::max<size_t>(1, key.size() / 3));
    const char* best = nullptr;
    // Starting one above allowed lets the strict comparison below enforce the limit too. STEMER
    // has 6 letters, so 2 slips are allowed, and STEMMER at distance 1 is returned. Of equally
    // near keys the earliest in the table stays.
    size_t best_distance = allowed + 1;
    for (const KeyInfo& info : key_table) {
        std::string candidate = lower(info.name);
        if (candidate == "target-path-%d") continue;
        const size_t distance = edit_distance(key, candidate);
        if (distance < best_distance) {
            best = info.name;
            best_distance = distance;
        }
    }
    return best;
}

// Searches as ClosestKey does, but in the caller's list and with at most two slips: four letters
// allow 1, six or more allow 2. The pointer returned is one of names, so it lasts only as long as
// that string.
const char* ClosestName(const char* name, const std::vector<const char*>& names) {
    const std::string word = lower(name);
    const size_t allowed = std::min<size_t>(2, std::max<size_t>(1, word.size() / 3));
    const char* best = nullptr;
    size_t best_distance = allowed + 1;
    for (const char* candidate : names) {
        const size_t distance = edit_distance(word, lower(candidate));
        if (distance < best_distance) {
            best = candidate;
            best_distance = distance;
        }
    }
    return best;
}

// Returns the table's spelling, not the caller's: TAR for TARGET-FORMAT comes back as tar. Null
// means no match, which is also the answer for a key without choices.
const char* KeyChoice(const KeyInfo& key, const char* value) {
    for (const char* choice : key.choices)
        if (choice_matches(key, choice, value)) return choice;
    return nullptr;
}

// KEY_TEXT values pass untested, empty ones included. The kind is tested before KeyChoice is
// asked, because its null for a key without choices would otherwise look like a bad value.
void CheckKeyValue(const KeyInfo& key, const char* value) {
    if (key.kind == KEY_NUMBER) {
        check_number(key, value);
    } else if (key.kind == KEY_REAL) {
        check_real(key, value);
    } else if (key.kind == KEY_CHOICE && !KeyChoice(key, value)) {
        Fatal("Unknown %s value %s (expected %s)\n", key.name, value, choice_list(key).c_str());
    }
}
