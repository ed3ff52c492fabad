// The parallel indexing pipeline: a reader thread's documents indexed by
// INDEX-THREADS workers and written in input order by one writer.
#pragma once

struct Document;
struct SignatureCache;

void ProcessFile_Threaded(Document* doc);
void Flush_Threaded();
// Joins a pipeline that a fatal error left running (one whose threads all
// started) and returns the module to its state before the first document.
void Pipeline_Reset();
void start_work(SignatureCache* cache);
void start_work_writer(SignatureCache* cache);
