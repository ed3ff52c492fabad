#include "kavrin-pipeline.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kavrin-config.h"
#include "kavrin-document.h"
#include "kavrin-forward.h"
#include "kavrin-process.h"
#include "kavrin-semaphore.h"
#include "kavrin-sigwriter.h"
#include "kavrin-termvector.h"
#include "kavrin-workers.h"

// Parallel indexing pipeline: the main thread gathers documents into
// batches in a ring of job slots, workers turn each batch into signature
// records with their own caches, and one writer appends each slot's
// records to the file in the order the documents were read. A slot is free
// again only once its records are written, so the ring is also the reorder
// buffer: a batch that finishes early waits in its slot for the ones before
// it, and the file is the same whatever the number of workers. Handing over
// batches rather than single documents keeps the wake-ups of sleeping
// threads (a system call on the waker's side) rare against the work.

namespace {

// A batch is handed over once it holds BATCH_BYTES of text or BATCH_DOCS
// documents: a stretch of the collection long enough that a worker's word
// memory and term-vector cache see its words come back (neighbouring
// documents share their vocabulary), as one thread reading the whole
// collection does, and short enough that a small collection still keeps
// every worker busy.
constexpr size_t BATCH_BYTES = size_t(1) << 20;
constexpr size_t BATCH_DOCS = 4096;

// Slots per worker: enough for each worker to find the next batch queued
// while the writer waits for an earlier one, without reading far ahead.
constexpr uint32_t SLOTS_PER_WORKER = 2;
constexpr uint32_t MIN_SLOTS = 8;
constexpr uint32_t MAX_SLOTS = SLOTS_PER_WORKER * uint32_t(MAX_THREADS);

// The text of queued documents is bounded in bytes as well as in slots, so
// that large documents cannot fill memory while the workers fall behind:
// the reader waits for budget units, 64 KiB of text each (at least one per
// batch, at most the whole budget for one batch).
constexpr size_t BUDGET_UNIT = size_t(64) << 10;
constexpr int32_t BUDGET_UNITS = int32_t((size_t(256) << 20) / BUDGET_UNIT);

constexpr size_t RECORDS_KEPT = size_t(1) << 20;

// A slot keeps the copies of its batch's documents in storage of its own,
// written and read again batch after batch: documents that the reader
// allocated and the workers freed would meet in the allocator's locks. A
// document too large for it (which goes alone) is copied on its own.
constexpr size_t STORE_BYTES = BATCH_BYTES + BATCH_DOCS * 64;

struct JobSlot {
    DocumentStore store;                 // the batch's copies, until the slot is taken again
    std::vector<Document*> docs;         // the batch, until a worker has indexed it
    size_t bytes = 0;                    // of the batch's text
    std::vector<unsigned char> records;  // its encoded records, once processed
    std::vector<unsigned char> terms;    // and their term-file records
    int32_t units = 0;                   // budget units held by the slot
};

JobSlot jobs[MAX_SLOTS];
tsem sem_job_avail[MAX_SLOTS];        // 1: the slot is free (its last batch written)
tsem sem_job_done[MAX_SLOTS];         // posted when the slot's records are ready
tsem sem_jobs_ready;                  // queued batches not yet taken, then stop tokens
tsem sem_budget;                      // free budget units
uint32_t slot_count = MIN_SLOTS;      // slots of the ring in use by this run
std::atomic<uint64_t> jobs_start{0};  // batches taken
std::atomic<uint64_t> jobs_end{0};    // batches queued
bool gathering = false;               // the reader holds slot jobs_end for the next batch
std::atomic<int> finishup{0};
bool pipeline_started = false;
// Set once Flush_Threaded has joined every pipeline thread.
std::atomic<bool> pipeline_stopped{false};

int threadpool_size = 0;
// Plain arrays that are never released: a fatal error elsewhere may end
// the process while these threads still run.
pthread_t* threadpool = nullptr;
SignatureCache** threadcache = nullptr;
SharedTermVectors* shared_vectors = nullptr;  // the workers' caches look there

uint32_t slot_of(uint64_t count) { return uint32_t(count % slot_count); }

int32_t units_for(size_t bytes) {
    const size_t units = (bytes + BUDGET_UNIT - 1) / BUDGET_UNIT;
    return int32_t(std::clamp<size_t>(units, 1, size_t(BUDGET_UNITS)));
}

void release_units(int32_t units) {
    for (int32_t i = 0; i < units; ++i) tsem_post(&sem_budget);
}

void* worker_main(void* cache) {
    start_work(static_cast<SignatureCache*>(cache));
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
    if (!pipeline_started || pipeline_stopped) return;
    fflush(nullptr);
    _exit(status);
}

void start_thread(int index, void* (*body)(void*)) {
    if (const int error = pthread_create(&threadpool[index], nullptr, body, threadcache[index]))
        Fatal("Cannot start indexing thread %d of %d: %s; lower INDEX-THREADS\n", index + 1,
              threadpool_size, strerror(error));
}

void start_pipeline() {
    const char* value = Config("INDEX-THREADS");
    int32_t workers = config_atoi(value);
    if (workers < 1)
        Fatal("INDEX-THREADING is multi but INDEX-THREADS is %s; it must be at least 1\n",
              value ? value : "missing");
    CheckThreadCap("INDEX-THREADS", workers);
    // Workers that share their term vectors draw each term's once.
    shared_vectors = workers > 1 ? NewSharedTermVectors() : nullptr;
    slot_count = std::max(MIN_SLOTS, SLOTS_PER_WORKER * uint32_t(workers));
    for (uint32_t i = 0; i < slot_count; ++i) {
        jobs[i].docs.clear();
        jobs[i].bytes = 0;
        jobs[i].units = 0;
        tsem_init(&sem_job_avail[i], 0, 1);
        tsem_init(&sem_job_done[i], 0, 0);
    }
    tsem_init(&sem_jobs_ready, 0, 0);
    tsem_init(&sem_budget, 0, BUDGET_UNITS);
    threadpool_size = workers + 1;
    threadpool = new pthread_t[threadpool_size];
    threadcache = new SignatureCache*[threadpool_size]();
    jobs_start = 0;
    jobs_end = 0;
    gathering = false;
    finishup = 0;
    pipeline_started = true;
    static const bool registered = on_exit(end_while_running, nullptr) == 0;
    (void)registered;
    // The writer's cache opens the file and fixes the record layout that
    // the workers encode with.
    threadcache[0] = NewSignatureCache(CACHE_OWNER_WRITER, NO_TERM_CACHE);
    start_thread(0, writer_main);
    for (int i = 1; i <= workers; ++i) {
        threadcache[i] = NewSignatureCache(CACHE_NOT_OWNER, WITH_TERM_CACHE, shared_vectors);
        SignatureCollect(threadcache[i]);
        start_thread(i, worker_main);
    }
}

// Hands the batch being gathered to the workers.
void queue_batch() {
    if (!gathering) return;
    gathering = false;
    jobs_end.fetch_add(1);
    tsem_post(&sem_jobs_ready);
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
    const size_t bytes = size_t(doc->text_length > 0 ? doc->text_length : 0) + 1;
    // A document that would take the batch past its size starts the next
    // one, so a batch holds the budget of one large document only alone.
    if (gathering && jobs[slot_of(jobs_end.load())].bytes + bytes > BATCH_BYTES) queue_batch();
    const uint32_t slot = slot_of(jobs_end.load(std::memory_order_relaxed));
    JobSlot* job = &jobs[slot];
    if (!gathering) {
        tsem_wait(&sem_job_avail[slot]);  // the slot's previous batch has been written
        gathering = true;
        ResetDocumentStore(job->store, BATCH_DOCS, STORE_BYTES);
    }
    const int32_t units = units_for(job->bytes + bytes);
    for (int32_t i = job->units; i < units; ++i) tsem_wait(&sem_budget);
    if (doc->borrowed) {
        const char* docid = doc->docid;
        doc = KeepDocument(job->store, *doc);
        if (!doc) Fatal("Out of memory queueing document %s for the indexing threads\n", docid);
    }
    job->docs.push_back(doc);
    job->bytes += bytes;
    job->units = std::max(job->units, units);
    if (job->bytes >= BATCH_BYTES || job->docs.size() >= BATCH_DOCS) queue_batch();
}

void start_work(SignatureCache* cache) {
    for (;;) {
        tsem_wait(&sem_jobs_ready);
        // Every unit of sem_jobs_ready is a queued batch until the stop
        // tokens, which come after the last one: a claim past the last
        // batch is a stop, whichever unit its taker happened to get.
        const uint64_t seq = jobs_start.fetch_add(1);
        if (seq >= jobs_end.load()) return;
        JobSlot& job = jobs[slot_of(seq)];
        for (Document* doc : job.docs) ProcessFile(cache, doc);
        job.docs.clear();
        job.bytes = 0;
        SignatureTakeRecords(cache, job.records, job.terms);
        // The text is gone; the records stay until written, within the
        // units the text had.
        const int32_t kept =
            job.records.empty() ? 0 : std::min(job.units, units_for(job.records.size()));
        release_units(job.units - kept);
        job.units = kept;
        tsem_post(&sem_job_done[slot_of(seq)]);
    }
}

void start_work_writer(SignatureCache* sigcache_ptr) {
    if (!sigcache_ptr) {
        fprintf(stderr, "src/kavrin-thread: start_work_writer: Assertion `sigcache_ptr' failed.\n");
        abort();
    }
    for (uint64_t written = 0;; ++written) {
        const uint32_t slot = slot_of(written);
        tsem_wait(&sem_job_done[slot]);
        // Once the workers are joined, Flush_Threaded posts the slot after
        // the last batch: the wake-up to leave.
        if (finishup && written == jobs_end.load()) return;
        JobSlot& job = jobs[slot];
        SignatureAppendRecords(job.records);
        ForwardAppend(job.terms.data(), job.terms.size());
        // A slot keeps its storage for the next batch, unless one huge
        // document made it large.
        for (std::vector<unsigned char>* kept : {&job.records, &job.terms}) {
            if (kept->capacity() > RECORDS_KEPT)
                std::vector<unsigned char>().swap(*kept);
            else
                kept->clear();
        }
        release_units(job.units);
        job.units = 0;
        tsem_post(&sem_job_avail[slot]);
    }
}

void Flush_Threaded() {
    if (!pipeline_started) {
        SignatureFlush();
        return;
    }
    queue_batch();
    const int workers = threadpool_size - 1;
    for (int i = 0; i < workers; ++i) tsem_post(&sem_jobs_ready);
    for (int i = 1; i <= workers; ++i) pthread_join(threadpool[i], nullptr);
    finishup = 1;
    tsem_post(&sem_job_done[slot_of(jobs_end.load())]);
    pthread_join(threadpool[0], nullptr);
    pipeline_stopped = true;
    SignatureFlush();
}

void Pipeline_Reset() {
    // A run that a fatal error unwound out of leaves the threads waiting:
    // they take what is queued and are joined.
    if (pipeline_started && !pipeline_stopped) Flush_Threaded();
    for (int i = 0; i < threadpool_size; ++i) DestroySignatureCache(threadcache[i]);
    DestroySharedTermVectors(shared_vectors);
    shared_vectors = nullptr;
    delete[] threadpool;
    delete[] threadcache;
    threadpool = nullptr;
    threadcache = nullptr;
    threadpool_size = 0;
    for (JobSlot& job : jobs) job = JobSlot();
    pipeline_started = false;
    pipeline_stopped = false;
}
