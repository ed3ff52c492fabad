// The Porter (1980) stemmer, in place and allocation-free.
#pragma once

struct Stemmer;

// Stems word[0..end]; returns the new offset of the last character. The
// caller terminates the word after it.
int stem_ts2(char* word, int end);
int stem_ts(Stemmer* stemmer, char* word, int end);
Stemmer* create_stemmer();
void free_stemmer(Stemmer* stemmer);
