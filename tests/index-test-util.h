// Helpers of the input-side tests: compressed fixtures made at test time,
// tar members, and running an archive reader with a collecting callback.
#pragma once

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavrin-config.h"
#include "kavrin-document.h"
#include "kavrin-filerw.h"
#include "kavrin-index.h"
#include "kavrin-readers.h"
#include "kavrin-runreport.h"

// Compresses in one call, throwing if any step fails. Adding 16 to the window bits of 15 makes
// zlib write a gzip header and trailer instead of its own wrapper.
inline std::string GzipBytes(const std::string& data) {
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // deflateBound gives the worst case for this stream's settings, so a single deflate call with
    // Z_FINISH can reach Z_STREAM_END; the buffer is cut to total_out afterwards.
    std::string out(deflateBound(&z, uLong(data.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The buffer covers bzip2's worst case of 1% growth plus 600 bytes, with some to spare: empty
// input still gets 700 bytes.
inline std::string Bzip2Bytes(const std::string& data) {
    std::string out(data.size() + data.size() / 100 + 700, '\0');
    unsigned int length = unsigned(out.size());
    if (BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(data.data()),
                                 unsigned(data.size()), 9, 0, 0) != BZ_OK)
        throw std::runtime_error("BZ2_bzBuffToBuffCompress");
    // On return, length holds the compressed size instead of the buffer's capacity.
    out.resize(length);
    return out;
}

// The bytes of `data` as stored with a "TARGET-FORMAT-COMPRESSION" value.
inline std::string Compressed(const std::string& compression, const std::string& data) {
    if (compression == "gz") return GzipBytes(data);
    if (compression == "bz2") return Bzip2Bytes(data);
    return data;
}

// A ustar header block for a member; type '0' file, '5' directory.
inline std::string TarHeader(const std::string& name, size_t size, char type = '0') {
    std::string h(512, '\0');
    // The name field is 100 bytes: a longer name is cut, and one of exactly 100 has no NUL.
    memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
    snprintf(&h[100], 8, "%07o", 0644);
    snprintf(&h[108], 8, "%07o", 0);
    snprintf(&h[116], 8, "%07o", 0);
    // Eleven octal digits and a NUL fill the field: a size of 1000 is written as 00000001750.
    snprintf(&h[124], 12, "%011zo", size);
    snprintf(&h[136], 12, "%011o", 0);
    h[156] = type;
    // Six bytes take in the NUL after "ustar"; the version that follows is two digits without one.
    memcpy(&h[257], "ustar", 6);
    memcpy(&h[263], "00", 2);
    // The checksum counts its own field as eight spaces, so every other field must be set before
    // this line.
    memset(&h[148], ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    // Six digits and a NUL replace seven of the spaces; the eighth stays, as the format expects.
    snprintf(&h[148], 8, "%06o", sum);
    return h;
}

// A member: header plus data padded to whole blocks.
inline std::string TarMember(const std::string& name, const std::string& data, char type = '0') {
    std::string m = TarHeader(name, data.size(), type) + data;
    // The outer modulo adds nothing when the data already ends on a block: 700 bytes get 324 of
    // padding, 512 or 0 get none.
    m.append((512 - data.size() % 512) % 512, '\0');
    return m;
}

// Two zero blocks mark the end of a tar archive.
inline std::string TarEnd() { return std::string(1024, '\0'); }

struct ReadDoc {
    std::string id;
    std::string text;
    bool operator==(const ReadDoc& o) const { return id == o.id && text == o.text; }
};

// CollectDocument receives nothing but the document, so it finds its destination through this
// shared pointer, which ReadDocs sets around the reader's run. It is null before the first run.
inline std::vector<ReadDoc>*& CollectedDocs() {
    static std::vector<ReadDoc>* docs = nullptr;
    return docs;
}

// Takes over the document: copies the id and text, then frees it. A missing docid is recorded as
// an empty string, and the text is copied by length, so NUL bytes inside it survive.
inline void CollectDocument(Document* doc) {
    if (doc->text[doc->text_length] != 0) throw std::runtime_error("text without its NUL");
    CollectedDocs()->push_back(
        {doc->docid ? doc->docid : "", std::string(doc->text, size_t(doc->text_length))});
    FreeDocument(doc);
}

// Runs `reader` over the file at `path`, read with `compression`.
inline std::vector<ReadDoc> ReadDocs(ArchiveReader reader, const std::string& path,
                                     const char* compression = "none") {
    ConfigOverride("TARGET-FORMAT-COMPRESSION", compression);
    ReportStart();
    FileHandle* handle = file_open(path.c_str());
    snprintf(current_archive_path, sizeof current_archive_path, "%s", path.c_str());
    std::vector<ReadDoc> docs;
    // Must be set before the reader runs, since the callback appends through it, and cleared
    // before returning because it points to a local.
    CollectedDocs() = &docs;
    reader(handle, CollectDocument);
    file_close(handle);
    CollectedDocs() = nullptr;
    ConfigOverride("TARGET-FORMAT-COMPRESSION", "none");
    return docs;
}

// GoogleTest prints values through this operator; giving the size instead of the text keeps
// failure messages short.
inline std::ostream& operator<<(std::ostream& os, const ReadDoc& d) {
    return os << "{" << d.id << ", " << d.text.size() << " bytes}";
}
