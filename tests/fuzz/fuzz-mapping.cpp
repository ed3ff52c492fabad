// libFuzzer target for the identifier mapping file. Input: the value of
// MEDTRACK-MAPPING-RECORDS, a NUL, the value of MEDTRACK-MAPPING-TYPE (
// empty when no second NUL follows), a NUL, then the mapping file.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz-run.h"
#include "kavrin-config.h"
#include "kavrin-docid.h"
#include "kavrin-index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t a = input.find('\0');
    if (a == std::string::npos || a > 64) return 0;
    const size_t b = input.find('\0', a + 1);
    const std::string records = input.substr(0, a);
    const std::string types = b == std::string::npos ? "" : input.substr(a + 1, b - a - 1);
    const std::string file = input.substr(b == std::string::npos ? a + 1 : b + 1);
    if (types.size() > 1000) return 0;

    Index_Reset();  // the mapping of earlier inputs
    ConfigOverride("MEDTRACK-MAPPING-FILE", MemoryFileAt(0, file).c_str());
    ConfigOverride("MEDTRACK-MAPPING-RECORDS", records.c_str());
    ConfigOverride("MEDTRACK-MAPPING-TYPE", b == std::string::npos ? "" : types.c_str());
    ConfigOverride("DOCID-FORMAT", "path");
    FuzzRun([&] {
        Index_InitCfg();
        // Every word of the file is looked up as an identifier.
        std::string word;
        for (size_t i = 0; i <= file.size(); ++i) {
            if (i < file.size() && !isspace((unsigned char)file[i]) && file[i] != '\0') {
                word += file[i];
                continue;
            }
            if (word.empty()) continue;
            char* id = DocumentID(word.c_str(), "");
            if (!id) abort();
            free(id);
            word.clear();
        }
    });
    return 0;
}
