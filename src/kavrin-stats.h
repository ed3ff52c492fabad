// Collection-wide term statistics and the term statistics file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct OutputFile;

// One record of the term statistics file, and of the table in memory.
struct TermStat {
    uint32_t hash;      // SuperFastHash of the term
    int32_t doc_freq;   // documents holding the term
    int32_t coll_freq;  // occurrences in all documents
};

// The term statistics file is a run of 12-byte records: hash, doc_freq,
// coll_freq, little-endian 32-bit each. Format 1 is the records alone;
// format 2 starts with a header of TERMSTATS_HEADER_BYTES (the magic
// "KAVRINTS", the version, the record count and the document count).
constexpr size_t TERMSTAT_RECORD_BYTES = 12;
constexpr size_t TERMSTATS_HEADER_BYTES = 24;

// What a term statistics file holds besides its records.
struct TermStatsHeader {
    int format = 1;          // 1 (no header) or 2
    uint64_t documents = 0;  // format 2: documents the statistics were gathered over
};

// Reads every record of the file at `path`, in file order, and what its
// header holds into `header` when given. False when the file cannot be
// opened (the run then has no statistics); a file cut short, of a format
// version this reader does not know or whose records termstats does not
// write ends the run.
bool ReadTermStatsFile(const char* path, std::vector<TermStat>* records,
                       TermStatsHeader* header = nullptr);
// True when the file at `path` starts with the format-2 magic.
bool TermStatsFileHasHeader(const char* path);
// The refusal of a format-1 file that is not a whole number of records.
[[noreturn]] void RefuseTruncatedTermStatsFile(const char* path, size_t partial_bytes);
// Writes `records` in order into the open output `out`, after a header
// when `header` is of format 2; a failed write ends the run (the previous
// file is kept).
void WriteTermStatsFile(OutputFile* out, const std::vector<TermStat>& records,
                        const TermStatsHeader& header);

// Sum of coll_freq over the records loaded from the statistics file.
extern int32_t total_terms;

// Counts one document holding `term` `count` times: doc_freq up by one,
// coll_freq by `count`. The first call sizes the table by TERMSTATS-SIZE; a
// new term once it is full is only noted (TermStatsOverflowed).
void AddTermStat(const char* term, int32_t count);
// The table gathered so far, in the order its terms were first met.
const std::vector<TermStat>& TermStatsTable();
// True once a term came when the table was full.
bool TermStatsOverflowed();
// Adds a table gathered over documents that come after this table's: the
// counts of a known term add up, a new term takes the next free place, and
// new terms for which none is left are not recorded, as if those documents
// had been counted here.
void MergeTermStats(const TermStat* records, size_t count);
// -1 when no statistics are loaded, 0 for an unknown term, else coll_freq.
int32_t TermFrequencyStats(const char* term);
// AddTermStat for a term whose SuperFastHash the caller already has.
void AddTermStatHash(uint32_t hash, int32_t count);
// Starts loading what a lookup of hash `h` reads: the table's cell, or
// with `record` (once the cell is loaded) the term's record; only a hint.
void TermStatPrefetch(uint32_t h, bool record);
// Distinct hashes in the table (loaded or gathered so far).
size_t TermStatsCount();
// TermFrequencyStats for a term whose SuperFastHash the caller already has.
int32_t TermFrequencyStatsHash(uint32_t hash);
// doc_freq of the term with SuperFastHash `hash`: -1 when no statistics are
// loaded, 0 for an unknown term.
int32_t TermDocFrequencyHash(uint32_t hash);
// Loads the file TERMSTATS-PATH into the table, once per process (until
// Stats_Reset), with total_terms and its document count (from a format-2
// header, else under SIGNATURE-WEIGHTING tfidf from the document count file). A file that cannot be
// read ends the run (going on unweighted would change every ranking silently), as does an unset key
// under tfidf.
void Stats_InitCfg();
// Starts the term statistics output ("TERMSTATS-PATH-OUTPUT", else
// "TERMSTATS-PATH"), so that a path that cannot be written fails before the
// collection is read; WriteStats starts it when this was not called.
void OpenStatsOutput();
// Writes the records seen more than once and puts the file in place; under
// TERMSTATS-FORMAT 2 keeps them for WriteStatsDocuments, as the header
// holds the document count.
void WriteStats();
// Completes the output with the number of documents the statistics were
// gathered over: under TERMSTATS-FORMAT 2 writes the file WriteStats kept,
// with the count in its header, and puts it in place; under format 1 and
// SIGNATURE-WEIGHTING tfidf, which needs the count, writes it beside the
// file WriteStats wrote (TermStatsDocumentsPath, started by
// OpenStatsOutput) with the file's record count and CRC-32; nothing
// otherwise.
void WriteStatsDocuments(uint64_t documents);
// The document count file of statistics file `path`: `path`.documents.
std::string TermStatsDocumentsPath(const char* path);
// The document count of the loaded statistics: a format-2 file's own, or
// under SIGNATURE-WEIGHTING tfidf the one of a format-1 file's document
// count file (which tfidf refuses missing or of other statistics); 0
// otherwise.
int64_t TermStatsDocuments();

// What a termstats run recorded and wrote, for its summary.
struct TermStatsCounts {
    int64_t recorded = 0;      // distinct terms in the table
    int64_t not_recorded = 0;  // distinct terms seen once the table was full
    int64_t written = 0;       // records of the file: recorded terms of more than one document
    int32_t size = 0;          // TERMSTATS-SIZE
    std::string path;          // the file written
};
TermStatsCounts TermStatsSummary();  // the table's counts and what WriteStats wrote
// Empties the statistics table, which is otherwise loaded (or sized) once
// per process.
void Stats_Reset();
