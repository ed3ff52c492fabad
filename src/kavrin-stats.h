// Collection-wide term statistics and the term statistics file.
#pragma once

#include <cstdint>

// Sum of coll_freq over the records loaded from the statistics file.
extern int32_t total_terms;

void AddTermStat(const char* term, int32_t count);
// -1 when no statistics are loaded, 0 for an unknown term, else coll_freq.
int32_t TermFrequencyStats(const char* term);
void Stats_InitCfg();
// Starts the term statistics output ("TERMSTATS-PATH-OUTPUT", else
// "TERMSTATS-PATH"), so that a path that cannot be written fails before the
// collection is read; WriteStats starts it when this was not called.
void OpenStatsOutput();
// Writes the records seen more than once and puts the file in place.
void WriteStats();
