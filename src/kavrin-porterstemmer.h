// The Porter (1980) stemmer, in place and allocation-free.
#pragma once

// The working state of one stemming: the word and the offsets the steps move.
struct Stemmer;

// Stems word[0..end]; returns the new offset of the last character. The
// caller terminates the word after it.
int stem_ts2(char* word, int end);
// stem_ts2 with the caller's state, which any word may use next.
int stem_ts(Stemmer* stemmer, char* word, int end);
// A state for stem_ts, and its release.
Stemmer* create_stemmer();
void free_stemmer(Stemmer* stemmer);
