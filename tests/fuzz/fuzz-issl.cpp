// libFuzzer target for docsim's inputs: the ISSL table file and the
// signature file, both loaded and searched as the "docsim" mode does.
//
// Input: one control byte, two bytes giving the table's length (little-
// endian), the table, then the signature file. Control bits: 0 runs two
// worker threads and three jobs, 1-2 pick ISL-MAX-DIST, 3 picks
// ISL-MAX-DIST-NONEW, 4-5 pick SEARCH-DOC-TOPK, 6 sets SEARCH-DOC-RERANK.
#include <cstdlib>
#include <string>

#include "fuzz-run.h"
#include "kavrin-config.h"
#include "kavrin-docsim.h"
#include "kavrin-issl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint8_t control = data[0];
    const std::string rest(reinterpret_cast<const char*>(data) + 3, size - 3);
    const size_t table_length = std::min<size_t>(data[1] | data[2] << 8, rest.size());
    ConfigOverride("ISL-PATH", MemoryFileAt(0, rest.substr(0, table_length)).c_str());
    ConfigOverride("SIGNATURE-PATH", MemoryFileAt(1, rest.substr(table_length)).c_str());
    ConfigOverride("SEARCH-DOC-THREADS", control & 1 ? "2" : "1");
    ConfigOverride("SEARCH-DOC-JOBS", control & 1 ? "3" : "1");
    static const char* dists[] = {"0", "1", "3", "-1"};
    ConfigOverride("ISL-MAX-DIST", dists[(control >> 1) & 3]);
    ConfigOverride("ISL-MAX-DIST-NONEW", control & 8 ? "2" : "1");
    static const char* topks[] = {"1", "3", "10", "0"};
    ConfigOverride("SEARCH-DOC-TOPK", topks[(control >> 4) & 3]);
    ConfigOverride("SEARCH-DOC-RERANK", control & 0x40 ? "20" : "1");
    FuzzRun([] { RunSearchISLTurbo(); });
    return 0;
}
