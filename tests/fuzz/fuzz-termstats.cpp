// libFuzzer target for the term statistics file, loaded as a search or an
// index run loads it, then used to weight terms. The module's source is
// compiled in here, so that the loaded table can be checked against the
// file; Stats_Reset empties it before each input.
#include "../../src/kavrin-stats.cpp"

#include <cstdlib>
#include <string>

#include "fuzz-run.h"
#include "kavrin-signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Stats_Reset();

    const std::string file(reinterpret_cast<const char*>(data), size);
    ConfigOverride("TERMSTATS-PATH", MemoryFileAt(0, file).c_str());
    FuzzRun([&] {
        Stats_InitCfg();
        // Only whole files load: records alone, or a format-2 header and its records.
        const bool format2 = size >= sizeof kMagic && memcmp(data, kMagic, sizeof kMagic) == 0;
        const size_t records =
            (size - (format2 ? TERMSTATS_HEADER_BYTES : 0)) / TERMSTAT_RECORD_BYTES;
        if (termlist.size() != records) abort();
        // Terms named by the file's own hashes cannot be spelled, so a few
        // fixed terms stand in; every weight is computed from what was loaded.
        for (const char* term : {"a", "the", "signature", "zz"}) {
            const int32_t cf = TermFrequencyStats(term);
            if (termlist.empty() && cf != -1) abort();
            for (int32_t tf : {1, 2, 1000})
                for (int32_t dl : {1, 3, 100000}) (void)TermWeight(tf, dl, cf, total_terms);
        }
        for (const TermStat& stat : termlist)
            for (int32_t tf : {1, 7}) (void)TermWeight(tf, 3, stat.coll_freq, total_terms);
    });
    return 0;
}
