// What an "index" or "termstats" run says about its input: documents the
// readers had to drop, named in warnings (the first few of the run), and
// data they could not use.
#pragma once

#include <cstdint>

enum SkipReason {
    SKIP_NO_IDENTIFIER,  // no identifier markup where the format needs one
    SKIP_NO_END,         // the data ended before the document's end marker
    SKIP_CUT_SHORT,      // a cut or damaged record, or data the reader could not go on past
    SKIP_REASONS
};

// Starts a run's counts. Tests that call readers directly reset them the
// same way.
void ReportStart();

// Counts a document that a reader could not hand on and, for the first few
// of the run, writes "Warning: " and the formatted message (which names the
// input file and byte offset) to standard error.
void ReportDropped(SkipReason reason, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A warning that stands for no document (bytes without a document,
// trailing data): written every time.
void ReportWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Ends the warnings: when more documents were dropped than named, says how
// many in all; nothing otherwise.
void ReportDroppedTotal();
