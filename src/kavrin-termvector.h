// Term vectors: drawn from ISAAC seeded by the signature seed and the term's
// bytes, and kept in each thread's term-vector cache and in the store the
// pipeline's workers share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ISAAC-rand.h"
#include "kavrin-hugepages.h"

struct Signature;

// Whether a cache carries a term-vector cache ("TERM-CACHE-SIZE" entries).
enum TermCacheOption { NO_TERM_CACHE = 0, WITH_TERM_CACHE = 1 };

// Term vectors shared by the pipeline's workers (defined in this module),
// so that a term's vector is drawn once in a run rather than once by every
// worker that meets it: a store that terms are only added to, of
// "TERM-CACHE-SIZE" entries, or when that is unset of
// SharedTermVectorsSize(). Once it is full, each worker keeps further terms
// in its own cache.
struct SharedTermVectors;
// Null when the settings cache no term vectors.
SharedTermVectors* NewSharedTermVectors();
// Frees `shared` (may be null); no cache may look in it any more.
void DestroySharedTermVectors(SharedTermVectors* shared);
// Entries of the shared store when TERM-CACHE-SIZE is not set: the
// vocabulary of the loaded term statistics (four times 65536 without
// statistics, what four threads' own caches would hold), within 128 MiB; at
// least 1024.
int32_t SharedTermVectorsSize();

// Term vectors are held sparse: one entry per non-zero component, encoding
// 2 x position for +1 and 2 x position + 1 for -1; every +1 entry comes
// before every -1 entry.
inline int32_t TermEntryPosition(uint32_t entry) { return int32_t(entry >> 1); }
inline int32_t TermEntrySign(uint32_t entry) { return (entry & 1) ? -1 : 1; }

// Per-thread object passed to the signature operations (laid out below);
// carries the term-vector cache and, for one cache per index run,
// ownership of the signature file.
struct SignatureCache;

// The term vector of `term` under the current settings, through the
// term-vector cache of `cache` when it has one (`cache` may be null). The
// entries stay valid until the next call on this thread.
std::span<const uint32_t> TermVector(SignatureCache* cache, const char* term);
// Seeds `ctx` for `term` (seed word, then the term's bytes and a zero byte
// as little-endian words) and runs randinit with flag 1.
void SeedTermGenerator(randctx* ctx, int32_t seed, const char* term);
// The same for a term of `length` bytes whose SuperFastHash the caller
// already has (the cache is keyed by it).
std::span<const uint32_t> TermVectorHashed(SignatureCache* cache, const char* term, size_t length,
                                           uint32_t hash);
// Entries of each indexing thread's term-vector cache when TERM-CACHE-SIZE
// is not set: the vocabulary of the loaded term statistics (65536 without
// statistics), within 128 MiB for all the indexing threads' caches together
// and, beyond four threads, within what four take; at least 1024.
int32_t DefaultTermCacheSize();
// Entries of every term vector under the current settings.
size_t TermVectorEntries();
// Starts loading what a lookup of the term with SuperFastHash `hash` in the
// term-vector cache of `cache` reads: the index cell, or with `slot` (once
// the cell is loaded) the term's slot; with a known `vector_slot` (as for
// SignatureAddHashed, -1: not known) that slot only. A lookup a few terms
// later then finds them in the processor's cache; results do not depend on
// it.
void TermCachePrefetch(const SignatureCache* cache, uint32_t hash, int32_t vector_slot, bool slot);
// True when the term-vector cache of `cache` currently holds `term`.
bool TermVectorCached(const SignatureCache* cache, const char* term);

// What the modules built on the term vectors use.

// The term-vector cache: up to `size` slots, filled and evicted first in,
// first out, and an open-addressing index with linear probing from hash to
// slot. A slot is whole cache lines holding everything a hit reads: a
// header with the term's hash, statistics, first eight bytes and length,
// then the vector's positions, in 16 bits where the width allows (two lines
// at W = 1024, D = 21). The rest of a longer term's text is in a ring of
// bytes in slot order, so that the slots stay small. Nothing is allocated
// per entry; the slots fill storage reserved once and the index grows as
// terms arrive, so that a cache larger than the collection's vocabulary
// costs no memory up front.
struct TermCacheIndex {
    uint32_t hash;  // the term's SuperFastHash
    int32_t slot;   // -1: free
};

// One processor cache line, the unit the slots are made of.
struct alignas(64) CacheLine {
    unsigned char bytes[64];
};

// One object for every layer of the signature operations, so that a
// thread hands the same pointer to the term-vector lookups, the
// accumulation and the writer; each layer keeps its own fields here.
struct SignatureCache {
    int32_t size = 0;           // slots; 0 without a term-vector cache
    size_t vector_entries = 0;  // entries of every vector under the settings
    size_t width = 0;           // W of the vectors
    bool narrow = false;        // positions in 16 bits
    size_t stride = 0;          // lines a slot
    // `filled` slots and their index (a power of two, at least twice `filled`).
    std::vector<CacheLine, HugePageAllocator<CacheLine>> slots;
    // Looked up for every term not remembered.
    std::vector<TermCacheIndex, HugePageAllocator<TermCacheIndex, HOT_TABLE_BYTES>> index;
    int32_t filled = 0;  // slots holding a term
    int32_t next_slot = 0;
    // The held terms' bytes after the first eight, written in turn in a
    // ring (a power of two) and so released oldest first, as the slots are:
    // the tail_live bytes before tail_end, cyclically, are the held ones.
    std::vector<char> tails;
    size_t tail_end = 0;
    size_t tail_live = 0;
    // Misses of SignatureAddHashed waiting for their vectors, which are
    // drawn RANDLANES at a time: each one's seed words in its lane (zero
    // past them, and in every lane not pending), and where its vector goes.
    struct PendingDraw {
        std::vector<int32_t>* values;  // the accumulators it is added into
        int32_t slot;  // as remembered: -1 not cached, -2 - slot in the shared store
        uint32_t add;  // the weight
    };
    std::unique_ptr<randlanes> lanes;
    uint32_t seeds[RANDSIZ][RANDLANES] = {};
    size_t seed_rows = 0;
    PendingDraw pending[RANDLANES];
    int pending_count = 0;
    SharedTermVectors* shared = nullptr;  // looked in after this cache, not owned

    // The signature writer's (kavrin-sigwriter). Signatures written while
    // some of their terms' vectors were pending, in order: they go out once
    // the draws are done, so that the misses of several documents share one
    // drawing of the lanes.
    std::vector<Signature*> held;
    bool owner = false;                  // owns the signature file: every write flushes
    bool collect = false;                // SignatureWrite appends to `records`
    std::vector<unsigned char> records;  // encoded records not yet taken
    std::vector<unsigned char> terms;    // their term-file records
    // Run after every drawing of the pending misses: the writer sets it to
    // write what it held back for them.
    void (*after_draws)(SignatureCache* cache) = nullptr;
};

// Sets up the term-vector cache of a new `cache`: with WITH_TERM_CACHE and
// a size of TERM-CACHE-SIZE, or when that is unset DefaultTermCacheSize()
// (a quarter of it beside a `shared` store, which the cache then looks in
// after its own and adds new vectors to while it has room).
void InitTermVectorCache(SignatureCache* cache, TermCacheOption term_cache,
                         SharedTermVectors* shared);

// A term vector as the adds read it: the positions of its +1 entries, then
// those of its -1 entries (uint16_t when narrow, else uint32_t), every one
// below `width`.
struct TermPositions {
    const void* positions;
    bool narrow;
    size_t count, plus;
    size_t width;
};

// How TermVectorAndStatistic treats a miss: its vector drawn at once, or
// (for SignatureAddHashed) left to CompleteTermDraws, which draws several
// together.
enum DrawMode { DRAW_NOW, DRAW_LATER };

// The term vector of a term of `length` bytes and SuperFastHash `hash`,
// and in `statistic` what the weighting reads of its statistics (its
// coll_freq, under tfidf its doc_freq; -1 without statistics, 0 for an
// unknown term), both kept in the cache (`cache` may be null);
// `vector_slot` as for SignatureAddHashed. With DRAW_LATER a miss returns
// no positions: it waits, last in cache->pending, for CompleteTermDraws,
// and the caller fills in where its vector goes.
TermPositions TermVectorAndStatistic(SignatureCache* cache, const char* term, size_t length,
                                     uint32_t hash, int32_t* vector_slot, int32_t* statistic,
                                     DrawMode mode);
// Draws the vectors of the waiting misses, their generators seeded side by
// side, puts them in their slots and adds them into their accumulators;
// then runs cache->after_draws.
void CompleteTermDraws(SignatureCache* cache);

// Adds `add` at the +1 positions of `v` and subtracts it at its -1
// positions; sums wrap in unsigned 32-bit arithmetic, the same bits as two's
// complement. Only accumulators narrower than the vector's width need a
// bounds test.
template <class Position>
void AddTermPositions(uint32_t* values, size_t size, const TermPositions& v, uint32_t add) {
    const Position* p = static_cast<const Position*>(v.positions);
    if (v.width <= size) {
        const size_t plus = v.plus, count = v.count;
#pragma GCC unroll 8
        for (size_t k = 0; k < plus; ++k) values[p[k]] += add;
#pragma GCC unroll 8
        for (size_t k = plus; k < count; ++k) values[p[k]] -= add;
        return;
    }
    for (size_t k = 0; k < v.count; ++k)
        if (p[k] < size) values[p[k]] += k < v.plus ? add : 0u - add;
}
