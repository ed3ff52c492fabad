// libFuzzer target for the configuration store: files with includes, then
// command-line pairs. Input: NUL-separated parts; the first three are the
// files c0, c1 and c2 of the working directory (c0 is read, the others only
// when an include names them), the rest are the command-line words after
// the mode.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz-run.h"
#include "kavrin-config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    if (input.find('/') != std::string::npos) return 0;  // names outside the scratch directory
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
        const size_t end = input.find('\0', start);
        parts.push_back(input.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    parts.resize(std::max<size_t>(parts.size(), 3));
    ScratchDirectory scratch;
    static const char* names[] = {"c0", "c1", "c2"};
    for (size_t i = 0; i < 3; ++i) Link(names[i], MemoryFileAt(i, parts[i]));

    // The words live as long as the store may point at them for messages.
    static std::vector<std::string> words;
    static std::vector<char*> argv;
    words.assign({"kavrin", "mode"});
    words.insert(words.end(), parts.begin() + 3, parts.end());
    argv.clear();
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    ConfigReset();
    FuzzRun([&] {
        ConfigFile("c0");
        ConfigCLI(int(words.size()), argv.data());
    });
    // Whatever was stored stays within the store's limits.
    for (const char* key : {"a", "config", "signature-width", "x"}) {
        const char* value = ConfigStored(key);
        if (value && strlen(value) > CONFIG_VALUE_MAX) abort();
    }
    if (ConfigStored("config")) abort();  // includes are never stored
    return 0;
}
