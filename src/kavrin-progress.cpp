#include "kavrin-progress.h"

void Progress_InitCfg() {}
void ProgressTick(const char* docid) { (void)docid; }
