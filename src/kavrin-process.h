// Term extraction: a document's text becomes terms, segments and
// signatures (index mode) or term statistics (no cache: termstats mode).
#pragma once

#include <cstdint>

struct Document;
struct SignatureCache;

void Process_InitCfg();
// Consumes `doc`: it is always released before the call returns.
void ProcessFile(SignatureCache* cache, Document* doc);

// Fills a 256-entry character class table from a "CHARMASK" value
// ("alpha", "alnum", "all", any case); any other value or null marks none.
void FillCharmask(const char* value, int32_t table[256]);

// Turns a raw run of term characters (NUL-terminated, at most 127 bytes) into
// its term in place: lower-cased and stemmed. Returns false when the result
// is a stop word. Shared by documents and queries so that both meet in the
// same form.
bool NormaliseTerm(char* term);
