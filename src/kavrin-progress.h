// Document counts, elapsed time and rates while documents are processed.
#pragma once

void Progress_InitCfg();
// Counts one document and reports when a report is due. Thread-safe.
void ProgressTick(const char* docid);
