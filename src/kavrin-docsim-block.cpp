#include "kavrin-docsim.h"
#include "kavrin-issl.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kavrin-kernel.h"

#if defined(__GNUC__)
#define KAVRIN_BLOCK_PREFETCH(address) __builtin_prefetch(address)
#else
#define KAVRIN_BLOCK_PREFETCH(address) ((void)0)
#endif

namespace {

// Queries of one block at most. More share more table lines per pass, but
// each holds its hits until the block's last slice is done.
constexpr int32_t kMaxBlockQueries = 64;
// Bytes of hits a block aims to hold at once: a few MiB per thread, so that
// eight threads' hit streams do not crowd the table out of the shared cache.
constexpr double kHitBudgetBytes = 6.0 * 1048576;
// Probes are put in order by the top bits of their slice value only: within
// a bucket the list starts lie in a few lines and the lists close together.
constexpr int32_t kBucketBits = 10;
// Probes whose list starts, and lists whose postings, are fetched ahead of
// the one being copied.
constexpr size_t kStartsAhead = 64;
constexpr size_t kListAhead = 24;
// Entries every list copy writes at once (the lists of at most this many
// records).
constexpr size_t kCopyChunk = 8;
// Hits whose scores are fetched ahead of the one being added.
constexpr size_t kScoreAhead = 16;

}  // namespace

struct DocsimBlockScratch {
    std::vector<uint32_t> values;   // slice values of the block's queries, query by query
    std::vector<uint64_t> probes;   // value << 16 | agree << 8 | query, in mask order
    std::vector<uint64_t> ordered;  // the same, by bucket
    std::vector<uint32_t> buckets;
    std::vector<std::vector<uint32_t>> hits;  // per query: record | agree << record bits
    std::vector<size_t> hit_count;
    std::vector<uint32_t> histogram;  // candidates per score, four tables, zero between queries
    std::vector<uint16_t> candidate_scores;
    std::vector<uint64_t> once,
        twice;  // bit r: record r met at least once, twice; zero between queries
    std::vector<uint32_t> repeated;  // the hits of records met twice or more
    int32_t dense_queries = 0;       // queries left that skip the two-hit filter
    std::vector<uint32_t> selected, ties;
    std::vector<const unsigned char*> rerank;
    std::vector<int32_t> distances;
    std::vector<DocsimSlot> slots;
    KernelQuery kernel_query;
};

DocsimBlockScratch* NewDocsimBlockScratch(int32_t signatures) {
    (void)signatures;
    DocsimBlockScratch* s = new DocsimBlockScratch;
    s->buckets.assign(size_t(1) << kBucketBits, 0);
    s->hits.resize(kMaxBlockQueries);
    s->hit_count.assign(kMaxBlockQueries, 0);
    return s;
}

void FreeDocsimBlockScratch(DocsimBlockScratch* scratch) { delete scratch; }

namespace {

inline uint32_t probe_value(uint64_t p) { return uint32_t(p >> 16); }

// Puts the probes of slice j of every query of the block into bucket order.
size_t order_probes(const DocsimJob& job, DocsimBlockScratch* s, int32_t j, int32_t queries,
                    int64_t masks) {
    const SliceLayout& sl = *job.slices;
    const int32_t width = sl.width[size_t(j)];
    const int32_t bits = std::min(width, kBucketBits);
    const int32_t shift = width - bits;
    uint32_t* buckets = s->buckets.data();
    std::fill_n(buckets, size_t(1) << bits, 0u);
    uint64_t* probes = s->probes.data();
    size_t n = 0;
    const uint32_t limit = uint32_t(1) << width;
    for (int32_t b = 0; b < queries; ++b) {
        const uint32_t value = s->values[size_t(b) * size_t(sl.count) + size_t(j)];
        for (int64_t m = 0; m < masks; ++m) {
            const uint32_t v = value ^ job.masks[m];
            const int32_t agree = width - job.mask_bits[m];
            // Masks reaching past a narrow slice, and one flipping every
            // bit, add nothing to any score.
            if (v >= limit || agree <= 0) continue;
            probes[n++] = uint64_t(v) << 16 | uint64_t(agree) << 8 | uint64_t(b);
            ++buckets[v >> shift];
        }
    }
    uint32_t at = 0;
    for (size_t i = 0; i < size_t(1) << bits; ++i) {
        const uint32_t c = buckets[i];
        buckets[i] = at;
        at += c;
    }
    uint64_t* ordered = s->ordered.data();
    for (size_t i = 0; i < n; ++i) ordered[buckets[probe_value(probes[i]) >> shift]++] = probes[i];
    return n;
}

// Appends the records of every probed list of slice j to the hits of the
// probe's query, each tagged with the agreeing bits the list adds.
void gather_hits(const DocsimJob& job, DocsimBlockScratch* s, int32_t j, size_t n,
                 int record_bits) {
    const uint32_t* starts = job.slice_starts[j];
    const uint32_t* lists = job.postings + size_t(j) * size_t(job.header.signatures);
    const uint64_t* ordered = s->ordered.data();
    const uint32_t* table_end =
        job.postings + size_t(job.slices->count) * size_t(job.header.signatures);
    for (size_t i = 0; i < n; ++i) {
        if (i + kStartsAhead < n)
            KAVRIN_BLOCK_PREFETCH(starts + probe_value(ordered[i + kStartsAhead]));
        if (i + kListAhead < n)
            KAVRIN_BLOCK_PREFETCH(lists + starts[probe_value(ordered[i + kListAhead])]);
        const uint64_t p = ordered[i];
        const uint32_t v = probe_value(p);
        const uint32_t from = starts[v], to = starts[v + 1];
        if (from == to) continue;
        const size_t b = size_t(p & 0xff);
        const uint32_t tag = uint32_t((p >> 8) & 0xff) << record_bits;
        std::vector<uint32_t>& hits = s->hits[b];
        size_t& count = s->hit_count[b];
        const size_t len = to - from;
        if (count + len + kCopyChunk > hits.size())
            hits.resize(std::max(2 * hits.size(), count + len + kCopyChunk));
        uint32_t* out = hits.data() + count;
        const uint32_t* list = lists + from;
        if (len <= kCopyChunk && list + kCopyChunk <= table_end) {
            // A whole chunk, whatever the list's length: most lists are a
            // few records long, and a loop over their lengths would
            // mispredict its end at nearly every list. The entries past the
            // list are overwritten by the next one.
            for (size_t k = 0; k < kCopyChunk; ++k) out[k] = list[k] | tag;
        } else {
            for (size_t k = 0; k < len; ++k) out[k] = list[k] | tag;
        }
        count += len;
    }
}

// Sums one query's hits into scores, selects its R candidates (highest
// score, equal scores by ascending record), re-ranks them exactly and
// stores the result.
void answer_query(const DocsimJob& job, const HammingKernel& kernel, DocsimThreadState* state,
                  DocsimBlockScratch* s, int32_t b, const unsigned char* query, int record_bits,
                  bool two_hits_win, DocsimResult* result) {
    const SignatureSet& set = *job.signatures;
    uint16_t* scores = state->scores;
    uint32_t* candidates = state->candidates;
    const uint32_t* hits = s->hits[size_t(b)].data();
    size_t n = s->hit_count[size_t(b)];
    const uint32_t record_mask = (uint32_t(1) << record_bits) - 1;
    const size_t want_at_most = size_t(std::max(job.rerank, 0));
    size_t count = 0;
    if (two_hits_win && s->dense_queries == 0) {
        // Two hits outscore any one, so while at least R records are met
        // twice the R best are among them: only their hits are scored, and
        // the rest cost two bit operations each in tables that stay in cache.
        uint64_t* once = s->once.data();
        uint64_t* twice = s->twice.data();
        for (size_t i = 0; i < n; ++i) {
            const uint32_t r = hits[i] & record_mask;
            const uint64_t bit = uint64_t(1) << (r & 63);
            twice[r >> 6] |= once[r >> 6] & bit;
            once[r >> 6] |= bit;
        }
        if (s->repeated.size() < n) s->repeated.resize(n);
        uint32_t* repeated = s->repeated.data();
        size_t m = 0;
        for (size_t i = 0; i < n; ++i) {
            const uint32_t r = hits[i] & record_mask;
            repeated[m] = hits[i];
            m += (twice[r >> 6] >> (r & 63)) & 1;
        }
        if (s->once.size() < n) {
            std::fill(s->once.begin(), s->once.end(), 0);
            std::fill(s->twice.begin(), s->twice.end(), 0);
        } else {
            for (size_t i = 0; i < n; ++i) {
                const uint32_t r = hits[i] & record_mask;
                once[r >> 6] = 0;
                twice[r >> 6] = 0;
            }
        }
        for (size_t i = 0; i < m; ++i) {
            const uint32_t r = repeated[i] & record_mask;
            const uint16_t was = scores[r];
            candidates[count] = r;
            count += was == 0;
            scores[r] = uint16_t(was + uint16_t(repeated[i] >> record_bits));
        }
        if (count < want_at_most) {
            // Too few: every candidate is scored below, and the next
            // queries, likely alike, go there at once.
            for (size_t i = 0; i < count; ++i) scores[candidates[i]] = 0;
            count = 0;
            s->dense_queries = 16;
        } else {
            n = 0;  // scored
        }
    } else if (s->dense_queries > 0) {
        --s->dense_queries;
    }
    for (size_t i = 0; i < n; ++i) {
        if (i + kScoreAhead < n)
            KAVRIN_BLOCK_PREFETCH(scores + (hits[i + kScoreAhead] & record_mask));
        const uint32_t r = hits[i] & record_mask;
        const uint16_t add = uint16_t(hits[i] >> record_bits);
        // Branch-free: a record met before is written and not counted.
        const uint16_t was = scores[r];
        candidates[count] = r;
        count += was == 0;
        scores[r] = uint16_t(was + add);
    }
    s->hit_count[size_t(b)] = 0;

    // The score at which the R best are cut: every candidate above it is
    // taken, and of those at it the lowest-numbered.
    const size_t want = std::min(count, want_at_most);
    s->selected.clear();
    s->ties.clear();
    if (want == count) {
        // Every candidate is re-ranked: no cut to find.
        for (size_t i = 0; i < count; ++i) scores[candidates[i]] = 0;
        s->selected.assign(candidates, candidates + count);
    } else {
        // The candidates' scores side by side, and their counts per score in
        // four tables taken in turn, so that runs of equal scores do not wait
        // on one counter.
        if (s->candidate_scores.size() < count) s->candidate_scores.resize(count);
        uint16_t* own = s->candidate_scores.data();
        const size_t values = s->histogram.size() / 4;
        uint32_t* histogram = s->histogram.data();
        for (size_t i = 0; i < count; ++i) {
            if (i + kScoreAhead < count)
                KAVRIN_BLOCK_PREFETCH(scores + candidates[i + kScoreAhead]);
            const uint32_t r = candidates[i];
            own[i] = scores[r];
            scores[r] = 0;
            ++histogram[(i & 3) * values + own[i]];
        }
        int64_t cut = int64_t(values);
        size_t above = 0;
        while (--cut > 0) {
            const size_t c = histogram[size_t(cut)] + histogram[values + size_t(cut)] +
                             histogram[2 * values + size_t(cut)] +
                             histogram[3 * values + size_t(cut)];
            if (above + c >= want) break;
            above += c;
        }
        std::fill(s->histogram.begin(), s->histogram.end(), 0u);
        for (size_t i = 0; i < count; ++i) {
            if (own[i] > cut)
                s->selected.push_back(candidates[i]);
            else if (own[i] == cut)
                s->ties.push_back(candidates[i]);
        }
    }
    const size_t from_ties = want - s->selected.size();
    if (from_ties < s->ties.size())
        std::nth_element(s->ties.begin(), s->ties.begin() + ptrdiff_t(from_ties), s->ties.end());
    s->selected.insert(s->selected.end(), s->ties.begin(),
                       s->ties.begin() + ptrdiff_t(std::min(from_ties, s->ties.size())));
    std::sort(s->selected.begin(), s->selected.end());

    // In record order, so that the stable sort by distance below leaves
    // equal distances by record number.
    const size_t k = s->selected.size();
    s->rerank.resize(k);
    s->distances.resize(k);
    for (size_t i = 0; i < k; ++i)
        s->rerank[i] = RecordAt(set, s->selected[i]) + set.layout.bits_offset;
    SetKernelQuery(&s->kernel_query, job.header.width, query, nullptr);
    kernel.gathered(s->kernel_query, s->rerank.data(), k, s->distances.data());
    s->slots.resize(k);
    for (size_t i = 0; i < k; ++i)
        s->slots[i] = DocsimSlot{job.header.width - s->distances[i], s->distances[i],
                                 int32_t(s->selected[i])};
    StoreDocsimResult(result, s->slots, set, job.topk);
}

}  // namespace

void* BlockedDocsimJob(void* job_ptr, void* state_ptr) {
    DocsimJob* job = static_cast<DocsimJob*>(job_ptr);
    DocsimThreadState* state = static_cast<DocsimThreadState*>(state_ptr);
    DocsimBlockScratch* s = state->block;
    const SignatureSet& set = *job->signatures;
    const SliceLayout& sl = *job->slices;
    const int64_t masks = std::min(job->p1, job->p2);
    const int64_t records = job->header.signatures;
    int record_bits = 1;
    while ((int64_t(1) << record_bits) < records) ++record_bits;

    // As many queries per block as keep the expected hits (each list holds
    // M / 2^w records on average) within the budget.
    double expected = 0;
    for (int32_t j = 0; j < sl.count; ++j)
        expected += double(masks) * double(records) / double(uint64_t(1) << sl.width[size_t(j)]);
    const int32_t block = int32_t(std::clamp(kHitBudgetBytes / (4.0 * std::max(expected, 1.0)), 1.0,
                                             double(kMaxBlockQueries)));

    s->values.resize(size_t(block) * size_t(sl.count));
    s->probes.resize(size_t(block) * size_t(std::max<int64_t>(masks, 1)));
    s->ordered.resize(s->probes.size());
    s->histogram.assign(4 * (size_t(job->header.width) + 1), 0);
    const HammingKernel kernel = ChooseKernel(job->header.width);
    // Whether any two hits add up to more than any one hit: the fewest
    // agreeing bits a probe adds against the most.
    int32_t narrowest = INT32_MAX, widest = 0;
    for (int32_t j = 0; j < sl.count; ++j) {
        narrowest = std::min(narrowest, sl.width[size_t(j)]);
        widest = std::max(widest, sl.width[size_t(j)]);
    }
    const int32_t flipped = masks > 0 ? job->mask_bits[masks - 1] : 0;
    const bool two_hits_win = 2 * std::max(1, narrowest - flipped) > widest;
    s->once.assign(size_t(records / 64 + 1), 0);
    s->twice.assign(size_t(records / 64 + 1), 0);
    s->dense_queries = 0;

    const int32_t queries = std::max(job->end - job->first, 0);
    job->results.resize(size_t(queries));
    auto query_bits = [&](int32_t q) {
        return (job->queries
                    ? job->queries + size_t(q - job->first) * size_t(set.layout.record_size)
                    : RecordAt(set, q)) +
               set.layout.bits_offset;
    };
    for (int32_t q0 = job->first; q0 < job->end; q0 += block) {
        const int32_t nb = std::min(block, job->end - q0);
        for (int32_t b = 0; b < nb; ++b) {
            const unsigned char* bits = query_bits(q0 + b);
            for (int32_t j = 0; j < sl.count; ++j)
                s->values[size_t(b) * size_t(sl.count) + size_t(j)] =
                    SliceValue(bits, sl.begin[size_t(j)], sl.width[size_t(j)]);
        }
        for (int32_t j = 0; j < sl.count; ++j) {
            const size_t n = order_probes(*job, s, j, nb, masks);
            gather_hits(*job, s, j, n, record_bits);
        }
        for (int32_t b = 0; b < nb; ++b)
            answer_query(*job, kernel, state, s, b, query_bits(q0 + b), record_bits, two_hits_win,
                         &job->results[size_t(q0 + b - job->first)]);
    }
    return nullptr;
}
