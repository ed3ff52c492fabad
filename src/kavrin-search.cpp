#include "kavrin-search.h"

#include <bit>
#include <cstring>

int32_t DocumentDistance(int32_t width, const unsigned char* a, const unsigned char* mask,
                         const unsigned char* b) {
    const size_t bytes = size_t(width / 32) * 4;
    int32_t distance = 0;
    size_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
        uint64_t x, y, m;
        memcpy(&x, a + i, 8);
        memcpy(&y, b + i, 8);
        memcpy(&m, mask + i, 8);
        distance += std::popcount((x ^ y) & m);
    }
    if (i < bytes) {
        uint32_t x, y, m;
        memcpy(&x, a + i, 4);
        memcpy(&y, b + i, 4);
        memcpy(&m, mask + i, 4);
        distance += std::popcount((x ^ y) & m);
    }
    return distance;
}
