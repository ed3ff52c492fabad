// Opening, reading and closing input files: plain, gzip or bzip2, chosen by
// "TARGET-FORMAT-COMPRESSION".
#pragma once

#include <cstdint>

// An input file open for reading and the decompressor it is read through.
struct FileHandle;

// Never returns null: a file that cannot be opened ends the process.
FileHandle* file_open(const char* path);
// Bytes read, 0 at the end of the data. A read error of a compressed stream
// ends the process with a message naming the file.
int32_t file_read(void* buffer, int32_t length, FileHandle* handle);
// Closes the file and its decompressor and frees the handle.
void file_close(FileHandle* handle);
// Bytes of a plain (uncompressed) input file, or -1 when the handle reads
// through a decompressor or the size is unknown.
int64_t file_plain_size(FileHandle* handle);
// Bytes `file_read` has delivered so far (after decompression).
uint64_t file_bytes_read(const FileHandle* handle);
