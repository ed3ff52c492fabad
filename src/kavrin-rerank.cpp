/*
 * Re-ranks the head of a signature ranking with BM25 over per-record term counts. Settings and
 * collection figures are gathered once by NewReranker; afterwards the Reranker is only read.
 * QueryTerms turns text into hashed, counted terms, and RerankRecords scores the head with them.
 * With feedback on, the best records of that first scoring yield an expanded query, which scores
 * the same head a second time. Query weights travel without idf and get it just before scoring, so
 * that both rounds treat them alike.
 */
#include "kavrin-rerank.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <unordered_map>

#include "kavrin-config.h"
#include "kavrin-process.h"
#include "kavrin-stats.h"
#include "superfasthash.h"

namespace {

// Defaults come from RerankSettings itself. The checks run even at depth 0, so a bad BM25-K1 ends
// the run although nothing would be re-ranked.
RerankSettings read_settings() {
    RerankSettings s;
    s.depth = ConfigInt("RERANK-DEPTH", 0);
    if (s.depth < 0) Fatal("RERANK-DEPTH %d is negative: write 0 (off) or a depth\n", s.depth);
    s.k1 = ConfigReal("BM25-K1", s.k1);
    s.b = ConfigReal("BM25-B", s.b);
    if (s.k1 < 0) Fatal("BM25-K1 %g is negative: write 0 or more (1.2 is usual)\n", s.k1);
    if (s.b < 0 || s.b > 1) Fatal("BM25-B %g is not between 0 and 1 (0.75 is usual)\n", s.b);
    s.feedback_docs = ConfigInt("RERANK-FEEDBACK-DOCS", 0);
    s.feedback_terms = ConfigInt("RERANK-FEEDBACK-TERMS", s.feedback_terms);
    s.feedback_weight = ConfigReal("RERANK-FEEDBACK-WEIGHT", s.feedback_weight);
    if (s.feedback_docs < 0)
        Fatal("RERANK-FEEDBACK-DOCS %d is negative: write 0 (off) or a number of documents\n",
              s.feedback_docs);
    if (s.feedback_terms < 1)
        Fatal("RERANK-FEEDBACK-TERMS %d: write the number of expansion terms, at least 1\n",
              s.feedback_terms);
    if (s.feedback_weight < 0 || s.feedback_weight > 1)
        Fatal(
            "RERANK-FEEDBACK-WEIGHT %g is not between 0 and 1 (the query's share, 0.5 is usual)\n",
            s.feedback_weight);
    return s;
}

// ln(N / df): positive for every term short of one in every document, so
// that no term of the query counts against a document that holds it.
double idf(const Reranker& r, uint32_t hash) {
    // Statistics keep the terms of two documents or more: any other term of
    // the collection is in one.
    const double df = std::clamp(double(TermDocFrequencyHash(hash)), 1.0, r.documents);
    // With 1000 records, a term in 10 of them gives ln 100, about 4.61, and one in all of them
    // gives 0. The clamp needs `documents` to be at least 1, which NewReranker ensures.
    return std::log(r.documents / df);
}

// BM25 of `record` for query terms whose weights already hold their idf.
double bm25(const Reranker& r, const std::vector<WeightedTerm>& weighted, int64_t record) {
    const ForwardRecord rec = ReadForwardRecord(r.terms, record);
    const RerankSettings& s = r.settings;
    const double relative = r.avg_length > 0 ? double(rec.length) / r.avg_length : 1.0;
    // At k1 1.2 and b 0.75, a record twice the average length gets 1.2 * (0.25 + 1.5) = 2.1. A
    // term found 3 times then adds its weight times 3 * 2.2 / 5.1, about 1.29.
    const double norm = s.k1 * (1 - s.b + s.b * relative);
    double score = 0;
    for (const WeightedTerm& t : weighted) {
        const int32_t tf = ForwardCount(rec, t.hash);
        // Absent terms must be skipped, not just for speed: with BM25-K1 0 the norm is 0 and the
        // division would be 0 / 0.
        if (tf > 0) score += t.weight * double(tf) * (s.k1 + 1) / (double(tf) + norm);
    }
    return score;
}

// Works on a copy, since the caller's plain weights are needed again by expanded_query; applying
// this twice would count idf twice.
std::vector<WeightedTerm> with_idf(const Reranker& r, std::vector<WeightedTerm> query) {
    for (WeightedTerm& t : query) t.weight *= idf(r, t.hash);
    return query;
}

struct Scored {
    uint32_t position;  // in the first-stage order
    double score;
};

// Scores the first `n` records for `query` and sorts them, best first.
std::vector<Scored> score_all(const Reranker& r, const std::vector<WeightedTerm>& query,
                              const int64_t* records, size_t n) {
    // Looked up once for the whole head, as idf does not depend on the record.
    const std::vector<WeightedTerm> weighted = with_idf(r, query);
    std::vector<Scored> scored(n);
    for (size_t i = 0; i < n; ++i) scored[i] = {uint32_t(i), bm25(r, weighted, records[i])};
    // Stability is what keeps equal scores in first-stage order.
    std::stable_sort(scored.begin(), scored.end(),
                     [](const Scored& x, const Scored& y) { return x.score > y.score; });
    return scored;
}

// The query mixed with a relevance model of the best `docs` records: each
// term's share of a record's length, weighed by the record's share of their
// scores; the model's `terms` heaviest terms, and the query's own, in
// `feedback_weight` : 1 - `feedback_weight`.
std::vector<WeightedTerm> expanded_query(const Reranker& r, const std::vector<WeightedTerm>& query,
                                         const int64_t* records, const std::vector<Scored>& best) {
    const RerankSettings& s = r.settings;
    const size_t docs = std::min(best.size(), size_t(s.feedback_docs));
    double score_sum = 0;
    for (size_t i = 0; i < docs; ++i) score_sum += std::max(best[i].score, 0.0);
    std::unordered_map<uint32_t, double> model;
    std::vector<ForwardTerm> terms;
    for (size_t i = 0; i < docs; ++i) {
        const ForwardRecord rec = ReadForwardRecord(r.terms, records[best[i].position]);
        // An empty record would divide by zero below. The share it leaves unused is made up for
        // when the model is scaled by `model_sum`.
        if (rec.length <= 0) continue;
        // Scores 6 and 2 give shares 0.75 and 0.25, so a term found 3 times in a 100-term record
        // of the first adds 0.0225. When no record scored above 0, they share equally.
        const double doc_weight =
            score_sum > 0 ? std::max(best[i].score, 0.0) / score_sum : 1.0 / double(docs);
        ForwardTerms(rec, terms);
        for (const ForwardTerm& t : terms)
            model[t.hash] += doc_weight * double(t.count) / double(rec.length);
    }
    std::vector<WeightedTerm> top;
    top.reserve(model.size());
    for (const auto& [hash, weight] : model) top.push_back({hash, weight});
    const size_t keep = std::min(top.size(), size_t(s.feedback_terms));
    // The map's iteration order is unspecified; breaking ties by hash makes the choice of kept
    // terms repeatable.
    auto heavier = [](const WeightedTerm& x, const WeightedTerm& y) {
        return x.weight != y.weight ? x.weight > y.weight : x.hash < y.hash;
    };
    std::partial_sort(top.begin(), top.begin() + ptrdiff_t(keep), top.end(), heavier);
    top.resize(keep);

    // Both sides are scaled to sum 1 before mixing, else raw counts would swamp the model's small
    // shares. For two query terms of count 1 and weight 0.5, each gets 0.25 from the query, plus
    // its part of the model's half if it is also among `top`.
    double model_sum = 0, query_sum = 0;
    for (const WeightedTerm& t : top) model_sum += t.weight;
    for (const WeightedTerm& t : query) query_sum += t.weight;
    std::unordered_map<uint32_t, double> mixed;
    for (const WeightedTerm& t : query)
        if (query_sum > 0) mixed[t.hash] += s.feedback_weight * t.weight / query_sum;
    for (const WeightedTerm& t : top)
        if (model_sum > 0) mixed[t.hash] += (1 - s.feedback_weight) * t.weight / model_sum;
    std::vector<WeightedTerm> out;
    for (const auto& [hash, weight] : mixed) out.push_back({hash, weight});
    // A fixed term order fixes the order in which bm25 adds up, so rounding cannot change scores
    // between runs.
    std::sort(out.begin(), out.end(),
              [](const WeightedTerm& x, const WeightedTerm& y) { return x.hash < y.hash; });
    return out;
}

}  // namespace

// The caller owns the result and releases it with DestroyReranker.
Reranker* NewReranker(const SignatureFile& sf) {
    RerankSettings settings = read_settings();
    if (settings.depth == 0) {
        if (settings.feedback_docs > 0)
            fprintf(stderr,
                    "Warning: RERANK-FEEDBACK-DOCS %d does nothing without RERANK-DEPTH: set the "
                    "depth of the second stage it expands from\n",
                    settings.feedback_docs);
        return nullptr;
    }
    auto* r = new Reranker;
    r->settings = settings;
    const char* path = Config("FORWARD-PATH");
    if (!path)
        Fatal(
            "RERANK-DEPTH %d scores documents by their terms, which are in the term file: set "
            "FORWARD-PATH to the term file kavrin index wrote with %s (index again with "
            "FORWARD-PATH set), or RERANK-DEPTH 0 for the signature ranking alone\n",
            settings.depth, sf.path.c_str());
    if (!OpenForwardFile(&r->terms, path))
        FatalCannotOpen("Term file could not be loaded (index with FORWARD-PATH set to make it).",
                        "FORWARD-PATH", path);
    // Record numbers of the signature file index the term file directly, so a term file from
    // another index would score the wrong documents.
    CheckForwardSource(r->terms, sf.path.c_str(), FingerprintSignatureFile(sf));
    // Going on without statistics would let idf clamp negative counts to 1, and rare and common
    // terms would weigh the same.
    if (TermDocFrequencyHash(0) < 0)  // no statistics loaded
        Fatal(
            "RERANK-DEPTH %d weighs terms by their document frequencies, which are in the term "
            "statistics: set TERMSTATS-PATH (made by kavrin termstats)\n",
            settings.depth);
    // At least 1 even for an empty file, which keeps the clamp and the logarithm in idf valid.
    r->documents = double(std::max<int64_t>(r->terms.records, 1));
    r->avg_length = r->terms.records > 0 ? double(r->terms.total_length) / r->documents : 0;
    return r;
}

void DestroyReranker(Reranker* reranker) { delete reranker; }

// Terms are known by hash alone, so two that share a hash are counted as one. A term occurring
// twice gets weight 2; the order is that of first occurrence.
std::vector<WeightedTerm> QueryTerms(const char* text, const int32_t charmask[256]) {
    std::vector<WeightedTerm> terms;
    ForEachQueryTerm(text, charmask, [&](char* term, size_t length) {
        const uint32_t hash = SuperFastHash(term, int(length));
        for (WeightedTerm& t : terms)
            if (t.hash == hash) {
                t.weight += 1;
                return;
            }
        terms.push_back({hash, 1});
    });
    return terms;
}

// Takes plain weights as QueryTerms gives them, and never expands the query, whatever the feedback
// settings.
double Bm25Score(const Reranker& r, const std::vector<WeightedTerm>& query, int64_t record) {
    return bm25(r, with_idf(r, query), record);
}

void RerankRecords(const Reranker& r, const std::vector<WeightedTerm>& query,
                   const int64_t* records, size_t n, std::vector<uint32_t>& order) {
    // Depth 100 over 3 records scores just 3.
    const size_t head = std::min(n, size_t(r.settings.depth));
    std::vector<Scored> scored = score_all(r, query, records, head);
    if (r.settings.feedback_docs > 0 && head > 0) {
        // Expansion needs the first scoring, both for the order and for the scores that weigh the
        // records. It can reorder the head but brings in no record from beyond it.
        const std::vector<WeightedTerm> expanded = expanded_query(r, query, records, scored);
        // Scored again in first-stage order, so that ties keep it.
        scored = score_all(r, expanded, records, head);
    }
    order.resize(n);
    for (size_t i = 0; i < head; ++i) order[i] = scored[i].position;
    // With n 5, depth 3 and scored positions 2, 0, 1, `order` becomes 2, 0, 1, 3, 4.
    std::iota(order.begin() + ptrdiff_t(head), order.end(), uint32_t(head));
}
