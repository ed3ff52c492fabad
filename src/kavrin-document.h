// One document on its way from an archive reader to term extraction.
#pragma once

#include <cstdint>

struct Document {
    char* docid;           // NUL-terminated identifier, malloc'ed, owned
    char* text;            // the bytes plus one extra NUL, malloc'ed, owned
    int32_t text_length;   // bytes of the document, without the extra NUL
    int32_t total_terms;   // set by term extraction per written signature
    int32_t unique_terms;  // likewise
};

// A record with every field empty or zero; `docid`, when given, is copied.
Document* NewDocument(const char* docid);

// Releases docid and text when present, then the record.
void FreeDocument(Document* doc);

// The document's quality: its text length in bytes.
int32_t DocumentQuality(const Document* doc);
