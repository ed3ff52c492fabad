// Threads: the pools and divisions that run work in parallel, and the
// thread counts that size them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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

// Ends the run after a thread of `pool` could not be started: the threads
// already running finish their work and are joined first, so that none runs
// on under the exit. `key` is the count that asked for the threads.
[[noreturn]] void ThreadStartFailed(std::vector<std::thread>& pool, size_t wanted, const char* key,
                                    const char* reason);

// Adds a thread running `fn` to `pool` (whose capacity holds `wanted`).
template <class F>
void StartThread(std::vector<std::thread>& pool, size_t wanted, const char* key, F&& fn) {
    try {
        pool.emplace_back(std::forward<F>(fn));
    } catch (const std::system_error& error) {
        ThreadStartFailed(pool, wanted, key, error.what());
    } catch (const std::bad_alloc&) {
        ThreadStartFailed(pool, wanted, key, "out of memory");
    }
}

// Runs fn(jobs[i]) on thread i for i < threads; returns when all are joined.
// `key` names the thread count in messages (both similarity searches use
// DivideWork and DivideWorkTP).
void DivideWork(void** jobs, void* (*fn)(void*), int threads,
                const char* key = "SEARCH-DOC-THREADS");
// Runs each of `job_count` jobs exactly once on one of `threads` workers, in
// increasing job order; a worker passes its own thread value to every job it
// runs.
void DivideWorkTP(void** jobs, void** thread_values, void* (*fn)(void*, void*), int job_count,
                  int threads, const char* key = "SEARCH-DOC-THREADS");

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
