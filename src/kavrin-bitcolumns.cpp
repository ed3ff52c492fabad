#include "kavrin-bitcolumns.h"

#include <algorithm>
#include <cstring>
#include <new>

std::unique_ptr<BitColumns> BuildBitColumns(const unsigned char* bits, size_t stride, size_t n,
                                            int32_t width) {
    const size_t words32 = size_t(std::max(width, 0) / 32);
    const size_t positions = words32 * 32;
    auto c = std::make_unique<BitColumns>();
    c->records = n;
    c->blocks = (n + kColumnBlockRecords - 1) / kColumnBlockRecords;
    // Every word of every line is written below.
    c->lines.reset(new (std::nothrow) KernelLine[positions * c->blocks]);
    if (!c->lines) return nullptr;
    KernelLine* lines = c->lines.get();
    // Block by block, so that each line is filled whole while the block's
    // records are in the cache: a 64-record group's 64-bit words w, turned
    // into the lane of the group in the lines of positions 64 w to 64 w + 63.
    uint64_t m[64];
    for (size_t block = 0; block < c->blocks; ++block) {
        for (size_t w = 0; w * 64 < positions; ++w) {
            // A record's last counted 32-bit word may end its bits.
            const size_t bytes = std::min<size_t>(8, (positions - w * 64) / 8);
            KernelLine* out = lines + w * 64 * c->blocks + block;
            for (size_t lane = 0; lane < 8; ++lane) {
                const size_t first = block * kColumnBlockRecords + lane * 64;
                for (size_t r = 0; r < 64; ++r) {
                    m[r] = 0;
                    if (first + r < n) memcpy(&m[r], bits + (first + r) * stride + w * 8, bytes);
                }
                KernelTranspose64(m);
                for (size_t j = 0; j < 64 && w * 64 + j < positions; ++j)
                    out[j * c->blocks].words[lane] = m[j];
            }
        }
    }
    return c;
}
