#include "kavrin-stem.h"

int currentStemmer = 0;

void Stem_InitCfg() {}
char* Stem(char* word) { return word; }
void s_stem(char* word) { (void)word; }
