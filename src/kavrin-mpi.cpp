#include "kavrin-mpi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#ifdef KAVRIN_MPI
#include <mpi.h>
#endif

#include "kavrin-config.h"
#include "kavrin-fatal.h"

namespace {

int32_t world_rank = 0;
int32_t world_size = 1;

// Modes whose work is divided among the ranks.
const char* const distributed_modes[] = {
    "index", "termstats", "query", "topic", "createisl", "docsim", "exhaustive-docsim"};

#ifdef KAVRIN_MPI
// Launchers announce the world in the environment: Open MPI's mpirun,
// MPICH's hydra and PMIx-based launchers such as srun.
bool launched_by_mpi() {
    for (const char* name : {"OMPI_COMM_WORLD_SIZE", "PMI_SIZE", "PMIX_RANK"})
        if (getenv(name)) return true;
    return false;
}

bool joined = false;
#endif

#ifdef KAVRIN_MPI
// The largest message one MPI call moves (its count is an int).
constexpr size_t kMessageBytes = size_t(1) << 30;
constexpr int kPieceTag = 1;
#endif

}  // namespace

void MpiStart(int* argc, char*** argv) {
#ifdef KAVRIN_MPI
    if (!launched_by_mpi()) return;
    // Only the main thread calls MPI; worker threads rank and index.
    int provided = 0;
    if (MPI_Init_thread(argc, argv, MPI_THREAD_FUNNELED, &provided) != MPI_SUCCESS)
        Fatal("Error: MPI start-up failed; check the launcher (mpirun) and its settings\n");
    joined = true;
    // A rank that fails ends every rank.
    SetFatalExit(MpiAbortRun);
    int rank = 0, size = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    world_rank = rank;
    world_size = size;
#else
    (void)argc;
    (void)argv;
    // Each rank of a launcher would make the whole run and write the same files.
    for (const char* name : {"OMPI_COMM_WORLD_SIZE", "PMI_SIZE"}) {
        const char* size = getenv(name);
        if (size && atoi(size) > 1)
            Fatal(
                "Error: this kavrin is built without MPI but runs as one of %s ranks (%s is "
                "set); start kavrin-mpi under mpirun instead, or kavrin alone\n",
                size, name);
    }
#endif
}

void MpiFinish() {
#ifdef KAVRIN_MPI
    // A rank that is done waits for the others before it leaves: one that
    // fails later then ends it through MPI_Abort like every other rank. A
    // rank already inside MPI_Finalize when another aborts can leave the
    // launcher waiting for ever.
    if (joined) {
        MPI_Barrier(MPI_COMM_WORLD);
        MPI_Finalize();
    }
    joined = false;
#endif
}

int32_t MpiRank() { return world_rank; }
int32_t MpiSize() { return world_size; }

void MpiAbortRun() {
#ifdef KAVRIN_MPI
    if (joined && world_size > 1) MPI_Abort(MPI_COMM_WORLD, 1);
#endif
}

void MpiCheckMode(const char* mode) {
    if (!MpiParallel()) return;
    for (const char* name : distributed_modes)
        if (strcmp(name, mode) == 0) return;
    Fatal(
        "Error: mode %s does not run across MPI ranks (%d were started); run it with one "
        "rank or without mpirun\n",
        mode, world_size);
}

void MpiBarrier() {
#ifdef KAVRIN_MPI
    if (world_size > 1) MPI_Barrier(MPI_COMM_WORLD);
#endif
}

void MpiBroadcast(void* data, size_t bytes) {
#ifdef KAVRIN_MPI
    if (world_size < 2) return;
    for (size_t at = 0; at < bytes; at += kMessageBytes)
        MPI_Bcast(static_cast<char*>(data) + at, int(std::min(kMessageBytes, bytes - at)), MPI_BYTE,
                  0, MPI_COMM_WORLD);
#else
    (void)data;
    (void)bytes;
#endif
}

std::vector<int64_t> MpiGather(int64_t value) {
    std::vector<int64_t> all(world_rank == 0 ? size_t(world_size) : 0);
#ifdef KAVRIN_MPI
    if (world_size > 1) {
        MPI_Gather(&value, 1, MPI_INT64_T, all.data(), 1, MPI_INT64_T, 0, MPI_COMM_WORLD);
        return all;
    }
#endif
    all[0] = value;
    return all;
}

void MpiSendPiece(const void* data, size_t bytes) {
#ifdef KAVRIN_MPI
    for (size_t at = 0; at < bytes; at += kMessageBytes)
        MPI_Send(static_cast<const char*>(data) + at, int(std::min(kMessageBytes, bytes - at)),
                 MPI_BYTE, 0, kPieceTag, MPI_COMM_WORLD);
#else
    (void)data;
    (void)bytes;
#endif
}

void MpiSendEnd() {
#ifdef KAVRIN_MPI
    MPI_Send(nullptr, 0, MPI_BYTE, 0, kPieceTag, MPI_COMM_WORLD);
#endif
}

void MpiReceivePieces(
    const std::function<void(int32_t rank, std::vector<unsigned char>& piece)>& take) {
#ifdef KAVRIN_MPI
    std::vector<unsigned char> piece;
    for (int32_t r = 1; r < world_size && world_rank == 0; ++r) {
        for (;;) {
            MPI_Status status;
            MPI_Probe(r, kPieceTag, MPI_COMM_WORLD, &status);
            int bytes = 0;
            MPI_Get_count(&status, MPI_BYTE, &bytes);
            piece.resize(size_t(bytes));
            MPI_Recv(piece.data(), bytes, MPI_BYTE, r, kPieceTag, MPI_COMM_WORLD,
                     MPI_STATUS_IGNORE);
            if (bytes == 0) break;
            take(r, piece);
        }
    }
#else
    (void)take;
#endif
}

std::vector<std::string> MpiShareOfWalk(char* (*next)(char* buffer)) {
    // Rank 0 walks the inputs, so that the walk's messages come once, and
    // sends every rank the whole list and where each rank's run begins.
    std::vector<char> names;
    std::vector<int64_t> starts(size_t(world_size) + 1, 0);
    if (world_rank == 0) {
        std::vector<int64_t> sizes;
        char path[2048];
        while (next(path)) {
            struct stat st;
            sizes.push_back(stat(path, &st) == 0 ? int64_t(st.st_size) : 0);
            names.insert(names.end(), path, path + strlen(path) + 1);
        }
        // A file goes to the rank whose share of the bytes holds its middle,
        // so that runs are contiguous and in walk order; without bytes, the
        // files are shared by number.
        int64_t total = 0;
        for (int64_t size : sizes) total += size;
        const int64_t files = int64_t(sizes.size());
        int64_t before = 0;
        std::vector<int64_t> counts(size_t(world_size), 0);
        for (int64_t i = 0; i < files; ++i) {
            const int64_t r = total > 0
                                  ? int64_t((__int128(2 * before + sizes[size_t(i)]) * world_size) /
                                            (2 * __int128(total)))
                                  : i * world_size / files;
            ++counts[size_t(std::min<int64_t>(r, world_size - 1))];
            before += sizes[size_t(i)];
        }
        for (int32_t r = 0; r < world_size; ++r)
            starts[size_t(r) + 1] = starts[size_t(r)] + counts[size_t(r)];
    }
    int64_t bytes = int64_t(names.size());
    MpiBroadcast(&bytes, sizeof bytes);
    names.resize(size_t(bytes));
    MpiBroadcast(names.data(), names.size());
    MpiBroadcast(starts.data(), starts.size() * sizeof(int64_t));
    std::vector<std::string> share;
    const char* at = names.data();
    for (int64_t i = 0; i < starts[size_t(world_rank) + 1]; ++i) {
        if (i >= starts[size_t(world_rank)]) share.emplace_back(at);
        at += strlen(at) + 1;
    }
    return share;
}

void MpiGatherInts(const std::vector<int32_t>& mine, std::vector<int32_t>* all,
                   std::vector<int64_t>* starts) {
    if (mine.size() > size_t(INT_MAX))
        Fatal(
            "Error: one rank's neighbour lists of a query block exceed %d numbers; lower "
            "SEARCH-DOC-TOPK\n",
            INT_MAX);
#ifdef KAVRIN_MPI
    if (world_size > 1) {
        const int count = int(mine.size());
        std::vector<int> counts(static_cast<size_t>(world_size)),
            displs(static_cast<size_t>(world_size));
        MPI_Gather(&count, 1, MPI_INT, counts.data(), 1, MPI_INT, 0, MPI_COMM_WORLD);
        starts->assign(size_t(world_size) + 1, 0);
        if (world_rank == 0) {
            for (int32_t r = 0; r < world_size; ++r)
                (*starts)[size_t(r) + 1] = (*starts)[size_t(r)] + counts[size_t(r)];
            if (starts->back() > INT_MAX)
                Fatal(
                    "Error: the neighbour lists of a query block exceed %d numbers; lower "
                    "SEARCH-DOC-TOPK\n",
                    INT_MAX);
            for (int32_t r = 0; r < world_size; ++r) displs[size_t(r)] = int((*starts)[size_t(r)]);
            all->resize(size_t(starts->back()));
        }
        MPI_Gatherv(mine.data(), count, MPI_INT, all->data(), counts.data(), displs.data(), MPI_INT,
                    0, MPI_COMM_WORLD);
        return;
    }
#endif
    *all = mine;
    *starts = {0, int64_t(mine.size())};
}
