// libFuzzer target for DocumentID. Input: a format selector byte, then the
// field name, the path and the text, separated by NUL bytes.
#include <cstdlib>
#include <string>

#include "fuzz-support.h"
#include "kavrin-config.h"
#include "kavrin-docid.h"
#include "kavrin-index.h"

// Sets the format and field name from the input, then calls DocumentID on its path and text; a
// fatal error ends only that input. The three-record mapping is configured on the first call and
// shared by later ones.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool mapped = [] {
        ConfigOverride("MEDTRACK-MAPPING-FILE",
                       MemoryFile("a LAB b\nc RAD d\n/x LAB NULL\n").c_str());
        ConfigOverride("MEDTRACK-MAPPING-RECORDS", "3");
        ConfigOverride("MEDTRACK-MAPPING-TYPE", "LAB");
        Index_InitCfg();
        return true;
    }();
    (void)mapped;
    if (size < 1) return 0;
    static const char* formats[] = {"path",     "basename.ext", "basename",
                                    "xmlfield", "BaseName",     "bogus"};
    ConfigOverride("DOCID-FORMAT", formats[data[0] % 6]);
    std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    size_t a = rest.find('\0');
    std::string field = rest.substr(0, a);
    std::string path = a == std::string::npos ? "" : rest.substr(a + 1);
    size_t b = path.find('\0');
    std::string text = b == std::string::npos ? "" : path.substr(b + 1);
    // Cut only now, since the text was taken from behind this NUL; without one, b is npos and the
    // path stays whole.
    path = path.substr(0, b);
    // A longer name is not set, so the field set before stays in force.
    if (field.size() <= 1000) ConfigOverride("XML-DOCID-FIELD", field.c_str());
    try {
        free(DocumentID(path.c_str(), text.c_str()));
    } catch (const FatalError&) {
    }
    return 0;
}
