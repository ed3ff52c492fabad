// The signature file: its header and record layout, the one header reader
// every mode uses, and the encoding the index writer uses.
//
// Header (version 2, 88 bytes), every integer little-endian 32-bit:
//   header size (offset of the first record), format version, N (name
//   length), W (signature bits), density, seed, 64 bytes of method text.
// Headers of version 1 have no seed field (84 bytes).
// Records follow from the header-size offset to the end of the file, each
// N + 33 + W/8 bytes: the name (N + 1 bytes, zero-filled, byte N always 0),
// eight 32-bit fields (SigField), then the W/8 bytes of signature bits.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "kavrin-endian.h"
#include "kavrin-file.h"

constexpr int32_t SIGFILE_VERSION = 2;           // the version this build writes
constexpr int32_t SIGFILE_HEADER_BYTES = 88;     // header of version 2
constexpr int32_t SIGFILE_HEADER_BYTES_V1 = 84;  // header of version 1: no seed
constexpr size_t SIGFILE_METHOD_BYTES = 64;      // the method text field

// The 32-bit fields after a record's name, in file order.
enum SigField {
    SIG_UNIQUE_TERMS,
    SIG_TEXT_LENGTH,
    SIG_TOTAL_TERMS,
    SIG_QUALITY,
    SIG_OFFSET_BEGIN,
    SIG_OFFSET_END,
    SIG_RESERVED1,
    SIG_RESERVED2,
    SIG_FIELD_COUNT
};

// Offset of field `f` within a record whose names are N bytes long.
constexpr size_t SigFieldOffset(size_t max_name_length, SigField f) {
    return max_name_length + 1 + 4 * size_t(f);
}
// Offset of the signature bits within a record: N + 33.
constexpr size_t SigBitsOffset(size_t max_name_length) {
    return SigFieldOffset(max_name_length, SIG_FIELD_COUNT);
}
// Bytes of one record: N + 33 + W/8.
constexpr size_t SigRecordSize(size_t max_name_length, size_t width) {
    return SigBitsOffset(max_name_length) + width / 8;
}

// Reads field `f` of the record at `record`.
inline int32_t SigRecordField(const unsigned char* record, size_t max_name_length, SigField f) {
    return le32_load_signed(record + SigFieldOffset(max_name_length, f));
}
// Stores field `f` of the record at `record`.
inline void SigPutField(unsigned char* record, size_t max_name_length, SigField f, int32_t value) {
    le32_store(record + SigFieldOffset(max_name_length, f), uint32_t(value));
}

// The header as it is stored; `method` is the 64-byte field cut at its first
// NUL (a method name of 64 bytes keeps all of them).
struct SignatureFileHeader {
    int32_t header_size;
    int32_t version;
    int32_t max_name_length;  // N
    int32_t width;            // W
    int32_t density;
    int32_t seed;  // 0 in a version-1 header
    char method[SIGFILE_METHOD_BYTES + 1];
};

// Where things are in a signature file and in each of its records.
struct SignatureFileLayout {
    int32_t header_size;      // offset of the first record
    int32_t max_name_length;  // N
    int32_t width;            // W, signature bits
    int32_t bits_offset;      // N + 33
    int32_t record_size;      // N + 33 + W/8
};

// A signature file open for reading, its header checked and its size a
// whole number of records.
struct SignatureFile {
    FilePtr file;  // positioned at the first record; closed also when a fatal error unwinds
    std::string path;
    SignatureFileHeader header{};
    SignatureFileLayout layout{};
    int64_t size = 0;     // bytes
    int64_t records = 0;  // (size - header size) / record size
};

// Opens `path` (nullptr: the key is absent) for reading. False when it
// cannot be opened: each mode reports that with its own message. Anything
// else that keeps it from being a whole signature file ends the run with a
// message naming the file: not a regular file, empty, a header that is
// short, of an unknown version or describes no records (another kind of
// file), or a last record cut short.
bool OpenSignatureFile(SignatureFile* sf, const char* path);
// OpenSignatureFile for a reader that describes the file rather than uses
// it: a last record cut short is left to the caller, who learns how many
// bytes follow the last whole record in `partial_bytes`.
bool InspectSignatureFile(SignatureFile* sf, const char* path, int64_t* partial_bytes);
// The refusal of a file whose last record is cut short.
[[noreturn]] void RefuseTruncatedSignatureFile(const char* path, int64_t partial_bytes);
// Closes the stream; header, layout and counts stay readable.
void CloseSignatureFile(SignatureFile* sf);
// Positions the file at its first record.
void RewindSignatureFile(SignatureFile* sf);

// What identifies the contents of one signature file, for tables built
// from it: CRC-32 of the header (header-size bytes) and of the first and
// last records (0, the CRC of nothing, when there are none).
struct SignatureFileFingerprint {
    int64_t records;
    int32_t width;
    int64_t size;
    uint32_t header_crc;
    uint32_t first_record_crc;
    uint32_t last_record_crc;
};
// The fingerprint of `sf`, read without moving its stream.
SignatureFileFingerprint FingerprintSignatureFile(const SignatureFile& sf);
// CRC-32 of the `count` records from record `first` on, as stored, read
// without moving the stream.
uint32_t SignatureRecordsCrc(const SignatureFile& sf, int64_t first, int64_t count);
// What differs between the file a table or term file was built from and
// `now`: nullptr when nothing does, else "header", "first record" and so on.
const char* FingerprintDifference(const SignatureFileFingerprint& built,
                                  const SignatureFileFingerprint& now);

// Reads `bytes` bytes at `offset` of the signature file `path` open as
// `fd`, without moving its stream; a short read ends the run.
void ReadSignatureBytes(int fd, const char* path, void* to, size_t bytes, off_t offset);

// The 88-byte header this build writes: the current version, header size 88,
// the method text cut to 64 bytes and zero-filled.
void EncodeSignatureHeader(unsigned char out[SIGFILE_HEADER_BYTES], int32_t max_name_length,
                           int32_t width, int32_t density, int32_t seed, const char* method);
