// Stemmer choice ("STEMMER") and the S stemmer.
#pragma once

#include <cstddef>

extern int currentStemmer;  // 0 unset, 1 none, 2 Porter, 3 S

void Stem_InitCfg();
// Stems the NUL-terminated word in place with the configured stemmer.
char* Stem(char* word);
// The same for a word of known length; returns the stemmed length.
size_t StemLength(char* word, size_t length);
void s_stem(char* word);
