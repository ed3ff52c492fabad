// The ISSL slice-list table: building it ("createisl") and searching it
// ("docsim"), plus the pieces that the exhaustive similarity search shares
// with it: signature-file loading, the slot rule, results and their lines.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kavrin-sigfile.h"

void RunCreateISL();
void RunSearchISLTurbo();
void ExperimentalRerankTopFile();

// Every record of a signature file, back to back in one block.
struct SignatureSet {
    SignatureFileLayout layout;
    int32_t count;                         // records loaded
    int64_t available;                     // whole records in the file
    unsigned char* records;                // count * record_size bytes (malloc'd)
    SignatureFileFingerprint fingerprint;  // of the whole file
    int64_t first = 0;                     // record number of the first record loaded
};

// Opens `path` (nullptr: absent key) as a signature file and loads the
// first min(available, limit) records, or of those only share `part` of
// `parts` contiguous shares of equal size (one process's range of several).
// Open and allocation failures end the process with the similarity
// searches' messages.
SignatureSet LoadSignatures(const char* path, int64_t limit, int32_t part = 0, int32_t parts = 1);
void FreeSignatures(SignatureSet* set);

inline const unsigned char* RecordAt(const SignatureSet& set, int64_t r) {
    return set.records + size_t(r) * size_t(set.layout.record_size);
}

// The slices of a W-bit signature cut with slice width sw: S = ceil(W/sw)
// slices whose widths differ by at most one.
struct SliceLayout {
    int32_t count;               // S
    std::vector<int32_t> begin;  // first stored bit position of slice j
    std::vector<int32_t> width;  // w(j)
    std::vector<uint64_t> base;  // index of (j, 0) among all 2^w values
    uint64_t values;             // sum over j of 2^w(j)
};

SliceLayout MakeSliceLayout(int32_t width, int32_t slice_width);

// Value of the slice of `width` bits starting at stored bit position
// `begin`: bit p is bit p mod 8 (from the least significant) of byte p / 8.
// Reads only the bytes the slice covers.
inline uint32_t SliceValue(const unsigned char* bits, int32_t begin, int32_t width) {
    const unsigned char* p = bits + begin / 8;
    const int shift = begin % 8;
    const int bytes = (shift + width + 7) / 8;
    uint64_t word = 0;
    for (int i = 0; i < bytes; ++i) word |= uint64_t(p[i]) << (8 * i);
    return uint32_t((word >> shift) & ((uint64_t(1) << width) - 1));
}

// Orders two unsigned 32-bit values by their number of 1 bits.
int bitcount_compar(const void* a, const void* b);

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

void SlotSelectionReset(SlotSelection* sel, int32_t k);
void SlotSelectionReplace(SlotSelection* sel, int32_t score, int32_t signature);

// The smallest kept score; with no slots, a score nothing can beat.
inline int64_t SlotSelectionMinimum(const SlotSelection& sel) {
    if (sel.slots.empty()) return INT64_MAX;
    return sel.filled < sel.slots.size() ? 0 : int64_t(sel.heap[0] >> 32);
}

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

// Widest signature an ISSL table serves: docsim's scores are unsigned
// 16-bit sums of agreeing bits.
constexpr int32_t ISSL_MAX_WIDTH = 65535;

// Table header fields in file order.
struct IsslHeader {
    int32_t slices;
    int32_t compression;
    int32_t storage_mode;
    int32_t signatures;
    int32_t slice_width;
    int32_t width;
};

// Bytes of the table header: six 32-bit fields.
constexpr int64_t ISSL_HEADER_BYTES = 24;
// Bytes of a whole table with header `h`: header, count tables, posting lists.
uint64_t IsslTableBytes(const IsslHeader& h);
// Widest slice: a slice's 2^w counts must stay an allocatable table.
constexpr int32_t ISSL_MAX_SLICE_WIDTH = 30;

// The only compression and storage mode the table format has.
constexpr int32_t ISSL_COMPRESSION_NONE = 0;
constexpr int32_t ISSL_STORAGE_MODE = 2;

// createisl writes beside the table ISL-PATH a text file ISL-PATH.source
// naming the signature file the table was built from, one "key value" line
// each, so that docsim can refuse a table of another file, or of an older
// version of the same file:
//   kavrin-issl-source 2
//   records M            (records of the signature file)
//   width W
//   size BYTES           (size of the signature file)
//   header-crc32 HEX     (CRC-32 of the header, header-size bytes)
//   first-record-crc32 HEX
//   last-record-crc32 HEX (00000000 for a file without records)
//   table-crc32 HEX      (CRC-32 of the table's header and count tables)
// The table and its source file are replaced one after the other, so the
// last line ties the source file to the one table it was written with: a
// run stopped between the two leaves a pair that docsim refuses.
// The table's own bytes stay as they always were. A table of one rank's
// range of the records (createisl under several MPI ranks) numbers them
// from 0 within the range, and its source file ends with one more line:
//   range FIRST COUNT    (record number of its first record, its records)
struct IsslSource {
    SignatureFileFingerprint signatures;
    uint32_t table_crc;
    bool ranged = false;  // the table holds the records [first, first + count)
    int64_t first = 0;
    int64_t count = 0;
};
std::string IsslSourcePath(const char* isl_path);
// The table rank `rank` of `ranks` builds and searches: ISL-PATH itself for
// one rank, else ISL-PATH.rank-R-of-P.
std::string IsslRankPath(const char* isl_path, int32_t rank, int32_t ranks);
// Reads the source file of the table at `isl_path` into `s`. False when there
// is none; one that cannot be read as a source file ends the run.
bool ReadIsslSource(const char* isl_path, IsslSource* s);
// CRC-32 of the table's header and its count tables (`values` of them, in
// file order), as they are stored.
uint32_t IsslTableCrc(const IsslHeader& h, const uint32_t* counts, uint64_t values);

// Refuses (ends the run) a table whose source file was written with another
// table (`table_crc` is this one's), or names another signature file than
// the one whose fingerprint is `now`, or an older version of it, or another
// range than the one starting at record `first`; a table without a source
// file is used, with a warning.
void CheckIsslSource(const char* isl_path, const IsslHeader& h, uint32_t table_crc,
                     const char* sig_path, const SignatureFileFingerprint& now, int64_t first = 0);

// Reads the header of the table at `path` and the length of every posting
// list (slice by slice, 2^w values each), checked as docsim checks them,
// without reading the lists themselves.
void ReadIsslListSizes(const char* path, IsslHeader* header, std::vector<uint32_t>* sizes);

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
void FreeDocsimBlockScratch(DocsimBlockScratch* scratch);

// Processes every query of one DocsimJob in the block order with one
// thread's scratch (state->block must be set); the job function given to
// DivideWorkTP. Returns nullptr.
void* BlockedDocsimJob(void* job, void* state);
