/*
 * Makes and releases document records in three memory layouts: separate allocations, one block for
 * record and bytes, or a slot in a reusable store. Two flags in the record tell FreeDocument which
 * it has, so callers release all three alike. Resetting a store invalidates the records kept in
 * it.
 */
#include "kavrin-document.h"

#include <cstdlib>
#include <cstring>

Document* NewDocument(const char* docid) {
    Document* doc = static_cast<Document*>(calloc(1, sizeof(Document)));
    if (docid) doc->docid = strdup(docid);
    return doc;
}

namespace {

// Copies the text, then the identifier, each with a NUL, to `at` (room for
// length + id_length + 2 bytes) and points `doc` at them.
void copy_into(Document& doc, char* at, const char* docid, size_t id_length, const char* text,
               size_t length) {
    doc.text = at;
    memcpy(doc.text, text, length);
    doc.text[length] = 0;
    doc.text_length = int32_t(length);
    doc.docid = doc.text + length + 1;
    memcpy(doc.docid, docid, id_length);
    doc.docid[id_length] = 0;
}

}  // namespace

Document* NewDocumentCopy(const char* docid, size_t id_length, const char* text, size_t length) {
    char* block = static_cast<char*>(malloc(sizeof(Document) + id_length + length + 2));
    if (!block) return nullptr;
    Document* doc = reinterpret_cast<Document*>(block);
    *doc = Document{};
    // Tells FreeDocument to free the block alone, since docid and text point inside it.
    doc->one_block = true;
    copy_into(*doc, block + sizeof(Document), docid, id_length, text, length);
    return doc;
}

void FreeDocument(Document* doc) {
    if (!doc || doc->borrowed) return;
    if (!doc->one_block) {
        free(doc->docid);
        free(doc->text);
    }
    free(doc);
}

int32_t DocumentQuality(const Document* doc) { return doc->text_length; }

void ResetDocumentStore(DocumentStore& store, size_t documents, size_t bytes) {
    // The sizes count only on the first call; later calls keep that storage, even when they ask
    // for more.
    if (!store.bytes) {
        store.bytes = std::make_unique_for_overwrite<char[]>(bytes);
        store.capacity = bytes;
        store.records.reserve(documents);
    }
    store.used = 0;
    store.records.clear();
}

Document* KeepDocument(DocumentStore& store, const Document& doc) {
    const size_t length = size_t(doc.text_length), id_length = strlen(doc.docid);
    const size_t need = length + id_length + 2;
    // A full vector counts as no room even when bytes remain: growing it would move the records
    // and leave pointers returned earlier dangling.
    if (store.records.size() == store.records.capacity() || store.capacity - store.used < need)
        return NewDocumentCopy(doc.docid, id_length, doc.text, length);
    Document& kept = store.records.emplace_back(doc);
    // The copied record still has the source's flags and pointers; the flags are set here, the
    // pointers by copy_into.
    kept.one_block = false;
    kept.borrowed = true;
    copy_into(kept, store.bytes.get() + store.used, doc.docid, id_length, doc.text, length);
    store.used += need;
    return &kept;
}
