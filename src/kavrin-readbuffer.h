// Buffers and document hand-over shared by the archive readers: memory a
// fatal error frees as it unwinds, and documents given to the callback.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

struct Document;
struct FileHandle;

// Receives each document a reader finds, in file order. A document marked
// `borrowed` lives in the reader's buffer only for the time of the call.
using DocumentCallback = void (*)(Document* doc);

// Path of the input file being read: readers name it in their messages,
// and the "file" reader names its document by it.
extern char current_archive_path[2048];

namespace readbuf {

// Documents are never allowed to reach 2 GB: their length is a signed
// 32-bit count.
constexpr size_t MAX_DOCUMENT = 2147483646;

// A malloc'ed buffer held until it is handed to a Document, so that a fatal
// error in between leaks nothing when it unwinds (see SetFatalHandler).
struct FreeDeleter {
    void operator()(char* p) const { free(p); }
};
using Buffer = std::unique_ptr<char, FreeDeleter>;

// Grows (or makes) `buffer` to `size` bytes; out of memory ends the run.
void resize_buffer(Buffer& buffer, size_t size);
// A malloc'ed NUL-terminated copy of `length` bytes of `text`.
char* copy_text(const char* text, size_t length);
// Hands over a document whose docid and text were allocated by the reader.
void deliver(DocumentCallback callback, char* docid, char* text, size_t length);
// Hands over a document that lives in a reader's buffer, at `text`, which
// holds at least one byte past it: a consumer that keeps the document
// copies it (KeepDocument), one that indexes it at once reads it in place.
// With DOCID-TEXT skip the `blank_length` bytes at `blank_at` of the text
// are blanked once the identifier, which may lie among them, is copied.
void deliver_in_place(DocumentCallback callback, const char* docid, size_t id_length, char* text,
                      size_t length, size_t blank_at = 0, size_t blank_length = 0);
// Reads until `length` bytes have arrived or the data ends.
size_t read_full(FileHandle* handle, void* buffer, size_t length);

}  // namespace readbuf
