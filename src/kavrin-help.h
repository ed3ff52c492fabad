// What "kavrin help" and "kavrin version" print beyond the usage text: every
// configuration key with its default, one key described, and the build.
#pragma once

#include <cstdio>

// Every key of the key table with its default, one line each.
void PrintKeyDefaults(FILE* out);

// Describes the key `name` (any case, a leading "-" allowed): its kind and
// choices, default and meaning. False when no mode reads such a key.
bool PrintKeyHelp(FILE* out, const char* name);

// Version, build type, the distance kernels built in and whether MPI is.
void PrintVersion(FILE* out);
