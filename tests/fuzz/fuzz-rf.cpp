// libFuzzer target for the interactive relevance-feedback dialogue: the
// input is its standard input, answered against a small signature file.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz-run.h"
#include "kavrin-config.h"
#include "kavrin-experimental-rf.h"
#include "kavrin-modules.h"

// Feeds each input to RunExperimentalRF through stdin, with the settings and signature file made
// on the first call and reused afterwards.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool configured = [] {
        ConfigOverride("CHARMASK", "alpha");
        ConfigOverride("SIGNATURE-CACHE-SIZE", "1");
        // Slot 0 is not refilled by later inputs, so this file stays open; the width and name
        // length below match its records.
        ConfigOverride("SIGNATURE-PATH", MemoryFileAt(0, SmallSignatureFile(12)).c_str());
        ConfigOverride("SIGNATURE-WIDTH", "64");
        ConfigOverride("SIGNATURE-DENSITY", "4");
        ConfigOverride("MAX-DOCNAME-LENGTH", "16");
        ConfigOverride("SIGNATURE-METHOD", "TRADITIONAL");
        ConfigUpdate();
        return true;
    }();
    (void)configured;
    const std::string input(reinterpret_cast<const char*>(data), size);
    // Reopening gives each input a fresh stream, without the previous one's end-of-file state.
    if (!freopen(MemoryFileAt(1, input).c_str(), "r", stdin)) abort();
    FuzzRun([] { RunExperimentalRF(); });
    return 0;
}
