// Small file-system helpers of the input walk.
#pragma once

bool is_directory(const char* path);
const char* getfileseparator();
