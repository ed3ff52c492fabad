// Bit columns: a resident block's signature bits stored by bit position
// ("SEARCH-LAYOUT columns"), so that a ranking reads only the positions
// under the query's mask: a short query at W = 4096 reads a seventh of what
// the records hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "kavrin-kernel.h"

// The columns of the counted bits of `records` records, as KernelColumns
// lays them out; bits past the last record are zero. Plain pages: asking
// for huge ones stalls the first ranking for as long as the system takes to
// gather them, up to several times the making itself.
struct BitColumns {
    std::unique_ptr<KernelLine[]> lines;
    size_t blocks = 0;
    size_t records = 0;
    KernelColumns view() const { return KernelColumns{lines.get(), blocks}; }
};

// The columns of `n` records of signatures of `width` bits, record i's bits
// starting at bits + i * stride. Null when the memory cannot be had.
std::unique_ptr<BitColumns> BuildBitColumns(const unsigned char* bits, size_t stride, size_t n,
                                            int32_t width);
