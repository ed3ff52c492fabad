// ISAAC, Bob Jenkins' cryptographic random number generator (32-bit words,
// 256-word state), as published.
#pragma once

#include <cstdint>

// Words of state and of one batch of results: 2^8.
constexpr int RANDSIZL = 8;
constexpr int RANDSIZ = 1 << RANDSIZL;

// One generator: randcnt results not yet drawn (randrsl[0 .. randcnt - 1]),
// the state and the three accumulators of the published algorithm.
struct randctx {
    uint32_t randcnt;
    uint32_t randrsl[RANDSIZ];
    uint32_t randmem[RANDSIZ];
    uint32_t randa, randb, randc;
};

// Initialises the state; with a non-zero flag the 256 result words already in
// `ctx` are the seed. Runs isaac once and leaves 256 results to draw.
void randinit(randctx* ctx, int flag);

// randinit with flag 1 for the result words seed[0 .. words - 1] followed
// by zeros, read straight from `seed`: the result words need not be
// cleared first (isaac overwrites them all).
void randinit_seed(randctx* ctx, const uint32_t* seed, int words);

// Produces the next 256 result words.
void isaac(randctx* ctx);

// One draw in the published order: result words 255 down to 0, then a fresh
// batch.
inline uint32_t isaac_rand(randctx* ctx) {
    if (ctx->randcnt == 0) {
        isaac(ctx);
        ctx->randcnt = RANDSIZ - 1;
    } else {
        --ctx->randcnt;
    }
    return ctx->randrsl[ctx->randcnt];
}

// RANDLANES generators side by side, word i of lane l at [i][l]: one pass
// seeds them all, the seeding's mixes run on the lanes as one vector and
// the isaac steps of the lanes overlap, so that seeding several costs
// little more than seeding one.
constexpr int RANDLANES = 4;
struct randlanes {
    uint32_t randrsl[RANDSIZ][RANDLANES];
    uint32_t randmem[RANDSIZ][RANDLANES];
    uint32_t randa[RANDLANES], randb[RANDLANES], randc[RANDLANES];
};

// randinit_seed for every lane: lane l is seeded with seed[i][l] for
// i < words, zeros after, and holds the 256 results randinit leaves.
void randinit_lanes(randlanes* ctx, const uint32_t (*seed)[RANDLANES], int words);

// The generator of lane `lane` as a randctx whose results are all drawn
// (the next isaac_rand makes its next batch).
void randlane_context(const randlanes* ctx, int lane, randctx* out);
