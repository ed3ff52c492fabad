#include "kavrin-workers.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "kavrin-config.h"

void ThreadYield() { sched_yield(); }

void CheckThreadCap(const char* key, int32_t threads) {
    if (threads > MAX_THREADS)
        Fatal("%s is %d; it must be at most %d\n", key, int(threads), int(MAX_THREADS));
}

void ThreadStartFailed(std::vector<std::thread>& pool, size_t wanted, const char* key,
                       const char* reason) {
    const size_t started = pool.size();
    for (std::thread& t : pool) t.join();
    Fatal("Cannot start thread %zu of %zu (%s): %s; lower %s\n", started + 1, wanted, key, reason,
          key);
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

void DivideWork(void** jobs, void* (*fn)(void*), int threads, const char* key) {
    const size_t count = size_t(threads > 0 ? threads : 0);
    std::vector<std::thread> pool;
    pool.reserve(count);
    for (size_t i = 0; i < count; ++i) StartThread(pool, count, key, [=] { fn(jobs[i]); });
    for (std::thread& t : pool) t.join();
}

namespace {

struct WorkerArgs {
    std::mutex* mutex;
    int job_count;
    void** jobs;
    void* thread_value;
    int32_t* claimed;
    void* (*fn)(void*, void*);
};

void divide_work_worker(WorkerArgs* args) {
    for (;;) {
        int job = -1;
        {
            std::lock_guard<std::mutex> lock(*args->mutex);
            for (int i = 0; i < args->job_count; ++i) {
                if (!args->claimed[i]) {
                    args->claimed[i] = 1;
                    job = i;
                    break;
                }
            }
        }
        if (job < 0) return;
        args->fn(args->jobs[job], args->thread_value);
    }
}

}  // namespace

void DivideWorkTP(void** jobs, void** thread_values, void* (*fn)(void*, void*), int job_count,
                  int threads, const char* key) {
    std::mutex mutex;
    std::vector<int32_t> claimed(job_count > 0 ? job_count : 0, 0);
    std::vector<WorkerArgs> args;
    args.reserve(threads > 0 ? threads : 0);
    for (int t = 0; t < threads; ++t)
        args.push_back({&mutex, job_count, jobs, thread_values[t], claimed.data(), fn});
    std::vector<std::thread> pool;
    pool.reserve(args.size());
    for (WorkerArgs& a : args)
        StartThread(pool, args.size(), key, [&a] { divide_work_worker(&a); });
    for (std::thread& t : pool) t.join();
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

WorkerPool* NewWorkerPool(int workers) {
    auto* pool = new WorkerPool;
    pool->threads.reserve(size_t(workers > 0 ? workers : 0));
    for (int i = 0; i < workers; ++i) {
        try {
            pool->threads.emplace_back(pool_worker, pool, i + 1);
        } catch (const std::system_error& e) {
            Fatal("Cannot start search thread %d of %d: %s; lower SEARCH-THREADS\n", i + 1, workers,
                  e.what());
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
        Fatal("A search thread ran out of memory; lower SEARCH-THREADS or TOPIC-OUTPUT-K\n");
}

void FreeWorkerPool(WorkerPool* pool) {
    if (!pool) return;
    pool->stop = true;
    wake_workers(pool);
    for (std::thread& t : pool->threads) t.join();
    delete pool;
}
