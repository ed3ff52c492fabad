#include "kavrin-process.h"

#include "kavrin-document.h"

void Process_InitCfg() {}
void ProcessFile(SignatureCache* cache, Document* doc) { (void)cache; FreeDocument(doc); }
void FillCharmask(const char* value, int32_t table[256]) { (void)value; for (int i = 0; i < 256; ++i) table[i] = 0; }
bool NormaliseTerm(char* term) { (void)term; return true; }
