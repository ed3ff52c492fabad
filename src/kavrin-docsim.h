// docsim: every query record's nearest neighbours through the ISSL table,
// found by probing its slices within a radius and re-ranking the best
// candidates by exact distance, in discovery order or in the block order,
// alone or across MPI ranks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "kavrin-issl.h"
#include "kavrin-similarity.h"

// The docsim mode: loads ISL-PATH (under several MPI ranks, each rank's
// table of its range) and the records of SIGNATURE-PATH it was built from,
// and prints the SEARCH-DOC-TOPK nearest neighbours of queries
// SEARCH-DOC-FIRST ... SEARCH-DOC-LAST as run lines on standard output.
void RunSearchISLTurbo();
// The experimental-reranktop mode: a placeholder that says it is not
// implemented.
void ExperimentalRerankTopFile();

// One range of query documents for a docsim worker.
struct DocsimJob {
    SignatureFileLayout layout;
    IsslHeader header;
    const SignatureSet* signatures;
    // The query records first..end-1 back to back; null: the queries are
    // records of `signatures`.
    const unsigned char* queries;
    int32_t first;  // first query (signature number), inclusive
    int32_t end;    // exclusive
    const SliceLayout* slices;
    const uint32_t* const* slice_starts;  // slice j's 2^w(j) + 1 offsets into its M postings
    const uint32_t* postings;             // slice j's lists at j * M
    const uint32_t* masks;                // probe masks, ascending by number of 1 bits
    const int32_t* mask_bits;             // number of 1 bits of each mask
    int64_t p1;                           // masks with at most ISL-MAX-DIST bits
    int64_t p2;                           // masks with at most ISL-MAX-DIST-NONEW bits
    int32_t rerank;                       // R
    int32_t topk;                         // entries kept per result (lines printed)
    std::vector<DocsimResult> results;    // one per query, filled by the job
};

// One probe of a query: the slice value whose list is scored and the
// agreeing bits the list adds.
struct DocsimProbe {
    uint32_t value;
    uint16_t slice;
    uint16_t agree;
};

// One posting list to score, with the agreeing bits its probe adds.
struct DocsimList {
    const uint32_t* begin;
    const uint32_t* end;
    int32_t agree;
};

// Probes whose list starts, and lists whose postings, are being fetched
// while earlier ones are scored (powers of two).
constexpr size_t DocsimProbeRing = 32;
constexpr size_t DocsimListRing = 32;
static_assert((DocsimProbeRing & (DocsimProbeRing - 1)) == 0 &&
              (DocsimListRing & (DocsimListRing - 1)) == 0);

// One thread's scratch of the block order, private to its translation unit.
struct DocsimBlockScratch;

// Scratch of one docsim worker thread.
struct DocsimThreadState {
    uint16_t* scores;      // M scores, all 0 between queries
    uint32_t* candidates;  // room for M signature numbers, in order of first discovery
    int32_t count;
    SlotSelection selection;
    DocsimProbe probes[DocsimProbeRing];
    DocsimList lists[DocsimListRing];
    DocsimBlockScratch* block = nullptr;  // the block order's own scratch, when it runs
};

// Processes every query of one DocsimJob with one thread's scratch; the
// job function given to DivideWorkTP. Returns nullptr.
void* Throughput_Job(void* job, void* state);

// Probe masks with at most `radius` one-bits among the 2^slice_width
// values, ordered by their number of 1 bits.
std::vector<uint32_t> MakeProbeMasks(int32_t slice_width, int32_t radius);
// Number of sw-bit masks with at most `radius` one-bits (0 when negative).
int64_t ProbeCount(int32_t slice_width, int32_t radius);

// docsim's block order (SEARCH-DOC-ORDER block): the queries of a job are
// answered in blocks, slice by slice, so that one pass over a slice's list
// starts and posting lists in value order serves every query of the block.
// Ties are broken by record number, so the output does not depend on the
// order in which candidates are met: the R candidates re-ranked are those of
// the highest scores, equal scores by ascending record number, and the
// lines are in ascending distance, equal distances by ascending record
// number (kavrin-docsim-block.cpp).

// Largest table the block order serves: a hit packs a record number and
// the agreeing bits of its slice (at most 30, five bits) into 32 bits.
constexpr int64_t DOCSIM_BLOCK_MAX_RECORDS = int64_t(1) << 27;

// Scratch of one thread of the block order, made for a table of
// `signatures` records; beside the DocsimThreadState it extends.
DocsimBlockScratch* NewDocsimBlockScratch(int32_t signatures);
void FreeDocsimBlockScratch(DocsimBlockScratch* scratch);  // null: nothing

// Processes every query of one DocsimJob in the block order with one
// thread's scratch (state->block must be set); the job function given to
// DivideWorkTP. Returns nullptr.
void* BlockedDocsimJob(void* job, void* state);

// docsim across the ranks: `set` is this rank's range of the records and
// `answer(q0, n, queries)` gives the neighbours found in this rank's table
// of the n queries from q0 on, whose records are at `queries` (numbered
// within the range, nearest first). Rank 0 reads the queries first ... last
// in blocks and sends them to every rank, merges each query's lists by
// (distance, record number) into the first `topk` and prints docsim's lines.
void MpiDocsim(const SignatureSet& set, int32_t first, int32_t last, int32_t topk,
               const std::function<std::vector<DocsimResult>(
                   int32_t q0, int32_t n, const unsigned char* queries)>& answer);
