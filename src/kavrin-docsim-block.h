// docsim's block order (SEARCH-DOC-ORDER block): the queries of a job are
// answered in blocks, slice by slice, so that one pass over a slice's list
// starts and posting lists in value order serves every query of the block.
// Ties are broken by record number, so the output does not depend on the
// order in which candidates are met: the R candidates re-ranked are those of
// the highest scores, equal scores by ascending record number, and the
// lines are in ascending distance, equal distances by ascending record
// number.
#pragma once

#include <cstdint>

#include "kavrin-issl.h"

// Largest table the block order serves: a hit packs a record number and
// the agreeing bits of its slice (at most 30, five bits) into 32 bits.
constexpr int64_t DOCSIM_BLOCK_MAX_RECORDS = int64_t(1) << 27;

// Scratch of one thread of the block order, made for a table of
// `signatures` records; beside the DocsimThreadState it extends.
struct DocsimBlockScratch;
DocsimBlockScratch* NewDocsimBlockScratch(int32_t signatures);
void FreeDocsimBlockScratch(DocsimBlockScratch* scratch);

// Processes every query of one DocsimJob in the block order with one
// thread's scratch (state->block must be set); the job function given to
// DivideWorkTP. Returns nullptr.
void* BlockedDocsimJob(void* job, void* state);
