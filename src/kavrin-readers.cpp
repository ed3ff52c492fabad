#include "kavrin-readers.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kavrin-config.h"
#include "kavrin-docid.h"
#include "kavrin-document.h"
#include "kavrin-file.h"
#include "kavrin-filerw.h"
#include "kavrin-keys.h"
#include "kavrin-readbuffer.h"
#include "kavrin-runreport.h"
#include "kavrin-warc.h"

using namespace readbuf;

// ---------------------------------------------------------------------------
// Window readers ("wsj", "mediaeval", "khresmoi", "newline").
//
// A reader sees the file through a window of READ_WINDOW bytes that starts at
// the end of the previous document, and looks for the next start marker
// inside it; when the window holds none, it moves on through the file (and
// says how many bytes it passed over) until one is found or the data ends.
// End markers are looked for in all data read so far, and the buffer grows
// when a document is larger than the window, so that no document is lost.
// The buffer is kept several windows large and compacted only when less
// than a window is left, so consuming a document copies nothing.

namespace {

constexpr size_t READ_WINDOW = 524287;
constexpr size_t NOT_FOUND = SIZE_MAX;

struct Window {
    FileHandle* handle;
    Buffer buffer;        // not zero-filled: only [pos, len] is ever read
    size_t capacity = 0;  // bytes of `buffer`
    size_t pos = 0;       // start of the window in `buffer`
    size_t len = 0;       // end of the data in `buffer`
    uint64_t base = 0;    // file offset of buffer[0]
    bool ended = false;   // the file has delivered its last byte

    explicit Window(FileHandle* h) : handle(h) {}

    const char* data() const { return buffer.get() + pos; }
    char* data() { return buffer.get() + pos; }
    size_t available() const { return len - pos; }
    uint64_t file_offset(size_t at) const { return base + pos + at; }
    void consume(size_t count) { pos += count; }

    // Makes at least `want` bytes available after the window start, unless
    // the data ends first. Offsets relative to the window start stay valid.
    void ensure(size_t want) {
        if (available() >= want || ended) return;
        if (want > MAX_DOCUMENT)
            Fatal("Document at byte offset %llu of %s is 2 GB or larger\n",
                  (unsigned long long)file_offset(0), current_archive_path);
        if (pos > 0) {
            memmove(buffer.get(), buffer.get() + pos, len - pos);
            base += pos;
            len -= pos;
            pos = 0;
        }
        const size_t target = capacity < want + 1
                                  ? std::max({want + 1, capacity * 2, 4 * READ_WINDOW + 1})
                                  : capacity;
        // The first piece is the file's own size when it is known (one byte
        // more than its data, so that the read finds the end), else small:
        // a small file costs no more than its size. Once the data fills it,
        // the whole target at once.
        while (!ended && len + 1 < target) {
            if (len + 1 >= capacity) {
                const int64_t plain = capacity == 0 ? file_plain_size(handle) : -1;
                capacity = capacity > 0 ? target
                           : plain >= 0 ? std::min(target, size_t(plain) + 2)
                                        : std::min(target, size_t(65536));
                resize_buffer(buffer, capacity);
            }
            size_t got = read_full(handle, buffer.get() + len, capacity - 1 - len);
            if (len + got < capacity - 1) ended = true;
            len += got;
        }
        buffer.get()[len] = 0;
    }

    // First occurrence of `marker` starting at or after `from` and ending by
    // `limit` (both relative to the window start), or NOT_FOUND.
    size_t find(const char* marker, size_t from, size_t limit) const {
        limit = std::min(limit, available());
        size_t length = strlen(marker);
        if (from >= limit || limit - from < length) return NOT_FOUND;
        // The markers' first bytes are rare in text: memchr runs through
        // it many times faster than a general substring search.
        const char* at = data() + from;
        const char* const last = data() + limit - length;  // last possible start
        while (at <= last) {
            at = static_cast<const char*>(memchr(at, marker[0], size_t(last - at) + 1));
            if (!at) break;
            if (memcmp(at + 1, marker + 1, length - 1) == 0) return size_t(at - data());
            ++at;
        }
        return NOT_FOUND;
    }

    // First start marker, looked for window by window; the window then
    // starts where the previous one was left without a marker.
    size_t find_start(const char* marker) {
        const size_t overlap = strlen(marker) - 1;
        const uint64_t from = file_offset(0);
        bool skipping = false;
        for (;;) {
            ensure(READ_WINDOW);
            size_t hit = find(marker, 0, READ_WINDOW);
            if (hit != NOT_FOUND || (ended && available() <= READ_WINDOW)) {
                if (skipping) {
                    uint64_t to = file_offset(hit == NOT_FOUND ? available() : hit);
                    ReportWarning(
                        "%s: %llu bytes at byte offset %llu hold no document start; "
                        "skipped\n",
                        current_archive_path, (unsigned long long)(to - from),
                        (unsigned long long)from);
                }
                return hit;
            }
            consume(READ_WINDOW - overlap);
            skipping = true;
        }
    }

    // First occurrence of an end marker at or after `from`, reading more of
    // the file as long as it is missing; NOT_FOUND when the data ends first.
    size_t find_end(const char* marker, size_t from) {
        size_t overlap = strlen(marker) - 1;
        for (;;) {
            size_t hit = find(marker, from, SIZE_MAX);
            if (hit != NOT_FOUND || ended) return hit;
            size_t searched = available();
            ensure(searched + READ_WINDOW);
            if (searched > overlap) from = std::max(from, searched - overlap);
        }
    }

    void report_truncated(size_t at) const {
        ReportDropped(SKIP_NO_END, "%s: document at byte offset %llu has no end; dropped\n",
                      current_archive_path, (unsigned long long)file_offset(at));
    }

    void report_no_identifier(size_t at, const char* markup) const {
        ReportDropped(SKIP_NO_IDENTIFIER, "%s: document at byte offset %llu has no %s; skipped\n",
                      current_archive_path, (unsigned long long)file_offset(at), markup);
    }
};

// Offset just after the white space at the start of [begin, end), and the
// end of [begin, end) less the white space at its end.
void strip_blanks(const char*& begin, const char*& end) {
    while (begin < end && isspace((unsigned char)*begin)) ++begin;
    while (end > begin && isspace((unsigned char)end[-1])) --end;
}

}  // namespace

void AR_wsj(FileHandle* handle, DocumentCallback callback) {
    Window w(handle);
    for (;;) {
        size_t start = w.find_start("<DOC>");
        if (start == NOT_FOUND) return;
        size_t end_tag = w.find_end("</DOC>", start + 5);
        if (end_tag == NOT_FOUND) {
            w.report_truncated(start);
            return;
        }
        // The character after the end tag (normally the line feed) belongs
        // to the document, unless the data ends with the tag.
        size_t stop = end_tag + 7;
        w.ensure(stop);
        stop = std::min(stop, w.available());

        size_t open = w.find("<DOCNO>", start, end_tag);
        size_t close = open == NOT_FOUND ? NOT_FOUND : w.find("</DOCNO>", open + 7, end_tag);
        if (close == NOT_FOUND) {
            w.report_no_identifier(start, "<DOCNO>");
            w.consume(stop);
            continue;
        }
        const char* id_begin = w.data() + open + 7;
        const char* id_end = w.data() + close;
        strip_blanks(id_begin, id_end);
        deliver_in_place(callback, id_begin, size_t(id_end - id_begin), w.data() + start,
                         stop - start, open - start, close + 8 - open);
        w.consume(stop);
    }
}

void AR_mediaeval(FileHandle* handle, DocumentCallback callback) {
    Window w(handle);
    for (;;) {
        size_t start = w.find_start("<photo");
        if (start == NOT_FOUND) return;
        size_t end_tag = w.find_end("</photo>", start + 1);
        if (end_tag == NOT_FOUND) {
            w.report_truncated(start);
            return;
        }
        size_t stop = end_tag + 8;
        // The identifier is the first id="..." of the window, wherever it is.
        size_t limit = std::max(READ_WINDOW, stop);
        size_t value = w.find("id=\"", 0, limit);
        size_t quote = value == NOT_FOUND ? NOT_FOUND : w.find("\"", value + 4, limit);
        if (quote == NOT_FOUND) {
            w.report_no_identifier(start, "id=\"...\"");
            w.consume(stop);
            continue;
        }
        // Only an id="..." inside the element's own text is blanked.
        const bool inside = value >= start + 6 && quote < stop;
        deliver_in_place(callback, w.data() + value + 4, quote - value - 4, w.data() + start + 6,
                         stop - start - 6, inside ? value - start - 6 : 0,
                         inside ? quote + 1 - value : 0);
        w.consume(stop);
    }
}

void AR_khresmoi(FileHandle* handle, DocumentCallback callback) {
    Window w(handle);
    for (;;) {
        size_t start = w.find_start("#UID:");
        if (start == NOT_FOUND) return;
        size_t content = w.find_end("#CONTENT:", start + 1);
        size_t eor = content == NOT_FOUND ? NOT_FOUND : w.find_end("\n#EOR", content + 1);
        if (eor == NOT_FOUND) {
            w.report_truncated(start);
            return;
        }
        size_t line_end = w.find("\n", start + 5, SIZE_MAX);  // found: eor starts with one
        deliver_in_place(callback, w.data() + start + 5, line_end - start - 5,
                         w.data() + content + 9, eor - content - 9);
        w.consume(eor);
    }
}

namespace {

// Said once a run: a directory of such files needs no line per file.
bool other_format_warned = false;

// A reader that takes any bytes (a document per line) reads another
// format's collection without an error, as documents that are not the
// collection's: say what the input looks like.
void warn_if_other_format(const char* data, size_t length, const char* format) {
    if (other_format_warned) return;
    std::string_view head(data, std::min<size_t>(length, 4096));
    head.remove_prefix(std::min(head.size(), head.find_first_not_of(" \t\r\n")));
    const char* looks = head.starts_with("WARC/")         ? "warc"
                        : head.find("<DOC>") != head.npos ? "wsj"
                                                          : nullptr;
    if (!looks) return;
    other_format_warned = true;
    ReportWarning("%s looks like TARGET-FORMAT %s input (%s), not %s: set TARGET-FORMAT %s\n",
                  current_archive_path, looks,
                  strcmp(looks, "warc") == 0 ? "it starts with WARC/" : "it holds <DOC>", format,
                  looks);
}

}  // namespace

void AR_newline(FileHandle* handle, DocumentCallback callback) {
    Window w(handle);
    w.ensure(READ_WINDOW);
    warn_if_other_format(w.data(), w.available(), "newline");
    int32_t counter = 0;
    for (;;) {
        size_t start = w.find_start("\n");
        if (start == NOT_FOUND) return;
        size_t end = w.find_end("\n", start + 1);
        if (end == NOT_FOUND) {
            // A last line without its line feed is not read; say so when it
            // holds anything.
            if (w.available() > start + 1) w.report_truncated(start);
            return;
        }
        char id[16];
        snprintf(id, sizeof id, "%04d", ++counter);
        deliver_in_place(callback, id, strlen(id), w.data() + start, end - start);
        w.consume(end);
    }
}

// ---------------------------------------------------------------------------

// tar: ustar and GNU headers; pax extended headers and GNU long names name
// the member that follows them, as GNU tar applies them. Only regular files
// are documents.

namespace {

constexpr size_t TAR_BLOCK = 512;

// A NUL-terminated header field that may fill its whole width.
std::string tar_text(const unsigned char* header, size_t at, size_t width) {
    const char* field = reinterpret_cast<const char*>(header) + at;
    return std::string(field, strnlen(field, width));
}

// The octal size field, leading blanks skipped; false when it holds no digit.
bool tar_size(const unsigned char* header, uint64_t& size) {
    size_t field = 124;
    const size_t field_end = 136;
    while (field < field_end && header[field] == ' ') ++field;
    size = 0;
    size_t digits = 0;
    for (; field < field_end && header[field] >= '0' && header[field] <= '7'; ++field, ++digits)
        size = size * 8 + uint64_t(header[field] - '0');
    return digits > 0;
}

// Reads a member's `size` bytes into a NUL-terminated buffer (null `text`:
// passes over them), then the padding of its last block; false when the
// data ends first. The buffer grows as the data arrives rather than
// trusting the size field of a damaged archive with one huge allocation.
bool tar_data(FileHandle* handle, uint64_t size, Buffer* text) {
    uint64_t length = 0;
    if (text) {
        size_t capacity = size_t(std::min<uint64_t>(size, 1 << 20));
        resize_buffer(*text, capacity + 1);
        while (length < size) {
            if (length == capacity) {
                capacity = size_t(std::min<uint64_t>(size, uint64_t(capacity) * 2));
                resize_buffer(*text, capacity + 1);
            }
            size_t n = read_full(handle, text->get() + length, capacity - size_t(length));
            if (n == 0) break;
            length += n;
        }
        text->get()[length] = 0;
    } else {
        char scratch[65536];
        while (length < size) {
            size_t n = read_full(handle, scratch,
                                 size_t(std::min<uint64_t>(size - length, sizeof scratch)));
            if (n == 0) break;
            length += n;
        }
    }
    if (length < size) return false;
    char padding[TAR_BLOCK];
    read_full(handle, padding, size_t((TAR_BLOCK - size % TAR_BLOCK) % TAR_BLOCK));
    return true;
}

// The settings of pax extended header records ("LENGTH KEY=VALUE\n") that
// the reader applies: the member's name and size.
struct PaxSettings {
    bool has_path = false, has_size = false;
    std::string path;
    uint64_t size = 0;
};

// False when a record is malformed; the records before it apply.
bool pax_records(const char* data, size_t size, PaxSettings& pax) {
    size_t at = 0;
    while (at < size && data[at] != 0) {
        size_t length = 0, p = at;
        for (; p < size && data[p] >= '0' && data[p] <= '9'; ++p) {
            length = length * 10 + size_t(data[p] - '0');
            if (length > size) return false;
        }
        // The length counts the whole record: digits, blank, key, "=", value, line feed.
        if (p == at || p >= size || data[p] != ' ' || length < p - at + 3 || length > size - at ||
            data[at + length - 1] != '\n')
            return false;
        const char* key = data + p + 1;
        const char* end = data + at + length - 1;
        const char* equals = static_cast<const char*>(memchr(key, '=', size_t(end - key)));
        if (!equals) return false;
        std::string_view name(key, size_t(equals - key));
        std::string_view value(equals + 1, size_t(end - equals - 1));
        if (name == "path") {
            pax.has_path = true;
            pax.path = value;
        } else if (name == "size") {
            uint64_t n = 0;
            for (char c : value) {
                if (c < '0' || c > '9' || n > UINT64_MAX / 10 - 1) return false;
                n = n * 10 + uint64_t(c - '0');
            }
            pax.has_size = !value.empty();
            pax.size = n;
        }
        at += length;
    }
    return true;
}

}  // namespace

void AR_tar(FileHandle* handle, DocumentCallback callback) {
    unsigned char header[TAR_BLOCK];
    uint64_t offset = 0;
    // Set by the metadata members before the member they describe; a global
    // pax header holds for every later member.
    PaxSettings global, extended;
    bool has_long_name = false;
    std::string long_name;
    for (;;) {
        const uint64_t member_offset = offset;
        size_t got = read_full(handle, header, TAR_BLOCK);
        if (got < TAR_BLOCK) {
            if (got > 0)
                ReportDropped(SKIP_CUT_SHORT,
                              "%s: tar archive ends inside a header at byte offset %llu\n",
                              current_archive_path, (unsigned long long)member_offset);
            return;
        }
        if (std::all_of(header, header + TAR_BLOCK, [](unsigned char c) { return c == 0; })) return;
        offset += TAR_BLOCK;
        const char type = char(header[156]);
        std::string name = tar_text(header, 0, 100);
        // POSIX ustar keeps the leading part of a long name in the prefix
        // field; GNU headers ("ustar  ") use those bytes for other fields.
        if (memcmp(header + 257, "ustar\0", 6) == 0 && header[345] != 0)
            name = tar_text(header, 345, 155) + "/" + name;
        if (has_long_name) name = long_name;
        if (global.has_path) name = global.path;
        if (extended.has_path) name = extended.path;
        uint64_t size = 0;
        if (!tar_size(header, size)) {
            ReportDropped(SKIP_CUT_SHORT,
                          "%s: tar member %s at byte offset %llu has an unusable size field; the "
                          "rest of the archive is not read\n",
                          current_archive_path, name.c_str(), (unsigned long long)member_offset);
            return;
        }
        if (global.has_size) size = global.size;
        if (extended.has_size) size = extended.size;
        offset += size + (TAR_BLOCK - size % TAR_BLOCK) % TAR_BLOCK;

        const bool metadata = type == 'L' || type == 'K' || type == 'x' || type == 'g';
        // Old archives mark directories only by the name's last "/".
        const bool regular = (type == '0' || type == '\0' || type == '7') &&
                             !(type != '7' && !name.empty() && name.back() == '/');
        // A member too large to be a document is passed over by its size,
        // which the archive's later headers confirm or not.
        if ((metadata || regular) && size > MAX_DOCUMENT) {
            ReportDropped(SKIP_CUT_SHORT,
                          "%s: tar member %s at byte offset %llu is 2 GB or larger (%llu bytes); "
                          "dropped\n",
                          current_archive_path, name.c_str(), (unsigned long long)member_offset,
                          (unsigned long long)size);
            if (!tar_data(handle, size, nullptr)) return;
            has_long_name = false;
            extended = PaxSettings();
            continue;
        }
        Buffer text;
        if (!tar_data(handle, size, metadata || regular ? &text : nullptr)) {
            ReportDropped(SKIP_CUT_SHORT,
                          "%s: tar member %s at byte offset %llu is cut short; dropped\n",
                          current_archive_path, name.c_str(), (unsigned long long)member_offset);
            return;
        }
        if (metadata) {
            if (type == 'L') {
                has_long_name = true;
                long_name.assign(text.get(), strnlen(text.get(), size));
            } else if ((type == 'x' || type == 'g') &&
                       !pax_records(text.get(), size, type == 'x' ? extended : global)) {
                ReportWarning(
                    "%s: pax header at byte offset %llu holds a malformed record; its "
                    "later records are ignored\n",
                    current_archive_path, (unsigned long long)member_offset);
            }
            continue;
        }
        has_long_name = false;
        extended = PaxSettings();
        if (!regular) continue;
        Buffer docid(DocumentIDBlanked(name.c_str(), text.get()));
        if (strcmp(docid.get(), "NULL") == 0) {
            ReportSkipped(SKIP_MAPPING);
            continue;
        }
        deliver(callback, docid.release(), text.release(), size);
    }
}

void AR_file(FileHandle* handle, DocumentCallback callback) {
    // A plain file's size is known before reading: reject it without first
    // filling gigabytes of memory. Compressed input is checked as it grows.
    if (file_plain_size(handle) > int64_t(MAX_DOCUMENT))
        Fatal("Input file %s is 2 GB or larger\n", current_archive_path);
    size_t capacity = 1024, length = 0;
    Buffer text;
    resize_buffer(text, capacity);
    for (;;) {
        if (length + 1 == capacity) {
            if (capacity > MAX_DOCUMENT)
                Fatal("Input file %s is 2 GB or larger\n", current_archive_path);
            capacity *= 2;
            resize_buffer(text, capacity);
        }
        int32_t n = file_read(text.get() + length, int32_t(capacity - 1 - length), handle);
        if (n <= 0) break;
        length += size_t(n);
    }
    text.get()[length] = 0;
    char* docid = DocumentIDBlanked(current_archive_path, text.get());
    deliver(callback, docid, text.release(), length);
}

// ---------------------------------------------------------------------------

ArchiveReader getarchivereader(const char* name) {
    static const struct {
        const char* name;
        ArchiveReader reader;
    } readers[] = {
        {"file", AR_file},           {"tar", AR_tar},         {"wsj", AR_wsj},
        {"warc", AR_warc},           {"newline", AR_newline}, {"khresmoi", AR_khresmoi},
        {"mediaeval", AR_mediaeval},
    };
    for (const auto& entry : readers)
        if (text_iequal(name, entry.name)) return entry.reader;
    return nullptr;
}

void Readers_Reset() {
    other_format_warned = false;
    current_archive_path[0] = '\0';
}
