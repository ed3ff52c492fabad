#include "ISAAC-rand.h"

#include <cstring>
#include <initializer_list>

namespace {

// One word of each of L generators: a vector of L words, or for one
// generator the word itself.
template <int L>
struct Lanes {
    typedef uint32_t type __attribute__((vector_size(4 * L)));
};
template <>
struct Lanes<1> {
    using type = uint32_t;
};
template <int L>
using lane_t = typename Lanes<L>::type;

template <int L>
lane_t<L> load(const uint32_t* row) {
    lane_t<L> v;
    memcpy(&v, row, sizeof v);
    return v;
}

template <int L>
void store(uint32_t* row, lane_t<L> v) {
    memcpy(row, &v, sizeof v);
}

template <class T>
inline void mix(T& a, T& b, T& c, T& d, T& e, T& f, T& g, T& h) {
    a ^= b << 11;
    d += a;
    b += c;
    b ^= c >> 2;
    e += b;
    c += d;
    c ^= d << 8;
    f += c;
    d += e;
    d ^= e >> 16;
    g += d;
    e += f;
    e ^= f << 10;
    h += e;
    f += g;
    f ^= g >> 4;
    a += f;
    g += h;
    g ^= h << 8;
    b += g;
    h += a;
    h ^= a >> 9;
    c += h;
    a += b;
}

// The published isaac for L generators, word i of generator l at
// mm[i * L + l] and r[i * L + l]: two halves, four steps at a time, so that
// the shift of each step is fixed and no step tests its index.
template <int L>
void isaac_lanes(uint32_t* mm, uint32_t* r, uint32_t* randa, uint32_t* randb, uint32_t* randc) {
    uint32_t a[L], b[L];
    for (int l = 0; l < L; ++l) {
        a[l] = randa[l];
        b[l] = randb[l] + (++randc[l]);
    }
    constexpr int half = RANDSIZ / 2;
    // The word of mm selected by bits 2..9 of x (the published ind() macro).
    auto ind = [mm](uint32_t x, int l) { return mm[((x >> 2) & (RANDSIZ - 1)) * L + l]; };
    // Word i of the half being stepped, with the word half a state away.
    auto step = [&](uint32_t* m, const uint32_t* m2, uint32_t* out, int shift) {
        for (int l = 0; l < L; ++l) {
            const uint32_t x = m[l];
            const uint32_t mixed = shift > 0 ? a[l] << shift : a[l] >> -shift;
            a[l] = (a[l] ^ mixed) + m2[l];
            const uint32_t y = ind(x, l) + a[l] + b[l];
            m[l] = y;
            b[l] = ind(y >> RANDSIZL, l) + x;
            out[l] = b[l];
        }
    };
    for (int base : {0, half}) {
        uint32_t* m = mm + base * L;
        const uint32_t* m2 = mm + (base + half) % RANDSIZ * L;
        uint32_t* out = r + base * L;
        for (int i = 0; i < half * L; i += 4 * L) {
            step(m + i, m2 + i, out + i, 13);
            step(m + i + L, m2 + i + L, out + i + L, -6);
            step(m + i + 2 * L, m2 + i + 2 * L, out + i + 2 * L, 2);
            step(m + i + 3 * L, m2 + i + 3 * L, out + i + 3 * L, -16);
        }
    }
    for (int l = 0; l < L; ++l) {
        randb[l] = b[l];
        randa[l] = a[l];
    }
}

// randinit's two seeding passes and its first isaac step for L generators
// laid out as in isaac_lanes; the first pass folds in the rows
// src[0 .. words - 1] and zero for the rest (no pass reads src when it is
// null).
template <int L>
void init_lanes(uint32_t* m, uint32_t* r, uint32_t* randa, uint32_t* randb, uint32_t* randc,
                const uint32_t* src, int words) {
    using T = lane_t<L>;
    for (int l = 0; l < L; ++l) randa[l] = randb[l] = randc[l] = 0;
    T a, b, c, d, e, f, g, h;
    a = b = c = d = e = f = g = h = T{} + 0x9e3779b9u;  // the golden ratio
    for (int i = 0; i < 4; ++i) mix(a, b, c, d, e, f, g, h);

    auto add = [&](const uint32_t* w) {
        a += load<L>(w);
        b += load<L>(w + L);
        c += load<L>(w + 2 * L);
        d += load<L>(w + 3 * L);
        e += load<L>(w + 4 * L);
        f += load<L>(w + 5 * L);
        g += load<L>(w + 6 * L);
        h += load<L>(w + 7 * L);
    };
    auto put = [&](int i) {
        uint32_t* row = m + i * L;
        store<L>(row, a);
        store<L>(row + L, b);
        store<L>(row + 2 * L, c);
        store<L>(row + 3 * L, d);
        store<L>(row + 4 * L, e);
        store<L>(row + 5 * L, f);
        store<L>(row + 6 * L, g);
        store<L>(row + 7 * L, h);
    };
    int i = 0;
    if (src) {
        // The first pass folds in the seed words, zero past `words`...
        for (; i + 8 <= words; i += 8) {
            add(src + i * L);
            mix(a, b, c, d, e, f, g, h);
            put(i);
        }
        if (i < words) {
            uint32_t w[8 * L] = {0};
            memcpy(w, src + i * L, sizeof(uint32_t) * L * size_t(words - i));
            add(w);
            mix(a, b, c, d, e, f, g, h);
            put(i);
            i += 8;
        }
    }
    for (; i < RANDSIZ; i += 8) {
        mix(a, b, c, d, e, f, g, h);
        put(i);
    }
    if (src) {
        // ...and a second pass makes every seed word affect all of m.
        for (i = 0; i < RANDSIZ; i += 8) {
            add(m + i * L);
            mix(a, b, c, d, e, f, g, h);
            put(i);
        }
    }
    isaac_lanes<L>(m, r, randa, randb, randc);
}

}  // namespace

void isaac(randctx* ctx) {
    isaac_lanes<1>(ctx->randmem, ctx->randrsl, &ctx->randa, &ctx->randb, &ctx->randc);
}

void randinit(randctx* ctx, int flag) {
    randinit_seed(ctx, flag ? ctx->randrsl : nullptr, RANDSIZ);
}

void randinit_seed(randctx* ctx, const uint32_t* seed, int words) {
    init_lanes<1>(ctx->randmem, ctx->randrsl, &ctx->randa, &ctx->randb, &ctx->randc, seed,
                  words < RANDSIZ ? words : RANDSIZ);
    ctx->randcnt = RANDSIZ;
}

void randinit_lanes(randlanes* ctx, const uint32_t (*seed)[RANDLANES], int words) {
    init_lanes<RANDLANES>(&ctx->randmem[0][0], &ctx->randrsl[0][0], ctx->randa, ctx->randb,
                          ctx->randc, &seed[0][0], words < RANDSIZ ? words : RANDSIZ);
}

void randlane_context(const randlanes* ctx, int lane, randctx* out) {
    for (int i = 0; i < RANDSIZ; ++i) out->randmem[i] = ctx->randmem[i][lane];
    out->randa = ctx->randa[lane];
    out->randb = ctx->randb[lane];
    out->randc = ctx->randc[lane];
    out->randcnt = 0;
}
