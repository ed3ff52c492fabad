// One document on its way from an archive reader to term extraction.
#pragma once

#include <cstddef>
#include <cstdint>

struct Document {
    char* docid;           // NUL-terminated identifier, malloc'ed, owned
    char* text;            // the bytes plus one extra NUL, malloc'ed, owned
    int32_t text_length;   // bytes of the document, without the extra NUL
    int32_t total_terms;   // set by term extraction per written signature
    int32_t unique_terms;  // likewise
    bool one_block;        // docid and text live in the record's own allocation
};

// A record with every field empty or zero; `docid`, when given, is copied.
Document* NewDocument(const char* docid);

// A record holding copies of the `id_length` bytes of `docid` and the
// `length` bytes of `text`, each NUL-terminated, in one allocation with it:
// one allocation and one release per document instead of three. Null when
// memory runs out.
Document* NewDocumentCopy(const char* docid, size_t id_length, const char* text, size_t length);

// Releases docid and text when present, then the record.
void FreeDocument(Document* doc);

// The document's quality: its text length in bytes.
int32_t DocumentQuality(const Document* doc);
