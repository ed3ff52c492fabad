#include "kavrin-filerw.h"

#include <bzlib.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "kavrin-config.h"
#include "kavrin-file.h"
#include "kavrin-runreport.h"

// How an input file is read.
enum FileKind { FILE_PLAIN, FILE_GZIP, FILE_BZIP2 };

struct FileHandle {
    FileKind kind = FILE_PLAIN;
    FILE* plain = nullptr;   // FILE_PLAIN and FILE_BZIP2
    gzFile gz = nullptr;     // FILE_GZIP
    BZFILE* bz = nullptr;    // FILE_BZIP2
    bool bz_ended = false;   // the last bzip2 stream has delivered its last byte
    int32_t bz_streams = 0;  // bzip2 streams started
    std::string path;        // for messages
    uint64_t delivered = 0;  // bytes handed to the caller
};

namespace {

void start_bzip2_stream(FileHandle* handle, void* unused, int unused_length) {
    int error = BZ_OK;
    handle->bz = BZ2_bzReadOpen(&error, handle->plain, 0, 0, unused, unused_length);
    if (error != BZ_OK)
        Fatal("Error opening %s: cannot start bzip2 decompression\n", handle->path.c_str());
    ++handle->bz_streams;
}

// After the end of a bzip2 stream: as bzip2 itself does, another stream may
// follow (concatenated files, parallel compressors' output), starting with
// the bytes the decompressor read beyond the end of this one.
void next_bzip2_stream(FileHandle* handle) {
    int error = BZ_OK;
    void* unused = nullptr;
    int unused_length = 0;
    BZ2_bzReadGetUnused(&error, handle->bz, &unused, &unused_length);
    char carried[BZ_MAX_UNUSED];
    if (error == BZ_OK && unused_length > 0)
        memcpy(carried, unused, size_t(unused_length));
    else
        unused_length = 0;
    BZ2_bzReadClose(&error, handle->bz);
    handle->bz = nullptr;
    if (unused_length == 0) {
        int c = getc(handle->plain);
        if (c == EOF) {
            if (ferror(handle->plain)) Fatal("Error reading %s\n", handle->path.c_str());
            handle->bz_ended = true;
            return;
        }
        ungetc(c, handle->plain);
    }
    start_bzip2_stream(handle, carried, unused_length);
}

}  // namespace

FileHandle* file_open(const char* path) {
    // fopen and gzopen both "succeed" on a directory on this host; reading
    // it would then fail, so a directory is refused here like any
    // unopenable path.
    if (is_directory(path))
        Fatal(
            "Error opening %s: a directory inside an input directory (only the files directly in "
            "a TARGET-PATH directory are read)\n",
            path);
    // Closed again when a fatal error unwinds out of the opening.
    std::unique_ptr<FileHandle, void (*)(FileHandle*)> handle(new FileHandle, file_close);
    handle->path = path;
    const char* compression = Config("TARGET-FORMAT-COMPRESSION");
    if (text_iequal(compression, "gz")) {
        handle->kind = FILE_GZIP;
        handle->gz = gzopen(path, "rb");
        if (!handle->gz) Fatal("Error opening %s: %s\n", path, strerror(errno));
        return handle.release();
    }
    handle->plain = fopen(path, "rb");
    if (!handle->plain) Fatal("Error opening %s: %s\n", path, strerror(errno));
    if (text_iequal(compression, "bz2")) {
        handle->kind = FILE_BZIP2;
        start_bzip2_stream(handle.get(), nullptr, 0);
    }
    return handle.release();
}

static const char* bzip2_error_text(int error) {
    switch (error) {
        case BZ_DATA_ERROR_MAGIC: return "not bzip2 data";
        case BZ_DATA_ERROR: return "corrupt bzip2 data";
        case BZ_UNEXPECTED_EOF: return "bzip2 data cut short";
        case BZ_MEM_ERROR: return "out of memory";
        default: return "read error";
    }
}

namespace {

int32_t read_some(void* buffer, int32_t length, FileHandle* handle) {
    if (length <= 0) return 0;
    switch (handle->kind) {
        case FILE_GZIP: {
            int count = gzread(handle->gz, buffer, unsigned(length));
            // A truncated stream is flagged (Z_BUF_ERROR) while gzread still
            // returns what it could decompress; either way the data is
            // incomplete and must not pass for a normal end.
            int error = Z_OK;
            const char* text = gzerror(handle->gz, &error);
            if (count < 0 || (error != Z_OK && error != Z_STREAM_END)) {
                // zlib's message starts with the path already.
                const std::string prefix = handle->path + ": ";
                if (strncmp(text, prefix.c_str(), prefix.size()) == 0) text += prefix.size();
                Fatal("Error reading %s: %s\n", handle->path.c_str(), text);
            }
            return count;
        }
        case FILE_BZIP2: {
            while (!handle->bz_ended) {
                int error = BZ_OK;
                int count = BZ2_bzRead(&error, handle->bz, buffer, length);
                // Bytes after the last stream that start no other one: bzip2
                // ignores them with a warning.
                if (error == BZ_DATA_ERROR_MAGIC && handle->bz_streams > 1) {
                    ReportWarning("%s: data after the last bzip2 stream ignored\n",
                                  handle->path.c_str());
                    handle->bz_ended = true;
                    return 0;
                }
                if (error == BZ_STREAM_END)
                    next_bzip2_stream(handle);
                else if (error != BZ_OK)
                    Fatal("Error reading %s: %s\n", handle->path.c_str(), bzip2_error_text(error));
                if (count > 0) return count;
            }
            return 0;
        }
        case FILE_PLAIN:
        default: {
            size_t count = fread(buffer, 1, size_t(length), handle->plain);
            if (count == 0 && ferror(handle->plain))
                Fatal("Error reading %s\n", handle->path.c_str());
            return int32_t(count);
        }
    }
}

}  // namespace

int32_t file_read(void* buffer, int32_t length, FileHandle* handle) {
    const int32_t count = read_some(buffer, length, handle);
    handle->delivered += uint64_t(count);
    return count;
}

uint64_t file_bytes_read(const FileHandle* handle) { return handle->delivered; }

int64_t file_plain_size(FileHandle* handle) {
    struct stat st;
    if (handle->kind != FILE_PLAIN || fstat(fileno(handle->plain), &st) != 0 ||
        !S_ISREG(st.st_mode))
        return -1;
    return int64_t(st.st_size);
}

void file_close(FileHandle* handle) {
    if (handle->kind == FILE_GZIP) {
        gzclose(handle->gz);
    } else {
        if (handle->bz) {
            int error = BZ_OK;
            BZ2_bzReadClose(&error, handle->bz);
        }
        if (handle->plain) fclose(handle->plain);
    }
    delete handle;
}
