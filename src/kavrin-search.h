// Search: set-up and signature loading, query signatures, the signature
// distance, ranking into result lists, and pseudo/explicit feedback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kavrin-bitcolumns.h"
#include "kavrin-sigfile.h"
#include "kavrin-topk.h"

struct Signature;
struct SignatureCache;
struct SearchWorkers;
struct Reranker;

// Longest text a query signature is built from (a topic text file, one
// turn of relevance feedback): far above any real query, and a bound on
// what such a text may take in memory.
constexpr size_t QUERY_TEXT_MAX = size_t(64) << 20;

// Number of differing bits of a and b under mask, counted over the first
// floor(width / 32) 32-bit words (the last width mod 32 bits never count).
int32_t DocumentDistance(int32_t width, const unsigned char* a, const unsigned char* mask,
                         const unsigned char* b);

// What the first block load found out about the file: whether it fits
// into the record buffer (resident, read once) or is read block by block on
// every search (streaming).
enum BufferState : int32_t { BUFFER_UNKNOWN = -1, BUFFER_STREAMING = 0, BUFFER_RESIDENT = 1 };

// One ranking run over a signature file: the file, the record buffer it is
// scanned through, the parameters from its header and the search settings.
struct SearchState {
    FILE* signature_file = nullptr;
    int32_t cache_size = 0;                   // "SIGNATURE-CACHE-SIZE", MiB
    std::unique_ptr<unsigned char[]> buffer;  // whole records, back to back
    size_t buffer_bytes = 0;
    BufferState buffer_state = BUFFER_UNKNOWN;
    size_t records_in_buffer = 0;
    int64_t buffer_first = 0;         // record number of the buffer's first record
    int64_t stream_next = 0;          // streaming: record number of the next block
    SignatureCache* cache = nullptr;  // builds query signatures
    SignatureFileHeader header{};     // as the file has it: W, density, seed, method, ...
    SignatureFileLayout layout{};     // where the records and their fields are
    int32_t charmask[256] = {0};      // non-zero: byte belongs to a term
    int multi_threaded = 0;
    int32_t search_threads = 0;
    int32_t pseudo_feedback_sample = 0;  // 0: blind feedback off
    int term_weights = 0;                // "TALVEN-TERMWEIGHTS"

    size_t block_records = 0;   // B, whole records the buffer holds
    int64_t file_records = -1;  // whole records in the file; -1: size unknown
    std::string path;           // for messages
    // Under MPI, the records this rank ranks: range_records from number
    // range_first on, of which range_read are read in the current pass;
    // range_records is -1 when one process ranks the whole file.
    int64_t range_first = 0;
    int64_t range_records = -1;
    int64_t range_read = 0;
    // Threads and scratch of threaded ranking, kept for the whole run (made
    // at the first threaded search, remade when search_threads changes).
    SearchWorkers* workers = nullptr;
    // The exact second stage (RERANK-DEPTH), null when it is off.
    Reranker* rerank = nullptr;
    // "SEARCH-LAYOUT columns": a resident file is also held in bit columns,
    // made at the second of the run's `passes` over the file.
    bool column_layout = false;
    std::unique_ptr<BitColumns> columns;
    int64_t passes = 0;
};

// Opens "SIGNATURE-PATH", takes W, density, seed, N and method from its
// header into the configuration (then reinitialises every module), and
// allocates the record buffer. Ends the process on any failure.
SearchState* InitSearch();
// Closes the file and frees the state with its workers, second stage and
// signature cache; null is ignored.
void FreeSearch(SearchState* state);

// Owns a SearchState: FreeSearch when it goes, also when a fatal error
// unwinds.
struct SearchDeleter {
    void operator()(SearchState* state) const { FreeSearch(state); }
};
using SearchPtr = std::unique_ptr<SearchState, SearchDeleter>;

// The entries a ranking of k entries asks for: k, but never more than the
// file's records (ranking more than there are gives each record once), so
// that a large k sizes nothing beyond the file.
int32_t RankedEntries(const SearchState* state, int32_t k);

// The query signature of a NUL-terminated text, named "query"; the caller
// destroys it with SignatureDestroy.
Signature* CreateQuerySignature(SearchState* state, const char* text);

// Fills the record buffer with the next block of the file; returns the
// number of records in it and sets *last when no block follows.
size_t LoadNextBlock(SearchState* state, bool* last);

// One ranked document. Lists hold ranked documents only: a ranking of fewer
// documents than k is shorter than k.
struct Result {
    std::unique_ptr<char[]> name;  // N + 1 bytes, NUL-terminated
    uint32_t name_hash = 0;
    std::unique_ptr<unsigned char[]> signature;  // the document's signature bits
    int32_t distance = UNFILLED_DISTANCE;
    int32_t quality = 0;
    int32_t offset_begin = 2147483647;
    int32_t offset_end = -1;
    int64_t record = -1;  // its record number in the signature file
};

// A ranking's entries in result order, best first.
struct ResultList {
    std::vector<Result> entries;
    int32_t count() const { return int32_t(entries.size()); }
};

// Result order: distance ascending, quality descending, then name in
// unsigned byte order. Negative, zero or positive like strcmp.
int result_compar(const Result* x, const Result* y);

// The k best of records first .. first + n - 1 of the record buffer, in one
// pass in record order, sorted in result order. Of records with one name
// (DUPLICATES_OK 0) the entry keeps the name, signature and offsets of the
// occurrence that entered it and the best distance and quality of the later
// ones.
ResultList* FindHighestScoring(const SearchState* state, size_t first, size_t n, int32_t k,
                               const unsigned char* query_bits, const unsigned char* query_mask);

// Ranks the whole file: at most k sorted entries, after blind feedback when
// it is on. Every block size and thread count gives the list of a single
// pass over the whole file (FindHighestScoring over all its records).
ResultList* SearchCollection(SearchState* state, const Signature* query, int32_t k);
// SearchCollection for the query signature of `text`; with the second
// stage on, the first stage ranks at least RERANK-DEPTH entries, the stage
// re-orders them by their terms, and the first k are returned.
ResultList* SearchCollectionQuery(SearchState* state, const char* text, int32_t k);

// Under MPI every rank holds its range of the records (InitSearch) and rank
// 0 runs the mode: SearchCollection there sends each query to the other
// ranks and merges what their ranges give. ServeRanking: at ranks above 0,
// ranks the range for every query rank 0 sends until rank 0 calls
// EndRanking, and returns true; at rank 0 it returns false at once.
bool ServeRanking(SearchState* state);
void EndRanking();

// "%d. %s (%d)\n" for the first n entries (at most the whole list).
void PrintResults(const ResultList* list, int32_t n);
// The name of entry i.
const char* GetResult(const ResultList* list, int32_t i);
// Removes entry i; the entries after it move up.
void RemoveResult(ResultList* list, int32_t i);
// Frees a list the ranking returned.
void FreeResults(ResultList* list);

// Re-ranks the head of a sorted list by a signature voted from its first S
// entries (the first "PSEUDO-FEEDBACK-RERANK" entries are re-ranked).
void ApplyBlindFeedback(SearchState* state, ResultList* list, int32_t sample);
// Re-ranks the first `count` entries by the query signature of `text`.
void ApplyFeedback(SearchState* state, ResultList* list, const char* text, int32_t count);
