// Shared by the fuzz targets: fatal errors unwind (FatalError) so that one
// input's "bad input" end does not end the fuzzing run, and inputs reach
// the readers through an in-memory file.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

#include "kavrin-config.h"

// Installed before the first input.
inline const FatalHandler fuzz_default_fatal_handler = SetFatalHandler(ThrowFatalError);

// A path naming a fresh in-memory file that holds `pieces`, one after the
// other: written as they are, with no copy of the whole made first.
inline std::string MemoryFile(std::initializer_list<std::string_view> pieces) {
    static int fd = -1;
    if (fd >= 0) close(fd);
    fd = memfd_create("fuzz-input", 0);
    for (std::string_view data : pieces) {
        size_t done = 0;
        while (done < data.size()) {
            ssize_t n = write(fd, data.data() + done, data.size() - done);
            if (n <= 0) break;
            done += size_t(n);
        }
    }
    return "/proc/self/fd/" + std::to_string(fd);
}

inline std::string MemoryFile(const std::string& data) {
    return MemoryFile({std::string_view(data)});
}
