/*
 * Moves input bytes into malloc'ed memory and hands documents to a callback. Readers fill a buffer
 * with read_full, growing it through resize_buffer, then pass on either allocations they give up
 * or a borrowed view of the buffer. Failed allocations name the input through
 * current_archive_path.
 */
#include "kavrin-readbuffer.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kavrin-config.h"
#include "kavrin-docid.h"
#include "kavrin-document.h"
#include "kavrin-filerw.h"

char current_archive_path[2048];

namespace readbuf {

void resize_buffer(Buffer& buffer, size_t size) {
    char* grown = static_cast<char*>(realloc(buffer.get(), size));
    if (!grown) Fatal("Out of memory reading %s\n", current_archive_path);
    (void)buffer.release();
    // realloc has already disposed of the old block, so ownership was released first; reset would
    // otherwise free it twice.
    buffer.reset(grown);
}

char* copy_text(const char* text, size_t length) {
    char* copy = static_cast<char*>(malloc(length + 1));
    if (!copy) Fatal("Out of memory reading %s\n", current_archive_path);
    memcpy(copy, text, length);
    copy[length] = 0;
    return copy;
}

void deliver(DocumentCallback callback, char* docid, char* text, size_t length) {
    Document* doc = NewDocument(nullptr);
    doc->docid = docid;
    doc->text = text;
    doc->text_length = int32_t(length);
    callback(doc);
}

void deliver_in_place(DocumentCallback callback, const char* docid, size_t id_length, char* text,
                      size_t length, size_t blank_at, size_t blank_length) {
    thread_local std::string id;
    // Copied before the blanking below, which may overwrite these bytes; the next call on this
    // thread replaces it.
    id.assign(docid, id_length);
    BlankIdentifier(text + blank_at, blank_length);
    Document doc{};
    doc.docid = id.data();
    doc.text = text;
    doc.text_length = int32_t(length);
    doc.borrowed = true;
    // The text ends with a NUL for the time of the call, over the first
    // byte of what follows it in the buffer.
    const char after = text[length];
    text[length] = 0;
    callback(&doc);
    // This byte may open the next document, as the line feed does in AR_newline.
    text[length] = after;
}

size_t read_full(FileHandle* handle, void* buffer, size_t length) {
    size_t got = 0;
    while (got < length) {
        int32_t n = file_read(static_cast<char*>(buffer) + got,
                              int32_t(std::min<size_t>(length - got, INT32_MAX)), handle);
        // End of data and a read error both just give a short count.
        if (n <= 0) break;
        got += size_t(n);
    }
    return got;
}

}  // namespace readbuf
