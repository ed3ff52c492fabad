// Stop list loaded from the file named by "STOPLIST".
#pragma once

#include <cstddef>
#include <string_view>

// Adds the white-space separated words of the file STOPLIST (words longer
// than a term can be are skipped); nothing when the key is unset, and a file
// that cannot be read ends the run rather than index every common word.
void Stop_InitCfg();
// Empties the stop list (Stop_InitCfg adds to it).
void Stop_Reset();
// 1 when `term` is in the stop list, else 0.
int IsStopword(const char* term);
int IsStopword(std::string_view term);
// Words in the stop list; it only grows, so a change of the count is a
// change of the list.
size_t StopwordCount();
