#include "kavrin-stop.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kavrin-config.h"
#include "kavrin-file.h"
#include "kavrin-stem.h"
#include "superfasthash.h"

namespace {

// Longest stop word, as long as the longest term.
constexpr size_t STOPWORD_MAX = TERM_MAX;
// Largest stop list read: far above any real list of words.
constexpr uint64_t STOPLIST_FILE_MAX = 64 * MiB_BYTES;

// The stop words, their bytes one after another, found through an
// open-addressing index of word numbers + 1 (0: a free cell) kept at most
// half full: a term is tested with one hash and, as a rule, one cell and
// one comparison.
struct StopList {
    std::string bytes;
    std::vector<uint32_t> at, length;  // of each word in `bytes`
    std::vector<uint32_t> cells;

    size_t size() const { return at.size(); }
    void clear() { *this = StopList(); }

    static size_t hash_of(std::string_view word) {
        return SuperFastHash(word.data(), int(word.size()));
    }

    // The cell of `word`, or the free cell where it belongs.
    uint32_t& cell_of(std::string_view word) {
        const size_t mask = cells.size() - 1;
        for (size_t i = hash_of(word) & mask;; i = (i + 1) & mask) {
            uint32_t& cell = cells[i];
            if (cell == 0 || std::string_view(bytes).substr(at[cell - 1], length[cell - 1]) == word)
                return cell;
        }
    }

    bool contains(std::string_view word) { return !cells.empty() && cell_of(word) != 0; }

    void add(std::string_view word) {
        if (contains(word)) return;
        at.push_back(uint32_t(bytes.size()));
        length.push_back(uint32_t(word.size()));
        bytes.append(word);
        if (2 * size() > cells.size()) {
            cells.assign(std::bit_ceil(std::max<size_t>(64, 4 * size())), 0);
            for (size_t k = 0; k < size(); ++k)
                cell_of(std::string_view(bytes).substr(at[k], length[k])) = uint32_t(k + 1);
        } else {
            cell_of(word) = uint32_t(size());
        }
    }
};

StopList stoplist;

// Lower-cases, stems and stores one word unless it is already present.
void add_stopword(char* word) {
    for (char* c = word; *c; ++c)
        if (*c >= 'A' && *c <= 'Z') *c = char(*c - 'A' + 'a');
    Stem(word);
    stoplist.add(word);
}

bool is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

void Stop_InitCfg() {
    const char* path = Config("STOPLIST");
    if (!path) return;
    const FilePtr file(OpenRegularFile(path, "STOPLIST", STOPLIST_FILE_MAX));
    // Going on without the stop words would index every common word and
    // quietly lower the ranking.
    if (!file)
        Fatal(
            "Cannot read STOPLIST %s: %s; name a file of stop words (a relative path is from the "
            "working directory, ${CONFIG-DIR}/ from the configuration file's folder) or unset "
            "it (-unset STOPLIST)\n",
            path, std::strerror(errno));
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

int IsStopword(std::string_view term) { return stoplist.contains(term) ? 1 : 0; }

size_t StopwordCount() { return stoplist.size(); }
