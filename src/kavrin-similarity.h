// What the similarity searches (docsim and exhaustive-docsim) share: the
// signature records they load, the slot rule that keeps a query's
// neighbours, their results and lines, and, across MPI ranks, the query
// blocks rank 0 sends and the neighbour lines it prints.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include "kavrin-sigfile.h"

// Every record of a signature file, back to back in one block.
struct SignatureSet {
    SignatureFileLayout layout;
    int32_t count;                         // records loaded
    int64_t available;                     // whole records in the file
    unsigned char* records;                // count * record_size bytes (malloc'd)
    SignatureFileFingerprint fingerprint;  // of the whole file
    int64_t first = 0;                     // record number of the first record loaded
    uint32_t records_crc = 0;              // CRC-32 of the records loaded, as stored
};

// Opens `path` (nullptr: absent key) as a signature file and loads the
// first min(available, limit) records, or of those only share `part` of
// `parts` contiguous shares of equal size (one process's range of several).
// Open and allocation failures end the process with the similarity
// searches' messages.
SignatureSet LoadSignatures(const char* path, int64_t limit, int32_t part = 0, int32_t parts = 1);
// Frees the loaded records; the set then holds none.
void FreeSignatures(SignatureSet* set);

// The r-th loaded record (number first + r in the file).
inline const unsigned char* RecordAt(const SignatureSet& set, int64_t r) {
    return set.records + size_t(r) * size_t(set.layout.record_size);
}

// One kept neighbour of a query: its score, exact distance and number.
struct DocsimSlot {
    int32_t score;
    int32_t distance;
    int32_t signature;
};

// Orders two slots of one query by ascending distance.
int clarify_compar(const void* a, const void* b);

// The current-minimum slot rule over K slots, all (0, 0) at the start: a
// candidate whose score is strictly greater than the smallest kept score
// replaces the lowest-numbered slot holding that score. Until every slot is
// taken that is the next free slot, so the slots fill in order; then a
// 4-ary min-heap keyed on (score, slot number), built once, finds the slot
// in O(log K) instead of a scan. The keys are distinct, so the heap's shape
// never decides which slot goes.
struct SlotSelection {
    std::vector<DocsimSlot> slots;
    std::vector<uint64_t> heap;  // score << 32 | slot, once every slot is taken
    size_t filled = 0;           // slots taken so far
};

// Starts a query's selection: k slots (none for k below 1), all (0, 0).
void SlotSelectionReset(SlotSelection* sel, int32_t k);
// Puts a candidate into the slot the rule gives up; only for a score above
// SlotSelectionMinimum, which SlotSelectionOffer checks.
void SlotSelectionReplace(SlotSelection* sel, int32_t score, int32_t signature);

// The smallest kept score; with no slots, a score nothing can beat.
inline int64_t SlotSelectionMinimum(const SlotSelection& sel) {
    if (sel.slots.empty()) return INT64_MAX;
    return sel.filled < sel.slots.size() ? 0 : int64_t(sel.heap[0] >> 32);
}

// One candidate under the slot rule: kept only when it beats the smallest
// kept score.
inline void SlotSelectionOffer(SlotSelection* sel, int32_t score, int32_t signature) {
    if (score > SlotSelectionMinimum(*sel)) SlotSelectionReplace(sel, score, signature);
}

// The ranked neighbours of one query document.
struct DocsimResult {
    int32_t count;  // K
    std::vector<int32_t> scores;
    std::vector<int32_t> distances;
    std::vector<int32_t> signatures;
    std::vector<const char*> names;  // name fields inside the loaded records
};

// Stores as `result` the first `keep` slots (distances filled in, none
// negative) in ascending distance, equal distances in slot order: the lines
// that will be printed. The slots themselves keep their order.
void StoreDocsimResult(DocsimResult* result, const std::vector<DocsimSlot>& slots,
                       const SignatureSet& set, int32_t keep);

// Writes the first min(K, limit) entries of one query's result as run lines
// tagged `tag`, the query named by its record number or, when `query_name`
// is given, by that name.
void PrintDocsimResult(FILE* out, int32_t query, const char* query_name, const DocsimResult& result,
                       int32_t limit, const char* tag, int32_t max_name_length);

// The name field of record `record` when "SEARCH-DOC-NAMES" is true (the
// docsim modes then name their queries), null otherwise.
const char* DocsimQueryName(const SignatureSet& set, int32_t record);

// The query range check both similarity searches make: 0 <= first <= last
// < signatures.
void CheckQueryRange(int32_t first, int32_t last, int32_t signatures);

// Where share `part` of `parts` contiguous shares of n queries begins
// (share `parts` begins at n): the one division of a query range among
// jobs, threads and ranks.
inline int32_t QueryShareStart(int64_t n, int32_t part, int32_t parts) {
    return int32_t(n * part / parts);
}

// Across MPI ranks: the query records first ... last, read by rank 0 (from
// `fd`) in blocks and sent to every rank; `block(q0, n, records)` runs on
// every rank for each block in turn.
void ForEachQueryBlock(const SignatureFileLayout& layout, int fd, const char* path, int32_t first,
                       int32_t last,
                       const std::function<void(int32_t, int32_t, const unsigned char*)>& block);

// Rank 0's reader of the signature file for the queries and the names of
// the neighbours it prints.
struct NeighbourNames {
    int fd = -1;
    const char* path;
    SignatureFileLayout layout;
    std::vector<unsigned char> records;  // the names of one query's neighbours
};
// Opens SIGNATURE-PATH at rank 0, the rank that prints (the others open
// nothing); a file that cannot be opened ends the run.
NeighbourNames OpenNeighbourNames(const SignatureFileLayout& layout);
// Prints the lines of query q (its record at `query`) for `slots`, whose
// distances are set and whose signatures are record numbers of the file,
// in the order StoreDocsimResult gives them, with at most k lines.
void PrintNeighbours(NeighbourNames* names, std::vector<DocsimSlot> slots, int32_t q,
                     const unsigned char* query, int32_t k, const char* tag);
// Closes the reader and writes out standard output (rank 0).
void CloseNeighbourNames(NeighbourNames* names);
