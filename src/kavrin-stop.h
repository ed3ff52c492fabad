// Stop list loaded from the file named by "STOPLIST".
#pragma once

#include <string_view>

void Stop_InitCfg();
int IsStopword(const char* term);
int IsStopword(std::string_view term);
