// The ISSL slice-list table: building it ("createisl") and searching it
// ("docsim").
#pragma once

void RunCreateISL();
void RunSearchISLTurbo();
void ExperimentalRerankTopFile();
