#include "ISAAC-rand.h"

#include <initializer_list>

namespace {

// Word of `mm` selected by bits 2..9 of x (the published ind() macro).
inline uint32_t ind(const uint32_t* mm, uint32_t x) { return mm[(x >> 2) & (RANDSIZ - 1)]; }

inline void mix(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e, uint32_t& f,
                uint32_t& g, uint32_t& h) {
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

}  // namespace

void isaac(randctx* ctx) {
    // The published loop: two halves, four steps at a time, so that the
    // shift of each step is fixed and no step tests its index.
    uint32_t* mm = ctx->randmem;
    uint32_t* r = ctx->randrsl;
    uint32_t a = ctx->randa;
    uint32_t b = ctx->randb + (++ctx->randc);
    constexpr int half = RANDSIZ / 2;
    auto step = [&](uint32_t mix, uint32_t* m, const uint32_t* m2, uint32_t* out) {
        const uint32_t x = *m;
        a = mix + *m2;
        const uint32_t y = ind(mm, x) + a + b;
        *m = y;
        b = ind(mm, y >> RANDSIZL) + x;
        *out = b;
    };
    for (int base : {0, half}) {
        uint32_t* m = mm + base;
        const uint32_t* m2 = mm + (base + half) % RANDSIZ;
        uint32_t* out = r + base;
        for (int i = 0; i < half; i += 4) {
            step(a ^ (a << 13), m + i, m2 + i, out + i);
            step(a ^ (a >> 6), m + i + 1, m2 + i + 1, out + i + 1);
            step(a ^ (a << 2), m + i + 2, m2 + i + 2, out + i + 2);
            step(a ^ (a >> 16), m + i + 3, m2 + i + 3, out + i + 3);
        }
    }
    ctx->randb = b;
    ctx->randa = a;
}

namespace {

// randinit's two seeding passes and its first isaac step; the first pass
// folds in src[0 .. words - 1] and zero for the rest (no pass reads src
// when it is null).
void init_from(randctx* ctx, const uint32_t* src, int words) {
    uint32_t* m = ctx->randmem;
    ctx->randa = ctx->randb = ctx->randc = 0;
    uint32_t a, b, c, d, e, f, g, h;
    a = b = c = d = e = f = g = h = 0x9e3779b9;  // the golden ratio
    for (int i = 0; i < 4; ++i) mix(a, b, c, d, e, f, g, h);

    auto add = [&](const uint32_t* w) {
        a += w[0];
        b += w[1];
        c += w[2];
        d += w[3];
        e += w[4];
        f += w[5];
        g += w[6];
        h += w[7];
    };
    auto store = [&](int i) {
        m[i] = a;
        m[i + 1] = b;
        m[i + 2] = c;
        m[i + 3] = d;
        m[i + 4] = e;
        m[i + 5] = f;
        m[i + 6] = g;
        m[i + 7] = h;
    };
    int i = 0;
    if (src) {
        // The first pass folds in the seed words, zero past `words`...
        for (; i + 8 <= words; i += 8) {
            add(src + i);
            mix(a, b, c, d, e, f, g, h);
            store(i);
        }
        if (i < words) {
            uint32_t w[8] = {0};
            for (int k = 0; i + k < words; ++k) w[k] = src[i + k];
            add(w);
            mix(a, b, c, d, e, f, g, h);
            store(i);
            i += 8;
        }
    }
    for (; i < RANDSIZ; i += 8) {
        mix(a, b, c, d, e, f, g, h);
        store(i);
    }
    if (src) {
        // ...and a second pass makes every seed word affect all of m.
        for (i = 0; i < RANDSIZ; i += 8) {
            add(m + i);
            mix(a, b, c, d, e, f, g, h);
            store(i);
        }
    }

    isaac(ctx);
    ctx->randcnt = RANDSIZ;
}

}  // namespace

void randinit(randctx* ctx, int flag) { init_from(ctx, flag ? ctx->randrsl : nullptr, RANDSIZ); }

void randinit_seed(randctx* ctx, const uint32_t* seed, int words) {
    init_from(ctx, seed, words < RANDSIZ ? words : RANDSIZ);
}
