// libFuzzer target for the signature file as the ranking modes read it:
// InitSearch takes the header, then searches rank the records.
//
// Input: one control byte, then the file. Control bits: 0 scans with two
// threads, 1 allows duplicate names, 2 turns blind feedback on, 3 turns term
// weights on, 4-5 pick k, 6 searches twice (the second search reuses a
// resident buffer or streams the file again), 7 appends 1.1 MiB of filler
// so that the file is larger than the record buffer and is streamed.
#include <cstdlib>
#include <string>

#include "fuzz-run.h"
#include "kavrin-config.h"
#include "kavrin-search.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool configured = [] {
        ConfigOverride("CHARMASK", "all");
        ConfigOverride("STEMMER", "porter");
        ConfigOverride("SIGNATURE-CACHE-SIZE", "1");
        ConfigOverride("SEARCH-THREADS", "2");
        ConfigOverride("PSEUDO-FEEDBACK-RERANK", "5");
        return true;
    }();
    (void)configured;
    if (size < 1) return 0;
    const uint8_t control = data[0];
    std::string file(reinterpret_cast<const char*>(data) + 1, size - 1);
    // A query term's vector takes about W log W random draws when the
    // density is 1: only widths below 65536 are tried, wider ones only make
    // inputs slow.
    if (file.size() >= 16 && (uint8_t(file[14]) | uint8_t(file[15])) != 0) return 0;
    if (control & 0x80) file.append(1153434, '\x5a');
    ConfigOverride("SIGNATURE-PATH", MemoryFileAt(0, file).c_str());
    ConfigOverride("SEARCH-THREADING", control & 1 ? "multi" : "single");
    ConfigOverride("DUPLICATES_OK", control & 2 ? "1" : "0");
    ConfigOverride("PSEUDO-FEEDBACK-SAMPLE", control & 4 ? "3" : "0");
    ConfigOverride("TALVEN-TERMWEIGHTS", control & 8 ? "true" : "false");
    static const int32_t ks[] = {1, 5, 20, 0};
    const int32_t k = ks[(control >> 4) & 3];
    FuzzRun([&] {
        const SearchPtr state(InitSearch());
        for (int search = 0; search < (control & 0x40 ? 2 : 1); ++search) {
            ResultList* list =
                SearchCollectionQuery(state.get(), "signature files:2 are ranked", k);
            if (list->count() > k) abort();
            PrintResults(list, k);
            FreeResults(list);
        }
    });
    return 0;
}
