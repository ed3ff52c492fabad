#include "kavrin-porterstemmer.h"

#include <cstdint>

struct Stemmer {
    char* word;
    int32_t end;
    int32_t mark;
};
int stem_ts(Stemmer* stemmer, char* word, int end) { (void)stemmer; (void)word; return end; }
int stem_ts2(char* word, int end) { (void)word; return end; }
Stemmer* create_stemmer() { return new Stemmer{}; }
void free_stemmer(Stemmer* stemmer) { delete stemmer; }
