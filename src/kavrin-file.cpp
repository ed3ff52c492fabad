/*
 * Tells what a path names and opens files for reading so that a FIFO without a writer cannot stall
 * the run. OpenRegularFile builds on OpenWithoutBlocking and judges the opened stream, not the
 * path.
 */
#include "kavrin-file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kavrin-fatal.h"

bool is_directory(const char* path) {
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_special_file(const char* path) {
    struct stat st;
    return path && stat(path, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

const char* getfileseparator() { return "/"; }

FILE* OpenWithoutBlocking(const char* path) {
    // O_NONBLOCK lets the open of a FIFO return at once; reads block again
    // afterwards, as on any file.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    // Only O_NONBLOCK is cleared; the other status flags stay. Until fdopen succeeds no stream
    // owns the descriptor, hence the close below.
    const int flags = fcntl(fd, F_GETFL);
    FILE* file =
        flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ? nullptr : fdopen(fd, "rb");
    if (!file) close(fd);
    return file;
}

FILE* OpenRegularFile(const char* path, const char* what, uint64_t max_bytes) {
    FilePtr file(OpenWithoutBlocking(path));
    if (!file) return nullptr;
    struct stat st;
    // If Fatal unwinds, `file` closes the stream.
    if (fstat(fileno(file.get()), &st) != 0 || !S_ISREG(st.st_mode))
        Fatal("%s %s is not a regular file (a device, FIFO or directory): name a regular file\n",
              what, path);
    // A file of exactly max_bytes passes.
    if (uint64_t(st.st_size) > max_bytes)
        Fatal("%s %s is larger than %llu MiB (%lld bytes): name a smaller file\n", what, path,
              (unsigned long long)(max_bytes / MiB_BYTES), (long long)st.st_size);
    return file.release();
}
