// Entry point, usage text and module initialisation order.
#pragma once

#include <cstdio>

// The usage text, on standard error unless told otherwise.
void usage(FILE* out = stderr);
// The usage text, then every mode with one line each, every key with its
// default and where the keys are described ("kavrin help"), on standard
// output.
void PrintHelp();
// (Re)initialises every module from the configuration store, in a fixed
// order; search calls it again after taking settings from a file header.
void ConfigUpdate();
// Returns every module to its state at the start of the process, so that
// one process can run modes one after another (tests, fuzz targets), also
// after a fatal error unwound out of a run (SetFatalHandler): a pipeline
// left running is joined, what was queued or left open is released, and
// the one-shot latches (input walk, threading choice, statistics table)
// are undone. The configuration store is emptied last.
void ResetModules();
// Writes out what is buffered for standard output; results that cannot be
// written (a full disk) end the process with a message instead of vanishing.
void FlushStandardOutput();
