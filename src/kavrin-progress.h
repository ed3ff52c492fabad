// Document counts, elapsed time and rates while documents are processed.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads OUTPUT-PROGRESS, OUTPUT-PERIOD, OUTPUT-PROGRESS-DOCUMENTS and
// OUTPUT-PROGRESS-SECONDS, and starts the clock that reports measure from.
void Progress_InitCfg();
// Starts the document count again from 0.
void Progress_Reset();
// Counts one document and reports when a report is due. Thread-safe.
void ProgressTick(const char* docid);

// The status line of a long step on standard error (rank 0 only): on a
// terminal one line redrawn in place a few times a second and ended with a
// line feed; into a file or pipe a plain line every OUTPUT-PROGRESS-SECONDS.
// OUTPUT-PROGRESS none turns it off. "LABEL: DONE[/TOTAL] UNIT[, ITEM] - time".
void ProgressBegin(const char* label, const char* unit, int64_t total);
// The same for the documents of index and termstats, counted by
// ProgressTick; off when OUTPUT-PROGRESS is set (its own reports, or none).
void ProgressBeginDocuments(const char* label);
// Counts `n` more steps. Thread-safe.
void ProgressAdd(int64_t n);
// Sets the count and what is being done now (nullptr: nothing named).
void ProgressItem(int64_t done, const char* item);
// Ends a line drawn on the terminal, so that a message written next starts
// a line of its own; the status is drawn again below it.
void ProgressBreak();
// Draws the last state on a terminal and ends the line; also ends the bar
// of OUTPUT-PROGRESS-DOCUMENTS.
void ProgressEnd();
// True when standard error is a terminal: a bar may be redrawn with '\r'.
bool ProgressOnTerminal();

// The parts of a report, shared by the line and the bar forms.
// Timing text "- M:SS.mmm (R per sec)" for n documents after `elapsed`
// seconds; the rate is 0 while no time has passed.
void ProgressTiming(char* out, size_t size, int32_t n, long double elapsed);
// Ten-character bar (plus NUL) for n of `total` documents: the share in
// tenths, rounded, as stars, never more than ten.
void ProgressBar(char out[11], int32_t n, int32_t total);
