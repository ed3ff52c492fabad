// The ISSL slice-list table: building it ("createisl") and searching it
// ("docsim"), alone or across MPI ranks.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kavrin-hugepages.h"
#include "kavrin-sigfile.h"
#include "kavrin-similarity.h"

// The createisl mode: reads SIGNATURE-PATH twice (the count of every slice
// value, then the posting lists) and writes the table ISL-PATH of
// ISL_SLICEWIDTH-bit slices and its source file; under several MPI ranks
// each rank writes the table of its range of the records.
void RunCreateISL();

// The slices of a W-bit signature cut with slice width sw: S = ceil(W/sw)
// slices whose widths differ by at most one.
struct SliceLayout {
    int32_t count;               // S
    std::vector<int32_t> begin;  // first stored bit position of slice j
    std::vector<int32_t> width;  // w(j)
    std::vector<uint64_t> base;  // index of (j, 0) among all 2^w values
    uint64_t values;             // sum over j of 2^w(j)
};

// The slices of a `width`-bit signature for slice width `slice_width`.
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
//   kavrin-issl-source 3
//   records M            (records of the signature file)
//   width W
//   size BYTES           (size of the signature file)
//   header-crc32 HEX     (CRC-32 of the header, header-size bytes)
//   first-record-crc32 HEX
//   last-record-crc32 HEX (00000000 for a file without records)
//   table-crc32 HEX      (CRC-32 of the table's header and count tables)
//   records-crc32 HEX    (CRC-32 of every record the table holds)
// The table and its source file are replaced one after the other, so
// table-crc32 ties the source file to the one table it was written with: a
// run stopped between the two leaves a pair that docsim refuses.
// records-crc32 tells a file whose middle records alone changed; it is
// taken in createisl's first pass over the records and as docsim loads
// them, so it costs no read of its own. A source file of version 2 has no
// records-crc32 line: it is still accepted, with a warning, its records
// checked by the first and last only.
// The table's own bytes stay as they always were. A table of one rank's
// range of the records (createisl under several MPI ranks) numbers them
// from 0 within the range, its records-crc32 covers the range alone, and its
// source file ends with one more line:
//   range FIRST COUNT    (record number of its first record, its records)
struct IsslSource {
    SignatureFileFingerprint signatures;
    uint32_t table_crc;
    bool ranged = false;  // the table holds the records [first, first + count)
    int64_t first = 0;
    int64_t count = 0;
    bool records_checked = true;  // false for version 2: no records_crc
    uint32_t records_crc = 0;     // of the records [first, first + count), as stored
};
// ISL-PATH.source, beside the file ISL-PATH names when it is a symbolic link.
std::string IsslSourcePath(const char* isl_path);
// The table rank `rank` of `ranks` builds and searches: ISL-PATH itself for
// one rank, else ISL-PATH.rank-R-of-P.
std::string IsslRankPath(const char* isl_path, int32_t rank, int32_t ranks);
// Ends the run when the tables of ISL-PATH `isl_path` for `ranks` ranks are
// not there but createisl built them for another number of ranks, naming
// the numbers it built them for.
void CheckIsslRankCount(const char* isl_path, int32_t ranks);
// Reads the source file of the table at `isl_path` into `s`. False when there
// is none; one that cannot be read as a source file ends the run.
bool ReadIsslSource(const char* isl_path, IsslSource* s);
// CRC-32 of the table's header and its count tables (`values` of them, in
// file order), as they are stored.
uint32_t IsslTableCrc(const IsslHeader& h, const uint32_t* counts, uint64_t values);

// Refuses (ends the run) a table whose source file was written with another
// table (`table_crc` is this one's), or names another signature file than
// the one whose fingerprint is `now`, or an older version of it (whose
// records [first, first + h.signatures) have the CRC-32 `records_crc` now),
// or another range than the one starting at record `first`; a table without
// a source file, or with one of version 2, is used with a warning.
void CheckIsslSource(const char* isl_path, const IsslHeader& h, uint32_t table_crc,
                     const char* sig_path, const SignatureFileFingerprint& now,
                     uint32_t records_crc, int64_t first = 0);

// A posting entry that names no signature of its table.
struct IsslBadPosting {
    bool found = false;
    uint64_t entry = 0;  // its place among the S x M entries
    uint32_t value = 0;
};
// Reads the header of the table at `path`, the length of every posting
// list (slice by slice, 2^w values each) and then the lists in blocks,
// checked as docsim checks them; the first entry out of range is left in
// `bad` for the caller to describe before it refuses the table.
void ReadIsslListSizes(const char* path, IsslHeader* header, std::vector<uint32_t>* sizes,
                       IsslBadPosting* bad);
// docsim's refusal of a table holding the posting entry `value`, out of
// range for its `signatures` signatures.
[[noreturn]] void RefuseIsslPosting(const char* path, uint32_t value, int32_t signatures);

// A table loaded for searching. Every slice's lists hold exactly M numbers,
// so slice j's lists occupy postings[j * M, (j + 1) * M) and list (j, v) is
// the part from slice j's start v to start v + 1; starts are offsets within
// the slice, 32 bits each, with one extra entry closing every slice.
struct IsslTable {
    IsslHeader header;
    uint32_t crc;  // of the header and count tables, as IsslTableCrc
    SliceLayout slices;
    std::unique_ptr<uint32_t[], FreeDeleter> starts;  // slice j's 2^w(j) + 1 starts at base_j + j
    std::unique_ptr<uint32_t[], FreeDeleter> postings;
};
// Reads the table at `path` whole, checking what its readers check; any
// failure ends the run with a message naming it.
void ReadIsslTable(IsslTable* table, const char* path);
