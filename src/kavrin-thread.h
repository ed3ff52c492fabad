// Threads: the parallel indexing pipeline and the work division of searches.
#pragma once

#include <cstddef>
#include <cstdint>

struct Document;
struct SignatureCache;
struct SearchState;
struct ResultList;

// Gives up the rest of the calling thread's time slice.
void ThreadYield();

// Parallel indexing pipeline.
void ProcessFile_Threaded(Document* doc);
void Flush_Threaded();
void start_work(SignatureCache* cache);
void start_work_writer(SignatureCache* cache);

// Runs fn(jobs[i]) on thread i for i < threads; returns when all are joined.
void DivideWork(void** jobs, void* (*fn)(void*), int threads);
// Runs each of `job_count` jobs exactly once on one of `threads` workers, in
// increasing job order; a worker passes its own thread value to every job it
// runs.
void DivideWorkTP(void** jobs, void** thread_values, void* (*fn)(void*, void*), int job_count,
                  int threads);

// One thread's share of a block scan.
struct ScanJob {
    const SearchState* state;
    size_t first;                     // first record index in the record buffer
    size_t count;                     // records to scan
    int32_t k;
    const unsigned char* query_bits;
    const unsigned char* query_mask;
    ResultList* result;               // the thread's list, set by the thread
};
// Thread entry of a block scan: FindHighestScoring over the job's range.
ResultList* FindHighestScoring_work(ScanJob* job);
// The k best of records first .. first + n - 1, scanned by `threads` threads
// over equal ranges (the last takes the remainder) and merged in thread
// order.
ResultList* FindHighestScoring_Threaded(const SearchState* state, size_t first, size_t n, int32_t k,
                                        const unsigned char* query_bits,
                                        const unsigned char* query_mask, int32_t threads);
