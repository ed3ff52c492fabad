#include "kavrin-document.h"

#include <cstdlib>
#include <cstring>

Document* NewDocument(const char* docid) {
    Document* doc = static_cast<Document*>(calloc(1, sizeof(Document)));
    if (docid) doc->docid = strdup(docid);
    return doc;
}

Document* NewDocumentCopy(const char* docid, size_t id_length, const char* text, size_t length) {
    char* block = static_cast<char*>(malloc(sizeof(Document) + id_length + length + 2));
    if (!block) return nullptr;
    Document* doc = reinterpret_cast<Document*>(block);
    *doc = Document{};
    doc->one_block = true;
    doc->text = block + sizeof(Document);
    memcpy(doc->text, text, length);
    doc->text[length] = 0;
    doc->text_length = int32_t(length);
    doc->docid = doc->text + length + 1;
    memcpy(doc->docid, docid, id_length);
    doc->docid[id_length] = 0;
    return doc;
}

void FreeDocument(Document* doc) {
    if (!doc) return;
    if (!doc->one_block) {
        free(doc->docid);
        free(doc->text);
    }
    free(doc);
}

int32_t DocumentQuality(const Document* doc) { return doc->text_length; }
