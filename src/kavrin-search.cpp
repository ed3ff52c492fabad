#include "kavrin-search.h"

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#include "kavrin-analysis.h"
#include "kavrin-bitcolumns.h"
#include "kavrin-config.h"
#include "kavrin-docname.h"
#include "kavrin-kernel.h"
#include "kavrin-modules.h"
#include "kavrin-mpi.h"
#include "kavrin-process.h"
#include "kavrin-progress.h"
#include "kavrin-rerank.h"
#include "kavrin-sigfile.h"
#include "kavrin-signature.h"
#include "kavrin-sigwriter.h"
#include "kavrin-workers.h"
#include "superfasthash.h"

int32_t DocumentDistance(int32_t width, const unsigned char* a, const unsigned char* mask,
                         const unsigned char* b) {
    return KernelDistance(width, a, mask, b);
}

namespace {

void override_int(const char* key, int32_t value) {
    char text[16];
    snprintf(text, sizeof text, "%d", int(value));
    ConfigOverride(key, text);
}

// Bytes of a query's flattened bits or mask: at least the record's W/8, and
// whatever the signature module writes for the query's own width.
size_t flat_bytes(const SearchState* state, const Signature* sig) {
    return std::max(size_t(state->layout.width) / 8, (sig->values.size() + 7) / 8);
}

// The record of number `record` is the next one the file gives.
void seek_record(SearchState* state, int64_t record) {
    if (fseeko(state->signature_file,
               off_t(state->layout.header_size) + off_t(record) * off_t(state->layout.record_size),
               SEEK_SET) != 0)
        Fatal("Cannot seek to record %lld of signature file %s\n", (long long)record,
              state->path.c_str());
}

// Under MPI this rank ranks one contiguous range of the records, its share
// of equal size.
void take_rank_range(SearchState* state) {
    const int64_t records = state->file_records;
    state->range_first = records * MpiRank() / MpiSize();
    state->range_records = records * (MpiRank() + 1) / MpiSize() - state->range_first;
    state->range_read = 0;
    seek_record(state, state->range_first);
}

// One block of this rank's range of the records.
size_t load_range_block(SearchState* state, bool* last) {
    const size_t want = size_t(
        std::min<int64_t>(int64_t(state->block_records), state->range_records - state->range_read));
    state->buffer_first = state->range_first + state->range_read;
    const size_t got =
        fread(state->buffer.get(), size_t(state->layout.record_size), want, state->signature_file);
    if (got != want) Fatal("Error reading signature file %s\n", state->path.c_str());
    if (state->buffer_state == BUFFER_UNKNOWN) fputs("done\n", stderr);
    fflush(stderr);
    state->records_in_buffer = got;
    state->range_read += int64_t(got);
    *last = state->range_read == state->range_records;
    if (state->buffer_state == BUFFER_UNKNOWN)
        state->buffer_state = *last ? BUFFER_RESIDENT : BUFFER_STREAMING;
    else if (*last) {
        state->range_read = 0;
        seek_record(state, state->range_first);
    }
    return got;
}

}  // namespace

SearchState* InitSearch() {
    // Released with what it holds when a fatal error unwinds out of here.
    SearchPtr state(new SearchState);
    state->cache = NewSignatureCache(CACHE_NOT_OWNER, NO_TERM_CACHE);

    const char* path = Config("SIGNATURE-PATH");
    SignatureFile sf;
    if (!OpenSignatureFile(&sf, path))
        FatalCannotOpen("Signature file could not be loaded.", "SIGNATURE-PATH", path);
    state->rerank = NewReranker(sf);
    state->signature_file = sf.file.release();  // at the first record
    state->path = path;

    const char* cache_size = Config("SIGNATURE-CACHE-SIZE");
    if (!cache_size) Fatal("SIGNATURE-CACHE-SIZE unspecified\n");
    state->cache_size = config_atoi(cache_size);
    if (state->cache_size > 0) {
        if (size_t(state->cache_size) > SIZE_MAX / 1048576)
            Fatal("Unable to allocate signature cache\n");
        state->buffer_bytes = size_t(state->cache_size) * 1048576;
        // Not value-initialised: a large buffer stays untouched until read into.
        state->buffer.reset(new (std::nothrow) unsigned char[state->buffer_bytes]);
        if (!state->buffer) Fatal("Unable to allocate signature cache\n");
    }

    if (ConfigIs("SEARCH-THREADING", "multi")) {
        state->multi_threaded = 1;
        state->search_threads = ConfigInt("SEARCH-THREADS", 0);
        if (state->search_threads <= 0) Fatal("Invalid SEARCH-THREADS value\n");
        CheckThreadCap("SEARCH-THREADS", state->search_threads);
    }
    state->column_layout = ConfigIs("SEARCH-LAYOUT", "columns");
    state->pseudo_feedback_sample = ConfigInt("PSEUDO-FEEDBACK-SAMPLE", 0);
    state->term_weights = ConfigIs("TALVEN-TERMWEIGHTS", "true") ? 1 : 0;

    state->header = sf.header;
    state->layout = sf.layout;
    ReportHeaderSettings(path, state->layout.width, state->header.density, state->header.seed,
                         state->header.method);
    override_int("SIGNATURE-WIDTH", state->layout.width);
    override_int("SIGNATURE-DENSITY", state->header.density);
    override_int("SIGNATURE-SEED", state->header.seed);
    override_int("MAX-DOCNAME-LENGTH", state->layout.max_name_length);
    ConfigOverride("SIGNATURE-METHOD", state->header.method);
    ConfigUpdate();

    state->block_records = state->buffer_bytes / size_t(state->layout.record_size);
    state->file_records = sf.records;
    if (state->block_records == 0)
        Fatal("SIGNATURE-CACHE-SIZE %d MiB cannot hold one signature record of %zu bytes\n",
              int(state->cache_size), size_t(state->layout.record_size));

    FillCharmask(Config("CHARMASK"), state->charmask);
    state->buffer_state = BUFFER_UNKNOWN;
    if (MpiParallel()) take_rank_range(state.get());
    return state.release();
}

int32_t RankedEntries(const SearchState* state, int32_t k) {
    if (state->file_records >= 0 && k > state->file_records) return int32_t(state->file_records);
    return k;
}

namespace {
void free_search_workers(SearchWorkers* workers);
}

void FreeSearch(SearchState* state) {
    if (!state) return;
    free_search_workers(state->workers);
    DestroyReranker(state->rerank);
    if (state->signature_file) fclose(state->signature_file);
    DestroySignatureCache(state->cache);
    delete state;
}

Signature* CreateQuerySignature(SearchState* state, const char* text) {
    Signature* sig = NewSignature("query");
    ForEachQueryTerm(text, state->charmask, [&](char* term, size_t) {
        SignatureAdd(state->cache, sig, term, 1, QUERY_LENGTH, state->term_weights);
    });
    return sig;
}

size_t LoadNextBlock(SearchState* state, bool* last) {
    if (state->buffer_state == BUFFER_RESIDENT) {
        *last = true;
        return state->records_in_buffer;
    }
    // Once per run: a streamed file is read again for every topic.
    if (state->buffer_state == BUFFER_UNKNOWN) {
        ProgressBreak();
        fputs("Reading from signature file... ", stderr);
    }
    fflush(stderr);
    if (state->range_records >= 0) return load_range_block(state, last);
    state->buffer_first = state->stream_next;
    const size_t got = fread(state->buffer.get(), size_t(state->layout.record_size),
                             state->block_records, state->signature_file);
    if (ferror(state->signature_file))
        Fatal("Error reading signature file %s\n", state->path.c_str());
    if (state->buffer_state == BUFFER_UNKNOWN) fputs("done\n", stderr);
    fflush(stderr);
    state->records_in_buffer = got;
    const bool short_read = got < state->block_records;
    state->stream_next = short_read ? 0 : state->stream_next + int64_t(got);
    if (state->buffer_state == BUFFER_UNKNOWN) {
        state->buffer_state = short_read ? BUFFER_RESIDENT : BUFFER_STREAMING;
    } else if (short_read) {
        if (fseeko(state->signature_file, off_t(state->layout.header_size), SEEK_SET) != 0)
            Fatal("Cannot rewind signature file %s\n", state->path.c_str());
    }
    *last = short_read;
    return got;
}

int result_compar(const Result* x, const Result* y) {
    if (x->distance != y->distance) return x->distance < y->distance ? -1 : 1;
    if (x->quality != y->quality) return x->quality > y->quality ? -1 : 1;
    return strcmp(x->name.get(), y->name.get());
}

namespace {

bool result_before(const Result& x, const Result& y) { return result_compar(&x, &y) < 0; }

// Records whose distances are computed or looked at together: a few pages
// of distances, all in L1.
constexpr size_t kScanChunk = 256;
// The same through the bit columns: eight column blocks, one run of each
// position's lines.
constexpr size_t kColumnScanChunk = 8 * kColumnBlockRecords;

// A query as the scan reads it: its rows kernel query and, when the block
// is in columns and the mask leaves few enough positions for the columns to
// read less, its column query (else null).
struct ScanQuery {
    KernelQuery rows;
    KernelColumnQuery column_query;
    bool by_columns = false;
};

// Columns pay when they read at most half of the records' bits: beyond,
// the row kernels read the same lines with less work.
ScanQuery make_scan_query(const SearchState& state, const unsigned char* bits,
                          const unsigned char* mask) {
    ScanQuery q;
    q.rows = MakeKernelQuery(state.layout.width, bits, mask);
    if (!state.columns) return q;
    q.column_query = MakeKernelColumnQuery(q.rows);
    q.by_columns = q.column_query.positions.size() * 2 <= size_t(q.rows.words32) * 32;
    return q;
}

// Takes records first .. first + n - 1 of the record buffer, whose distances
// are distances[0 .. n - 1], into the pass in record order; with a log,
// every record that passed the pass's bound is noted as well. Every ranking
// goes through here. The records near enough for the bound at the start of
// each run of kScanChunk are picked out first, without branches, and their
// fields fetched ahead: the bound only falls, so no record it leaves out
// could enter, and the pass rarely waits for a record another thread has
// scanned.
void select_range(const SearchState& state, const int32_t* distances, size_t first, size_t n,
                  TopK& top, std::vector<Offer>* log) {
    const size_t record_size = size_t(state.layout.record_size);
    const size_t name_length = size_t(state.layout.max_name_length);
    const unsigned char* rec = state.buffer.get() + first * record_size;
    uint32_t near[kScanChunk];
    for (size_t from = 0; from < n; from += kScanChunk) {
        const size_t count = std::min(kScanChunk, n - from);
        uint64_t bound = top.worst_key();
        const int32_t limit = int32_t(bound >> 32);
        size_t m = 0;
        for (size_t i = 0; i < count; ++i) {
            near[m] = uint32_t(from + i);
            m += distances[from + i] <= limit;
        }
        for (size_t j = 0; j < m; ++j) __builtin_prefetch(rec + near[j] * record_size);
        for (size_t j = 0; j < m; ++j) {
            const size_t i = near[j];
            const int32_t d = distances[i];
            if (d > int32_t(bound >> 32)) continue;
            const unsigned char* r = rec + i * record_size;
            const int32_t quality = SigRecordField(r, name_length, SIG_QUALITY);
            if (TopK::key(d, quality) >= bound) continue;
            const char* name = reinterpret_cast<const char*>(r);
            const uint32_t length = uint32_t(strnlen(name, name_length));
            const Offer o{r,
                          d,
                          quality,
                          length,
                          SuperFastHash(name, int(length)),
                          state.buffer_first + int64_t(first + i)};
            if (log) log->push_back(o);
            top.offer(o);
            bound = top.worst_key();
        }
    }
}

// Distances of records first .. first + n - 1 into out[0 .. n - 1]; one
// above `limit` may be any value above it.
void distances_of(const SearchState& state, const HammingKernel& kernel, const ScanQuery& q,
                  size_t first, size_t n, int32_t* out, int32_t limit = INT32_MAX) {
    if (n == 0) return;
    if (q.by_columns) {
        kernel.columns(q.column_query, state.columns->view(), first, n, limit, out);
        return;
    }
    kernel.strided(q.rows,
                   state.buffer.get() + first * size_t(state.layout.record_size) +
                       size_t(state.layout.bits_offset),
                   size_t(state.layout.record_size), n, out);
}

// The pass over n records from `first` on. Through the columns a distance
// is exact only up to the pass's bound at the start of its chunk, which
// is all the pass reads: the bound only falls.
void scan_range(const SearchState& state, const HammingKernel& kernel, const ScanQuery& q,
                size_t first, size_t n, TopK& top, std::vector<Offer>* log) {
    if (top.entries().empty()) return;
    const size_t chunk = q.by_columns ? kColumnScanChunk : kScanChunk;
    int32_t distances[kColumnScanChunk];
    for (size_t from = 0; from < n; from += chunk) {
        const size_t count = std::min(chunk, n - from);
        distances_of(state, kernel, q, first + from, count, distances,
                     int32_t(top.worst_key() >> 32));
        select_range(state, distances, first + from, count, top, log);
    }
}

// The kept records as a list in result order, unfilled entries left out.
// The order is that of sorting all k entries in entry order, so that equal
// entries (DUPLICATES_OK) come out as a single pass puts them.
ResultList* kept_results(const SearchState& state, const TopK& top) {
    const std::vector<Kept>& kept = top.entries();
    std::vector<uint32_t> order(kept.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = uint32_t(i);
    auto before = [&](uint32_t x, uint32_t y) { return kept_compar(kept[x], kept[y]) < 0; };
    if (!std::is_sorted(order.begin(), order.end(), before))
        std::sort(order.begin(), order.end(), before);
    auto* list = new ResultList;
    list->entries.reserve(kept.size());
    const size_t n = size_t(state.layout.max_name_length);
    const size_t name_bytes = std::max<size_t>(n + 1, 2);
    const size_t sig_bytes = (size_t(state.layout.width) + 7) / 8;
    // The kept records lie anywhere in the buffer: each is fetched a few
    // entries ahead of its copy.
    constexpr size_t kAhead = 8;
    auto fetch = [&](size_t j) {
        if (j >= order.size() || !kept[order[j]].rec) return;
        const unsigned char* rec = kept[order[j]].rec;
        for (size_t at = 0; at < size_t(state.layout.record_size); at += 64)
            __builtin_prefetch(rec + at);
        __builtin_prefetch(rec + size_t(state.layout.record_size) - 1);
    };
    for (size_t j = 0; j < kAhead; ++j) fetch(j);
    for (size_t j = 0; j < order.size(); ++j) {
        fetch(j + kAhead);
        const Kept& e = kept[order[j]];
        if (!e.rec) continue;
        Result& r = list->entries.emplace_back();
        // Written whole here: the name up to its NUL, every signature byte.
        r.name = std::make_unique_for_overwrite<char[]>(name_bytes);
        memcpy(r.name.get(), e.name, e.length);
        r.name[e.length] = '\0';
        r.name_hash = e.hash;
        r.signature = std::make_unique_for_overwrite<unsigned char[]>(sig_bytes);
        memcpy(r.signature.get(), e.rec + size_t(state.layout.bits_offset),
               size_t(state.layout.width) / 8);
        memset(r.signature.get() + size_t(state.layout.width) / 8, 0,
               sig_bytes - size_t(state.layout.width) / 8);
        r.distance = e.distance;
        r.quality = e.quality;
        r.offset_begin = SigRecordField(e.rec, n, SIG_OFFSET_BEGIN);
        r.offset_end = SigRecordField(e.rec, n, SIG_OFFSET_END);
        r.record = e.record;
    }
    return list;
}

bool duplicates_ok() { return ConfigInt("DUPLICATES_OK", 0) != 0; }

// The resident block in columns, beside its records.
void build_columns(SearchState* state) {
    state->columns = BuildBitColumns(state->buffer.get() + size_t(state->layout.bits_offset),
                                     size_t(state->layout.record_size), state->records_in_buffer,
                                     state->layout.width);
    if (!state->columns)
        Fatal(
            "Error: cannot reserve %zu MB for the bit columns of signature file %s (SEARCH-LAYOUT "
            "columns takes as much again as the file's signatures): set SEARCH-LAYOUT rows\n",
            (state->records_in_buffer * size_t(state->layout.width / 32) * 4) >> 20,
            state->path.c_str());
}

}  // namespace

ResultList* FindHighestScoring(const SearchState* state, size_t first, size_t n, int32_t k,
                               const unsigned char* query_bits, const unsigned char* query_mask) {
    TopK top;
    top.reset(size_t(std::max<int32_t>(k, 0)), duplicates_ok());
    if (n > 0 && k > 0)
        scan_range(*state, ChooseKernel(state->layout.width),
                   make_scan_query(*state, query_bits, query_mask), first, n, top, nullptr);
    return kept_results(*state, top);
}

// Threaded ranking. The result must be that of one pass over the whole file
// in record order, and that pass is order-dependent (which of equal records
// stays, which occurrence of a name supplies its signature and offsets), so
// ranges cannot simply be merged. Only the distances are computed in
// parallel: the block is cut into chunks, taken in file order by whichever
// thread is free, the calling thread included, and each chunk's distances
// go into an array of the block's. The calling thread runs the one pass: it
// takes each chunk in file order into it as soon as its distances are there,
// scanning a chunk straight into the pass when it takes the next one itself.
// The pass does exactly the single-threaded pass's work, and so gives its
// result; the threads share only the kernel's memory-bound part.

namespace {

// Each on a cache line of its own: set by the thread that computes the
// chunk while its neighbours are set by others.
struct alignas(64) ChunkDone {
    std::atomic<uint32_t> done{0};
};

}  // namespace

struct SearchWorkers {
    WorkerPool* pool = nullptr;
    int32_t threads = 0;
    std::unique_ptr<ChunkDone[]> done;  // per chunk, at most kChunksPerThread per thread
    std::vector<int32_t> distances;     // per record of the block
    // Taken by every thread: on a line of its own.
    alignas(64) std::atomic<uint32_t> next_chunk{0};
    // The pass's bound as the pass last published it: it only falls, so a
    // distance above it can never enter, and the column kernel need not
    // compute such distances exactly.
    alignas(64) std::atomic<int32_t> limit{INT32_MAX};

    // What the current block's parts read.
    const SearchState* state = nullptr;
    const HammingKernel* kernel = nullptr;
    const ScanQuery* query = nullptr;
    TopK* file_pass = nullptr;
    std::vector<Offer>* file_log = nullptr;  // records that passed the pass's bound
    size_t records = 0, chunks = 0;

    size_t first(size_t chunk) const { return records * chunk / chunks; }
    size_t count(size_t chunk) const { return first(chunk + 1) - first(chunk); }
};

namespace {

// Chunks per thread and the records of a chunk at least: enough chunks that
// the threads finish together and the pass rarely waits, chunks long enough
// that taking one costs nothing beside it.
constexpr size_t kChunksPerThread = 16;
constexpr size_t kChunkRecords = 1024;

void free_search_workers(SearchWorkers* workers) {
    if (!workers) return;
    FreeWorkerPool(workers->pool);
    delete workers;
}

void compute_chunk(SearchWorkers* w, size_t c) {
    distances_of(*w->state, *w->kernel, *w->query, w->first(c), w->count(c),
                 w->distances.data() + w->first(c), w->limit.load(std::memory_order_relaxed));
    w->done[c].done.store(1, std::memory_order_release);
    w->done[c].done.notify_one();
}

void file_pass_part(SearchWorkers* w) {
    TopK& pass = *w->file_pass;
    size_t next = 0;  // chunks before this one are in the pass
    auto publish = [&] {
        w->limit.store(int32_t(pass.worst_key() >> 32), std::memory_order_relaxed);
    };
    auto select = [&] {
        select_range(*w->state, w->distances.data() + w->first(next), w->first(next),
                     w->count(next), pass, w->file_log);
        ++next;
        publish();
    };
    for (;;) {
        while (next < w->chunks && w->done[next].done.load(std::memory_order_acquire) != 0)
            select();
        const size_t c = w->next_chunk.fetch_add(1);
        if (c >= w->chunks) break;
        if (c == next) {
            scan_range(*w->state, *w->kernel, *w->query, w->first(c), w->count(c), pass,
                       w->file_log);
            ++next;
            publish();
        } else {
            compute_chunk(w, c);
        }
    }
    for (; next < w->chunks;) {
        std::atomic<uint32_t>& done = w->done[next].done;
        while (done.load(std::memory_order_acquire) == 0) done.wait(0);
        select();
    }
}

void scan_part(void* context, int part) {
    auto* w = static_cast<SearchWorkers*>(context);
    if (part == 0) {
        file_pass_part(w);
        return;
    }
    for (size_t c; (c = w->next_chunk.fetch_add(1)) < w->chunks;) compute_chunk(w, c);
}

SearchWorkers* search_workers(SearchState* state) {
    if (state->workers && state->workers->threads != state->search_threads) {
        free_search_workers(state->workers);
        state->workers = nullptr;
    }
    if (!state->workers) {
        auto* w = new SearchWorkers;
        w->threads = state->search_threads;
        w->done = std::make_unique<ChunkDone[]>(kChunksPerThread * size_t(w->threads));
        w->pool = NewWorkerPool(w->threads - 1);
        state->workers = w;
    }
    return state->workers;
}

// One block through the threads into the pass.
void scan_block_threaded(SearchState* state, const HammingKernel& kernel, const ScanQuery& q,
                         size_t n, TopK& pass, std::vector<Offer>* log) {
    SearchWorkers* w = search_workers(state);
    const size_t threads = size_t(w->threads);
    w->chunks = std::clamp<size_t>(n / kChunkRecords, threads, kChunksPerThread * threads);
    if (w->distances.size() < n) w->distances.resize(n);
    for (size_t c = 0; c < w->chunks; ++c) w->done[c].done.store(0, std::memory_order_relaxed);
    w->next_chunk.store(0, std::memory_order_relaxed);
    w->limit.store(int32_t(pass.worst_key() >> 32), std::memory_order_relaxed);
    w->state = state;
    w->kernel = &kernel;
    w->query = &q;
    w->file_pass = &pass;
    w->file_log = log;
    w->records = n;
    RunOnWorkerPool(w->pool, scan_part, w);
}

// Ranking across MPI ranks. Each rank passes over its own range of the
// records; the lists of those passes cannot be merged (see above), but a
// rank's pass logs every record that passed its bound, and its bound is
// never tighter than that of one pass over the whole file at the same
// record. Rank 0 replays the logs of ranks 1, 2, ... in order after its own
// pass and so gets the single pass. A log entry is the record's distance
// (int32), its number (int64) and the record itself, which brings the
// signature copies feedback needs.

// What rank 0 sends before every ranking: the list size (-1: the run is
// over) and the bytes of the query's flattened bits and of its mask.
struct RankingOrder {
    int32_t k;
    int32_t bytes;
};

// Bytes of a log entry before the record: its distance and number.
constexpr size_t kLogHead = sizeof(int32_t) + sizeof(int64_t);

// Rank 0: offers the logged records of ranks 1, 2, ... in order.
void replay_rank_logs(const SearchState* state, TopK& pass, std::vector<unsigned char>& copies) {
    const size_t record_size = size_t(state->layout.record_size);
    const size_t entry = kLogHead + record_size;
    const size_t name_length = size_t(state->layout.max_name_length);
    MpiReceivePieces([&](int32_t, std::vector<unsigned char>& piece) {
        for (size_t at = 0; at + entry <= piece.size(); at += entry) {
            int32_t d;
            int64_t number;
            memcpy(&d, &piece[at], sizeof d);
            memcpy(&number, &piece[at + sizeof d], sizeof number);
            const unsigned char* r = &piece[at + kLogHead];
            const int32_t quality = SigRecordField(r, name_length, SIG_QUALITY);
            if (TopK::key(d, quality) >= pass.worst_key()) continue;
            const char* name = reinterpret_cast<const char*>(r);
            const uint32_t length = uint32_t(strnlen(name, name_length));
            pass.offer(Offer{r, d, quality, length, SuperFastHash(name, int(length)), number});
        }
        // The piece's storage is reused for the next one.
        pass.keep_copies(copies, record_size);
    });
}

// One pass over this process's records into `pass`, whose kept records
// are copied into `copies` when the buffer moves on; with `send`, the
// records that passed its bound go to rank 0, block by block.
void rank_pass(SearchState* state, const unsigned char* bits, const unsigned char* mask, int32_t k,
               TopK& pass, std::vector<unsigned char>& copies, bool send) {
    const HammingKernel kernel = ChooseKernel(state->layout.width);
    pass.reset(size_t(std::max<int32_t>(k, 0)), duplicates_ok());
    std::vector<unsigned char> piece;
    std::vector<Offer> log;
    std::vector<Offer>* logged = send ? &log : nullptr;
    ScanQuery q;
    for (bool last = false, first_block = true; !last; first_block = false) {
        const size_t n = LoadNextBlock(state, &last);
        if (first_block) {
            // A resident file is put in columns at the second ranking, so
            // that a run of one query does not pay for them.
            if (state->column_layout && state->buffer_state == BUFFER_RESIDENT && !state->columns &&
                state->passes > 0)
                build_columns(state);
            ++state->passes;
            q = make_scan_query(*state, bits, mask);
        }
        if (state->multi_threaded && state->search_threads > 1 && n > 0 && k > 0)
            scan_block_threaded(state, kernel, q, n, pass, logged);
        else
            scan_range(*state, kernel, q, 0, n, pass, logged);
        if (send && !log.empty()) {
            const size_t entry = kLogHead + size_t(state->layout.record_size);
            piece.resize(log.size() * entry);
            for (size_t i = 0; i < log.size(); ++i) {
                memcpy(&piece[i * entry], &log[i].distance, sizeof(int32_t));
                memcpy(&piece[i * entry + sizeof(int32_t)], &log[i].record, sizeof(int64_t));
                memcpy(&piece[i * entry + kLogHead], log[i].rec, size_t(state->layout.record_size));
            }
            MpiSendPiece(piece.data(), piece.size());
            log.clear();
        }
        if (!last) pass.keep_copies(copies, size_t(state->layout.record_size));
        // Rank 0's kept records stay in `copies` or in the resident buffer
        // while the logs are replayed.
        if (last && !send && MpiParallel()) replay_rank_logs(state, pass, copies);
    }
    if (send) MpiSendEnd();
}

}  // namespace

ResultList* SearchCollection(SearchState* state, const Signature* query, int32_t k) {
    const size_t bytes = flat_bytes(state, query);
    std::vector<unsigned char> bits(bytes), mask(bytes);
    FlattenSignature(query, bits.data(), mask.data());
    if (MpiParallel()) {
        RankingOrder order{k, int32_t(bytes)};
        MpiBroadcast(&order, sizeof order);
        MpiBroadcast(bits.data(), bytes);
        MpiBroadcast(mask.data(), bytes);
    }
    // One pass over the file in record order, whatever the block size, the
    // number of threads and of ranks.
    TopK pass;
    std::vector<unsigned char> copies;
    rank_pass(state, bits.data(), mask.data(), k, pass, copies, false);
    ResultList* list = kept_results(*state, pass);
    if (state->pseudo_feedback_sample > 0)
        ApplyBlindFeedback(state, list, state->pseudo_feedback_sample);
    return list;
}

bool ServeRanking(SearchState* state) {
    if (MpiRank() == 0) return false;
    std::vector<unsigned char> bits, mask, copies;
    for (;;) {
        RankingOrder order{};
        MpiBroadcast(&order, sizeof order);
        if (order.k < 0) return true;
        bits.resize(size_t(order.bytes));
        mask.resize(size_t(order.bytes));
        MpiBroadcast(bits.data(), bits.size());
        MpiBroadcast(mask.data(), mask.size());
        TopK pass;
        rank_pass(state, bits.data(), mask.data(), order.k, pass, copies, true);
    }
}

void EndRanking() {
    if (!MpiParallel() || MpiRank() != 0) return;
    RankingOrder end{-1, 0};
    MpiBroadcast(&end, sizeof end);
}

ResultList* SearchCollectionQuery(SearchState* state, const char* text, int32_t k) {
    Signature* query = CreateQuerySignature(state, text);
    const Reranker* rerank = state->rerank;
    const int32_t first_k = rerank ? RankedEntries(state, std::max(k, rerank->settings.depth)) : k;
    ResultList* list = SearchCollection(state, query, first_k);
    SignatureDestroy(query);
    if (rerank) {
        std::vector<int64_t> records(list->entries.size());
        for (size_t i = 0; i < records.size(); ++i) records[i] = list->entries[i].record;
        std::vector<uint32_t> order;
        RerankRecords(*rerank, QueryTerms(text, state->charmask), records.data(), records.size(),
                      order);
        std::vector<Result> reordered(std::min(order.size(), size_t(std::max(k, 0))));
        for (size_t i = 0; i < reordered.size(); ++i)
            reordered[i] = std::move(list->entries[order[i]]);
        list->entries = std::move(reordered);
    }
    return list;
}

void PrintResults(const ResultList* list, int32_t n) {
    const int32_t count = std::min(n, list->count());
    std::string scratch;
    for (int32_t i = 0; i < count; ++i) {
        const std::string_view name = PrintableName(list->entries[size_t(i)].name.get(), scratch);
        printf("%d. %.*s (%d)\n", int(i + 1), int(name.size()), name.data(),
               int(list->entries[size_t(i)].distance));
    }
}

const char* GetResult(const ResultList* list, int32_t i) {
    return list->entries[size_t(i)].name.get();
}

void RemoveResult(ResultList* list, int32_t i) { list->entries.erase(list->entries.begin() + i); }

void FreeResults(ResultList* list) { delete list; }

namespace {

// Re-ranks the first `count` entries by the distance of their signature
// copies to (bits, mask) and sorts them.
void rerank_head(const SearchState* state, ResultList* list, int32_t count,
                 const unsigned char* bits, const unsigned char* mask) {
    const size_t n = size_t(std::clamp<int32_t>(count, 0, list->count()));
    std::vector<const unsigned char*> signatures(n);
    for (size_t i = 0; i < n; ++i) signatures[i] = list->entries[i].signature.get();
    std::vector<int32_t> distances(n);
    ChooseKernel(state->layout.width)
        .gathered(MakeKernelQuery(state->layout.width, bits, mask), signatures.data(), n,
                  distances.data());
    for (size_t i = 0; i < n; ++i) list->entries[i].distance = distances[i];
    std::sort(list->entries.begin(), list->entries.begin() + ptrdiff_t(n), result_before);
}

}  // namespace

void ApplyBlindFeedback(SearchState* state, ResultList* list, int32_t sample) {
    const size_t width = size_t(state->layout.width);
    Signature* feedback = NewSignature("query");
    std::vector<double> votes(std::max(width, feedback->values.size()), 0.0);
    const size_t voters = size_t(std::clamp<int32_t>(sample, 0, list->count()));
    for (size_t i = 0; i < voters; ++i) {
        const Result& r = list->entries[i];
        const double w = std::exp(-double(i * i) / (8.0 * double(sample)));
        const unsigned char* sig = r.signature.get();
        for (size_t j = 0; j < width; ++j) votes[j] += (sig[j / 8] >> (7 - j % 8)) & 1 ? w : -w;
    }
    SignatureFillDoubles(feedback, votes.data());
    const size_t bytes = flat_bytes(state, feedback);
    std::vector<unsigned char> bits(bytes), mask(bytes);
    FlattenSignature(feedback, bits.data(), mask.data());
    rerank_head(state, list, ConfigInt("PSEUDO-FEEDBACK-RERANK", 0), bits.data(), mask.data());
    SignatureDestroy(feedback);
}

void ApplyFeedback(SearchState* state, ResultList* list, const char* text, int32_t count) {
    Signature* query = CreateQuerySignature(state, text);
    const size_t bytes = flat_bytes(state, query);
    std::vector<unsigned char> bits(bytes), mask(bytes);
    FlattenSignature(query, bits.data(), mask.data());
    rerank_head(state, list, count, bits.data(), mask.data());
    SignatureDestroy(query);
}
