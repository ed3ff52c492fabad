/*
 * Computes a 32-bit hash by mixing in four bytes at a time, then the one to three left over, then
 * a last round of shifts. The arithmetic is unsigned, so overflow wraps.
 */
#include "superfasthash.h"

namespace {

// Built from single bytes, so neither alignment nor the host's byte order matters.
inline uint32_t get16bits(const unsigned char* d) { return uint32_t(d[1]) << 8 | uint32_t(d[0]); }

// The byte as the reference's signed char, widened to 32 bits.
inline uint32_t signed_byte(unsigned char c) { return uint32_t(int32_t(int8_t(c))); }

}  // namespace

uint32_t SuperFastHash(const char* data, int length) {
    if (length <= 0 || !data) return 0;
    const unsigned char* d = reinterpret_cast<const unsigned char*>(data);
    uint32_t hash = uint32_t(length);
    // A length of 11 gives two groups and a rem of 3.
    int rem = length & 3;

    for (int groups = length >> 2; groups > 0; --groups) {
        hash += get16bits(d);
        uint32_t tmp = (get16bits(d + 2) << 11) ^ hash;
        hash = (hash << 16) ^ tmp;
        d += 4;
        hash += hash >> 11;
    }

    switch (rem) {
        case 3:
            hash += get16bits(d);
            hash ^= hash << 16;
            // Sign extension matters here: 0x80 widens to 0xFFFFFF80 before the shift.
            hash ^= signed_byte(d[2]) << 18;
            hash += hash >> 11;
            break;
        case 2:
            hash += get16bits(d);
            hash ^= hash << 11;
            hash += hash >> 17;
            break;
        case 1:
            hash += signed_byte(d[0]);
            hash ^= hash << 10;
            hash += hash >> 1;
            break;
    }

    // Final avalanche of the last bits.
    hash ^= hash << 3;
    hash += hash >> 5;
    hash ^= hash << 4;
    hash += hash >> 17;
    hash ^= hash << 25;
    hash += hash >> 6;
    return hash;
}
