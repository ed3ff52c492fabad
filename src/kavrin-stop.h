// Stop list loaded from the file named by "STOPLIST".
#pragma once

#include <cstddef>
#include <string_view>

void Stop_InitCfg();
// Empties the stop list (Stop_InitCfg adds to it).
void Stop_Reset();
int IsStopword(const char* term);
int IsStopword(std::string_view term);
// Words in the stop list; it only grows, so a change of the count is a
// change of the list.
size_t StopwordCount();
