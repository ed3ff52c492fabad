// The "exhaustive-docsim" mode: brute-force nearest neighbours.
#pragma once

#include <vector>

#include "kavrin-issl.h"
#include "kavrin-kernel.h"

void RunExhaustiveDocsimSearch();

// One thread's range of query documents.
struct ExhaustiveJob {
    SignatureFileLayout layout;
    const SignatureSet* signatures;  // all M records
    int32_t first;                   // first query (signature number), inclusive
    int32_t end;                     // exclusive
    int32_t k;                       // SEARCH-DOC-TOPK, at least 1
    KernelIsa isa = KernelBestIsa();  // whose kernels compare (tests and benchmarks pick)
    std::vector<DocsimResult> results;  // one per query, filled by the job
};

// Finds the K nearest records of every query of one ExhaustiveJob; the job
// function given to DivideWork. Returns nullptr.
void* Throughput_Job(void* job);
