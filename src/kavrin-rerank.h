// The exact second stage of a ranking: the first RERANK-DEPTH entries of the
// signature ranking scored with BM25 over the term file, and optionally
// re-scored with a query expanded from the best of them (a relevance model
// mixed with the query).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kavrin-forward.h"
#include "kavrin-sigfile.h"

// What the second stage does, as NewReranker reads it from the configuration.
struct RerankSettings {
    int32_t depth = 0;             // RERANK-DEPTH; 0: the stage is off
    double k1 = 1.2;               // BM25-K1
    double b = 0.75;               // BM25-B
    int32_t feedback_docs = 0;     // RERANK-FEEDBACK-DOCS; 0: no expansion
    int32_t feedback_terms = 10;   // RERANK-FEEDBACK-TERMS
    double feedback_weight = 0.5;  // RERANK-FEEDBACK-WEIGHT: the query's share
};

// A query's terms for scoring: hash and weight (occurrences in the query,
// or the expanded query's mix).
struct WeightedTerm {
    uint32_t hash;
    double weight;
};

// The second stage of one ranking run: its settings, the term file it scores
// from, and the collection figures BM25 needs.
struct Reranker {
    RerankSettings settings;
    ForwardFile terms;
    double documents = 0;   // N: the records of the signature file
    double avg_length = 0;  // mean terms counted per record
};

// Reads the settings; null when RERANK-DEPTH is unset or 0. Otherwise opens
// FORWARD-PATH and checks that it belongs to `sf`, and that term statistics
// (for document frequencies) are loaded; any failure ends the run.
Reranker* NewReranker(const SignatureFile& sf);
void DestroyReranker(Reranker* reranker);  // unmaps the term file; null: nothing

// The terms of a query text, made as `charmask` and the analysis settings
// make a document's, each once with its count as weight.
std::vector<WeightedTerm> QueryTerms(const char* text, const int32_t charmask[256]);

// The BM25 score of record `record` for `query`.
double Bm25Score(const Reranker& r, const std::vector<WeightedTerm>& query, int64_t record);

// The second stage over records[0 .. n - 1], given in first-stage order:
// the first min(n, depth) are scored (and, with feedback, scored again by
// the expanded query) and `order` receives their positions in the new
// order, higher scores first and, among equal scores, the first stage's
// order; the positions from depth on follow in their first-stage order.
void RerankRecords(const Reranker& r, const std::vector<WeightedTerm>& query,
                   const int64_t* records, size_t n, std::vector<uint32_t>& order);
