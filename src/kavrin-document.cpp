#include "kavrin-document.h"

#include <cstdlib>
#include <cstring>

Document* NewDocument(const char* docid) {
    Document* doc = static_cast<Document*>(calloc(1, sizeof(Document)));
    if (docid) doc->docid = strdup(docid);
    return doc;
}

void FreeDocument(Document* doc) {
    if (!doc) return;
    free(doc->docid);
    free(doc->text);
    free(doc);
}

int32_t DocumentQuality(const Document* doc) { return doc->text_length; }
