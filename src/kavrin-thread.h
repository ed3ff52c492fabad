// Threads: the parallel indexing pipeline and the work division of searches.
#pragma once

#include <cstddef>
#include <cstdint>

struct Document;
struct SignatureCache;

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

// A fixed set of worker threads kept for a whole run, so that work split
// into parts costs no thread start-up per call.
struct WorkerPool;
// A pool of `workers` threads (0 or more) besides the calling thread.
WorkerPool* NewWorkerPool(int workers);
// Runs fn(context, part) for part 0 .. workers: part 0 on the calling
// thread, part i on worker i - 1. Returns when every part has finished.
void RunOnWorkerPool(WorkerPool* pool, void (*fn)(void* context, int part), void* context);
// Ends and joins the workers.
void FreeWorkerPool(WorkerPool* pool);
