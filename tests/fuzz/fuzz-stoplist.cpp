// libFuzzer target for the stop-word file. Input: a byte choosing the
// stemmer, then the file. Every word of the file must be a stop word
// afterwards, in the form a document term takes.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz-run.h"
#include "kavrin-config.h"
#include "kavrin-stem.h"
#include "kavrin-stop.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const char* stemmers[] = {"none", "porter", "s"};
    Stop_Reset();  // the words of earlier inputs
    ConfigOverride("STEMMER", stemmers[data[0] % 3]);
    const std::string file(reinterpret_cast<const char*>(data) + 1, size - 1);
    ConfigOverride("STOPLIST", MemoryFileAt(0, file).c_str());
    FuzzRun([&] {
        Stem_InitCfg();
        Stop_InitCfg();
        auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
        std::string word;
        for (size_t i = 0; i <= file.size(); ++i) {
            if (i < file.size() && !is_space(file[i])) {
                word += file[i];
                continue;
            }
            if (!word.empty() && word.size() <= 127 && word.find('\0') == std::string::npos) {
                for (char& c : word)
                    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
                Stem(word.data());
                if (!IsStopword(word.c_str())) abort();
            }
            word.clear();
        }
    });
    return 0;
}
