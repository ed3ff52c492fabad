// Document identifiers: DOCID-FORMAT, the identifier mapping
// (MEDTRACK-MAPPING-*) and the blanking of identifiers under DOCID-TEXT skip.
#pragma once

#include <cstddef>

// Reads DOCID-TEXT and loads the mapping file when MEDTRACK-MAPPING-FILE is
// set; a mapping that cannot be read ends the run.
void Docid_InitCfg();
// Forgets the mapping and the DOCID-TEXT choice.
void Docid_Reset();

// The identifier of a document of input file `path` whose text is `text`,
// by DOCID-FORMAT and then the mapping ("NULL": leave the document out);
// malloc'ed.
char* DocumentID(const char* path, const char* text);
// DocumentID; under DOCID-TEXT skip the element it was read from is then
// blanked in `text`, so that the identifier makes no term.
char* DocumentIDBlanked(const char* path, char* text);
// Blanks the `length` bytes at `text` under DOCID-TEXT skip: an identifier
// element a reader found by its own markup.
void BlankIdentifier(char* text, size_t length);
