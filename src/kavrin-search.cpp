#include "kavrin-search.h"

#include <sys/types.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#include "kavrin-config.h"
#include "kavrin-kernel.h"
#include "kavrin-main.h"
#include "kavrin-process.h"
#include "kavrin-signature.h"
#include "kavrin-thread.h"
#include "superfasthash.h"

int32_t DocumentDistance(int32_t width, const unsigned char* a, const unsigned char* mask,
                         const unsigned char* b) {
    return KernelDistance(width, a, mask, b);
}

namespace {

// Header and record integers are little-endian whatever the host.
int32_t le32(const unsigned char* p) {
    return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                   uint32_t(p[3]) << 24);
}

// A short header is not detected: missing bytes read as zero.
int32_t read_header_int(FILE* file) {
    unsigned char bytes[4] = {0, 0, 0, 0};
    const size_t got = fread(bytes, 1, 4, file);
    (void)got;
    return le32(bytes);
}

void override_int(const char* key, int32_t value) {
    char text[16];
    snprintf(text, sizeof text, "%d", int(value));
    ConfigOverride(key, text);
}

// Bytes of a query's flattened bits or mask: at least the record's W/8, and
// whatever the signature module writes for the query's own width.
size_t flat_bytes(const SearchState* state, const Signature* sig) {
    return std::max(state->signature_bytes, (sig->values.size() + 7) / 8);
}

}  // namespace

SearchState* InitSearch() {
    auto state = std::make_unique<SearchState>();
    state->cache = NewSignatureCache(0, 0);

    const char* path = Config("SIGNATURE-PATH");
    if (path) state->signature_file = fopen(path, "rb");
    if (!state->signature_file) Fatal("Signature file could not be loaded.\n");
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
    }
    state->pseudo_feedback_sample = ConfigInt("PSEUDO-FEEDBACK-SAMPLE", 0);
    state->term_weights = ConfigIs("TALVEN-TERMWEIGHTS", "true") ? 1 : 0;

    FILE* file = state->signature_file;
    state->header_size = read_header_int(file);
    const int32_t version = read_header_int(file);
    state->max_name_length = read_header_int(file);
    state->width = read_header_int(file);
    state->density = read_header_int(file);
    state->seed = version > 1 ? read_header_int(file) : 0;
    unsigned char method[64] = {0};
    const size_t got = fread(method, 1, sizeof method, file);
    (void)got;
    // The last byte stays the terminator: a method name has at most 63 characters.
    memcpy(state->method, method, 63);
    state->method[63] = '\0';

    override_int("SIGNATURE-WIDTH", state->width);
    override_int("SIGNATURE-DENSITY", state->density);
    override_int("SIGNATURE-SEED", state->seed);
    override_int("MAX-DOCNAME-LENGTH", state->max_name_length);
    ConfigOverride("SIGNATURE-METHOD", state->method);
    ConfigUpdate();

    const int32_t n = state->max_name_length, w = state->width;
    if (n < 0 || w < 0)
        Fatal(
            "Signature file %s has an unusable header (MAX-DOCNAME-LENGTH %d, "
            "SIGNATURE-WIDTH %d)\n",
            path, int(n), int(w));
    // A streamed file is rewound to the header size after every pass: a
    // negative one would end the run only after the first full scan.
    if (state->header_size < 0)
        Fatal("Signature file %s has an unusable header (header size %d)\n", path,
              int(state->header_size));
    state->signature_offset = size_t(n) + 33;
    state->signature_bytes = size_t(w) / 8;
    state->record_size = state->signature_offset + state->signature_bytes;
    state->block_records = state->buffer_bytes / state->record_size;
    if (state->block_records == 0)
        Fatal("SIGNATURE-CACHE-SIZE %d MiB cannot hold one signature record of %zu bytes\n",
              int(state->cache_size), state->record_size);

    FillCharmask(Config("CHARMASK"), state->charmask);
    state->buffer_state = -1;
    return state.release();
}

void FreeSearch(SearchState* state) {
    if (!state) return;
    if (state->signature_file) fclose(state->signature_file);
    DestroySignatureCache(state->cache);
    delete state;
}

Signature* CreateQuerySignature(SearchState* state, const char* text) {
    Signature* sig = NewSignature("query");
    // Terms of 128 bytes or more are discarded, as in documents.
    char term[128];
    size_t length = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text);; ++p) {
        if (*p != 0 && state->charmask[*p] != 0) {
            if (length < sizeof term - 1) term[length] = char(*p);
            ++length;
            continue;
        }
        if (length > 0 && length < sizeof term) {
            term[length] = '\0';
            if (NormaliseTerm(term))
                SignatureAdd(state->cache, sig, term, 1, 3, state->term_weights);
        }
        length = 0;
        if (*p == 0) break;
    }
    return sig;
}

size_t LoadNextBlock(SearchState* state, bool* last) {
    if (state->buffer_state == 1) {
        *last = true;
        return state->records_in_buffer;
    }
    fputs("Reading from signature file... ", stderr);
    fflush(stderr);
    const size_t got =
        fread(state->buffer.get(), state->record_size, state->block_records, state->signature_file);
    if (ferror(state->signature_file))
        Fatal("Error reading signature file %s\n", state->path.c_str());
    fputs("done\n", stderr);
    fflush(stderr);
    state->records_in_buffer = got;
    const bool short_read = got < state->block_records;
    if (state->buffer_state == -1) {
        state->buffer_state = short_read ? 1 : 0;
    } else if (short_read) {
        if (fseeko(state->signature_file, off_t(state->header_size), SEEK_SET) != 0)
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

// Lists usually arrive sorted already (block lists are sorted by the thread
// that scanned them), so the check saves the sort.
void sort_results(std::vector<Result>::iterator first, std::vector<Result>::iterator last) {
    if (!std::is_sorted(first, last, result_before)) std::sort(first, last, result_before);
}

ResultList* new_result_list(const SearchState* state, int32_t k) {
    auto* list = new ResultList;
    const size_t name_bytes = std::max<size_t>(size_t(state->max_name_length) + 1, 2);
    const size_t sig_bytes = (size_t(state->width) + 7) / 8;
    list->entries.resize(size_t(std::max<int32_t>(k, 0)));
    for (Result& r : list->entries) {
        r.name = std::make_unique<char[]>(name_bytes);
        r.name[0] = '_';
        r.signature = std::make_unique<unsigned char[]>(sig_bytes);
    }
    return list;
}

// The k kept entries of one block scan. The rules are those of a linear pass
// over the entries: a record with the name of an entry only improves that
// entry's distance and quality; any other record replaces the eviction
// candidate, the worst entry in result order (the lowest-numbered one among
// equals), when it beats it in distance, or in quality at equal distance.
// A heap over the entry numbers finds the candidate and a hash index finds
// the entry of a name, so a record costs O(log k) instead of O(k).
class TopK {
public:
    TopK(const SearchState& state, std::vector<Result>& entries, bool duplicates_ok)
        : state_(state),
          e_(entries),
          duplicates_ok_(duplicates_ok),
          heap_(entries.size()),
          pos_(entries.size()),
          filled_(entries.size(), 0) {
        // All unfilled and equal: entry order is heap order.
        for (size_t i = 0; i < heap_.size(); ++i) {
            heap_[i] = {e_[i].distance, e_[i].quality, uint32_t(i)};
            pos_[i] = uint32_t(i);
        }
        if (!duplicates_ok_) {
            size_t capacity = 16;
            while (capacity < 2 * entries.size()) capacity *= 2;
            index_.assign(capacity, IndexSlot{0, 0});
        }
    }

    // Every record that cannot change the entries is at or beyond this bound:
    // farther than the worst entry, or as far with no higher quality.
    int32_t worst_distance() const { return heap_[0].distance; }
    int32_t worst_quality() const { return heap_[0].quality; }

    void offer(const unsigned char* rec, int32_t d, int32_t q) {
        const size_t n = size_t(state_.max_name_length);
        const char* name = reinterpret_cast<const char*>(rec);
        const size_t length = strnlen(name, n);
        const uint32_t hash = SuperFastHash(name, int(length));
        if (!duplicates_ok_) {
            const size_t mask = index_.size() - 1;
            for (size_t i = hash & mask; index_[i].entry != 0; i = (i + 1) & mask) {
                if (index_[i].hash != hash) continue;
                const size_t slot = index_[i].entry - 1;
                Result& e = e_[slot];
                if (e.name[length] != '\0' || memcmp(e.name.get(), name, length) != 0) continue;
                // The first occurrence keeps its name, signature and offsets.
                if (beats(d, q, e)) {
                    e.distance = d;
                    e.quality = q;
                    heap_[pos_[slot]].distance = d;
                    heap_[pos_[slot]].quality = q;
                    sift_down(pos_[slot]);
                }
                return;
            }
        }
        const size_t c = heap_[0].entry;
        Result& e = e_[c];
        if (!beats(d, q, e)) return;
        if (!duplicates_ok_) {
            if (filled_[c]) unindex(c);
            const size_t mask = index_.size() - 1;
            size_t i = hash & mask;
            while (index_[i].entry != 0) i = (i + 1) & mask;
            index_[i] = {hash, uint32_t(c + 1)};
        }
        filled_[c] = 1;
        e.name_hash = hash;
        e.distance = d;
        e.quality = q;
        e.offset_begin = le32(rec + n + 17);
        e.offset_end = le32(rec + n + 21);
        memcpy(e.name.get(), name, length);
        e.name[length] = '\0';
        memcpy(e.signature.get(), rec + state_.signature_offset, state_.signature_bytes);
        heap_[0].distance = d;
        heap_[0].quality = q;
        sift_down(0);
    }

private:
    // Distance and quality are kept in the heap nodes as well, so that the
    // heap is compared without touching the entries (names only on ties).
    struct HeapNode {
        int32_t distance, quality;
        uint32_t entry;
    };
    struct IndexSlot {
        uint32_t hash;
        uint32_t entry;  // entry number + 1, 0 empty
    };

    static bool beats(int32_t d, int32_t q, const Result& e) {
        return d < e.distance || (d == e.distance && q > e.quality);
    }
    // Heap order: the worse entry first, the lower entry number among equals.
    bool before(const HeapNode& x, const HeapNode& y) const {
        if (x.distance != y.distance) return x.distance > y.distance;
        if (x.quality != y.quality) return x.quality < y.quality;
        const int c = strcmp(e_[x.entry].name.get(), e_[y.entry].name.get());
        return c > 0 || (c == 0 && x.entry < y.entry);
    }
    // Entries only ever get better (or are replaced by better ones), so they
    // only move down.
    void sift_down(size_t at) {
        const size_t count = heap_.size();
        for (;;) {
            size_t top = at;
            const size_t l = 2 * at + 1, r = l + 1;
            if (l < count && before(heap_[l], heap_[top])) top = l;
            if (r < count && before(heap_[r], heap_[top])) top = r;
            if (top == at) return;
            std::swap(heap_[at], heap_[top]);
            pos_[heap_[at].entry] = uint32_t(at);
            pos_[heap_[top].entry] = uint32_t(top);
            at = top;
        }
    }
    // Removes an entry from the open-addressing index, moving later entries
    // of its probe run back so that every entry stays reachable.
    void unindex(size_t slot) {
        const size_t mask = index_.size() - 1;
        size_t hole = e_[slot].name_hash & mask;
        while (index_[hole].entry != slot + 1) hole = (hole + 1) & mask;
        for (size_t j = (hole + 1) & mask; index_[j].entry != 0; j = (j + 1) & mask) {
            const size_t home = index_[j].hash & mask;
            // An entry may fill the hole when its home is not in (hole, j].
            const bool movable =
                hole <= j ? (home <= hole || home > j) : (home <= hole && home > j);
            if (movable) {
                index_[hole] = index_[j];
                hole = j;
            }
        }
        index_[hole] = {0, 0};
    }

    const SearchState& state_;
    std::vector<Result>& e_;
    const bool duplicates_ok_;
    std::vector<HeapNode> heap_;
    std::vector<uint32_t> pos_;  // heap position of each entry
    std::vector<char> filled_;
    std::vector<IndexSlot> index_;
};

// Records whose distances are computed together before the selection
// looks at them: a few pages of distances, all in L1.
constexpr size_t kScanChunk = 256;

void scan_records(const HammingKernel& kernel, const KernelQuery& q, const SearchState& state,
                  const unsigned char* rec, size_t n, std::vector<Result>& entries,
                  bool duplicates_ok) {
    const size_t record_size = state.record_size;
    const size_t sig_offset = state.signature_offset;
    const size_t quality_offset = size_t(state.max_name_length) + 13;
    TopK top(state, entries, duplicates_ok);
    int32_t worst_d = top.worst_distance(), worst_q = -1;
    int32_t distances[kScanChunk];
    for (size_t from = 0; from < n; from += kScanChunk) {
        const size_t count = std::min(kScanChunk, n - from);
        const unsigned char* chunk = rec + from * record_size;
        kernel.strided(q, chunk + sig_offset, record_size, count, distances);
        for (size_t i = 0; i < count; ++i) {
            const int32_t d = distances[i];
            if (d > worst_d) continue;
            const unsigned char* r = chunk + i * record_size;
            const int32_t quality = le32(r + quality_offset);
            if (d == worst_d && quality <= worst_q) continue;
            top.offer(r, d, quality);
            worst_d = top.worst_distance();
            worst_q = top.worst_quality();
        }
    }
}

}  // namespace

ResultList* FindHighestScoring(const SearchState* state, size_t first, size_t n, int32_t k,
                               const unsigned char* query_bits, const unsigned char* query_mask) {
    ResultList* list = new_result_list(state, k);
    if (list->entries.empty() || n == 0) return list;
    const bool duplicates_ok = ConfigInt("DUPLICATES_OK", 0) != 0;
    const unsigned char* rec = state->buffer.get() + first * state->record_size;
    // The kernel is chosen once per scan, never per record.
    scan_records(ChooseKernel(state->width), MakeKernelQuery(state->width, query_bits, query_mask),
                 *state, rec, n, list->entries, duplicates_ok);
    // Sorted here, on the scanning thread, so that merging is a linear pass.
    sort_results(list->entries.begin(), list->entries.end());
    return list;
}

namespace {

// Of two entries with the same name, one is marked (moved to the unfilled
// distance), pair by pair in position order: the later one unless the earlier
// is nearer, or as near with higher quality. Pairs with an entry already at
// the unfilled distance change nothing, so taken in position order each name
// has one surviving entry so far, which meets the next entry of that name.
void mark_duplicates(std::vector<Result>& all) {
    size_t capacity = 16;
    while (capacity < 2 * all.size()) capacity *= 2;
    const size_t mask = capacity - 1;
    std::vector<uint32_t> survivor(capacity, 0);  // position + 1 by name hash, 0 empty
    for (size_t j = 0; j < all.size(); ++j) {
        Result& y = all[j];
        if (y.distance == UNFILLED_DISTANCE) continue;
        size_t i = y.name_hash & mask;
        for (; survivor[i] != 0; i = (i + 1) & mask) {
            Result& x = all[survivor[i] - 1];
            if (x.name_hash != y.name_hash || strcmp(x.name.get(), y.name.get()) != 0) continue;
            if (x.distance < y.distance || (x.distance == y.distance && x.quality > y.quality)) {
                y.distance = UNFILLED_DISTANCE;
            } else {
                x.distance = UNFILLED_DISTANCE;
                survivor[i] = uint32_t(j + 1);
            }
            break;
        }
        if (survivor[i] == 0) survivor[i] = uint32_t(j + 1);
    }
}

}  // namespace

void MergeResults(ResultList* a, ResultList* b) {
    const size_t keep = a->entries.size();
    sort_results(a->entries.begin(), a->entries.end());
    sort_results(b->entries.begin(), b->entries.end());
    std::vector<Result> all = std::move(a->entries);
    const size_t from_b = all.size();
    all.reserve(from_b + b->entries.size());
    for (Result& r : b->entries) all.push_back(std::move(r));
    delete b;
    if (ConfigInt("DUPLICATES_OK", 0) == 0) mark_duplicates(all);
    // Both runs are still sorted apart from the entries at the unfilled
    // distance, which belong at the end: merge the others, then fill up with
    // those in result order.
    std::vector<Result> merged;
    merged.reserve(keep);
    std::vector<size_t> rest;
    size_t i = 0, j = from_b;
    while (merged.size() < keep && (i < from_b || j < all.size())) {
        if (i < from_b && all[i].distance == UNFILLED_DISTANCE) {
            rest.push_back(i++);
        } else if (j < all.size() && all[j].distance == UNFILLED_DISTANCE) {
            rest.push_back(j++);
        } else if (j == all.size() || (i < from_b && !result_before(all[j], all[i]))) {
            merged.push_back(std::move(all[i++]));
        } else {
            merged.push_back(std::move(all[j++]));
        }
    }
    if (merged.size() < keep) {
        std::sort(rest.begin(), rest.end(),
                  [&](size_t x, size_t y) { return result_before(all[x], all[y]); });
        for (size_t k = 0; k < rest.size() && merged.size() < keep; ++k)
            merged.push_back(std::move(all[rest[k]]));
    }
    a->entries = std::move(merged);
}

ResultList* SearchCollection(SearchState* state, const Signature* query, int32_t k) {
    const size_t bytes = flat_bytes(state, query);
    std::vector<unsigned char> bits(bytes), mask(bytes);
    FlattenSignature(query, bits.data(), mask.data());
    ResultList* list = nullptr;
    for (bool last = false; !last;) {
        const size_t n = LoadNextBlock(state, &last);
        ResultList* block = state->multi_threaded
                                ? FindHighestScoring_Threaded(state, 0, n, k, bits.data(),
                                                              mask.data(), state->search_threads)
                                : FindHighestScoring(state, 0, n, k, bits.data(), mask.data());
        if (list)
            MergeResults(list, block);
        else
            list = block;
    }
    sort_results(list->entries.begin(), list->entries.end());
    if (state->pseudo_feedback_sample > 0)
        ApplyBlindFeedback(state, list, state->pseudo_feedback_sample);
    return list;
}

ResultList* SearchCollectionQuery(SearchState* state, const char* text, int32_t k) {
    Signature* query = CreateQuerySignature(state, text);
    ResultList* list = SearchCollection(state, query, k);
    SignatureDestroy(query);
    return list;
}

void PrintResults(const ResultList* list, int32_t n) {
    const int32_t count = std::min(n, list->count());
    for (int32_t i = 0; i < count; ++i)
        printf("%d. %s (%d)\n", int(i + 1), list->entries[size_t(i)].name.get(),
               int(list->entries[size_t(i)].distance));
}

const char* GetResult(const ResultList* list, int32_t i) {
    return list->entries[size_t(i)].name.get();
}

void RemoveResult(ResultList* list, int32_t i) { list->entries.erase(list->entries.begin() + i); }

void FreeResults(ResultList* list) { delete list; }

namespace {

// Re-ranks the first `count` entries by the distance of their signature
// copies to (bits, mask) and sorts them. Entries at the unfilled distance
// carry no document signature (unfilled, or a losing duplicate) and stay
// where they sort: last.
void rerank_head(const SearchState* state, ResultList* list, int32_t count,
                 const unsigned char* bits, const unsigned char* mask) {
    const size_t n = size_t(std::clamp<int32_t>(count, 0, list->count()));
    std::vector<Result*> kept;
    std::vector<const unsigned char*> signatures;
    for (size_t i = 0; i < n; ++i) {
        Result& r = list->entries[i];
        if (r.distance == UNFILLED_DISTANCE) continue;
        kept.push_back(&r);
        signatures.push_back(r.signature.get());
    }
    std::vector<int32_t> distances(kept.size());
    ChooseKernel(state->width)
        .gathered(MakeKernelQuery(state->width, bits, mask), signatures.data(), signatures.size(),
                  distances.data());
    for (size_t i = 0; i < kept.size(); ++i) kept[i]->distance = distances[i];
    std::sort(list->entries.begin(), list->entries.begin() + ptrdiff_t(n), result_before);
}

}  // namespace

void ApplyBlindFeedback(SearchState* state, ResultList* list, int32_t sample) {
    const size_t width = size_t(state->width);
    Signature* feedback = NewSignature("query");
    std::vector<double> votes(std::max(width, feedback->values.size()), 0.0);
    const size_t voters = size_t(std::clamp<int32_t>(sample, 0, list->count()));
    for (size_t i = 0; i < voters; ++i) {
        const Result& r = list->entries[i];
        // Only entries holding a document's signature vote.
        if (r.distance == UNFILLED_DISTANCE) continue;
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
