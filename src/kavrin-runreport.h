// What an "index" or "termstats" run says about its input: documents read,
// skipped and dropped (the first few drops named in warnings), the names
// stored with signatures, and the figures of the summary line at the end.
#pragma once

#include <cstdint>
#include <string>

// Why a document was skipped or dropped; the summary line counts each.
enum SkipReason {
    SKIP_NO_TERM,        // the text holds no term: no signature, no statistics
    SKIP_NO_IDENTIFIER,  // no identifier markup where the format needs one
    SKIP_NO_END,         // the data ended before the document's end marker
    SKIP_CUT_SHORT,      // a cut or damaged record, or data the reader could not go on past
    SKIP_MAPPING,        // the identifier mapping left the document out
    SKIP_REASONS
};

// Starts a run's counts and its clock. Tests that call readers directly
// reset the counts the same way.
void ReportStart();

void ReportInputFile(uint64_t bytes);   // an input file read whole: its bytes after decompression
void ReportDocument();                  // a document handed on by a reader
void ReportSkipped(SkipReason reason);  // counted, no message; safe on any thread

// Counts a document that a reader could not hand on and, for the first few
// of the run, writes "Warning: " and the formatted message (which names the
// input file and byte offset) to standard error.
void ReportDropped(SkipReason reason, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// A warning that stands for no document (bytes without a document,
// trailing data): written every time.
void ReportWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Accounts for a document's name in a signature file that keeps
// `stored_length` bytes of every name: cut, duplicated by the cut, holding
// blanks or control bytes.
void ReportName(const char* name, int32_t stored_length);

// Warns, with two examples, when names cut to `stored_length` bytes became
// equal to other names: ranking would merge their records.
void ReportEqualNames(int32_t stored_length);

// What a run has read and counted so far, for its summary line.
struct RunCounts {
    uint64_t documents = 0;  // handed on by the readers
    uint64_t skipped[SKIP_REASONS] = {};
    uint64_t names_cut = 0;         // longer than the stored length
    uint64_t names_duplicated = 0;  // of those, equal to another stored name once cut
    uint64_t names_unclean = 0;     // holding blanks or control bytes
    uint64_t files = 0;
    uint64_t bytes = 0;
    double seconds = 0;  // since ReportStart
};
// The counts now, names duplicated by the cut and seconds included.
RunCounts ReportCounts();

// The parts of the summary line every run has: documents read, the skip
// reasons, the names (when `stored_length` is above 0), input files, bytes,
// time and rate. The caller puts what its mode made in front.
std::string ReportSummary(const RunCounts& counts, int32_t stored_length);

// Ends the warnings: when more documents were dropped than named, says how
// many; nothing otherwise.
void ReportDroppedTotal();
