// The "exhaustive-docsim" mode: brute-force nearest neighbours.
#pragma once

#include <vector>

#include "kavrin-issl.h"
#include "kavrin-kernel.h"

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
