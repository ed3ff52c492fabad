// libFuzzer target for one archive reader, chosen at build time by
// FUZZ_FORMAT (a "TARGET-FORMAT" name).
//
// Input: one control byte, then the file. Control bit 0 inserts 600000
// filler bytes at the position given by the next two bytes, so that
// documents larger than the read window are cheap to reach; bits 1-2 pick
// the compression setting (none, gz, bz2); bit 3 sets DOCID-TEXT skip, so
// that readers blank their identifier elements.
#include <cstring>
#include <stdexcept>

#include "fuzz-support.h"
#include "kavrin-config.h"
#include "kavrin-document.h"
#include "kavrin-filerw.h"
#include "kavrin-index.h"
#include "kavrin-readers.h"

#ifndef FUZZ_FORMAT
#error FUZZ_FORMAT names the reader to fuzz
#endif

static void Check(Document* doc) {
    if (!doc->docid || !doc->text || doc->text_length < 0 || doc->text[doc->text_length] != 0)
        abort();
    FreeDocument(doc);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ArchiveReader reader = [] {
        ConfigOverride("DOCID-FORMAT", "xmlfield");
        ConfigOverride("XML-DOCID-FIELD", "id");
        return getarchivereader(FUZZ_FORMAT);
    }();
    if (size < 1) return 0;
    uint8_t control = data[0];
    const std::string_view file(reinterpret_cast<const char*>(data) + 1, size - 1);
    // Made once: building and copying it for every input would cost more
    // than reading it.
    static const std::string filler(600000, 'f');
    static const char* compressions[] = {"none", "gz", "bz2", "none"};
    ConfigOverride("TARGET-FORMAT-COMPRESSION", compressions[(control >> 1) & 3]);
    ConfigOverride("DOCID-TEXT", control & 8 ? "skip" : "index");
    Index_InitCfg();
    std::string path;
    if ((control & 1) && file.size() >= 2) {
        const size_t at = (uint8_t(file[0]) | uint8_t(file[1]) << 8) % (file.size() - 1);
        const std::string_view rest = file.substr(2);
        path = MemoryFile({rest.substr(0, at), filler, rest.substr(at)});
    } else {
        path = MemoryFile({file});
    }
    snprintf(current_archive_path, sizeof current_archive_path, "%s", path.c_str());
    FileHandle* handle = nullptr;
    try {
        handle = file_open(path.c_str());
        reader(handle, Check);
    } catch (const FatalError&) {
    }
    if (handle) file_close(handle);
    return 0;
}
