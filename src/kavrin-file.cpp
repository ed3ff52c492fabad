#include "kavrin-file.h"

#include <sys/stat.h>

bool is_directory(const char* path) {
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

const char* getfileseparator() { return "/"; }
