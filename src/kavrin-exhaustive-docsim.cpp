#include "kavrin-exhaustive-docsim.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kavrin-config.h"
#include "kavrin-mpi.h"
#include "kavrin-output.h"
#include "kavrin-timer.h"
#include "kavrin-workers.h"

namespace {

// Records scanned by every query block of a job while they are in cache:
// each record comes from memory once per job and from cache once per block.
constexpr int32_t kRecordChunk = 2048;

// The slots of one query block, and the limits the kernel compares with:
// W minus the smallest kept score, the distance below which a record enters.
struct BlockSlots {
    int32_t width;
    SlotSelection* selections;
    int64_t* limits;
    std::vector<DocsimSlot>* entered;  // null: entries are not listed
};

void offer(void* context, int32_t query, int32_t distance, int64_t record) {
    BlockSlots* b = static_cast<BlockSlots*>(context);
    SlotSelection* sel = &b->selections[query];
    SlotSelectionReplace(sel, b->width - distance, int32_t(record));
    b->limits[query] = b->width - SlotSelectionMinimum(*sel);
    if (b->entered)
        b->entered[query].push_back(DocsimSlot{b->width - distance, distance, int32_t(record)});
}

}  // namespace

void* Throughput_Job(void* job_ptr) {
    ExhaustiveJob* job = static_cast<ExhaustiveJob*>(job_ptr);
    const SignatureSet& set = *job->signatures;
    const int32_t width = job->layout.width;
    const int32_t words32 = width / 32;
    const int32_t stride = KernelQueryStride(width);
    const int32_t queries = std::max(job->end - job->first, 0);
    const HammingKernel kernel = KernelFor(job->isa, width);

    std::vector<SlotSelection> selections(static_cast<size_t>(queries));
    for (SlotSelection& sel : selections) SlotSelectionReset(&sel, job->k);
    const int32_t blocks = (queries + kKernelBlockQueries - 1) / kKernelBlockQueries;
    // Padded query words and limits of every block, made once.
    std::vector<uint64_t> words(size_t(blocks) * kKernelBlockQueries * size_t(stride), 0);
    std::vector<int64_t> limits(size_t(blocks) * kKernelBlockQueries, 0);
    const size_t record_size = size_t(set.layout.record_size);
    if (job->log_entries) job->entered.assign(size_t(queries), {});
    for (int32_t i = 0; i < queries; ++i) {
        const unsigned char* query =
            job->queries ? job->queries + size_t(i) * record_size : RecordAt(set, job->first + i);
        memcpy(&words[size_t(i) * size_t(stride)], query + set.layout.bits_offset,
               size_t(words32) * 4);
        limits[size_t(i)] = width;  // all slots at score 0
    }

    const unsigned char* bits = set.records + set.layout.bits_offset;
    for (int32_t from = 0; from < set.count; from += kRecordChunk) {
        const int32_t n = std::min(kRecordChunk, set.count - from);
        for (int32_t blk = 0; blk < blocks; ++blk) {
            const size_t q0 = size_t(blk) * kKernelBlockQueries;
            BlockSlots slots{width, &selections[q0], &limits[q0],
                             job->log_entries ? &job->entered[q0] : nullptr};
            const KernelBlock b{words32,     std::min(kKernelBlockQueries, queries - int32_t(q0)),
                                stride,      &words[q0 * size_t(stride)],
                                &limits[q0], offer,
                                &slots};
            kernel.block(b, bits + size_t(from) * record_size, record_size, set.first + from, n);
        }
    }
    if (job->log_entries) return nullptr;

    job->results.resize(size_t(queries));
    for (int32_t i = 0; i < queries; ++i) {
        std::vector<DocsimSlot>& slots = selections[size_t(i)].slots;
        for (DocsimSlot& slot : slots) slot.distance = width - slot.score;
        StoreDocsimResult(&job->results[size_t(i)], slots, set, job->k);
    }
    return nullptr;
}

void RunExhaustiveDocsimSearch() {
    // Under MPI each rank holds one contiguous range of the records.
    SignatureSet set = LoadSignatures(Config("SIGNATURE-PATH"), INT64_MAX, MpiRank(), MpiSize());
    const int32_t records = int32_t(set.available);
    const int32_t threads = ConfigInt("SEARCH-DOC-THREADS", 1);
    CheckThreadCap("SEARCH-DOC-THREADS", threads);
    const int32_t first = ConfigInt("SEARCH-DOC-FIRST", 0);
    // Without SEARCH-DOC-LAST a file of fewer than 10,000 records is searched to its end.
    const int32_t last = ConfigInt("SEARCH-DOC-LAST", std::min(9999, records - 1));
    // Without a thread no query runs and the range is never used.
    if (threads > 0) CheckQueryRange(first, last, records);
    const int32_t asked_k = ConfigInt("SEARCH-DOC-TOPK", 0);
    if (threads > 0 && asked_k < 1)
        Fatal("SEARCH-DOC-TOPK must be at least 1 for exhaustive-docsim (it is %s)\n",
              Config("SEARCH-DOC-TOPK") ? Config("SEARCH-DOC-TOPK") : "absent");
    // Ranking more neighbours than there are records gives every record once.
    const int32_t k = std::min(asked_k, records);
    if (MpiParallel() && threads > 0) {
        MpiExhaustiveDocsim(set, first, last, k, threads);
        FreeSignatures(&set);
        return;
    }

    const int64_t n = int64_t(last) - first + 1;
    // One job per thread, and never more jobs than queries.
    const int32_t jobs_run = threads > 0 ? int32_t(std::min<int64_t>(threads, n)) : 0;
    std::vector<ExhaustiveJob> jobs(static_cast<size_t>(jobs_run));
    std::vector<void*> job_ptrs(static_cast<size_t>(jobs_run));
    for (int32_t i = 0; i < jobs_run; ++i) {
        ExhaustiveJob& job = jobs[size_t(i)];
        job.layout = set.layout;
        job.signatures = &set;
        job.first = first + QueryShareStart(n, i, jobs_run);
        job.end = first + QueryShareStart(n, i + 1, jobs_run);
        job.k = k;
        job_ptrs[size_t(i)] = &job;
    }

    Timer timer;
    timer_start(&timer);
    DivideWork(job_ptrs.data(), Throughput_Job, jobs_run);
    for (const ExhaustiveJob& job : jobs)
        for (int32_t q = job.first; q < job.end; ++q)
            PrintDocsimResult(stdout, q, DocsimQueryName(set, q),
                              job.results[size_t(q - job.first)], job.k, "Kavrin-Exhaustive",
                              set.layout.max_name_length);
    FlushStandardOutput();
    fprintf(stderr, "search time %.2fms\n", timer_tick(&timer));
    FreeSignatures(&set);
}

namespace {

// Every rank's entry lists of one query block, flattened: per query the
// number of entries, then score and record of each.
std::vector<int32_t> flatten_entries(const std::vector<ExhaustiveJob>& jobs) {
    std::vector<int32_t> flat;
    for (const ExhaustiveJob& job : jobs)
        for (const std::vector<DocsimSlot>& list : job.entered) {
            flat.push_back(int32_t(list.size()));
            for (const DocsimSlot& e : list) {
                flat.push_back(e.score);
                flat.push_back(e.signature);
            }
        }
    return flat;
}

}  // namespace

void MpiExhaustiveDocsim(const SignatureSet& set, int32_t first, int32_t last, int32_t k,
                         int32_t threads) {
    const SignatureFileLayout& layout = set.layout;
    const size_t record_size = size_t(layout.record_size);
    NeighbourNames names = OpenNeighbourNames(layout);

    Timer timer;
    timer_start(&timer);
    std::vector<int32_t> all;
    std::vector<int64_t> starts;
    ForEachQueryBlock(layout, names.fd, names.path, first, last,
                      [&](int32_t q0, int32_t n, const unsigned char* queries) {
                          const int32_t jobs_run = std::min(threads, n);
                          std::vector<ExhaustiveJob> jobs(static_cast<size_t>(jobs_run));
                          std::vector<void*> job_ptrs(static_cast<size_t>(jobs_run));
                          for (int32_t i = 0; i < jobs_run; ++i) {
                              ExhaustiveJob& job = jobs[size_t(i)];
                              const int32_t from = QueryShareStart(n, i, jobs_run);
                              job.layout = layout;
                              job.signatures = &set;
                              job.first = q0 + from;
                              job.end = q0 + QueryShareStart(n, i + 1, jobs_run);
                              job.k = k;
                              job.queries = queries + size_t(from) * record_size;
                              job.log_entries = true;
                              job_ptrs[size_t(i)] = &job;
                          }
                          DivideWork(job_ptrs.data(), Throughput_Job, jobs_run);
                          MpiGatherInts(flatten_entries(jobs), &all, &starts);
                          if (MpiRank() != 0) return;

                          // Each rank's slots admitted every record one scan of all records
                          // would admit from its range (its smallest kept score is never above
                          // the whole scan's), so offering the entries again in rank order
                          // fills the slots exactly as that scan does.
                          std::vector<int64_t> at(starts.begin(), starts.end() - 1);
                          SlotSelection sel;
                          for (int32_t q = 0; q < n; ++q) {
                              SlotSelectionReset(&sel, k);
                              for (int32_t r = 0; r < MpiSize(); ++r) {
                                  int64_t& i = at[size_t(r)];
                                  const int32_t entries = all[size_t(i++)];
                                  for (int32_t e = 0; e < entries; ++e, i += 2)
                                      SlotSelectionOffer(&sel, all[size_t(i)], all[size_t(i) + 1]);
                              }
                              for (DocsimSlot& slot : sel.slots)
                                  slot.distance = layout.width - slot.score;
                              PrintNeighbours(&names, sel.slots, q0 + q,
                                              queries + size_t(q) * record_size, k,
                                              "Kavrin-Exhaustive");
                          }
                      });
    CloseNeighbourNames(&names);
    if (MpiRank() == 0) fprintf(stderr, "search time %.2fms\n", timer_tick(&timer));
}
