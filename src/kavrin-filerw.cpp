#include "kavrin-filerw.h"

#include <bzlib.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <string>

#include "kavrin-config.h"
#include "kavrin-file.h"

struct FileHandle {
    int32_t kind = 0;          // 0 plain, 1 gzip, 2 bzip2
    FILE* plain = nullptr;     // kinds 0 and 2
    gzFile gz = nullptr;       // kind 1
    BZFILE* bz = nullptr;      // kind 2
    bool bz_ended = false;     // the bzip2 stream has delivered its last byte
    std::string path;          // for messages
};

FileHandle* file_open(const char* path) {
    // fopen and gzopen both "succeed" on a directory on this host; reading
    // it would then fail, so a directory is refused here like any
    // unopenable path.
    if (is_directory(path)) Fatal("Error opening %s\n", path);
    FileHandle* handle = new FileHandle;
    handle->path = path;
    const char* compression = Config("TARGET-FORMAT-COMPRESSION");
    if (text_iequal(compression, "gz")) {
        handle->kind = 1;
        handle->gz = gzopen(path, "rb");
        if (!handle->gz) Fatal("Error opening %s\n", path);
        return handle;
    }
    handle->plain = fopen(path, "rb");
    if (!handle->plain) Fatal("Error opening %s\n", path);
    if (text_iequal(compression, "bz2")) {
        handle->kind = 2;
        int error = BZ_OK;
        handle->bz = BZ2_bzReadOpen(&error, handle->plain, 0, 0, nullptr, 0);
        if (error != BZ_OK) Fatal("Error opening %s: cannot start bzip2 decompression\n", path);
    }
    return handle;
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

int32_t file_read(void* buffer, int32_t length, FileHandle* handle) {
    if (length <= 0) return 0;
    switch (handle->kind) {
        case 1: {
            int count = gzread(handle->gz, buffer, unsigned(length));
            // A truncated stream is flagged (Z_BUF_ERROR) while gzread still
            // returns what it could decompress; either way the data is
            // incomplete and must not pass for a normal end.
            int error = Z_OK;
            const char* text = gzerror(handle->gz, &error);
            if (count < 0 || (error != Z_OK && error != Z_STREAM_END))
                Fatal("Error reading %s: %s\n", handle->path.c_str(), text);
            return count;
        }
        case 2: {
            if (handle->bz_ended) return 0;
            int error = BZ_OK;
            int count = BZ2_bzRead(&error, handle->bz, buffer, length);
            if (error == BZ_STREAM_END)
                handle->bz_ended = true;
            else if (error != BZ_OK)
                Fatal("Error reading %s: %s\n", handle->path.c_str(), bzip2_error_text(error));
            return count;
        }
        default: {
            size_t count = fread(buffer, 1, size_t(length), handle->plain);
            if (count == 0 && ferror(handle->plain))
                Fatal("Error reading %s\n", handle->path.c_str());
            return int32_t(count);
        }
    }
}

int64_t file_plain_size(FileHandle* handle) {
    struct stat st;
    if (handle->kind != 0 || fstat(fileno(handle->plain), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return int64_t(st.st_size);
}

void file_close(FileHandle* handle) {
    if (handle->kind == 1) {
        gzclose(handle->gz);
    } else {
        if (handle->kind == 2) {
            int error = BZ_OK;
            BZ2_bzReadClose(&error, handle->bz);
        }
        fclose(handle->plain);
    }
    delete handle;
}
