#include "kavrin-stop.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>

#include "kavrin-config.h"
#include "kavrin-file.h"
#include "kavrin-process.h"
#include "kavrin-stem.h"

namespace {

// Longest stop word, as long as the longest term.
constexpr size_t STOPWORD_MAX = TERM_MAX;
// Largest stop list read: far above any real list of words.
constexpr uint64_t STOPLIST_FILE_MAX = 64 * MiB_BYTES;

// Lookups by string_view, so that testing a term allocates nothing.
struct WordHash {
    using is_transparent = void;
    size_t operator()(std::string_view word) const { return std::hash<std::string_view>{}(word); }
};

std::unordered_set<std::string, WordHash, std::equal_to<>> stoplist;

// Lower-cases, stems and stores one word unless it is already present.
void add_stopword(char* word) {
    for (char* c = word; *c; ++c)
        if (*c >= 'A' && *c <= 'Z') *c = char(*c - 'A' + 'a');
    Stem(word);
    std::string_view stemmed(word);
    if (stoplist.find(stemmed) == stoplist.end()) stoplist.emplace(stemmed);
}

bool is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

void Stop_InitCfg() {
    const char* path = Config("STOPLIST");
    if (!path) return;
    const FilePtr file(OpenRegularFile(path, "STOPLIST", STOPLIST_FILE_MAX));
    if (!file) {
        std::fprintf(stderr, "Unable to load stoplist: %s\n", path);
        return;
    }
    // A word longer than any term can never match one: it is skipped whole.
    char word[STOPWORD_MAX + 1];
    size_t len = 0;
    bool too_long = false;
    for (;;) {
        int c = std::getc(file.get());
        if (c == EOF || is_space(c)) {
            if (len > 0 && !too_long) {
                word[len] = '\0';
                add_stopword(word);
            }
            len = 0;
            too_long = false;
            if (c == EOF) break;
        } else if (len < STOPWORD_MAX) {
            word[len++] = char(c);
        } else {
            too_long = true;
        }
    }
}

void Stop_Reset() { stoplist.clear(); }

int IsStopword(const char* term) { return IsStopword(std::string_view(term)); }

int IsStopword(std::string_view term) {
    if (stoplist.empty()) return 0;
    return stoplist.find(term) != stoplist.end() ? 1 : 0;
}

size_t StopwordCount() { return stoplist.size(); }
