// One document on its way from an archive reader to term extraction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// A document's identifier and text, as a reader hands them on.
struct Document {
    char* docid;           // NUL-terminated identifier, malloc'ed, owned
    char* text;            // the bytes plus one extra NUL, malloc'ed, owned
    int32_t text_length;   // bytes of the document, without the extra NUL
    int32_t total_terms;   // set by term extraction per written signature
    int32_t unique_terms;  // likewise
    bool one_block;        // docid and text live in the record's own allocation
    // The record and its bytes belong to someone else (a reader's buffer
    // during the hand-over, a batch's storage): FreeDocument leaves them.
    bool borrowed;
};

// A record with every field empty or zero; `docid`, when given, is copied.
Document* NewDocument(const char* docid);

// A record holding copies of the `id_length` bytes of `docid` and the
// `length` bytes of `text`, each NUL-terminated, in one allocation with it:
// one allocation and one release per document instead of three. Null when
// memory runs out.
Document* NewDocumentCopy(const char* docid, size_t id_length, const char* text, size_t length);

// Releases docid and text when present, then the record; nothing for a
// borrowed record.
void FreeDocument(Document* doc);

// Storage for copies of a batch of documents, reused batch after batch, so
// that keeping a document allocates nothing.
struct DocumentStore {
    std::unique_ptr<char[]> bytes;
    size_t capacity = 0, used = 0;
    std::vector<Document> records;  // never beyond the capacity reserved at creation
};

// Empties `store` for up to `documents` documents of `bytes` bytes in all,
// their identifiers and NULs included; its storage is made on first use and
// kept after. The documents it held must no longer be read.
void ResetDocumentStore(DocumentStore& store, size_t documents, size_t bytes);
// A copy of `doc` that outlives it: borrowed, in `store` while it has
// room, else one of its own (NewDocumentCopy). Null when memory runs out.
Document* KeepDocument(DocumentStore& store, const Document& doc);

// The document's quality: its text length in bytes.
int32_t DocumentQuality(const Document* doc);
