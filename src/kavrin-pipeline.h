// The parallel indexing pipeline: a reader thread's documents indexed by
// INDEX-THREADS workers and written in input order by one writer.
#pragma once

struct Document;
struct SignatureCache;

// Queues `doc` (consumed; a borrowed one is copied first) into the batch
// being gathered for the workers, starting the pipeline with the first
// document. Waits while the batches in flight hold the whole memory budget.
void ProcessFile_Threaded(Document* doc);
// Queues the last batch, joins the workers, then the writer once every
// batch is written, and flushes the signature file (only that without a
// pipeline).
void Flush_Threaded();
// Joins a pipeline that a fatal error left running (one whose threads all
// started) and returns the module to its state before the first document.
void Pipeline_Reset();
// A worker thread's body: turns queued batches into records with its own
// `cache` until it claims a stop token.
void start_work(SignatureCache* cache);
// The writer thread's body: appends each batch's signature and term-file
// records in queue order, until Flush_Threaded wakes it past the last
// batch. `cache` (the writer's, which owns the file) must not be null.
void start_work_writer(SignatureCache* cache);
