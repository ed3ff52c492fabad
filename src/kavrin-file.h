// Small file-system helpers of the input walk and of the files a run reads
// whole (configuration, stop list, mapping, topics).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

// A stream closed when its owner goes, also when a fatal error unwinds.
struct FileCloser {
    void operator()(FILE* file) const { fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// True when `path` names a directory (symbolic links followed).
bool is_directory(const char* path);
// True when `path` exists and is neither a regular file nor a directory (a
// device, FIFO or socket).
bool is_special_file(const char* path);
// The separator of path components: "/".
const char* getfileseparator();

// Bytes of a MiB, the unit of the size limits of files read whole.
constexpr uint64_t MiB_BYTES = uint64_t(1) << 20;

// Opens `path` for reading without waiting for a writer when it names a
// FIFO (the caller refuses what is not a regular file in its own words);
// nullptr (errno set) when it cannot be opened.
FILE* OpenWithoutBlocking(const char* path);

// Opens `path` for reading when it names a regular file of at most
// `max_bytes` bytes. A device, FIFO, socket or directory (which would never
// end, block, or read as nothing) and a larger file end the run with a
// message naming `what` (the key) and the path; nullptr (errno set) when
// the file cannot be opened at all, for the caller's own message.
FILE* OpenRegularFile(const char* path, const char* what, uint64_t max_bytes);
