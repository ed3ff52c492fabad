// Stop list loaded from the file named by "STOPLIST".
#pragma once

void Stop_InitCfg();
int IsStopword(const char* term);
