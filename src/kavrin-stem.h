// Stemmer choice ("STEMMER") and the S stemmer.
#pragma once

#include <cstddef>

// Longest term, in characters; longer runs are never terms, so no stemmer
// or stop list is given a longer word.
constexpr int TERM_MAX = 127;

// The stemmer "STEMMER" selects; unset until Stem_InitCfg has run.
enum StemmerChoice { STEMMER_UNSET = 0, STEMMER_NONE = 1, STEMMER_PORTER = 2, STEMMER_S = 3 };
extern StemmerChoice currentStemmer;

// Reads "STEMMER": exactly "porter" or "s" selects that stemmer, any other
// value (or none) no stemming.
void Stem_InitCfg();
// Stems the NUL-terminated word in place with the configured stemmer.
char* Stem(char* word);
// The same for a word of known length; returns the stemmed length.
size_t StemLength(char* word, size_t length);
// The S stemmer, in place: plural -ies becomes -y, -es -e, and -s goes
// (not after u or s).
void s_stem(char* word);
