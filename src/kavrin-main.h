// Entry point, usage text and module initialisation order.
#pragma once

void usage();
// The usage text, then every mode with one line each and where the keys are
// described ("kavrin help").
void PrintHelp();
// (Re)initialises every module from the configuration store, in a fixed
// order; search calls it again after taking settings from a file header.
void ConfigUpdate();
// Writes out what is buffered for standard output; results that cannot be
// written (a full disk) end the process with a message instead of vanishing.
void FlushStandardOutput();
