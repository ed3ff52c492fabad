// The term file ("FORWARD-PATH", written by index beside the signature file):
// for every signature record, in record order, the distinct terms the index
// made of its text (their SuperFastHash, after stemming and the stop list)
// with their counts, and the number of terms it counted, so that a ranking
// can score its best documents exactly.
//
// Layout, every integer little-endian:
//   header, 16 bytes: "KAVRINTF", version (1), header size (16);
//   records back to back: distinct terms n, terms counted, n hashes in
//     ascending order, n count bytes (255: the count is 255 or more and is
//     one of the exact 32-bit counts that follow, in entry order);
//   offset table: records + 1 64-bit offsets (of every record, then of the
//     end of the last);
//   trailer, 64 bytes: records, terms counted in all records, the
//     fingerprint of the signature file the records belong to (records,
//     width, size, CRC-32 of header, first and last record), the offset
//     table's offset, "KAVRINTF".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kavrin-sigfile.h"

// Sizes of the header and trailer, and the version this build writes and reads.
constexpr size_t FORWARD_HEADER_BYTES = 16;
constexpr size_t FORWARD_TRAILER_BYTES = 64;
constexpr int32_t FORWARD_VERSION = 1;

// One distinct term of a record.
struct ForwardTerm {
    uint32_t hash;  // SuperFastHash of the term
    int32_t count;  // occurrences, at least 1
};

// Appends the record of `terms` (any order; equal hashes are merged) and of
// `length` terms counted to `out`. `terms` is sorted in place.
void ForwardEncodeRecord(std::vector<ForwardTerm>& terms, int32_t length,
                         std::vector<unsigned char>& out);

// Writing. The signature writer opens the term file with the signature
// file when FORWARD-PATH is set and appends each record's bytes in record
// order; RunIndex puts it in place after the signature file.
// True while a term file is being written.
bool ForwardWriting();
// Starts FORWARD-PATH with its header, abandoning one left unfinished;
// nothing when the key is unset.
void ForwardOpen();
// Appends encoded records (whole ones, back to back). A failed write is
// reported by ForwardCommit or ForwardHandOverPart; safe from the
// pipeline's writer thread.
void ForwardAppend(const unsigned char* data, size_t bytes);
// Writes the offset table and the trailer naming the signature file `sf`
// (complete and in place) and puts the term file in place.
void ForwardCommit(const SignatureFile& sf);
// Under MPI: ends this rank's part, passing its records in order, in pieces
// of whole records, to `take`, and removes it.
void ForwardHandOverPart(const std::function<void(const unsigned char* data, size_t bytes)>& take);
// Abandons a term file left unfinished (the previous one stays).
void Forward_Reset();

// Reading: a term file mapped into memory, checked whole.
struct ForwardFile {
    std::string path;
    const unsigned char* map = nullptr;
    size_t size = 0;
    int64_t records = 0;
    uint64_t total_length = 0;  // terms counted in all records
    SignatureFileFingerprint source{};
    const unsigned char* offsets = nullptr;  // records + 1 little-endian 64-bit offsets

    ForwardFile() = default;
    ForwardFile(const ForwardFile&) = delete;
    ForwardFile& operator=(const ForwardFile&) = delete;
    ~ForwardFile();
};

// Maps the term file at `path` and checks it: nullptr when it is whole,
// else what is wrong with it ("is cut short ..."). `opened` is false (and
// nullptr returned) when it cannot be opened.
const char* InspectForwardFile(ForwardFile* f, const char* path, bool* opened);
// InspectForwardFile for a reader that uses the file: false when it cannot
// be opened; a file that is not whole ends the run with a message naming it.
bool OpenForwardFile(ForwardFile* f, const char* path);
// Ends the run unless `f` was written for the signature file at `sig_path`,
// whose fingerprint is now `now`.
void CheckForwardSource(const ForwardFile& f, const char* sig_path,
                        const SignatureFileFingerprint& now);

// One record of a mapped term file.
struct ForwardRecord {
    uint32_t terms = 0;  // distinct terms
    int32_t length = 0;  // terms counted
    const unsigned char* hashes = nullptr;
    const unsigned char* counts = nullptr;
    const unsigned char* large = nullptr;  // exact counts of the 255 bytes
};

// Record `r` (0 <= r < f.records); a record whose bytes do not add up ends
// the run naming the file and the record.
ForwardRecord ReadForwardRecord(const ForwardFile& f, int64_t r);
// Occurrences of the term with hash `hash` in `rec`, 0 when it has none.
int32_t ForwardCount(const ForwardRecord& rec, uint32_t hash);
// Every term of `rec`, in ascending hash order.
void ForwardTerms(const ForwardRecord& rec, std::vector<ForwardTerm>& out);
