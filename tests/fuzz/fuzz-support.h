// Shared by the fuzz targets: fatal errors become exceptions so that one
// input's "bad input" exit does not end the fuzzing run, and inputs reach
// the readers through an in-memory file.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

struct FuzzFatal {};

// The targets are linked with --wrap for Fatal: every call lands here.
extern "C" [[noreturn]] void __wrap__Z5FatalPKcz(const char*, ...) { throw FuzzFatal{}; }

// A path naming a fresh in-memory file that holds `data`.
inline std::string MemoryFile(const std::string& data) {
    static int fd = -1;
    if (fd >= 0) close(fd);
    fd = memfd_create("fuzz-input", 0);
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0) break;
        done += size_t(n);
    }
    return "/proc/self/fd/" + std::to_string(fd);
}
