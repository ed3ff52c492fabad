#include "kavrin-workers.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "kavrin-config.h"

void ThreadYield() { sched_yield(); }

void CheckThreadCap(const char* key, int32_t threads) {
    if (threads > MAX_THREADS)
        Fatal("%s is %d; it must be at most %d\n", key, int(threads), int(MAX_THREADS));
}

size_t IndexingThreads() {
    return size_t(
        std::max(ConfigIs("INDEX-THREADING", "multi") ? ConfigInt("INDEX-THREADS", 1) : 1, 1));
}

size_t IndexingThreadShare(size_t each) {
    constexpr size_t SHARING = 4;
    const size_t threads = IndexingThreads();
    return each * std::min(threads, SHARING) / threads;
}

struct WorkerPool {
    std::vector<std::thread> threads;
    // Raised once per call; a worker runs its part when it sees a new value.
    std::atomic<uint32_t> generation{0};
    std::atomic<int> running{0};  // parts of the current call on the workers
    std::atomic<bool> failed{false};
    bool stop = false;
    void (*fn)(void*, int) = nullptr;
    void* context = nullptr;
    const char* key = "SEARCH-THREADS";  // the thread count, for messages
};

namespace {

void pool_worker(WorkerPool* pool, int part) {
    uint32_t seen = 0;
    for (;;) {
        pool->generation.wait(seen, std::memory_order_acquire);
        seen = pool->generation.load(std::memory_order_acquire);
        if (pool->stop) return;
        try {
            pool->fn(pool->context, part);
        } catch (...) {
            // Reported by the calling thread, which can end the run cleanly.
            pool->failed.store(true, std::memory_order_relaxed);
        }
        if (pool->running.fetch_sub(1, std::memory_order_acq_rel) == 1) pool->running.notify_one();
    }
}

// Publishes fn and context (or stop) to every worker and wakes them.
void wake_workers(WorkerPool* pool) {
    pool->running.store(int(pool->threads.size()), std::memory_order_relaxed);
    pool->generation.fetch_add(1, std::memory_order_release);
    pool->generation.notify_all();
}

}  // namespace

WorkerPool* NewWorkerPool(int workers, const char* key) {
    auto* pool = new WorkerPool;
    pool->key = key;
    pool->threads.reserve(size_t(workers > 0 ? workers : 0));
    for (int i = 0; i < workers; ++i) {
        try {
            pool->threads.emplace_back(pool_worker, pool, i + 1);
        } catch (const std::system_error& e) {
            FreeWorkerPool(pool);
            Fatal("Cannot start thread %d of %d (%s): %s; lower %s\n", i + 1, workers, key,
                  e.what(), key);
        }
    }
    return pool;
}

void RunOnWorkerPool(WorkerPool* pool, void (*fn)(void*, int), void* context) {
    pool->fn = fn;
    pool->context = context;
    wake_workers(pool);
    fn(context, 0);
    for (int left; (left = pool->running.load(std::memory_order_acquire)) != 0;)
        pool->running.wait(left, std::memory_order_acquire);
    if (pool->failed.load(std::memory_order_relaxed))
        Fatal("A thread ran out of memory; lower %s or the number of entries asked for\n",
              pool->key);
}

void FreeWorkerPool(WorkerPool* pool) {
    if (!pool) return;
    pool->stop = true;
    wake_workers(pool);
    for (std::thread& t : pool->threads) t.join();
    delete pool;
}

namespace {

// The jobs of one division and the next one to be taken: jobs are taken in
// increasing order by whichever part is free, each with its part's thread
// value (DivideWorkTP) or alone (DivideWork).
struct Division {
    void** jobs;
    int job_count;
    void** thread_values = nullptr;
    void* (*with_value)(void*, void*) = nullptr;
    void* (*alone)(void*) = nullptr;
    std::atomic<int> next{0};
};

void run_division(void* context, int part) {
    auto* d = static_cast<Division*>(context);
    for (int job; (job = d->next.fetch_add(1)) < d->job_count;) {
        if (d->alone)
            d->alone(d->jobs[job]);
        else
            d->with_value(d->jobs[job], d->thread_values[part]);
    }
}

// The division's jobs on `threads` parts of a pool made for the call: the
// calling thread and threads - 1 workers.
void divide(Division* d, int threads, const char* key) {
    if (threads <= 0 || d->job_count <= 0) return;
    WorkerPool* pool = NewWorkerPool(threads - 1, key);
    RunOnWorkerPool(pool, run_division, d);
    FreeWorkerPool(pool);
}

}  // namespace

void DivideWorkTP(void** jobs, void** thread_values, void* (*fn)(void*, void*), int job_count,
                  int threads, const char* key) {
    Division d{jobs, job_count, thread_values, fn};
    divide(&d, threads, key);
}

void DivideWork(void** jobs, void* (*fn)(void*), int threads, const char* key) {
    Division d{jobs, threads, nullptr, nullptr, fn};
    divide(&d, threads, key);
}
