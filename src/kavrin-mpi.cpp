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
#include "kavrin-exhaustive-docsim.h"
#include "kavrin-fatal.h"
#include "kavrin-output.h"
#include "kavrin-timer.h"
#include "kavrin-workers.h"

namespace {

int32_t world_rank = 0;
int32_t world_size = 1;

// Modes whose work is divided among the ranks.
const char* const distributed_modes[] = {
    "index", "termstats", "query", "topic", "createisl", "docsim", "exhaustive-docsim"};

// Query records sent to every rank at once: a block's entry lists come back
// to rank 0 before the next block goes out.
constexpr int64_t kQueryBlock = 512;
constexpr int64_t kMaxBlockBytes = int64_t(1) << 28;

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
// Every rank's `mine` back to back at rank 0, in rank order; `starts` holds
// where each rank's part begins, and one more entry for the end.
void gather_ints(const std::vector<int32_t>& mine, std::vector<int32_t>* all,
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

// Reads `bytes` bytes at `offset` of the signature file; a short read ends the run.
void read_at(int fd, const char* path, void* to, size_t bytes, off_t offset) {
    size_t done = 0;
    while (done < bytes) {
        const ssize_t n =
            pread(fd, static_cast<char*>(to) + done, bytes - done, offset + off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) Fatal("Signature file %s: reading its records failed\n", path);
        done += size_t(n);
    }
}

// The query records first ... last, read by rank 0 (from `fd`) in blocks
// and sent to every rank; `block(q0, n, records)` runs on every rank for
// each block in turn.
void for_each_query_block(
    const SignatureFileLayout& layout, int fd, const char* path, int32_t first, int32_t last,
    const std::function<void(int32_t, int32_t, const unsigned char*)>& block) {
    const size_t record_size = size_t(layout.record_size);
    const int64_t per_block =
        std::max<int64_t>(1, std::min(kQueryBlock, kMaxBlockBytes / int64_t(record_size)));
    std::vector<unsigned char> queries;
    for (int64_t q0 = first; q0 <= last; q0 += per_block) {
        const int32_t n = int32_t(std::min<int64_t>(per_block, int64_t(last) - q0 + 1));
        queries.resize(size_t(n) * record_size);
        if (world_rank == 0)
            read_at(fd, path, queries.data(), queries.size(),
                    off_t(layout.header_size) + off_t(q0) * off_t(record_size));
        MpiBroadcast(queries.data(), queries.size());
        block(int32_t(q0), n, queries.data());
    }
}

// Rank 0's reader of the signature file for the queries and the names of
// the neighbours it prints.
struct NeighbourNames {
    int fd = -1;
    const char* path;
    SignatureFileLayout layout;
    std::vector<unsigned char> records;  // the names of one query's neighbours
};

NeighbourNames open_names(const SignatureFileLayout& layout) {
    NeighbourNames names{-1, Config("SIGNATURE-PATH"), layout, {}};
    if (world_rank == 0 && (names.fd = open(names.path, O_RDONLY | O_CLOEXEC)) < 0)
        Fatal("Unable to open signature file for reading.\n");
    return names;
}

// Prints the lines of query q (its record at `query`) for `slots`, whose
// distances are set and whose signatures are record numbers of the file,
// in the order StoreDocsimResult gives them, with at most k lines.
void print_neighbours(NeighbourNames* names, std::vector<DocsimSlot> slots, int32_t q,
                      const unsigned char* query, int32_t k, const char* tag) {
    const SignatureFileLayout& layout = names->layout;
    const size_t record_size = size_t(layout.record_size);
    names->records.assign(slots.size() * record_size, 0);
    // The printed names come from the file, numbered by slot here.
    for (size_t j = 0; j < slots.size(); ++j) {
        read_at(names->fd, names->path, &names->records[j * record_size],
                size_t(layout.max_name_length),
                off_t(layout.header_size) + off_t(slots[j].signature) * off_t(record_size));
        slots[j].signature = int32_t(j);
    }
    SignatureSet neighbours{};
    neighbours.layout = layout;
    neighbours.count = int32_t(slots.size());
    neighbours.available = neighbours.count;
    neighbours.records = names->records.data();
    SignatureSet query_set{};
    query_set.layout = layout;
    query_set.count = 1;
    query_set.available = 1;
    query_set.records = const_cast<unsigned char*>(query);
    DocsimResult result;
    StoreDocsimResult(&result, slots, neighbours, k);
    PrintDocsimResult(stdout, q, DocsimQueryName(query_set, 0), result, k, tag,
                      layout.max_name_length);
}

void close_names(NeighbourNames* names) {
    if (world_rank != 0) return;
    close(names->fd);
    FlushStandardOutput();
}

// Every rank's entry lists of one query block, flattened: per query the
// number of entries, then score and record of each.
std::vector<int32_t> flatten_entries(const std::vector<ExhaustiveJob>& jobs) {
    std::vector<int32_t> flat;
    for (const ExhaustiveJob& job : jobs)
        for (const std::vector<DocsimSlot>& list : job.entered) {
            flat.push_back(int32_t(list.size()));
            for (const DocsimSlot& e : list) {
                flat.push_back(e.score);
                flat.push_back(e.signature);
            }
        }
    return flat;
}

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

void MpiExhaustiveDocsim(const SignatureSet& set, int32_t first, int32_t last, int32_t k,
                         int32_t threads) {
    const SignatureFileLayout& layout = set.layout;
    const size_t record_size = size_t(layout.record_size);
    NeighbourNames names = open_names(layout);

    Timer timer;
    timer_start(&timer);
    std::vector<int32_t> all;
    std::vector<int64_t> starts;
    for_each_query_block(
        layout, names.fd, names.path, first, last,
        [&](int32_t q0, int32_t n, const unsigned char* queries) {
            const int32_t jobs_run = std::min(threads, n);
            std::vector<ExhaustiveJob> jobs(static_cast<size_t>(jobs_run));
            std::vector<void*> job_ptrs(static_cast<size_t>(jobs_run));
            for (int32_t i = 0; i < jobs_run; ++i) {
                ExhaustiveJob& job = jobs[size_t(i)];
                const int32_t from = int32_t(int64_t(i) * n / jobs_run);
                job.layout = layout;
                job.signatures = &set;
                job.first = q0 + from;
                job.end = q0 + int32_t(int64_t(i + 1) * n / jobs_run);
                job.k = k;
                job.queries = queries + size_t(from) * record_size;
                job.log_entries = true;
                job_ptrs[size_t(i)] = &job;
            }
            DivideWork(job_ptrs.data(), Throughput_Job, jobs_run);
            gather_ints(flatten_entries(jobs), &all, &starts);
            if (world_rank != 0) return;

            // Each rank's slots admitted every record one scan of all records
            // would admit from its range (its smallest kept score is never above
            // the whole scan's), so offering the entries again in rank order
            // fills the slots exactly as that scan does.
            std::vector<int64_t> at(starts.begin(), starts.end() - 1);
            SlotSelection sel;
            for (int32_t q = 0; q < n; ++q) {
                SlotSelectionReset(&sel, k);
                for (int32_t r = 0; r < world_size; ++r) {
                    int64_t& i = at[size_t(r)];
                    const int32_t entries = all[size_t(i++)];
                    for (int32_t e = 0; e < entries; ++e, i += 2)
                        SlotSelectionOffer(&sel, all[size_t(i)], all[size_t(i) + 1]);
                }
                for (DocsimSlot& slot : sel.slots) slot.distance = layout.width - slot.score;
                print_neighbours(&names, sel.slots, q0 + q, queries + size_t(q) * record_size, k,
                                 "Kavrin-Exhaustive");
            }
        });
    close_names(&names);
    if (world_rank == 0) fprintf(stderr, "search time %.2fms\n", timer_tick(&timer));
}

void MpiDocsim(const SignatureSet& set, int32_t first, int32_t last, int32_t topk,
               const std::function<std::vector<DocsimResult>(
                   int32_t q0, int32_t n, const unsigned char* queries)>& answer) {
    const SignatureFileLayout& layout = set.layout;
    const size_t record_size = size_t(layout.record_size);
    NeighbourNames names = open_names(layout);
    std::vector<int32_t> all;
    std::vector<int64_t> starts;
    for_each_query_block(
        layout, names.fd, names.path, first, last,
        [&](int32_t q0, int32_t n, const unsigned char* queries) {
            // Per query: the number of neighbours, then distance and record
            // number (in the file) of each.
            std::vector<int32_t> flat;
            for (const DocsimResult& r : answer(q0, n, queries)) {
                flat.push_back(r.count);
                for (int32_t i = 0; i < r.count; ++i) {
                    flat.push_back(r.distances[size_t(i)]);
                    flat.push_back(int32_t(set.first + r.signatures[size_t(i)]));
                }
            }
            gather_ints(flat, &all, &starts);
            if (world_rank != 0) return;

            std::vector<int64_t> at(starts.begin(), starts.end() - 1);
            std::vector<DocsimSlot> merged;
            for (int32_t q = 0; q < n; ++q) {
                merged.clear();
                for (int32_t r = 0; r < world_size; ++r) {
                    int64_t& i = at[size_t(r)];
                    const int32_t entries = all[size_t(i++)];
                    for (int32_t e = 0; e < entries; ++e, i += 2)
                        merged.push_back(DocsimSlot{0, all[size_t(i)], all[size_t(i) + 1]});
                }
                std::sort(merged.begin(), merged.end(),
                          [](const DocsimSlot& a, const DocsimSlot& b) {
                              return a.distance != b.distance ? a.distance < b.distance
                                                              : a.signature < b.signature;
                          });
                if (merged.size() > size_t(topk)) merged.resize(size_t(topk));
                print_neighbours(&names, merged, q0 + q, queries + size_t(q) * record_size, topk,
                                 "Kavrin-ISSL");
            }
        });
    close_names(&names);
}
