// The "exhaustive-docsim" mode: brute-force nearest neighbours.
#pragma once

#include <vector>

#include "kavrin-kernel.h"
#include "kavrin-similarity.h"

// Compares queries SEARCH-DOC-FIRST ... SEARCH-DOC-LAST (by default up to
// record 9999) with every record of SIGNATURE-PATH on SEARCH-DOC-THREADS
// threads and prints the SEARCH-DOC-TOPK nearest of each as run lines on
// standard output: the exact neighbours that docsim's probing approximates.
void RunExhaustiveDocsimSearch();

// One thread's range of query documents.
struct ExhaustiveJob {
    SignatureFileLayout layout;
    const SignatureSet* signatures;   // the records compared: all M, or one range of them
    int32_t first;                    // first query (signature number), inclusive
    int32_t end;                      // exclusive
    int32_t k;                        // SEARCH-DOC-TOPK, at least 1
    KernelIsa isa = KernelBestIsa();  // whose kernels compare (tests and benchmarks pick)
    // The query records first ... end - 1 back to back; null: taken from `signatures`.
    const unsigned char* queries = nullptr;
    // True: instead of results, `entered` lists per query every record that
    // entered its slots, in record order, so that the lists of consecutive
    // record ranges can be replayed into the selection one scan would make.
    bool log_entries = false;
    std::vector<DocsimResult> results;  // one per query, filled by the job
    std::vector<std::vector<DocsimSlot>> entered;
};

// Finds the K nearest records of every query of one ExhaustiveJob; the job
// function given to DivideWork. Returns nullptr.
void* Throughput_Job(void* job);

// exhaustive-docsim across the ranks: `set` is this rank's range of the
// records. Rank 0 reads the queries first ... last in blocks and sends
// them to every rank; each rank scans its range; rank 0 replays the ranges'
// entries in record order into the slots one scan of every record fills,
// and prints the lines one process prints.
void MpiExhaustiveDocsim(const SignatureSet& set, int32_t first, int32_t last, int32_t k,
                         int32_t threads);
