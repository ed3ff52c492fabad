#include "kavrin-stop.h"

void Stop_InitCfg() {}
int IsStopword(const char* term) { (void)term; return 0; }
