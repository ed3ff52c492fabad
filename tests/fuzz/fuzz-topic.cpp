// libFuzzer target for one topic-file reader, chosen at build time by
// FUZZ_TOPIC_FORMAT (a "TOPIC-FORMAT" name). The topics are ranked against a
// small signature file; the run file is discarded.
//
// Input: one control byte, then the topic file. Control bit 0 ranks by the
// second text ("TOPIC-REFINE-INVERT", filelist_rf only), bit 1 refines the
// head, bits 2-3 choose TOPIC-FIELDS (trec only). filelist_rf topics name
// the files t1 (two lines), t2 (a leading newline) and t3 (empty) of a
// scratch directory.
#include <cstdlib>
#include <string>

#include "fuzz-run.h"
#include "kavrin-config.h"
#include "kavrin-modules.h"
#include "kavrin-search.h"
#include "kavrin-topic.h"

#ifndef FUZZ_TOPIC_FORMAT
#error FUZZ_TOPIC_FORMAT names the topic reader to fuzz
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static SearchState* state = [] {
        ConfigOverride("CHARMASK", "alnum");
        ConfigOverride("SIGNATURE-CACHE-SIZE", "1");
        ConfigOverride("TOPIC-OUTPUT-K", "4");
        ConfigOverride("SIGNATURE-PATH", MemoryFileAt(0, SmallSignatureFile(6)).c_str());
        ConfigOverride("SIGNATURE-WIDTH", "64");
        ConfigOverride("SIGNATURE-DENSITY", "4");
        ConfigOverride("MAX-DOCNAME-LENGTH", "16");
        ConfigOverride("TOPIC-PATH", "topics");  // the name messages give the topic file
        ConfigOverride("SIGNATURE-METHOD", "TRADITIONAL");
        ConfigUpdate();
        ScratchDirectory scratch;
        WriteWorkingFile("t1", "first line of topic one\nsecond line 42\n");
        WriteWorkingFile("t2", "\nafter a leading newline\n");
        WriteWorkingFile("t3", "");
        return InitSearch();
    }();
    static FILE* run = fopen("/dev/null", "wb");
    if (size < 1) return 0;
    const uint8_t control = data[0];
    const std::string topics(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (topics.find('/') != std::string::npos) return 0;  // names outside the scratch directory
    static void (*const reader)(SearchState*, FILE*, FILE*) =
        text_iequal(FUZZ_TOPIC_FORMAT, "wsj")           ? reader_wsj
        : text_iequal(FUZZ_TOPIC_FORMAT, "filelist_rf") ? reader_filelist_rf
        : text_iequal(FUZZ_TOPIC_FORMAT, "trec")        ? reader_trec
                                                        : reader_plagdet;
    static const char* const fields[] = {"title", "title+desc", "desc+narr", "title+desc+narr"};
    ConfigOverride("TOPIC-FIELDS", fields[(control >> 2) & 3]);
    ConfigOverride("TOPIC-REFINE-INVERT",
                   control & 1 && reader == reader_filelist_rf ? "true" : "false");
    ConfigOverride("TOPIC-REFINE-K", control & 2 ? "3" : "0");
    ScratchDirectory scratch;
    FILE* file = fopen(MemoryFileAt(1, topics).c_str(), "rb");
    FuzzRun([&] { reader(state, file, run); });
    fclose(file);
    return 0;
}
