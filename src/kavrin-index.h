// Input walk, archive readers, document identifiers and the run functions of
// the "index" and "termstats" modes.
#pragma once

struct Document;
struct FileHandle;

using DocumentCallback = void (*)(Document* doc);
using ArchiveReader = void (*)(FileHandle* handle, DocumentCallback callback);

// Path of the input file being read (the "file" reader names documents by it).
extern char current_archive_path[2048];

void Index_InitCfg();
char* DocumentID(const char* path, const char* text);  // malloc'ed

ArchiveReader getarchivereader(const char* name);
void AR_file(FileHandle* handle, DocumentCallback callback);
void AR_tar(FileHandle* handle, DocumentCallback callback);
void AR_wsj(FileHandle* handle, DocumentCallback callback);
void AR_warc(FileHandle* handle, DocumentCallback callback);
void AR_newline(FileHandle* handle, DocumentCallback callback);
void AR_khresmoi(FileHandle* handle, DocumentCallback callback);
void AR_mediaeval(FileHandle* handle, DocumentCallback callback);

char* getnextfile(char* buffer);  // buffer of 2048 bytes
void indexfile(Document* doc);
void addstats(Document* doc);

void RunIndex();
void RunTermStats();

// Undoes what runs left behind: the identifier mapping and DOCID-TEXT
// choice, the input walk (a walk that ended stays ended otherwise), the
// threading choice and the single-threaded cache.
void Index_Reset();
