// Runs across MPI ranks: start-up and shut-down, the world's size and this
// process's rank, stopping every rank on a fatal error, and the distributed
// forms of the modes that have one. Built without MPI (KAVRIN_MPI off) or
// started without a launcher, the world is this one process and nothing
// here touches MPI.
#pragma once

#include <cstdint>

#include "kavrin-issl.h"

// Joins the MPI world when the process was started by an MPI launcher
// (mpirun, mpiexec, srun); otherwise the world is this process alone.
void MpiStart(int* argc, char*** argv);

// Leaves the MPI world (collective: every rank calls it on its way out).
void MpiFinish();

int32_t MpiRank();  // 0 when alone
int32_t MpiSize();  // 1 when alone

// True when more than one rank shares the run.
inline bool MpiParallel() { return MpiSize() > 1; }

// The last step of a fatal error, after the message and the removal of
// unfinished outputs: with more than one rank, ends every rank with status
// 1 (a rank waiting for this one would otherwise wait for ever). Alone it
// returns and the caller exits.
void MpiAbortRun();

// Ends the run with a message when mode `mode` has no distributed form and
// more than one rank was started.
void MpiCheckMode(const char* mode);

// exhaustive-docsim across the ranks: `set` is this rank's range of the
// records. Rank 0 reads the queries first ... last in blocks and sends
// them to every rank; each rank scans its range; rank 0 replays the ranges'
// entries in record order into the slots one scan of every record fills,
// and prints the lines one process prints.
void MpiExhaustiveDocsim(const SignatureSet& set, int32_t first, int32_t last, int32_t k,
                         int32_t threads);
