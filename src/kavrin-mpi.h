// Runs across MPI ranks: start-up and shut-down, the world's size and this
// process's rank, stopping every rank on a fatal error, and the transport
// the distributed modes use (each mode's distributed form lives beside it). Built without MPI
// (KAVRIN_MPI off) or started without a launcher, the world is this one process and nothing here
// touches MPI.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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

// Waits until every rank is here (collective).
void MpiBarrier();

// Copies rank 0's `bytes` bytes at `data` to every rank (collective).
void MpiBroadcast(void* data, size_t bytes);

// Every rank's `value` at rank 0, in rank order; empty at the other ranks
// (collective).
std::vector<int64_t> MpiGather(int64_t value);

// Every rank's `mine` back to back at rank 0, in rank order; `starts` holds
// where each rank's part begins, and one more entry for the end
// (collective).
void MpiGatherInts(const std::vector<int32_t>& mine, std::vector<int32_t>* all,
                   std::vector<int64_t>* starts);

// A stream of pieces from every other rank to rank 0: each rank above 0
// sends its pieces in order and ends with MpiSendEnd; rank 0 takes the
// pieces of rank 1 in order, then those of rank 2, and so on. `take` may
// keep the piece's storage. A piece of more than 1 GiB arrives as several.
void MpiSendPiece(const void* data, size_t bytes);
void MpiSendEnd();
void MpiReceivePieces(
    const std::function<void(int32_t rank, std::vector<unsigned char>& piece)>& take);

// This rank's run of the input files that `next` walks (getnextfile):
// rank 0 walks, the files are divided in walk order into one contiguous
// run per rank, balanced by their sizes in bytes (collective).
std::vector<std::string> MpiShareOfWalk(char* (*next)(char* buffer));
