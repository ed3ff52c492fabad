// Term extraction: a document's text becomes terms, segments and
// signatures (index mode) or term statistics (no cache: termstats mode).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "kavrin-stem.h"

struct Document;
struct SignatureCache;

// Reads how text becomes terms and segments: CHARMASK, SPLIT-TYPE (which
// then needs SPLIT-MAX and SPLIT-MIN), TARGET-FORMAT-FILTER,
// TALVEN-TERMWEIGHTS, MAX-DOCUMENT-BYTES, and whether FORWARD-PATH asks for
// each document's terms.
void Process_InitCfg();
// Consumes `doc`: it is always released before the call returns.
void ProcessFile(SignatureCache* cache, Document* doc);

// Fills a 256-entry character class table from a "CHARMASK" value
// ("alpha", "alnum", "all", any case); any other value or null marks none.
void FillCharmask(const char* value, int32_t table[256]);

// Turns a raw run of term characters (NUL-terminated, at most TERM_MAX bytes) into
// its term in place: lower-cased and stemmed. Returns false when the result
// is a stop word. Shared by documents and queries so that both meet in the
// same form.
bool NormaliseTerm(char* term);

// Calls `take` with each term of a query text in text order, made as a
// document's terms are: runs of `charmask` characters (longer runs than
// TERM_MAX dropped), lower-cased and stemmed, stop words left out. The term
// is NUL-terminated; `take` may change it.
void ForEachQueryTerm(const char* text, const int32_t charmask[256],
                      const std::function<void(char* term, size_t length)>& take);

// Calls `take` with each run [start, end) of term characters of the
// `length` bytes of `text`, in text order, as the scan of a document finds
// them: CHARMASK, and the TARGET-FORMAT-FILTER markup filter when
// `filtered` (query texts are not filtered). Runs longer than TERM_MAX,
// which make no term, are included.
void ForEachRun(const char* text, size_t length, bool filtered,
                const std::function<void(size_t start, size_t end)>& take);

// Bytes of a document's text that are indexed (MAX-DOCUMENT-BYTES).
int32_t MaxDocumentBytes();

// One distinct term of a segment.
struct TermEntry {
    const char* term;      // lower-cased and stemmed, NUL-terminated; valid during the handler
    int32_t count;         // occurrences in the segment
    int32_t offset_begin;  // smallest start offset of an occurrence
    int32_t offset_end;    // largest start offset plus raw run length
    uint32_t length;       // bytes of `term`
    uint32_t hash;         // SuperFastHash of `term`: the key of statistics and caches
    // Where this thread's term-vector cache last held the term (-1: not
    // known), kept with the term across documents; the signature module
    // checks and updates it. Valid during the handler.
    int32_t* vector_slot;
};

// Receives each segment's distinct terms in order of first occurrence.
using SegmentHandler = void (*)(void* context, const TermEntry* entries, size_t count);

// The scan behind ProcessFile: reads the `length` bytes of `text` into terms
// by the current settings and hands every segment that holds a term to
// `handler`. A NUL byte is a byte like any other that is no term character.
// With `segmented` false (termstats mode) the whole text is one segment.
void ExtractTerms(const char* text, size_t length, bool segmented, SegmentHandler handler,
                  void* context);
