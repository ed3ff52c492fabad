// Signatures: the weighted accumulation of term vectors into a document's
// or query's accumulators, the term weights, and the flattening to bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct Document;
struct SignatureCache;

// A document's or a query's signature while it is made: the fields of its
// record and its W accumulators.
struct Signature {
    std::string name;
    int32_t unique_terms = 0;
    int32_t text_length = 0;
    int32_t total_terms = 0;
    int32_t quality = 0;
    int32_t offset_begin = 2147483647;
    int32_t offset_end = -1;
    int32_t reserved1 = 0;
    int32_t reserved2 = 0;
    std::vector<int32_t> values;  // W accumulators
    // The record's bytes in the term file (FORWARD-PATH), encoded by term
    // extraction; empty when no term file is written.
    std::vector<unsigned char> terms;
};

// A signature named `name` (may be null: no name) with W accumulators at 0.
Signature* NewSignature(const char* name);
// Copies the counts of `doc` and its DocumentQuality into the record fields
// of `sig`, the reserved fields cleared.
void SignatureSetValues(Signature* sig, const Document* doc);
// Adds the term vector of `term` weighted for tf occurrences in a text of
// dl terms (the weight under SIGNATURE-WEIGHTING) times `factor`.
void SignatureAddWeighted(SignatureCache* cache, Signature* sig, const char* term, int32_t tf,
                          int32_t dl, double factor);
// A query has no length of its own: its terms are added with dl
// QUERY_LENGTH (and tf 1).
constexpr int32_t QUERY_LENGTH = 0;
// SignatureAddWeighted of `text`; when `weighted`, a text "term:factor"
// adds `term` times the decimal factor (0 when it cannot be read).
void SignatureAdd(SignatureCache* cache, Signature* sig, const char* text, int32_t tf, int32_t dl,
                  int weighted);
// SignatureAdd, widening the signature's text span to [start, end].
void SignatureAddOffset(SignatureCache* cache, Signature* sig, const char* text, int32_t tf,
                        int32_t dl, int32_t start, int32_t end, int weighted);
// SignatureAddOffset for a term of `length` bytes whose SuperFastHash the
// caller already has. `vector_slot` (may be null) is where the term-vector
// cache of `cache` (or its shared store, as -2 - slot) last held the term,
// -1 when not known: checked before the cache's index is searched, and
// updated.
void SignatureAddHashed(SignatureCache* cache, Signature* sig, const char* term, size_t length,
                        uint32_t hash, int32_t* vector_slot, int32_t tf, int32_t dl, int32_t start,
                        int32_t end, int weighted);
// Packed bits (accumulator > 0) and mask (accumulator != 0), ceil(W/8) bytes
// each; either output may be null.
void FlattenSignature(const Signature* sig, unsigned char* bits, unsigned char* mask);
// The first `nbytes` bytes of the bits of FlattenSignature, those past the
// accumulators 0: the bits of a record of fixed width.
void FlattenSignatureBits(const Signature* sig, size_t nbytes, unsigned char* bits);
// Sets each accumulator to +1 where reals[i] > 0, else -1 (W reals).
void SignatureFillDoubles(Signature* sig, const double* reals);
// Prints the first 128 accumulators on one line of standard output.
void SignaturePrint(const Signature* sig);
// Frees `sig` (may be null).
void SignatureDestroy(Signature* sig);

// The integer weight of a term seen tf times in a document of dl terms;
// cf is TermFrequencyStats of the term (-1: no statistics, 0: unknown) and
// total the collection's term count. Clamped to the 32-bit range.
int32_t TermWeight(int32_t tf, int32_t dl, int32_t cf, int32_t total);
// The weight under SIGNATURE-WEIGHTING tfidf of a term seen tf times in a
// document, or in a query (`query`); df is the term's doc_freq (-1: no
// statistics, 0: unknown) among `documents`. idf = ln(1 + (documents - df +
// 0.5) / (df + 0.5)): a document's term weighs 1000 x tf x sqrt(idf), a
// query's 1000 x tf x idf, and without statistics both 1000 x tf.
int32_t TfIdfWeight(int32_t tf, int32_t df, int64_t documents, bool query);
// What SignatureAdd of `text` with these tf, dl and `weighted` adds at each
// position of the term's vector: the weight under SIGNATURE-WEIGHTING and
// the loaded statistics, times a "term:factor" factor.
int32_t SignatureTermWeight(const char* text, int32_t tf, int32_t dl, int weighted);
