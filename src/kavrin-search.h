// Search set-up, signature loading and the signature distance.
#pragma once

#include <cstdint>

// Number of differing bits of a and b under mask, counted over the first
// floor(width / 32) 32-bit words (the last width mod 32 bits never count).
int32_t DocumentDistance(int32_t width, const unsigned char* a, const unsigned char* mask,
                         const unsigned char* b);
