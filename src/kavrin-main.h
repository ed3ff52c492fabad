// Entry point: the modes, their checks and the usage text.
#pragma once

#include <cstdio>

// The usage text, on standard error unless told otherwise.
void usage(FILE* out = stderr);
// The usage text, then every mode with one line each, every key with its
// default and where the keys are described ("kavrin help"), on standard
// output.
void PrintHelp();
