#include "kavrin-thread.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "kavrin-config.h"
#include "kavrin-document.h"
#include "kavrin-process.h"
#include "kavrin-search.h"
#include "kavrin-semaphore.h"
#include "kavrin-signature.h"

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

// Parallel indexing pipeline: the main thread queues documents into a ring
// of job slots, workers turn them into signatures with their own caches, and
// one writer drains the signature write ring into the file.

namespace {

constexpr int JOB_SLOTS = 512;

Document* jobs[JOB_SLOTS];
tsem sem_job_avail[JOB_SLOTS];  // 1: the slot is free
tsem sem_jobs_ready;            // queued documents not yet taken
std::atomic<int32_t> jobs_start{-1};  // documents taken; -1: not started
std::atomic<int32_t> jobs_end{0};     // documents queued
std::atomic<int> finishup{0};
// Workers still running: the writer keeps draining the write ring until the
// last of them has ended, so a worker never waits for ring space that no one
// will free.
std::atomic<int32_t> workers_running{0};
// Set once at start; the counters alone could come back to -1 after 2^32
// documents.
bool pipeline_started = false;
// Set once Flush_Threaded has joined every pipeline thread.
std::atomic<bool> pipeline_stopped{false};

int threadpool_size = 0;
// Plain arrays that are never released: a fatal error elsewhere may end
// the process while these threads still run.
pthread_t* threadpool = nullptr;
SignatureCache** threadcache = nullptr;

uint32_t slot_of(int32_t count) { return uint32_t(count) % JOB_SLOTS; }

void* worker_main(void* cache) {
    start_work(static_cast<SignatureCache*>(cache));
    workers_running.fetch_sub(1);
    return nullptr;
}

void* writer_main(void* cache) {
    start_work_writer(static_cast<SignatureCache*>(cache));
    return nullptr;
}

// A fatal error ends the process with exit() while the pipeline threads
// still run; the static objects of other modules would then be destroyed
// under their feet. Registered after those objects were built, this runs
// before their destructors and ends the process at once, with the status it
// was given, once the output streams are flushed.
void end_while_running(int status, void*) {
    if (pipeline_stopped) return;
    fflush(nullptr);
    _exit(status);
}

void start_thread(int index, void* (*body)(void*)) {
    if (pthread_create(&threadpool[index], nullptr, body, threadcache[index]) != 0)
        Fatal("Cannot start indexing thread %d of %d\n", index + 1, threadpool_size);
}

void start_pipeline() {
    const char* value = Config("INDEX-THREADS");
    int32_t workers = config_atoi(value);
    if (workers < 1)
        Fatal("INDEX-THREADING is multi but INDEX-THREADS is %s; it must be at least 1\n",
              value ? value : "missing");
    for (int i = 0; i < JOB_SLOTS; ++i) {
        jobs[i] = nullptr;
        tsem_init(&sem_job_avail[i], 0, 1);
    }
    tsem_init(&sem_jobs_ready, 0, 0);
    threadpool_size = workers + 1;
    threadpool = new pthread_t[threadpool_size];
    threadcache = new SignatureCache*[threadpool_size];
    jobs_start = 0;
    jobs_end = 0;
    finishup = 0;
    workers_running = workers;
    pipeline_started = true;
    on_exit(end_while_running, nullptr);
    threadcache[0] = NewSignatureCache(2, 0);
    start_thread(0, writer_main);
    for (int i = 1; i <= workers; ++i) {
        threadcache[i] = NewSignatureCache(0, 1);
        start_thread(i, worker_main);
    }
}

}  // namespace

void ProcessFile_Threaded(Document* doc) {
    if (!pipeline_started) start_pipeline();
    if (SignatureWriteFailed()) {
        // The signature file takes no more records: stop the pipeline, then
        // SignatureClose reports the error, with every thread joined.
        FreeDocument(doc);
        Flush_Threaded();
        SignatureClose();
    }
    uint32_t slot = slot_of(jobs_end.fetch_add(1));
    tsem_wait(&sem_job_avail[slot]);  // its previous document has been processed
    jobs[slot] = doc;
    tsem_post(&sem_jobs_ready);
}

void start_work(SignatureCache* cache) {
    for (;;) {
        tsem_wait(&sem_jobs_ready);
        if (finishup) return;
        uint32_t slot = slot_of(jobs_start.fetch_add(1));
        Document* doc = jobs[slot];
        jobs[slot] = nullptr;
        ProcessFile(cache, doc);
        tsem_post(&sem_job_avail[slot]);
    }
}

void start_work_writer(SignatureCache* sigcache_ptr) {
    if (!sigcache_ptr) {
        fprintf(stderr, "src/kavrin-thread: start_work_writer: Assertion `sigcache_ptr' failed.\n");
        abort();
    }
    while (!finishup || workers_running > 0) {
        SignatureFlush();
        ThreadYield();
    }
}

void Flush_Threaded() {
    if (!pipeline_started) {
        SignatureFlush();
        return;
    }
    // Wait until every queued document has been claimed by a worker, not
    // merely until the ready count reads 0: a worker that has taken the last
    // unit but not yet looked at finishup would otherwise see the flag and
    // leave its document unprocessed.
    while (jobs_start != jobs_end) ThreadYield();
    finishup = 1;
    for (int i = 0; i < threadpool_size; ++i) tsem_post(&sem_jobs_ready);
    for (int i = 0; i < threadpool_size; ++i) pthread_join(threadpool[i], nullptr);
    pipeline_stopped = true;
    SignatureFlush();
}

ResultList* FindHighestScoring_work(ScanJob* job) {
    return FindHighestScoring(job->state, job->first, job->count, job->k, job->query_bits,
                              job->query_mask);
}

ResultList* FindHighestScoring_Threaded(const SearchState* state, size_t first, size_t n, int32_t k,
                                        const unsigned char* query_bits,
                                        const unsigned char* query_mask, int32_t threads) {
    const size_t t_count = size_t(threads > 0 ? threads : 1);
    const size_t per = n / t_count;
    std::vector<ScanJob> jobs(t_count);
    for (size_t i = 0; i < t_count; ++i) {
        const size_t count = i + 1 < t_count ? per : per + n % t_count;
        jobs[i] = {state, first + i * per, count, k, query_bits, query_mask, nullptr};
    }
    std::vector<std::thread> pool;
    pool.reserve(t_count);
    for (ScanJob& job : jobs)
        pool.emplace_back([&job] { job.result = FindHighestScoring_work(&job); });
    // Each list is merged as soon as its thread is joined, in thread order.
    ResultList* merged = nullptr;
    for (size_t i = 0; i < t_count; ++i) {
        pool[i].join();
        if (merged)
            MergeResults(merged, jobs[i].result);
        else
            merged = jobs[i].result;
    }
    return merged;
}
