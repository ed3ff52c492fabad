// The archive readers: each turns the bytes of one input file of its
// TARGET-FORMAT into documents, dropping damaged ones with a warning.
#pragma once

#include "kavrin-readbuffer.h"
#include "kavrin-warc.h"

// Reads the whole of one opened input file, handing each document to the
// callback; a format error that leaves nothing to read on ends the run.
using ArchiveReader = void (*)(FileHandle* handle, DocumentCallback callback);

// The reader of TARGET-FORMAT `name` (any case), or null for no reader.
ArchiveReader getarchivereader(const char* name);
// The whole file is one document.
void AR_file(FileHandle* handle, DocumentCallback callback);
// Every regular file member of a tar archive (ustar, GNU, pax) is one document.
void AR_tar(FileHandle* handle, DocumentCallback callback);
// TREC <DOC> ... </DOC> streams, named by their <DOCNO>.
void AR_wsj(FileHandle* handle, DocumentCallback callback);
// One document per line, named by its line number.
void AR_newline(FileHandle* handle, DocumentCallback callback);
// Khresmoi records: #UID: line, #CONTENT: text, #EOR.
void AR_khresmoi(FileHandle* handle, DocumentCallback callback);
// MediaEval <photo> elements, named by their first id="...".
void AR_mediaeval(FileHandle* handle, DocumentCallback callback);

// Forgets what readers keep between files: the warning about input of
// another format, said once a run, and the current path.
void Readers_Reset();
