// Threads: the one pool that runs work in parallel (kept for a run, or made
// for one division of jobs), and the thread counts that size it.
#pragma once

#include <cstddef>
#include <cstdint>

// Gives up the rest of the calling thread's time slice.
void ThreadYield();

// Most threads any thread-count key may ask for: beyond it a run only
// spends memory on stacks and time on switching.
constexpr int32_t MAX_THREADS = 1024;
// Ends the run with a message naming `key` when `threads` is above MAX_THREADS.
void CheckThreadCap(const char* key, int32_t threads);

// Indexing threads of the current settings: 1 unless INDEX-THREADING is
// multi.
size_t IndexingThreads();
// What each indexing thread may keep of a per-thread memory that one thread
// would size `each`: all of it up to four threads, and beyond four all
// threads' memories together within what four take (each thread sees a
// smaller share of the text).
size_t IndexingThreadShare(size_t each);

// Runs fn(jobs[i]) for every i < threads on a pool made for the call (the
// calling thread and threads - 1 workers); returns when all have run. `key`
// names the thread count in messages (both similarity searches divide their
// queries so).
void DivideWork(void** jobs, void* (*fn)(void*), int threads,
                const char* key = "SEARCH-DOC-THREADS");
// Runs each of `job_count` jobs exactly once, taken in increasing job order
// by whichever of the `threads` parts of a pool made for the call is free
// (part 0 is the calling thread); part t passes thread_values[t] to every
// job it runs.
void DivideWorkTP(void** jobs, void** thread_values, void* (*fn)(void*, void*), int job_count,
                  int threads, const char* key = "SEARCH-DOC-THREADS");

// A fixed set of worker threads kept for a whole run, so that work split
// into parts costs no thread start-up per call.
struct WorkerPool;
// A pool of `workers` threads (0 or more) besides the calling thread.
WorkerPool* NewWorkerPool(int workers, const char* key = "SEARCH-THREADS");
// Runs fn(context, part) for part 0 .. workers: part 0 on the calling
// thread, part i on worker i - 1. Returns when every part has finished.
void RunOnWorkerPool(WorkerPool* pool, void (*fn)(void* context, int part), void* context);
// Ends and joins the workers.
void FreeWorkerPool(WorkerPool* pool);
