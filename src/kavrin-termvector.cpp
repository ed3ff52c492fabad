#include "kavrin-termvector.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "kavrin-config.h"
#include "kavrin-sigsettings.h"
#include "kavrin-stats.h"
#include "kavrin-workers.h"
#include "superfasthash.h"

namespace {

// Read on every term: bound once rather than asked for each time.
const SignatureConfig& cfg = SignatureSettings();

// Longest term that fits the 255 seed words after the seed word, with its
// terminating zero byte.
constexpr size_t MAX_SEED_TERM = (RANDSIZ - 1) * 4 - 1;

// Scratch of the generator: the positions of the vector being drawn and one
// flag per position telling which positions are already set (all clear
// between calls, so that a call costs only the positions it draws); and the
// entries TermVector returns.
thread_local std::vector<uint32_t> scratch_positions;
thread_local std::vector<uint32_t> scratch_entries;
thread_local std::vector<uint8_t> scratch_taken;

// Writes the seed words of `term` (the seed word, then the term's bytes and
// a zero byte as little-endian words) to words[0], words[stride], ...;
// returns their number.
size_t put_seed_words(int32_t seed, const char* term, uint32_t* words, size_t stride) {
    const size_t length = strnlen(term, MAX_SEED_TERM);
    const size_t used = 1 + (length + 1 + 3) / 4;
    words[0] = uint32_t(seed);
    for (size_t k = 1; k < used; ++k) words[k * stride] = 0;
    for (size_t i = 0; i < length; ++i)
        words[(1 + i / 4) * stride] |= uint32_t((unsigned char)term[i]) << (8 * (i % 4));
    return used;
}

// Draws a term vector with `draw` (the term's draw sequence) into `out` as
// positions, those of the +1 entries before those of the -1 entries;
// returns the number of +1 entries.
template <class Draw>
size_t draw_term_vector(Draw& draw, std::vector<uint32_t>& out) {
    out.clear();
    if (cfg.width <= 0 || cfg.density <= 0) return 0;
    const uint32_t width = uint32_t(cfg.width);
    const uint32_t per_sign = (width / uint32_t(cfg.density)) / 2;
    const uint32_t count = cfg.method == TRADITIONAL ? 2 * per_sign : width / uint32_t(cfg.density);
    if (count == 0) return 0;

    if (scratch_taken.size() < width) scratch_taken.assign(width, 0);
    uint8_t* taken = scratch_taken.data();
    size_t plus;
    if (cfg.method == TRADITIONAL) {
        // per_sign entries +1, then per_sign entries -1, each at a fresh
        // position. The remainder by width is computed by multiplication
        // (Lemire, Kaser and Kurz, "Faster remainder by direct computation",
        // exact for every 32-bit dividend and divisor): a division per draw
        // would cost more than the draw.
        const uint64_t inverse = ~uint64_t(0) / width + 1;
        out.resize(count);
        for (uint32_t k = 0; k < count; ++k) {
            uint32_t p;
            do p = uint32_t((unsigned __int128)(inverse * draw()) * width >> 64);
            while (taken[p]);
            taken[p] = 1;
            out[k] = p;
        }
        plus = per_sign;
    } else {
        // Steps of 1 to 2D - 1 positions; the quotient's parity gives the
        // sign. +1 entries fill from the front, -1 entries from the back.
        const uint64_t span = 2 * uint64_t(cfg.density) - 1;
        out.resize(count);
        uint32_t front = 0, back = count;
        uint64_t p = 0;
        while (front < back) {
            uint32_t r = draw();
            uint64_t step = r % span, q = r / span;
            p = (p + step + 1) % width;
            if (taken[p]) continue;
            taken[p] = 1;
            if (q & 1)
                out[front++] = uint32_t(p);
            else
                out[--back] = uint32_t(p);
        }
        plus = front;
    }
    for (uint32_t p : out) taken[p] = 0;
    return plus;
}

size_t generate_term_vector(const char* term, std::vector<uint32_t>& out) {
    if (TermVectorEntries() == 0) {
        out.clear();
        return 0;
    }
    randctx ctx;
    SeedTermGenerator(&ctx, cfg.seed, term);
    auto draw = [&ctx] { return isaac_rand(&ctx); };
    return draw_term_vector(draw, out);
}

// The draws of lane `lane` of generators seeded side by side: its 256
// results, then on from its state.
struct LaneDraw {
    const randlanes* lanes;
    int lane;
    int left = RANDSIZ;
    randctx more;  // set once the lane's results are drawn
    LaneDraw(const randlanes* l, int k) : lanes(l), lane(k) {}
    uint32_t operator()() {
        if (left > 0) return lanes->randrsl[--left][lane];
        if (left == 0) {
            randlane_context(lanes, lane, &more);
            left = -1;
        }
        return isaac_rand(&more);
    }
};

struct SlotHeader {
    uint32_t hash;
    int32_t statistic;  // term_statistic when the vector was made
    uint64_t head;      // the term's first eight bytes, zero past its end
    uint32_t length;
    uint32_t plus;     // +1 entries
    uint32_t tail_at;  // the term's bytes after the first eight, in `tails`
    uint32_t ready;    // in the shared store: set (release) once the vector is written
};

}  // namespace

// The store the pipeline's workers share: slots laid out as those of a
// worker's cache, an index of cells hash << 32 | (slot + 1) (0: free) with
// linear probing, and the longer terms' tails one after another. Nothing is
// removed or moved. A worker claims a slot and its tail's bytes (two
// counters), writes the slot whole, marks it ready and then enters it in a
// free cell by compare-and-swap; a reader that finds it in the index, or
// (through a slot it remembers) finds it ready, so reads a slot that no
// longer changes. Two workers that meet a new term at once both draw it;
// the index keeps the first entered.
struct SharedTermVectors {
    int32_t size = 0;  // slots
    size_t stride = 0;
    size_t index_mask = 0;
    size_t tails_size = 0;
    ZeroedPages slot_pages, index_pages, tail_pages;
    CacheLine* slots;
    uint64_t* index;
    char* tails;
    std::atomic<int32_t> next_slot{0};
    std::atomic<size_t> tail_end{0};
    SharedTermVectors(int32_t n, size_t lines, size_t cells, size_t tail_bytes)
        : size(n),
          stride(lines),
          index_mask(cells - 1),
          tails_size(tail_bytes),
          slot_pages(size_t(n) * lines * sizeof(CacheLine)),
          index_pages(cells * sizeof(uint64_t)),
          tail_pages(tail_bytes),
          slots(static_cast<CacheLine*>(slot_pages.data)),
          index(static_cast<uint64_t*>(index_pages.data)),
          tails(static_cast<char*>(tail_pages.data)) {}
};

void SeedTermGenerator(randctx* ctx, int32_t seed, const char* term) {
    // Only the words the seed and the term fill are set; randinit_seed
    // takes the rest as zero.
    uint32_t words[RANDSIZ];
    randinit_seed(ctx, words, int(put_seed_words(seed, term, words, 1)));
}

namespace {

constexpr size_t TERM_SLOT = 128;  // longest cached term, plus one
// Memory of all the indexing threads' default term-vector caches together.
constexpr size_t CACHE_BUDGET = size_t(128) << 20;
// Bytes a cached term has, on average, past its first eight.
constexpr size_t TAIL_ALLOWANCE = 8;

uint64_t head_of(const char* term, size_t length) {
    uint64_t head = 0;
    memcpy(&head, term, std::min<size_t>(length, 8));
    return head;
}

size_t tail_bytes(size_t length) { return length > 8 ? length - 8 : 0; }

// Lines of a slot of `entries` positions.
size_t slot_lines(size_t entries, bool narrow) {
    return (sizeof(SlotHeader) + entries * (narrow ? 2 : 4) + sizeof(CacheLine) - 1) /
           sizeof(CacheLine);
}

// The first cell of `hash` in an index of mask + 1 cells.
size_t hash_home(uint32_t hash, size_t mask) {
    return size_t(uint64_t(hash) * 0x9E3779B97F4A7C15ull >> 32) & mask;
}

size_t index_home(const SignatureCache* cache, uint32_t hash) {
    return hash_home(hash, cache->index.size() - 1);
}

SlotHeader* slot_header(SignatureCache* cache, int32_t slot) {
    return reinterpret_cast<SlotHeader*>(cache->slots[size_t(slot) * cache->stride].bytes);
}
const SlotHeader* slot_header(const SignatureCache* cache, int32_t slot) {
    return reinterpret_cast<const SlotHeader*>(cache->slots[size_t(slot) * cache->stride].bytes);
}

// Copies `n` bytes at ring position `at` into `out`, across the ring's end.
void tail_read(const std::vector<char>& ring, size_t at, size_t n, char* out) {
    const size_t first = std::min(n, ring.size() - at);
    memcpy(out, &ring[at], first);
    memcpy(out + first, ring.data(), n - first);
}

bool tail_equal(const char* ring, size_t size, size_t at, const char* rest, size_t n) {
    const size_t first = std::min(n, size - at);
    return memcmp(ring + at, rest, first) == 0 && memcmp(ring, rest + first, n - first) == 0;
}

// Whether the slot of header `h`, its tail in `ring` of `size` bytes, holds
// the term of `length` bytes, SuperFastHash `hash`, first eight bytes
// `head` and the bytes after them at `rest`.
bool header_holds(const SlotHeader* h, const char* ring, size_t size, const char* rest,
                  size_t length, uint32_t hash, uint64_t head) {
    return h->hash == hash && h->head == head && h->length == length &&
           (length <= 8 || tail_equal(ring, size, h->tail_at, rest, length - 8));
}

// The bytes of `term` after its first eight.
const char* rest_of(const char* term, size_t length) { return term + std::min<size_t>(length, 8); }

// A slot of the shared store as a remembered slot: -2 - slot (-1 is "not
// known", 0 and up the cache's own slots).
int32_t shared_hint(int32_t slot) { return -2 - slot; }
int32_t shared_slot_of(int32_t hint) { return -2 - hint; }

// Whether `slot` names a filled slot, one whose header can be read.
bool filled_slot(const SignatureCache* cache, int32_t slot) {
    return slot >= 0 && slot < cache->filled;
}

// Whether slot `slot` (one of the filled) holds `term`.
bool slot_holds(const SignatureCache* cache, int32_t slot, const char* term, size_t length,
                uint32_t hash, uint64_t head) {
    return header_holds(slot_header(cache, slot), cache->tails.data(), cache->tails.size(),
                        rest_of(term, length), length, hash, head);
}

// Whether index cell `at` holds `term`.
bool cell_holds(const SignatureCache* cache, const TermCacheIndex& at, const char* term,
                size_t length, uint32_t hash, uint64_t head) {
    return at.hash == hash && slot_holds(cache, at.slot, term, length, hash, head);
}

// The index position of `term`, or of the free position where it belongs.
size_t index_find(const SignatureCache* cache, const char* term, size_t length, uint32_t hash,
                  uint64_t head) {
    const size_t mask = cache->index.size() - 1;
    for (size_t i = index_home(cache, hash);; i = (i + 1) & mask) {
        const TermCacheIndex& at = cache->index[i];
        if (at.slot < 0 || cell_holds(cache, at, term, length, hash, head)) return i;
    }
}

// Removes the index entry of `slot`, moving later entries of its probe run
// back so that every lookup still finds its entry without tombstones.
void index_erase(SignatureCache* cache, int32_t slot) {
    const size_t mask = cache->index.size() - 1;
    size_t i = index_home(cache, slot_header(cache, slot)->hash);
    while (cache->index[i].slot != slot) i = (i + 1) & mask;
    for (size_t j = (i + 1) & mask; cache->index[j].slot >= 0; j = (j + 1) & mask) {
        const size_t home = index_home(cache, cache->index[j].hash);
        // Entry j may fill the hole at i unless its home lies cyclically in (i, j].
        if (((j - home) & mask) >= ((j - i) & mask)) {
            cache->index[i] = cache->index[j];
            i = j;
        }
    }
    cache->index[i].slot = -1;
}

void make_term_cache(SignatureCache* cache, int32_t size) {
    cache->size = size;
    cache->vector_entries = TermVectorEntries();
    cache->width = size_t(cfg.width);
    cache->narrow = cfg.width <= 65536;
    cache->stride = slot_lines(cache->vector_entries, cache->narrow);
    // Reserved once, up to the budget of all default caches (a larger cache
    // grows beyond), so that the slots are never copied; the memory is only
    // taken as they fill.
    cache->slots.reserve(std::min(size_t(size) * cache->stride, CACHE_BUDGET / sizeof(CacheLine)));
    cache->index.assign(16, TermCacheIndex{0, -1});
    cache->tails.assign(64, 0);
}

// Appends slot `filled`, doubling the index when it would be more than
// half full.
void add_slot(SignatureCache* cache) {
    const size_t slots = size_t(cache->filled) + 1;
    cache->slots.resize(slots * cache->stride);
    ++cache->filled;
    if (2 * slots <= cache->index.size()) return;
    decltype(cache->index) old(2 * cache->index.size(), TermCacheIndex{0, -1});
    old.swap(cache->index);
    const size_t mask = cache->index.size() - 1;
    for (const TermCacheIndex& entry : old) {
        if (entry.slot < 0) continue;
        size_t i = index_home(cache, entry.hash);
        while (cache->index[i].slot >= 0) i = (i + 1) & mask;
        cache->index[i] = entry;
    }
}

// Makes room in the ring for `n` more bytes, for slot `slot`: a ring twice
// as large or more, holding the other slots' tails from its start, oldest
// first (the slots after `slot`, cyclically).
void grow_tails(SignatureCache* cache, int32_t slot, size_t n) {
    size_t size = cache->tails.size();
    while (cache->tail_live + n > size) size *= 2;
    std::vector<char> ring(size);
    size_t end = 0;
    for (int32_t j = 1; j < cache->filled; ++j) {
        SlotHeader* h = slot_header(cache, (slot + j) % cache->filled);
        const size_t bytes = tail_bytes(h->length);
        tail_read(cache->tails, h->tail_at, bytes, &ring[end]);
        h->tail_at = uint32_t(end);
        end += bytes;
    }
    cache->tails.swap(ring);
    cache->tail_end = end & (size - 1);
}

// Keeps the `n` bytes at `rest` as the tail of slot `slot`, the newest.
uint32_t store_tail(SignatureCache* cache, int32_t slot, const char* rest, size_t n) {
    if (cache->tail_live + n > cache->tails.size()) grow_tails(cache, slot, n);
    std::vector<char>& ring = cache->tails;
    const size_t at = cache->tail_end, first = std::min(n, ring.size() - at);
    memcpy(&ring[at], rest, first);
    memcpy(ring.data(), rest + first, n - first);
    cache->tail_end = (at + n) & (ring.size() - 1);
    cache->tail_live += n;
    return uint32_t(at);
}

}  // namespace

void TermCachePrefetch(const SignatureCache* cache, uint32_t hash, int32_t vector_slot, bool slot) {
    if (!cache || cache->size == 0) return;
    const SharedTermVectors* shared = cache->shared;
    auto lines_of = [](const CacheLine* lines, size_t stride) {
        for (size_t l = 0; l < stride; ++l) __builtin_prefetch(lines + l);
    };
    if (filled_slot(cache, vector_slot)) {
        if (slot) lines_of(&cache->slots[size_t(vector_slot) * cache->stride], cache->stride);
        return;
    }
    if (shared && vector_slot <= -2 && shared_slot_of(vector_slot) < shared->size) {
        if (slot)
            lines_of(&shared->slots[size_t(shared_slot_of(vector_slot)) * shared->stride],
                     shared->stride);
        return;
    }
    // Until the shared store is full a worker's own cache stays empty.
    const bool own = cache->filled > 0;
    if (!slot) {
        if (own) __builtin_prefetch(&cache->index[index_home(cache, hash)]);
        if (shared) __builtin_prefetch(&shared->index[hash_home(hash, shared->index_mask)]);
        return;
    }
    // The first cell of the hash is usually the term's; a wrong guess costs
    // only the memory traffic. A term in neither index will be a miss, which
    // looks up its statistics.
    if (own) {
        const size_t mask = cache->index.size() - 1;
        for (size_t n = 0, i = index_home(cache, hash); n < 4; ++n, i = (i + 1) & mask) {
            const TermCacheIndex& cell = cache->index[i];
            if (cell.slot < 0) break;
            if (cell.hash != hash) continue;
            lines_of(&cache->slots[size_t(cell.slot) * cache->stride], cache->stride);
            return;
        }
    }
    if (shared) {
        const size_t mask = shared->index_mask;
        for (size_t n = 0, i = hash_home(hash, mask); n < 4; ++n, i = (i + 1) & mask) {
            const uint64_t cell =
                std::atomic_ref<uint64_t>(shared->index[i]).load(std::memory_order_relaxed);
            if (cell == 0) break;
            if (uint32_t(cell >> 32) != hash) continue;
            lines_of(&shared->slots[size_t(uint32_t(cell) - 1) * shared->stride], shared->stride);
            return;
        }
    }
    TermStatPrefetch(hash, false);
}

namespace {

// Bytes of a cache entry under the current settings: a slot, two index
// cells and, for the long terms' tails, a few bytes.
size_t default_entry_bytes() {
    return sizeof(CacheLine) * slot_lines(TermVectorEntries(), cfg.width <= 65536) +
           2 * sizeof(TermCacheIndex) + TAIL_ALLOWANCE;
}

}  // namespace

int32_t DefaultTermCacheSize() {
    // The vectors worth keeping are those of terms that come back: the
    // collection's vocabulary in the loaded statistics (every term there
    // occurs in two documents or more; a cache that holds them all misses
    // only on first sightings), 65536 without statistics. All the indexing
    // threads' caches together stay within CACHE_BUDGET, and beyond four
    // threads within what four take, so that more threads do not take more
    // memory (each sees a smaller share of the text); at least 1024 entries
    // each.
    constexpr size_t WITHOUT_STATISTICS = 65536;
    const size_t vocabulary = TermStatsCount() > 0 ? TermStatsCount() : WITHOUT_STATISTICS;
    const size_t each = std::min(IndexingThreadShare(vocabulary),
                                 CACHE_BUDGET / default_entry_bytes() / IndexingThreads());
    return int32_t(std::clamp<size_t>(each, 1024, 1 << 24));
}

int32_t SharedTermVectorsSize() {
    constexpr size_t WITHOUT_STATISTICS = 4 * 65536;
    const size_t vocabulary = TermStatsCount() > 0 ? TermStatsCount() : WITHOUT_STATISTICS;
    return int32_t(std::clamp<size_t>(std::min(vocabulary, CACHE_BUDGET / default_entry_bytes()),
                                      1024, 1 << 24));
}

SharedTermVectors* NewSharedTermVectors() {
    const int32_t size = Config("TERM-CACHE-SIZE") ? cfg.term_cache_size : SharedTermVectorsSize();
    if (size <= 0) return nullptr;
    const size_t lines = slot_lines(TermVectorEntries(), cfg.width <= 65536);
    // A slot keeps its tail's place in 32 bits.
    const size_t tail_room = std::min<size_t>(TAIL_ALLOWANCE * size_t(size), UINT32_MAX);
    auto* shared = new SharedTermVectors(size, lines, std::bit_ceil(2 * size_t(size)), tail_room);
    if (!shared->slots || !shared->index || !shared->tails) {
        const size_t megabytes =
            (shared->slot_pages.bytes + shared->index_pages.bytes + shared->tail_pages.bytes) >> 20;
        delete shared;
        Fatal(
            "Error: cannot reserve %zu MB for the term vectors the indexing threads share; set "
            "TERM-CACHE-SIZE lower\n",
            megabytes);
    }
    return shared;
}

void DestroySharedTermVectors(SharedTermVectors* shared) { delete shared; }

void InitTermVectorCache(SignatureCache* cache, TermCacheOption term_cache,
                         SharedTermVectors* shared) {
    if (term_cache != WITH_TERM_CACHE) return;
    // Beside a shared store a worker's own cache holds only what the store
    // had no room for.
    const int32_t size = Config("TERM-CACHE-SIZE") ? cfg.term_cache_size
                         : shared                  ? std::max(DefaultTermCacheSize() / 4, 1024)
                                                   : DefaultTermCacheSize();
    if (size > 0) {
        make_term_cache(cache, size);
        cache->shared = shared;
    }
}

size_t TermVectorEntries() {
    if (cfg.width <= 0 || cfg.density <= 0) return 0;
    const uint32_t per_density = uint32_t(cfg.width) / uint32_t(cfg.density);
    return cfg.method == TRADITIONAL ? 2 * (per_density / 2) : per_density;
}

std::span<const uint32_t> TermVector(SignatureCache* cache, const char* term) {
    const size_t length = strlen(term);
    return TermVectorHashed(cache, term, length, SuperFastHash(term, int(length)));
}

// Its loop runs over every entry of every vector handed out; starting it on
// a cache line of its own keeps its speed from depending on where the
// linker puts it (a W = 4096 hit costs 8 % more in some placements).
__attribute__((aligned(64))) std::span<const uint32_t> TermVectorHashed(SignatureCache* cache,
                                                                        const char* term,
                                                                        size_t length,
                                                                        uint32_t hash) {
    int32_t statistic;
    const TermPositions v =
        TermVectorAndStatistic(cache, term, length, hash, nullptr, &statistic, DRAW_NOW);
    scratch_entries.resize(v.count);
    for (size_t k = 0; k < v.count; ++k) {
        const uint32_t p = v.narrow ? static_cast<const uint16_t*>(v.positions)[k]
                                    : static_cast<const uint32_t*>(v.positions)[k];
        scratch_entries[k] = 2 * p + (k >= v.plus ? 1u : 0u);
    }
    return scratch_entries;
}

namespace {

// The +1 count of a slot whose vector is still to be drawn.
constexpr uint32_t PLUS_PENDING = UINT32_MAX;

// Fills the positions of slot `h` from `positions`.
void fill_slot(const SignatureCache* cache, SlotHeader* h, const std::vector<uint32_t>& positions,
               size_t plus) {
    h->plus = uint32_t(plus);
    if (cache->narrow)
        std::copy(positions.begin(), positions.end(), reinterpret_cast<uint16_t*>(h + 1));
    else
        std::copy(positions.begin(), positions.end(), reinterpret_cast<uint32_t*>(h + 1));
}

SlotHeader* shared_header(const SharedTermVectors* shared, int32_t slot) {
    return reinterpret_cast<SlotHeader*>(shared->slots[size_t(slot) * shared->stride].bytes);
}

bool shared_holds(const SharedTermVectors* shared, int32_t slot, const char* term, size_t length,
                  uint32_t hash, uint64_t head) {
    return header_holds(shared_header(shared, slot), shared->tails, shared->tails_size,
                        rest_of(term, length), length, hash, head);
}

// Whether remembered shared slot `slot` is written whole and holds `term`.
bool shared_slot_holds(const SharedTermVectors* shared, int32_t slot, const char* term,
                       size_t length, uint32_t hash, uint64_t head) {
    return slot < shared->size &&
           std::atomic_ref<uint32_t>(shared_header(shared, slot)->ready)
                   .load(std::memory_order_acquire) != 0 &&
           shared_holds(shared, slot, term, length, hash, head);
}

// The slot of the shared store entered for `term`, -1 for none.
int32_t shared_find(const SharedTermVectors* shared, const char* term, size_t length, uint32_t hash,
                    uint64_t head) {
    const size_t mask = shared->index_mask;
    for (size_t i = hash_home(hash, mask);; i = (i + 1) & mask) {
        const uint64_t cell =
            std::atomic_ref<uint64_t>(shared->index[i]).load(std::memory_order_acquire);
        if (cell == 0) return -1;
        const int32_t slot = int32_t(uint32_t(cell)) - 1;
        if (uint32_t(cell >> 32) == hash && shared_holds(shared, slot, term, length, hash, head))
            return slot;
    }
}

// Claims a slot of the shared store for `term` and writes its header, the
// vector still to be put; -1 once the slots or the tails' bytes have run out.
int32_t shared_claim(SharedTermVectors* shared, const char* term, size_t length, uint32_t hash,
                     uint64_t head, int32_t statistic) {
    const size_t tail = tail_bytes(length);
    // Looked at first so that a full store takes no more claims: the
    // counters pass their ends only by the claims racing at that moment.
    if (shared->next_slot.load(std::memory_order_relaxed) >= shared->size ||
        shared->tail_end.load(std::memory_order_relaxed) + tail > shared->tails_size)
        return -1;
    const size_t at = tail ? shared->tail_end.fetch_add(tail, std::memory_order_relaxed) : 0;
    if (at + tail > shared->tails_size) return -1;
    const int32_t slot = shared->next_slot.fetch_add(1, std::memory_order_relaxed);
    if (slot >= shared->size) return -1;
    memcpy(shared->tails + at, term + 8, tail);
    *shared_header(shared, slot) =
        SlotHeader{hash, statistic, head, uint32_t(length), PLUS_PENDING, uint32_t(at), 0};
    return slot;
}

// Marks shared slot `slot`, its vector written, ready and enters it in the
// index, unless another worker entered the same term first.
void shared_publish(SharedTermVectors* shared, int32_t slot) {
    SlotHeader* h = shared_header(shared, slot);
    std::atomic_ref<uint32_t>(h->ready).store(1, std::memory_order_release);
    const uint64_t entry = uint64_t(h->hash) << 32 | uint32_t(slot + 1);
    const size_t mask = shared->index_mask;
    for (size_t i = hash_home(h->hash, mask);; i = (i + 1) & mask) {
        std::atomic_ref<uint64_t> cell(shared->index[i]);
        uint64_t seen = cell.load(std::memory_order_acquire);
        while (seen == 0)
            if (cell.compare_exchange_weak(seen, entry, std::memory_order_release,
                                           std::memory_order_acquire))
                return;
        if (header_holds(shared_header(shared, int32_t(uint32_t(seen)) - 1), shared->tails,
                         shared->tails_size, shared->tails + h->tail_at, h->length, h->hash,
                         h->head))
            return;
    }
}

// Where a lookup found its term: the slot's header (null: not held) and the
// slot as the caller remembers it.
struct FoundSlot {
    SlotHeader* header;
    int32_t remembered;
};

// The slot holding `term`: first the one the caller knows (`vector_slot`,
// may be null), which a hit then needs no index for, then the cache's own
// index, then the shared store's.
FoundSlot find_slot(SignatureCache* cache, const char* term, size_t length, uint32_t hash,
                    uint64_t head, const int32_t* vector_slot) {
    const SharedTermVectors* shared = cache->shared;
    if (vector_slot) {
        const int32_t known = *vector_slot;
        if (filled_slot(cache, known) && slot_holds(cache, known, term, length, hash, head))
            return {slot_header(cache, known), known};
        if (shared && known <= -2 &&
            shared_slot_holds(shared, shared_slot_of(known), term, length, hash, head))
            return {shared_header(shared, shared_slot_of(known)), known};
    }
    const int32_t slot = cache->index[index_find(cache, term, length, hash, head)].slot;
    if (slot >= 0) return {slot_header(cache, slot), slot};
    if (shared) {
        const int32_t held = shared_find(shared, term, length, hash, head);
        if (held >= 0) return {shared_header(shared, held), shared_hint(held)};
    }
    return {nullptr, -1};
}

// Takes the slot at next_slot for `term` (first in, first out: a term
// already there is evicted) and indexes it; its vector is still to be put.
int32_t claim_slot(SignatureCache* cache, const char* term, size_t length, uint32_t hash,
                   uint64_t head, int32_t statistic) {
    const int32_t slot = cache->next_slot;
    if (slot < cache->filled) {
        index_erase(cache, slot);
        cache->tail_live -= tail_bytes(slot_header(cache, slot)->length);
    } else {
        add_slot(cache);
    }
    SlotHeader* h = slot_header(cache, slot);
    *h = SlotHeader{hash, statistic, head, uint32_t(length), PLUS_PENDING, 0, 0};
    if (length > 8) h->tail_at = store_tail(cache, slot, term + 8, length - 8);
    // The erase or the growth may have moved the free position.
    cache->index[index_find(cache, term, length, hash, head)] = TermCacheIndex{hash, slot};
    cache->next_slot = slot + 1 == cache->size ? 0 : slot + 1;
    return slot;
}

// A slot for `term`, as a remembered slot: in the shared store while it has
// room, else in the cache's own.
int32_t claim_any_slot(SignatureCache* cache, const char* term, size_t length, uint32_t hash,
                       uint64_t head, int32_t statistic) {
    if (cache->shared) {
        const int32_t slot = shared_claim(cache->shared, term, length, hash, head, statistic);
        if (slot >= 0) return shared_hint(slot);
    }
    return claim_slot(cache, term, length, hash, head, statistic);
}

// Puts the vector of remembered slot `slot` (-1: none); a shared slot is
// then entered in the shared store's index.
void put_vector(SignatureCache* cache, int32_t slot, const std::vector<uint32_t>& positions,
                size_t plus) {
    if (slot >= 0) {
        fill_slot(cache, slot_header(cache, slot), positions, plus);
    } else if (slot <= -2) {
        fill_slot(cache, shared_header(cache->shared, shared_slot_of(slot)), positions, plus);
        shared_publish(cache->shared, shared_slot_of(slot));
    }
}

// What the weighting reads of a term's statistics: its coll_freq
// (TermFrequencyStatsHash), under tfidf its doc_freq; -1 when no statistics
// are loaded, 0 for an unknown term.
int32_t term_statistic(uint32_t hash) {
    return cfg.weighting == WEIGHT_TFIDF ? TermDocFrequencyHash(hash)
                                         : TermFrequencyStatsHash(hash);
}

}  // namespace

// The statistic is kept with the vector: the statistics do not change while
// signatures are made, except from none to loaded, so a cached "none" is
// asked again. A DRAW_LATER miss's slot may pass to a later miss before the
// draws (in a cache of fewer slots than lanes); CompleteTermDraws fills the
// slot in turn, so that it ends with the later vector.
TermPositions TermVectorAndStatistic(SignatureCache* cache, const char* term, size_t length,
                                     uint32_t hash, int32_t* vector_slot, int32_t* statistic,
                                     DrawMode mode) {
    if (mode == DRAW_NOW && cache) CompleteTermDraws(cache);
    const bool caching = cache && cache->size > 0 && length < TERM_SLOT;
    const uint64_t head = caching ? head_of(term, length) : 0;
    if (caching) {
        const FoundSlot found = find_slot(cache, term, length, hash, head, vector_slot);
        if (vector_slot) *vector_slot = found.remembered;
        if (const SlotHeader* h = found.header) {
            if (h->plus == PLUS_PENDING) CompleteTermDraws(cache);
            *statistic = h->statistic == -1 ? term_statistic(hash) : h->statistic;
            return {h + 1, cache->narrow, cache->vector_entries, h->plus, cache->width};
        }
    }
    *statistic = term_statistic(hash);
    const size_t entries = TermVectorEntries();
    // A term the loaded statistics do not know occurred once in the
    // collection they were gathered from: it would only push out terms that
    // come back.
    const bool keep = caching && entries == cache->vector_entries && *statistic != 0;
    if (mode == DRAW_LATER && entries > 0) {
        const int32_t slot =
            keep ? claim_any_slot(cache, term, length, hash, head, *statistic) : -1;
        if (vector_slot) *vector_slot = slot;
        const int k = cache->pending_count++;
        cache->seed_rows = std::max(cache->seed_rows,
                                    put_seed_words(cfg.seed, term, &cache->seeds[0][k], RANDLANES));
        cache->pending[k] = {nullptr, slot, 0};
        return {nullptr, false, entries, 0, size_t(cfg.width)};
    }
    const size_t plus = generate_term_vector(term, scratch_positions);
    if (keep) {
        const int32_t slot = claim_any_slot(cache, term, length, hash, head, *statistic);
        put_vector(cache, slot, scratch_positions, plus);
        if (vector_slot) *vector_slot = slot;
    }
    return {scratch_positions.data(), false, scratch_positions.size(), plus, size_t(cfg.width)};
}

// Each vector is put in its slot before the next is drawn, so that a slot
// taken again meanwhile ends with the vector of its last term. The
// signatures held back for the draws go out only once all are added.
void CompleteTermDraws(SignatureCache* cache) {
    const int n = cache->pending_count;
    if (n == 0) return;
    cache->pending_count = 0;
    if (!cache->lanes) cache->lanes = std::make_unique<randlanes>();
    randinit_lanes(cache->lanes.get(), cache->seeds, int(cache->seed_rows));
    memset(cache->seeds, 0, sizeof cache->seeds[0] * cache->seed_rows);
    cache->seed_rows = 0;
    for (int k = 0; k < n; ++k) {
        const SignatureCache::PendingDraw& pending = cache->pending[k];
        LaneDraw draw(cache->lanes.get(), k);
        const size_t plus = draw_term_vector(draw, scratch_positions);
        put_vector(cache, pending.slot, scratch_positions, plus);
        const TermPositions v{scratch_positions.data(), false, scratch_positions.size(), plus,
                              size_t(cfg.width)};
        AddTermPositions<uint32_t>(reinterpret_cast<uint32_t*>(pending.values->data()),
                                   pending.values->size(), v, pending.add);
    }
    if (cache->after_draws) cache->after_draws(cache);
}

bool TermVectorCached(const SignatureCache* cache, const char* term) {
    const size_t length = strlen(term);
    if (!cache || cache->size == 0 || length >= TERM_SLOT) return false;
    const uint32_t hash = SuperFastHash(term, int(length));
    return cache->index[index_find(cache, term, length, hash, head_of(term, length))].slot >= 0;
}
