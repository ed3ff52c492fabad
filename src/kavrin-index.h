// The input walk and the run functions of the "index" and "termstats" modes
// (the readers that turn each input file into documents are in readers).
#pragma once

struct Document;

// Reads the settings of the readers' document identifiers (DOCID-TEXT, the
// identifier mapping).
void Index_InitCfg();

// The next input file of the walk of TARGET-PATH, TARGET-PATH-2, ... into
// `buffer` (2048 bytes), or null when the walk has ended.
char* getnextfile(char* buffer);
// The document callbacks of "index" (signatures) and "termstats" (counts).
void indexfile(Document* doc);
void addstats(Document* doc);

void RunIndex();
void RunTermStats();

// Undoes what runs left behind: the identifier mapping and DOCID-TEXT
// choice, the readers' state, the input walk (a walk that ended stays
// ended otherwise), the threading choice and the single-threaded cache.
void Index_Reset();
