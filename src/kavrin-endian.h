// Little-endian 32-bit integers (and 64-bit ones for the term file's
// offsets), the one integer encoding of every binary file the program reads
// or writes (signature file, term statistics file, ISSL table, term file).
// Bytes are assembled one by one, so the result is the same on any host
// byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The value stored at `p`.
inline uint32_t le32_load(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The same four bytes as a two's-complement value.
inline int32_t le32_load_signed(const unsigned char* p) { return int32_t(le32_load(p)); }

// Stores `value` at `p`, least significant byte first.
inline void le32_store(unsigned char* p, uint32_t value) {
    p[0] = static_cast<unsigned char>(value);
    p[1] = static_cast<unsigned char>(value >> 8);
    p[2] = static_cast<unsigned char>(value >> 16);
    p[3] = static_cast<unsigned char>(value >> 24);
}

// Reads one value from `file`; false when four bytes could not be read.
inline bool le32_read(FILE* file, int32_t* value) {
    unsigned char bytes[4];
    if (fread(bytes, 1, 4, file) != 4) return false;
    *value = le32_load_signed(bytes);
    return true;
}

// Reads n values straight into `out`, decoding them in place; false when
// fewer than n could be read.
inline bool le32_read_block(FILE* file, uint32_t* out, size_t n) {
    unsigned char* bytes = reinterpret_cast<unsigned char*>(out);
    if (fread(bytes, 4, n, file) != n) return false;
    for (size_t i = 0; i < n; ++i) out[i] = le32_load(bytes + 4 * i);
    return true;
}

// 64-bit values, the low 32-bit word first.
inline uint64_t le64_load(const unsigned char* p) {
    return uint64_t(le32_load(p)) | uint64_t(le32_load(p + 4)) << 32;
}

// Stores `value` at `p`, the low 32-bit word first.
inline void le64_store(unsigned char* p, uint64_t value) {
    le32_store(p, uint32_t(value));
    le32_store(p + 4, uint32_t(value >> 32));
}
