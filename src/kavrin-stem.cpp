/*
 * Shortens words to their stems in place: Stem_InitCfg sets the algorithm from the configuration,
 * and Stem and StemLength act on that choice, leaving the word untouched when it is none or unset.
 */
#include "kavrin-stem.h"

#include <cstring>

#include "kavrin-config.h"
#include "kavrin-porterstemmer.h"

StemmerChoice currentStemmer = STEMMER_UNSET;

void Stem_InitCfg() {
    // Matched exactly: "Porter" or "S" select no stemming.
    const char* name = Config("STEMMER");
    if (name && std::strcmp(name, "porter") == 0)
        currentStemmer = STEMMER_PORTER;
    else if (name && std::strcmp(name, "s") == 0)
        currentStemmer = STEMMER_S;
    else
        currentStemmer = STEMMER_NONE;
}

namespace {

size_t s_stem_length(char* word, size_t len) {
    auto ends = [&](const char* suffix, size_t n) {
        return len >= n && std::memcmp(word + len - n, suffix, n) == 0;
    };
    // "queries" becomes "query"; a word in "eies" falls to the next branch and loses only its "s".
    if (len > 3 && ends("ies", 3) && !ends("eies", 4)) {
        word[len - 3] = 'y';
        len -= 2;
    } else if (len >= 3 && ends("es", 2) && !ends("aes", 3)) {
        len -= 1;
    } else if (len >= 2 && ends("s", 1) && !ends("us", 2) && !ends("ss", 2)) {
        len -= 1;
    }
    // Written even when nothing was cut, so word[len] must be writable.
    word[len] = '\0';
    return len;
}

}  // namespace

size_t StemLength(char* word, size_t length) {
    if (currentStemmer == STEMMER_PORTER) {
        // stem_ts2 takes and returns the last character's index, not a length.
        length = size_t(stem_ts2(word, int(length) - 1) + 1);
        word[length] = '\0';
    } else if (currentStemmer == STEMMER_S) {
        length = s_stem_length(word, length);
    }
    return length;
}

char* Stem(char* word) {
    StemLength(word, std::strlen(word));
    return word;
}

void s_stem(char* word) { s_stem_length(word, std::strlen(word)); }
