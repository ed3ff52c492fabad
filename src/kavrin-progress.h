// Document counts, elapsed time and rates while documents are processed.
#pragma once

#include <cstddef>
#include <cstdint>

void Progress_InitCfg();
// Starts the document count again from 0.
void Progress_Reset();
// Counts one document and reports when a report is due. Thread-safe.
void ProgressTick(const char* docid);

// The parts of a report, shared by the line and the bar forms.
// Timing text "- M:SS.mmm (R per sec)" for n documents after `elapsed`
// seconds; the rate is 0 while no time has passed.
void ProgressTiming(char* out, size_t size, int32_t n, long double elapsed);
// Ten-character bar (plus NUL) for n of `total` documents: the share in
// tenths, rounded, as stars, never more than ten.
void ProgressBar(char out[11], int32_t n, int32_t total);
