#include "kavrin-docsim.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kavrin-config.h"
#include "kavrin-kernel.h"
#include "kavrin-mpi.h"
#include "kavrin-output.h"
#include "kavrin-progress.h"
#include "kavrin-timer.h"
#include "kavrin-workers.h"

namespace {
constexpr double MiB = 1048576.0;
}  // namespace

namespace {

void free_thread_state(DocsimThreadState* state) {
    free(state->scores);
    free(state->candidates);
    FreeDocsimBlockScratch(state->block);
}

// Adds the list's agreeing bits to the score of each of its records; a
// record met for the first time becomes the next candidate. Returns the
// new candidate count.
inline int32_t score_list(const DocsimList& list, uint16_t* scores, uint32_t* candidates,
                          int32_t count) {
    const uint16_t agree = uint16_t(list.agree);
    for (const uint32_t* p = list.begin; p != list.end; ++p) {
        const uint32_t d = *p;
        if (scores[d] == 0) candidates[count++] = d;
        scores[d] = uint16_t(scores[d] + agree);
    }
    return count;
}

}  // namespace

int64_t ProbeCount(int32_t slice_width, int32_t radius) {
    int64_t total = 0, binomial = 1;  // C(sw, k)
    for (int32_t k = 0; k <= std::min(radius, slice_width); ++k) {
        total += binomial;
        binomial = binomial * (slice_width - k) / (k + 1);
    }
    return total;
}

std::vector<uint32_t> MakeProbeMasks(int32_t slice_width, int32_t radius) {
    std::vector<uint32_t> masks;
    masks.reserve(size_t(ProbeCount(slice_width, radius)));
    const uint32_t values = uint32_t(1) << slice_width;
    for (uint32_t m = 0; m < values; ++m)
        if (std::popcount(m) <= radius) masks.push_back(m);
    std::stable_sort(masks.begin(), masks.end(),
                     [](uint32_t a, uint32_t b) { return bitcount_compar(&a, &b) < 0; });
    return masks;
}

#if defined(__GNUC__)
#define KAVRIN_PREFETCH(address) __builtin_prefetch(address)
#else
#define KAVRIN_PREFETCH(address) ((void)0)
#endif

namespace {

// Candidate generation is a pipeline over the query's probes, so that the
// table's cache misses overlap: the list starts of the probe kStartsAhead
// on are fetched while a probe's starts are read and its list's head is
// fetched, and a list is scored kListsAhead lists after it was found.
// Shallower, the misses wait on each other; deeper, the fetches outrun
// what the core keeps in flight.
constexpr size_t kStartsAhead = 24;
constexpr size_t kListsAhead = 16;
static_assert(kStartsAhead < DocsimProbeRing && kListsAhead < DocsimListRing);

// Candidates whose scores are fetched ahead of the selection reading them.
constexpr int32_t kScoresAhead = 16;

// Walks the probes of one query in scoring order: slice by slice, each
// slice's masks by number of 1 bits. Masks reaching past a narrow slice,
// and the one flipping all of its bits, add nothing to any score and are
// passed over.
struct ProbeCursor {
    const DocsimJob* job;
    const unsigned char* query;
    int64_t masks;   // masks per slice
    int32_t slice;   // the current slice, -1 before the first
    int64_t mask;    // the next mask of the slice
    uint32_t value;  // the query's value of the slice
    int32_t width;
};

ProbeCursor start_probes(const DocsimJob& job, const unsigned char* query) {
    const int64_t masks = std::min(job.p1, job.p2);
    return ProbeCursor{&job, query, masks, -1, masks, 0, 0};
}

// The next probe into *p; false after the last.
inline bool next_probe(ProbeCursor* c, DocsimProbe* p) {
    const SliceLayout& sl = *c->job->slices;
    for (;;) {
        while (c->mask == c->masks) {
            if (c->slice + 1 == sl.count) return false;
            ++c->slice;
            c->mask = 0;
            c->width = sl.width[size_t(c->slice)];
            c->value = SliceValue(c->query, sl.begin[size_t(c->slice)], c->width);
        }
        const int64_t m = c->mask++;
        const uint32_t v = c->value ^ c->job->masks[m];
        const int32_t agree = c->width - c->job->mask_bits[m];
        if (v < uint32_t(1) << c->width && agree > 0) {
            *p = DocsimProbe{v, uint16_t(c->slice), uint16_t(agree)};
            return true;
        }
    }
}

inline uintptr_t line_of(const void* p) { return reinterpret_cast<uintptr_t>(p) >> 6; }

inline const uint32_t* probe_starts(const DocsimJob& job, const DocsimProbe& p) {
    return job.slice_starts[p.slice] + p.value;
}

// Takes the next probe into the ring and fetches its list starts.
inline bool fetch_probe(ProbeCursor* c, DocsimProbe* ring, size_t* taken) {
    DocsimProbe& p = ring[*taken % DocsimProbeRing];
    if (!next_probe(c, &p)) return false;
    ++*taken;
    const uint32_t* starts = probe_starts(*c->job, p);
    KAVRIN_PREFETCH(starts);
    // The closing start may sit on the next line.
    if (line_of(starts) != line_of(starts + 1)) KAVRIN_PREFETCH(starts + 1);
    return true;
}

// Scores every list of the probes of `query`; the candidates are left in
// state->candidates[0, state->count).
void score_probes(const DocsimJob& job, const unsigned char* query, DocsimThreadState* state) {
    const uint64_t records = uint64_t(job.header.signatures);
    DocsimProbe* probes = state->probes;
    DocsimList* lists = state->lists;
    uint16_t* scores = state->scores;
    uint32_t* candidates = state->candidates;
    int32_t count = 0;
    ProbeCursor cursor = start_probes(job, query);
    size_t taken = 0, found = 0, scored = 0;
    while (taken < kStartsAhead && fetch_probe(&cursor, probes, &taken)) {
    }
    for (size_t i = 0; i < taken; ++i) {
        fetch_probe(&cursor, probes, &taken);
        const DocsimProbe& p = probes[i % DocsimProbeRing];
        const uint32_t* starts = probe_starts(job, p);
        const uint32_t from = starts[0], to = starts[1];
        if (from == to) continue;
        const uint32_t* list = job.postings + p.slice * records;
        KAVRIN_PREFETCH(list + from);
        // A short list may still end on the next line.
        if (line_of(list + from) != line_of(list + to - 1)) KAVRIN_PREFETCH(list + to - 1);
        lists[found++ % DocsimListRing] = DocsimList{list + from, list + to, p.agree};
        if (found - scored > kListsAhead)
            count = score_list(lists[scored++ % DocsimListRing], scores, candidates, count);
    }
    while (scored < found)
        count = score_list(lists[scored++ % DocsimListRing], scores, candidates, count);
    state->count = count;
}

}  // namespace

void* Throughput_Job(void* job_ptr, void* state_ptr) {
    DocsimJob* job = static_cast<DocsimJob*>(job_ptr);
    DocsimThreadState* state = static_cast<DocsimThreadState*>(state_ptr);
    const SignatureSet& set = *job->signatures;
    const int32_t width = job->header.width;
    uint16_t* scores = state->scores;
    const HammingKernel kernel = ChooseKernel(width);
    KernelQuery kernel_query;
    std::vector<const unsigned char*> rerank;
    std::vector<int32_t> distances;

    job->results.resize(size_t(std::max(job->end - job->first, 0)));
    for (int32_t q = job->first; q < job->end; ++q) {
        const unsigned char* query =
            (job->queries ? job->queries + size_t(q - job->first) * size_t(set.layout.record_size)
                          : RecordAt(set, q)) +
            set.layout.bits_offset;
        score_probes(*job, query, state);

        // The slot rule over the candidates in order of discovery, which
        // also clears their scores for the next query.
        SlotSelection& sel = state->selection;
        const uint32_t* candidates = state->candidates;
        const int32_t count = state->count;
        SlotSelectionReset(&sel, std::min(count, std::max(job->rerank, 0)));
        for (int32_t i = 0; i < count; ++i) {
            if (i + kScoresAhead < count) KAVRIN_PREFETCH(scores + candidates[i + kScoresAhead]);
            const uint32_t d = candidates[i];
            SlotSelectionOffer(&sel, scores[d], int32_t(d));
            scores[d] = 0;
        }
        state->count = 0;

        rerank.resize(sel.slots.size());
        for (size_t i = 0; i < sel.slots.size(); ++i)
            rerank[i] = RecordAt(set, sel.slots[i].signature) + set.layout.bits_offset;
        distances.resize(sel.slots.size());
        SetKernelQuery(&kernel_query, width, query, nullptr);
        kernel.gathered(kernel_query, rerank.data(), rerank.size(), distances.data());
        for (size_t i = 0; i < sel.slots.size(); ++i) sel.slots[i].distance = distances[i];
        StoreDocsimResult(&job->results[size_t(q - job->first)], sel.slots, set, job->topk);
        ProgressAdd(1);
    }
    return nullptr;
}

void RunSearchISLTurbo() {
    // Under several MPI ranks each rank searches the table of its range of
    // the records, which createisl built under as many ranks.
    const bool ranked = MpiParallel();
    const char* isl_key = Config("ISL-PATH");
    const std::string table_path = isl_key ? IsslRankPath(isl_key, MpiRank(), MpiSize()) : "";
    const char* isl_path = isl_key ? table_path.c_str() : nullptr;
    if (isl_key) CheckIsslRankCount(isl_key, MpiSize());
    IsslTable table;
    ReadIsslTable(&table, isl_path);
    const IsslHeader& h = table.header;

    const char* sig_path = Config("SIGNATURE-PATH");
    SignatureSet set = ranked ? LoadSignatures(sig_path, INT64_MAX, MpiRank(), MpiSize())
                              : LoadSignatures(sig_path, h.signatures);
    CheckIsslSource(isl_path, h, table.crc, sig_path, set.fingerprint, set.records_crc, set.first);
    if (set.layout.width != h.width)
        Fatal("ISSL table %s (width %d) does not belong to signature file %s (width %d)\n",
              isl_path, h.width, sig_path, set.layout.width);
    if (ranked && set.count != h.signatures)
        Fatal(
            "ISSL table %s holds %d signatures, not the %d of this rank's range of signature "
            "file %s: run createisl again with as many ranks as docsim\n",
            isl_path, h.signatures, set.count, sig_path);
    if (set.count < h.signatures)
        Fatal("Signature file %s holds %d records, fewer than the %d of ISSL table %s\n", sig_path,
              set.count, h.signatures, isl_path);
    // The records every query is answered from; queries are numbered in the file.
    const int32_t records =
        ranked ? int32_t(std::min<int64_t>(set.available, INT32_MAX)) : h.signatures;

    const int32_t max_dist = ConfigInt("ISL-MAX-DIST", 3);
    const int32_t max_dist_nonew = ConfigInt("ISL-MAX-DIST-NONEW", 1);
    const std::vector<uint32_t> masks =
        MakeProbeMasks(h.slice_width, std::min(max_dist, max_dist_nonew));
    std::vector<int32_t> mask_bits(masks.size());
    for (size_t i = 0; i < masks.size(); ++i) mask_bits[i] = std::popcount(masks[i]);

    const int32_t asked_threads = ConfigInt("SEARCH-DOC-THREADS", 1);
    if (asked_threads < 1)
        Fatal("SEARCH-DOC-THREADS must be at least 1 (it is %d)\n", asked_threads);
    CheckThreadCap("SEARCH-DOC-THREADS", asked_threads);
    const int32_t job_count =
        ConfigInt("SEARCH-DOC-JOBS", asked_threads > 1 ? 10 * asked_threads : 1);
    if (job_count < 1) Fatal("SEARCH-DOC-JOBS must be at least 1 (it is %d)\n", job_count);
    const int32_t first = ConfigInt("SEARCH-DOC-FIRST", 0);
    const int32_t last = ConfigInt("SEARCH-DOC-LAST", records - 1);
    CheckQueryRange(first, last, records);
    // No more neighbours than records, no more jobs than queries and no more
    // threads than jobs: the surplus would only be allocated, never used.
    const int32_t topk = std::min(ConfigInt("SEARCH-DOC-TOPK", 10), records);
    const int32_t kept = std::min(topk, h.signatures);  // neighbours from this table
    const int32_t rerank = std::max(ConfigInt("SEARCH-DOC-RERANK", 10), kept);

    // The block order breaks ties by record number; the default keeps the
    // order of discovery.
    const bool blocked = ConfigIs("SEARCH-DOC-ORDER", "block");
    if (blocked && h.signatures > DOCSIM_BLOCK_MAX_RECORDS)
        Fatal(
            "SEARCH-DOC-ORDER block serves tables of at most %lld signatures; ISSL table %s holds "
            "%d: use SEARCH-DOC-ORDER discovery\n",
            static_cast<long long>(DOCSIM_BLOCK_MAX_RECORDS), isl_path, h.signatures);

    const int64_t n = int64_t(last) - first + 1;
    const int32_t threads =
        int32_t(std::min<int64_t>(asked_threads, std::min<int64_t>(job_count, n)));
    std::vector<const uint32_t*> slice_starts(size_t(table.slices.count));
    for (int32_t j = 0; j < table.slices.count; ++j)
        slice_starts[size_t(j)] = table.starts.get() + table.slices.base[size_t(j)] + uint64_t(j);

    std::vector<DocsimThreadState> states(static_cast<size_t>(threads));
    std::vector<void*> state_ptrs(static_cast<size_t>(threads));
    for (int32_t t = 0; t < threads; ++t) {
        DocsimThreadState& s = states[size_t(t)];
        s.scores = static_cast<uint16_t*>(calloc(size_t(h.signatures) + 1, sizeof(uint16_t)));
        s.candidates = TryAllocLarge<uint32_t>(uint64_t(h.signatures) + 1);
        s.count = 0;
        if (blocked) s.block = NewDocsimBlockScratch(h.signatures);
        if (!s.scores || !s.candidates)
            Fatal("Error: unable to allocate memory for %d docsim thread states (%.2f MB)\n",
                  threads, double(h.signatures) * 6 * threads / MiB);
        state_ptrs[size_t(t)] = &s;
    }

    // Answers the `count` queries from q0 on (their records at `queries`, or
    // null: records of `set`) with the jobs' threads.
    auto answer = [&](int32_t q0, int32_t count, const unsigned char* queries) {
        const int32_t jobs_run = std::min(job_count, count);
        std::vector<DocsimJob> jobs(static_cast<size_t>(jobs_run));
        std::vector<void*> job_ptrs(static_cast<size_t>(jobs_run));
        for (int32_t i = 0; i < jobs_run; ++i) {
            DocsimJob& job = jobs[size_t(i)];
            const int32_t from = QueryShareStart(count, i, jobs_run);
            job.layout = set.layout;
            job.header = h;
            job.signatures = &set;
            job.queries =
                queries ? queries + size_t(from) * size_t(set.layout.record_size) : nullptr;
            job.first = q0 + from;
            job.end = q0 + QueryShareStart(count, i + 1, jobs_run);
            job.slices = &table.slices;
            job.slice_starts = slice_starts.data();
            job.postings = table.postings.get();
            job.masks = masks.data();
            job.mask_bits = mask_bits.data();
            job.p1 = ProbeCount(h.slice_width, max_dist);
            job.p2 = ProbeCount(h.slice_width, max_dist_nonew);
            job.rerank = rerank;
            job.topk = kept;
            job_ptrs[size_t(i)] = &job;
        }
        DivideWorkTP(job_ptrs.data(), state_ptrs.data(),
                     blocked ? BlockedDocsimJob : Throughput_Job, jobs_run,
                     std::min(threads, jobs_run));
        // Throughput_Job counts each query as it is answered; the block order all at once.
        if (blocked) ProgressAdd(count);
        std::vector<DocsimResult> results;
        results.reserve(size_t(count));
        for (DocsimJob& job : jobs)
            for (DocsimResult& r : job.results) results.push_back(std::move(r));
        return results;
    };

    Timer timer;
    timer_start(&timer);
    ProgressBegin("docsim", "queries", n);
    if (ranked) {
        MpiDocsim(set, first, last, topk, answer);
        ProgressEnd();
    } else {
        const std::vector<DocsimResult> results = answer(first, int32_t(n), nullptr);
        ProgressEnd();
        for (int32_t q = first; q <= last; ++q)
            PrintDocsimResult(stdout, q, DocsimQueryName(set, q), results[size_t(q - first)], topk,
                              "Kavrin-ISSL", set.layout.max_name_length);
        FlushStandardOutput();
    }
    if (MpiRank() == 0) fprintf(stderr, "search time %.2fms\n", timer_tick(&timer));

    for (DocsimThreadState& s : states) free_thread_state(&s);
    FreeSignatures(&set);
}

void ExperimentalRerankTopFile() { fputs("Unimplemented.\n", stderr); }

void MpiDocsim(const SignatureSet& set, int32_t first, int32_t last, int32_t topk,
               const std::function<std::vector<DocsimResult>(
                   int32_t q0, int32_t n, const unsigned char* queries)>& answer) {
    const SignatureFileLayout& layout = set.layout;
    const size_t record_size = size_t(layout.record_size);
    NeighbourNames names = OpenNeighbourNames(layout);
    std::vector<int32_t> all;
    std::vector<int64_t> starts;
    ForEachQueryBlock(
        layout, names.fd, names.path, first, last,
        [&](int32_t q0, int32_t n, const unsigned char* queries) {
            // Per query: the number of neighbours, then distance and record
            // number (in the file) of each.
            std::vector<int32_t> flat;
            for (const DocsimResult& r : answer(q0, n, queries)) {
                flat.push_back(r.count);
                for (int32_t i = 0; i < r.count; ++i) {
                    flat.push_back(r.distances[size_t(i)]);
                    flat.push_back(int32_t(set.first + r.signatures[size_t(i)]));
                }
            }
            MpiGatherInts(flat, &all, &starts);
            if (MpiRank() != 0) return;

            std::vector<int64_t> at(starts.begin(), starts.end() - 1);
            std::vector<DocsimSlot> merged;
            for (int32_t q = 0; q < n; ++q) {
                merged.clear();
                for (int32_t r = 0; r < MpiSize(); ++r) {
                    int64_t& i = at[size_t(r)];
                    const int32_t entries = all[size_t(i++)];
                    for (int32_t e = 0; e < entries; ++e, i += 2)
                        merged.push_back(DocsimSlot{0, all[size_t(i)], all[size_t(i) + 1]});
                }
                std::sort(merged.begin(), merged.end(),
                          [](const DocsimSlot& a, const DocsimSlot& b) {
                              return a.distance != b.distance ? a.distance < b.distance
                                                              : a.signature < b.signature;
                          });
                if (merged.size() > size_t(topk)) merged.resize(size_t(topk));
                PrintNeighbours(&names, merged, q0 + q, queries + size_t(q) * record_size, topk,
                                "Kavrin-ISSL");
            }
        });
    CloseNeighbourNames(&names);
}
