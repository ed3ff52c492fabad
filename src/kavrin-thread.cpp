#include "kavrin-thread.h"

#include <sched.h>

#include <mutex>
#include <thread>
#include <vector>

void ThreadYield() { sched_yield(); }

void DivideWork(void** jobs, void* (*fn)(void*), int threads) {
    std::vector<std::thread> pool;
    pool.reserve(threads > 0 ? threads : 0);
    for (int i = 0; i < threads; ++i) pool.emplace_back(fn, jobs[i]);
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
                  int threads) {
    std::mutex mutex;
    std::vector<int32_t> claimed(job_count > 0 ? job_count : 0, 0);
    std::vector<WorkerArgs> args;
    args.reserve(threads > 0 ? threads : 0);
    for (int t = 0; t < threads; ++t)
        args.push_back({&mutex, job_count, jobs, thread_values[t], claimed.data(), fn});
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back(divide_work_worker, &args[t]);
    for (std::thread& t : pool) t.join();
}
