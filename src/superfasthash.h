// Paul Hsieh's SuperFastHash, the published 32-bit string hash.
#pragma once

#include <cstdint>

// Hash of `length` bytes; 0 when the data are absent or the length is 0 or
// negative. Two-byte groups are read little-endian and a trailing odd byte
// counts as a signed byte, as in the published reference.
uint32_t SuperFastHash(const char* data, int length);
