// Initialisation and reset of every module that keeps settings or state, in
// one fixed order: below every mode, so that a mode that changes settings
// (ranking takes them from a file header) can initialise the modules again.
#pragma once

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
