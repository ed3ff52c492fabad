// Term vectors, the term-vector cache, term weights, accumulation and
// flattening; the document record; the signature settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ISAAC-rand.h"
#include "kavrin-config.h"
#include "kavrin-document.h"
#include "kavrin-signature.h"
#include "kavrin-sigsettings.h"
#include "kavrin-sigwriter.h"
#include "kavrin-stats.h"
#include "kavrin-termvector.h"
#include "superfasthash.h"

namespace {

// Puts the six settings in place and only then calls Signature_InitCfg, which turns the overrides
// into what SignatureSettings returns. Overrides outlive the test that made them, so a test states
// each value it depends on here. Signatures and caches have to be created after this call, because
// they take their width and size from it. The default cache_size of 0 means no term cache.
void Configure(int width, int density, const char* method = "TRADITIONAL", int seed = 0,
               int cache_size = 0) {
    ConfigOverride("SIGNATURE-WIDTH", std::to_string(width).c_str());
    ConfigOverride("SIGNATURE-DENSITY", std::to_string(density).c_str());
    ConfigOverride("SIGNATURE-SEED", std::to_string(seed).c_str());
    ConfigOverride("MAX-DOCNAME-LENGTH", "16");
    ConfigOverride("TERM-CACHE-SIZE", std::to_string(cache_size).c_str());
    ConfigOverride("SIGNATURE-METHOD", method);
    Signature_InitCfg();
}

// Writes each entry's sign at its position in a zeroed vector of the configured width, so the
// settings must still be those the entries were made under. A position outside the width throws
// through at(). A repeated position is overwritten, not summed, so repeats do not show in the
// result.
std::vector<int32_t> Dense(std::span<const uint32_t> entries) {
    std::vector<int32_t> v(size_t(SignatureSettings().width), 0);
    for (uint32_t e : entries) v.at(size_t(TermEntryPosition(e))) = TermEntrySign(e);
    return v;
}

// Without a cache the vector is generated anew, which gives the tests their reference value. The
// result is a copy and so stays valid whatever the cache evicts later.
std::vector<int32_t> VectorOf(const char* term, SignatureCache* cache = nullptr) {
    return Dense(TermVector(cache, term));
}

// Counts the +1 and -1 entries; other values would count as neither.
std::pair<int, int> Signs(const std::vector<int32_t>& v) {
    int plus = 0, minus = 0;
    for (int32_t x : v) {
        plus += x == 1;
        minus += x == -1;
    }
    return {plus, minus};
}

// The vector drawn by the dense rule, straight from the draw sequence.
std::vector<int32_t> ModelVector(const char* term) {
    const SignatureConfig& c = SignatureSettings();
    const uint32_t w = uint32_t(c.width), d = uint32_t(c.density);
    std::vector<int32_t> v(w, 0);
    randctx ctx;
    SeedTermGenerator(&ctx, c.seed, term);
    if (c.method == TRADITIONAL) {
        // The positive half is drawn first, then the negative half, from one continuing draw
        // sequence. For W = 1024 and D = 21, W / D is 48 and each sign gets 24 positions. Swapping
        // the signs or restarting the generator between them would give another vector.
        for (int32_t sign : {1, -1})
            for (uint32_t k = 0; k < (w / d) / 2; ++k) {
                uint32_t p;
                // A draw that lands on a set position is spent and the next one is tried, so
                // collisions shift all later draws. With W = 64 and D = 1 the loop goes on until
                // the last free position comes up.
                do p = isaac_rand(&ctx) % w;
                while (v[p] != 0);
                v[p] = sign;
            }
    } else {
        uint32_t p = 0, set = 0;
        // When D exceeds W the quotient is 0 and the vector stays all zero without a single draw.
        while (set < w / d) {
            uint32_t r = isaac_rand(&ctx);
            // One draw gives both step and sign. The remainder makes a step of 1 to 2D - 1, which
            // averages D, and the parity of the quotient makes the sign. For D = 21 and r = 100:
            // 100 % 41 = 18, so the step is 19; 100 / 41 = 2 is even, so the sign is -1.
            p = (p + r % (2 * d - 1) + 1) % w;
            // After wrapping round, the walk can meet a set position. That draw then sets nothing,
            // but the walk still continues from the new place.
            if (v[p] == 0) {
                v[p] = (r / (2 * d - 1)) % 2 ? 1 : -1;
                ++set;
            }
        }
    }
    return v;
}

// The multiplier SignatureAdd uses for a term with factor 1 (whatever
// statistics this process has loaded).
int32_t WeightOf(const char* term, int32_t tf, int32_t dl) {
    return TermWeight(tf, dl, TermFrequencyStats(term), total_terms);
}

std::vector<int32_t> Scaled(const std::vector<int32_t>& v, int32_t m) {
    std::vector<int32_t> out(v.size());
    // The product is taken in unsigned arithmetic so that it wraps modulo 2^32, as the
    // accumulators are expected to; a signed overflow would be undefined behaviour.
    for (size_t i = 0; i < v.size(); ++i) out[i] = int32_t(uint32_t(v[i]) * uint32_t(m));
    return out;
}

}  // namespace

TEST(TermVector, CountsPerMethod) {
    struct {
        const char* method;
        // A plus of -1 marks the cases where only the total is fixed: SKIP takes each sign from a
        // draw, so the split varies with the term.
        int width, density, plus, minus;
    } cases[] = {
        {"TRADITIONAL", 1024, 21, 24, 24},
        {"TRADITIONAL", 64, 1, 32, 32},  // every entry set
        {"TRADITIONAL", 8, 9, 0, 0},     // D > W
        {"TRADITIONAL", 64, 33, 0, 0},   // W / D = 1 gives no pair
        {"TRADITIONAL", 4096, 21, 97, 97},
        {"SKIP", 1024, 21, -1, -1},  // 48 entries in all
        {"SKIP", 8, 9, 0, 0},
        {"SKIP", 64, 1, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " W=" + std::to_string(c.width) +
                     " D=" + std::to_string(c.density));
        Configure(c.width, c.density, c.method);
        for (const char* term : {"river", "a", "x-very-long-term-beyond-small-strings"}) {
            const std::vector<int32_t> v = VectorOf(term);
            const auto [plus, minus] = Signs(v);
            if (c.plus >= 0) {
                EXPECT_EQ(plus, c.plus) << term;
                EXPECT_EQ(minus, c.minus) << term;
            } else {
                EXPECT_EQ(plus + minus, c.width / c.density) << term;
                // With 48 or 64 drawn signs, finding only one kind would point to a sign that does
                // not follow the draws.
                EXPECT_GT(plus, 0) << term;
                EXPECT_GT(minus, 0) << term;
            }
            // Dense folds a repeated position into one, so a list with repeats would be longer
            // than the count of nonzero positions.
            EXPECT_EQ(TermVector(nullptr, term).size(), size_t(plus + minus)) << "entries repeat";
        }
    }
}

// Compares whole vectors with ModelVector, so the order in which draws are used counts as well as
// the totals. The cases include negative seeds, a method name in lower case, the empty term and
// one of 35 characters.
TEST(TermVector, MatchesDenseRuleOfTheDrawSequence) {
    struct {
        const char* method;
        int width, density, seed;
    } cases[] = {
        {"TRADITIONAL", 1024, 21, 0}, {"TRADITIONAL", 64, 4, -5}, {"TRADITIONAL", 24, 1, 7},
        {"SKIP", 1024, 21, 0},        {"skip", 64, 4, -5},        {"SKIP", 40, 3, 123456789},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " W=" + std::to_string(c.width) +
                     " D=" + std::to_string(c.density) + " seed=" + std::to_string(c.seed));
        Configure(c.width, c.density, c.method, c.seed);
        for (const char* term : {"river", "", "z", "0123456789abcdef0123456789abcdef012"})
            EXPECT_EQ(VectorOf(term), ModelVector(term)) << term;
    }
}

// Every step is one position: draw k sets position k + 1 (wrapping to 0
// last), its sign the parity of the draw.
TEST(TermVector, SkipWithDensityOneSetsEveryPositionInOrder) {
    // With D = 1 the modulus 2D - 1 is 1, so the remainder is 0, each step is 1, and the quotient
    // is the draw itself.
    Configure(16, 1, "SKIP", 99);
    const std::vector<int32_t> v = VectorOf("river");
    randctx ctx;
    SeedTermGenerator(&ctx, 99, "river");
    for (size_t k = 0; k < 16; ++k) EXPECT_EQ(v[(k + 1) % 16], isaac_rand(&ctx) % 2 ? 1 : -1) << k;
}

TEST(TermVector, PositiveEntriesComeFirst) {
    for (const char* method : {"TRADITIONAL", "SKIP"}) {
        Configure(1024, 21, method);
        const std::span<const uint32_t> entries = TermVector(nullptr, "river");
        // SKIP draws its signs in mixed order, so there the entries have to be grouped by sign
        // after drawing. TRADITIONAL already draws the positive ones first.
        EXPECT_TRUE(std::is_partitioned(entries.begin(), entries.end(), [](uint32_t e) {
            return TermEntrySign(e) == 1;
        })) << method;
    }
}

TEST(TermVector, DependsOnTermAndSeedOnly) {
    Configure(1024, 21, "TRADITIONAL", 0);
    const std::vector<int32_t> river = VectorOf("river");
    // Two generations of the same term must agree, which requires the generator to be seeded
    // afresh for each term and not carried on from the last one.
    EXPECT_EQ(VectorOf("river"), river);
    EXPECT_NE(VectorOf("rivers"), river);
    EXPECT_NE(VectorOf("River"), river);
    Configure(1024, 21, "TRADITIONAL", 1);
    EXPECT_NE(VectorOf("river"), river);
    // Term and seed are back to those of the first vector here, so the difference comes from the
    // method alone.
    Configure(1024, 21, "SKIP", 0);
    EXPECT_NE(VectorOf("river"), river);
}

TEST(TermVector, AbsentSeedIsSeedZero) {
    // The threadsafe style starts the test program again for the child, running just this test.
    // That matters because Configure sets SIGNATURE-SEED in other tests, and the key has to be
    // absent here.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Both vectors are built and compared inside the child, since settings made there do not reach
    // the parent. The verdict goes to stderr because that is the stream EXPECT_EXIT matches.
    EXPECT_EXIT(
        {
            ConfigOverride("SIGNATURE-WIDTH", "256");
            ConfigOverride("SIGNATURE-DENSITY", "8");
            ConfigOverride("MAX-DOCNAME-LENGTH", "8");
            ConfigOverride("SIGNATURE-METHOD", "TRADITIONAL");
            Signature_InitCfg();
            const std::vector<int32_t> absent = VectorOf("river");
            ConfigOverride("SIGNATURE-SEED", "0");
            Signature_InitCfg();
            fprintf(stderr, absent == VectorOf("river") ? "same" : "different");
            exit(0);
        },
        ::testing::ExitedWithCode(0), "^same$");
}

TEST(TermVector, CacheEvictsFirstInFirstOut) {
    Configure(1024, 21, "TRADITIONAL", 3, 2);
    SignatureCache* cache = NewSignatureCache(CACHE_NOT_OWNER, WITH_TERM_CACHE);
    const char* b = "b-a-term-longer-than-any-small-string-buffer";
    const char* c = "c-another-term-longer-than-small-string-buffers";
    // The third step tells first in, first out from least recently used: it hits a, yet the fourth
    // step still evicts a. A cache that renewed entries on a hit would drop b there instead.
    struct {
        const char* term;
        bool a, b, c;  // held after the call
    } steps[] = {
        {"a", true, false, false},  // miss, inserted
        {b, true, true, false},     // miss, inserted
        {"a", true, true, false},   // hit
        {c, false, true, true},     // miss, evicts a, the oldest
        {"a", true, false, true},   // miss, evicts b
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.term);
        // The lookup through the cache comes before the probes below, so they see the state after
        // the step. A hit and a miss must both equal the vector generated without a cache.
        EXPECT_EQ(VectorOf(step.term, cache), VectorOf(step.term));
        // Probing must not insert. If it did, c would already be held in the second step, where it
        // is expected to be absent.
        EXPECT_EQ(TermVectorCached(cache, "a"), step.a);
        EXPECT_EQ(TermVectorCached(cache, b), step.b);
        EXPECT_EQ(TermVectorCached(cache, c), step.c);
    }
    DestroySignatureCache(cache);
}

TEST(TermVector, CachedVectorsStayIdenticalUnderChurn) {
    // The cache holds 3 of the 13 terms, so at each step at least ten of them would miss and slots
    // are reused all the time.
    Configure(256, 4, "SKIP", -11, 3);
    SignatureCache* cache = NewSignatureCache(CACHE_NOT_OWNER, WITH_TERM_CACHE);
    // Terms that share their first eight bytes, or differ only in length,
    // and the longest term extraction makes.
    const std::string longest(127, 'z');
    const char* terms[] = {"a",
                           "bb",
                           "ccc-long-enough-to-leave-the-small-buffer",
                           "d",
                           "e",
                           "ffffffffffffffffffffffffffffffffffffffff",
                           "g",
                           "abcdefg",
                           "abcdefgh",
                           "abcdefghi",
                           "abcdefghij",
                           "abcdefghik",
                           longest.c_str()};
    constexpr size_t kTerms = sizeof terms / sizeof terms[0];
    std::vector<std::vector<int32_t>> fresh;
    // The references are generated without the cache before the churn starts, so nothing the cache
    // does can alter them.
    for (const char* t : terms) fresh.push_back(VectorOf(t));
    unsigned state = 12345;
    for (int i = 0; i < 1000; ++i) {
        // A fixed starting state makes a failure repeatable. Unsigned arithmetic wraps modulo
        // 2^32, and the index is taken from bit 16 upwards because the low bits of such a
        // generator repeat after short periods.
        state = state * 1103515245u + 12345u;
        const size_t k = (state >> 16) % kTerms;
        // Prefetching is only a hint: it never changes what a lookup returns.
        const char* next = terms[(k + 1) % kTerms];
        // The hint is for the next term in the list, not the one looked up, and that term may or
        // may not be held. The third argument runs through -1, 0 and 1 while the last one
        // alternates, so six steps cover every pairing.
        TermCachePrefetch(cache, SuperFastHash(next, int(strlen(next))), i % 3 - 1, i % 2 == 0);
        ASSERT_EQ(VectorOf(terms[k], cache), fresh[k]) << "step " << i << " term " << terms[k];
    }
    DestroySignatureCache(cache);
}

TEST(TermVector, NoCacheWithoutTheOptionOrSize) {
    Configure(64, 4, "TRADITIONAL", 0, 0);
    SignatureCache* sized_zero = NewSignatureCache(CACHE_NOT_OWNER, WITH_TERM_CACHE);
    // The result is dropped: the call is there only to give the cache its chance to insert the
    // term.
    VectorOf("a", sized_zero);
    EXPECT_FALSE(TermVectorCached(sized_zero, "a"));
    // Now the size would allow four terms, so only the missing option can account for the empty
    // cache.
    Configure(64, 4, "TRADITIONAL", 0, 4);
    SignatureCache* no_option = NewSignatureCache(CACHE_NOT_OWNER, NO_TERM_CACHE);
    VectorOf("a", no_option);
    EXPECT_FALSE(TermVectorCached(no_option, "a"));
    DestroySignatureCache(sized_zero);
    DestroySignatureCache(no_option);
}

// The expected values fit L = ln(T x tf / (dl x cf)) and a weight of trunc((1000 x tf - 900) x L).
// For tf 4, dl 100 and T 1000000 with cf taken as 4, L is ln(10000) = 9.2103... and the factor is
// 3100. A cf of -1 means no statistics, while 0 means the term is not in them; the two take
// different paths.
TEST(TermWeight, Formula) {
    struct {
        int32_t tf, dl, cf, total, weight;
        const char* what;
    } cases[] = {
        {3, 50, -1, 0, 3000, "no statistics: 1000 x tf"},
        {3, 7, -1, 123456, 3000, "no statistics, whatever dl and T"},
        {1, 100, 10, 1000000, 690, "ln(1000) = 6.9077..., trunc(100 x L)"},
        {1, 100, 0, 1000000, 921, "absent term: cf = tf, L = ln(T / dl) = 9.2103..."},
        {4, 100, 0, 1000000, 28552, "absent term, tf 4: trunc(3100 x ln(10000)) = 28552"},
        {2, 10, 600000, 1000000, 2000, "L < 0 falls back to 1000 x tf"},
        {1, 1, 1, 1, 1000, "L = 0 falls back to 1000 x tf"},
        {1, 0, 1, 0, 1000, "L not a number falls back to 1000 x tf"},
        {3000000, 1, -1, 0, 2147483647, "clamped above"},
        {-3000000, 1, -1, 0, -2147483647 - 1, "clamped below"},
        {2147483647, 1, 1, 2147483647, 2147483647, "huge L x tf clamped"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TermWeight(c.tf, c.dl, c.cf, c.total), c.weight) << c.what;
}

// With N documents, idf is ln(1 + (N - df + 0.5) / (df + 0.5)). N counts as at least 1, and df is
// kept between 1 and N, so the logarithm stays above zero. A df of -1 stands for no statistics and
// bypasses the idf altogether.
TEST(TfIdfWeight, Formula) {
    struct {
        int32_t tf, df;
        int64_t documents;
        // Selects the factor: the idf itself for a query, its square root otherwise. For df 10 of
        // 1000 that is 4.5573... against 2.1347...
        bool query;
        int32_t weight;
        const char* what;
    } cases[] = {
        {1, 10, 1000, false, 2134, "idf = ln(1 + 990.5 / 10.5) = 4.5573..., trunc(1000 x root)"},
        {3, 10, 1000, false, 6404, "linear in tf: trunc(3000 x 2.1348...)"},
        {1, 10, 1000, true, 4557, "a query term: the idf itself"},
        {1, 0, 1000, false, 2550, "unknown term: df 1, idf = ln(1 + 999.5 / 1.5) = 6.5032..."},
        {1, 0, 1000, true, 6503, "unknown query term: df 1"},
        {1, 2000, 1000, false, 22, "df above the documents: df = documents, idf 0.00049..."},
        {1, 2000, 1000, true, 0, "the same for a query: trunc(0.49...)"},
        {1, 0, 0, false, 536, "no documents counted: one, idf = ln(4 / 3)"},
        {3, -1, 1000, false, 3000, "no statistics: 1000 x tf"},
        {1, -1, 0, true, 1000, "no statistics, a query: 1000"},
        {3000000, -1, 1000, false, 2147483647, "clamped above"},
        {-3000000, -1, 1000, true, -2147483647 - 1, "clamped below"},
        {2147483647, 1, 1000000000, true, 2147483647, "huge tf x idf clamped"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TfIdfWeight(c.tf, c.df, c.documents, c.query), c.weight) << c.what;
}

// Gives each test its own empty signature and a cache of 16 terms, so no sums or offsets carry
// over from one test to the next.
class Accumulation : public ::testing::Test {
protected:
    void SetUp() override {
        // This has to come first: the cache takes its size, and the signature its 1024
        // accumulators, from the settings.
        Configure(1024, 21, "TRADITIONAL", 5, 16);
        cache = NewSignatureCache(CACHE_NOT_OWNER, WITH_TERM_CACHE);
        sig = NewSignature("doc");
    }
    void TearDown() override {
        SignatureDestroy(sig);
        DestroySignatureCache(cache);
    }
    SignatureCache* cache = nullptr;
    Signature* sig = nullptr;
};

TEST_F(Accumulation, TermAddsWeightTimesVector) {
    SignatureAdd(cache, sig, "river", 3, 50, 0);
    SignatureAdd(cache, sig, "lake", 1, 50, 0);
    // The multiplier is computed, not written as 3000, because it depends on the term statistics
    // the process has loaded. The vectors are generated without the cache that SignatureAdd used.
    std::vector<int32_t> expected = Scaled(VectorOf("river"), WeightOf("river", 3, 50));
    const std::vector<int32_t> lake = Scaled(VectorOf("lake"), WeightOf("lake", 1, 50));
    for (size_t i = 0; i < expected.size(); ++i) expected[i] += lake[i];
    EXPECT_EQ(sig->values, expected);
    // The plain number holds only when no statistics are loaded: 1000 x 3.
    if (TermFrequencyStats("river") == -1) {
        EXPECT_EQ(WeightOf("river", 3, 50), 3000);
    }
}

TEST_F(Accumulation, WeightedTerms) {
    const int32_t w = WeightOf("river", 1, 3);
    struct {
        const char* text;
        int weighted;
        // With the weighted flag set, the text is split at its first colon, so a:b:c is the term a
        // followed by b:c. Text that does not begin with a finite decimal number counts as factor
        // 0, while anything after a valid number is ignored, as in 2e0junk.
        const char* term;  // vector expected
        double factor;
    } cases[] = {
        {"river:0.5", 1, "river", 0.5},
        {"river:0.5", 0, "river:0.5", 1.0},  // unweighted: the colon is part of the term
        {"river: 2", 1, "river", 2.0},       // leading white space before the number
        {"river:x", 1, "river", 0.0},
        {"a:b:c", 1, "a", 0.0},
        {"river:-1.5", 1, "river", -1.5},  // reverses the contribution
        {"river:0x10", 1, "river", 0.0},   // decimal only
        {"river:nan", 1, "river", 0.0},
        {"river:inf", 1, "river", 0.0},
        {"river:2e0junk", 1, "river", 2.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.weighted ? " weighted" : " unweighted"));
        // A new signature for each case, because contributions add up.
        Signature* s = NewSignature("q");
        SignatureAdd(cache, s, c.text, 1, 3, c.weighted);
        const int32_t weight = std::string(c.term) == "river" ? w : WeightOf(c.term, 1, 3);
        // The factor is applied to the integer weight and the product is cut towards zero before
        // it multiplies the vector. With a weight of 1000, a factor of -1.5 gives -1500 and flips
        // every sign.
        EXPECT_EQ(s->values, Scaled(VectorOf(c.term), int32_t(std::trunc(weight * c.factor))));
        SignatureDestroy(s);
    }
}

TEST_F(Accumulation, ZeroFactorStillRecordsOffsets) {
    // The final range mixes two calls: the begin comes from lake (7) and the end from river (45).
    // The third range, 20 to 30, lies inside and must change neither. All three factors read as 0,
    // so the accumulators stay untouched.
    SignatureAddOffset(cache, sig, "river:x", 1, 3, 40, 45, 1);
    SignatureAddOffset(cache, sig, "lake:x", 1, 3, 7, 12, 1);
    SignatureAddOffset(cache, sig, "pond:x", 1, 3, 20, 30, 1);
    EXPECT_EQ(sig->values, std::vector<int32_t>(1024, 0));
    EXPECT_EQ(sig->offset_begin, 7);
    EXPECT_EQ(sig->offset_end, 45);
}

TEST_F(Accumulation, HugeMultiplierClampsAndSumsWrap) {
    // The product is far outside 32 bits, so it is limited to 2^31 - 1 before it is added. Only
    // the multiplier is clamped; the running sum is not.
    SignatureAdd(cache, sig, "river:1e300", 1, 3, 1);
    const std::vector<int32_t> v = VectorOf("river");
    EXPECT_EQ(sig->values, Scaled(v, 2147483647));
    SignatureAdd(cache, sig, "river:1e300", 1, 3, 1);  // 2 x (2^31 - 1) wraps to -2
    EXPECT_EQ(sig->values, Scaled(v, -2));
    SignatureAddWeighted(cache, sig, "river", 1, 3, -1e300);  // clamped to -2^31
    // In 32 bits, -2 plus -2^31 is 0xfffffffe + 0x80000000 = 0x7ffffffe, or 2147483646. At the -1
    // positions the sum is 2 + 0x80000000 = 0x80000002, which is just what Scaled gives for
    // -2147483646.
    EXPECT_EQ(sig->values, Scaled(v, int32_t(uint32_t(-2) + uint32_t(0x80000000u))));
}

TEST_F(Accumulation, EmptySignature) {
    EXPECT_EQ(sig->name, "doc");
    EXPECT_EQ(sig->values, std::vector<int32_t>(1024, 0));
    // The two start values are the far ends for a minimum and a maximum, so the first recorded
    // offsets replace both.
    EXPECT_EQ(sig->offset_begin, 2147483647);
    EXPECT_EQ(sig->offset_end, -1);
    // The buffers start with a nonzero pattern to show that flattening writes all 1024 / 8 = 128
    // bytes and does not merely set bits in what is already there.
    std::vector<unsigned char> bits(128, 0xaa), mask(128, 0xaa);
    FlattenSignature(sig, bits.data(), mask.data());
    EXPECT_EQ(bits, std::vector<unsigned char>(128, 0));
    EXPECT_EQ(mask, std::vector<unsigned char>(128, 0));
}

TEST(Flatten, BitOrderForWidthEight) {
    Configure(8, 2);
    Signature* sig = NewSignature("w8");
    // A bit is set for a value above zero and a mask bit for any nonzero value. A zero and a
    // negative value both leave the bit clear, and only the mask tells them apart. This gives
    // 10010001 and 11010011.
    sig->values = {5, -5, 0, 1, 0, 0, -1, 2147483647};
    unsigned char bits = 0, mask = 0;
    FlattenSignature(sig, &bits, &mask);
    EXPECT_EQ(bits, 0x91);  // entries 0, 3, 7: entry 0 is the most significant bit
    EXPECT_EQ(mask, 0xd3);  // entries 0, 1, 3, 6, 7
    unsigned char only_mask = 0;
    // Either output may be null and is then skipped, without changing the other.
    FlattenSignature(sig, nullptr, &only_mask);
    EXPECT_EQ(only_mask, 0xd3);
    FlattenSignature(sig, &bits, nullptr);
    EXPECT_EQ(bits, 0x91);
    SignatureDestroy(sig);
}

TEST(Flatten, SecondByteHoldsEntriesEightToFifteen) {
    Configure(16, 2);
    Signature* sig = NewSignature("w16");
    sig->values[8] = 1;
    // The smallest int32 has no positive counterpart, so a sign test that negates the value would
    // overflow here. It must set its mask bit, the lowest of the byte, and no sign bit: 0x80 +
    // 0x01 = 0x81.
    sig->values[15] = -2147483647 - 1;
    unsigned char bits[2], mask[2];
    FlattenSignature(sig, bits, mask);
    EXPECT_EQ(bits[0], 0);
    EXPECT_EQ(bits[1], 0x80);
    EXPECT_EQ(mask[1], 0x81);
    SignatureDestroy(sig);
}

// Accumulators short of a whole byte read as zeros past their end.
TEST(Flatten, PartialLastByteIsPaddedWithZeros) {
    Configure(16, 2);
    Signature* sig = NewSignature("w11");
    // The assignment shortens the vector to 11 entries although the configured width is 16, while
    // the output still fills two bytes. Entries 8 to 10 are -3, 4 and 1, which make the bits 011
    // and the mask 111 at the top of the second byte.
    sig->values = {1, 0, 0, 0, 0, 0, 0, 0, -3, 4, 1};
    unsigned char bits[2], mask[2];
    FlattenSignature(sig, bits, mask);
    EXPECT_EQ(bits[0], 0x80);
    EXPECT_EQ(mask[0], 0x80);
    EXPECT_EQ(bits[1], 0x60);  // entries 9 and 10
    EXPECT_EQ(mask[1], 0xe0);  // entries 8, 9 and 10; 11 to 15 do not exist
    SignatureDestroy(sig);
}

TEST(SignatureRecord, SetValuesFillDoublesAndPrint) {
    Configure(256, 8);
    Signature* sig = NewSignature("doc-1");
    Document* doc = NewDocument("doc-1");
    doc->text_length = 17;
    doc->total_terms = 9;
    doc->unique_terms = 4;
    // A nonzero value is planted first so that the check below can see the field being reset.
    sig->reserved1 = 77;
    SignatureSetValues(sig, doc);
    EXPECT_EQ(sig->unique_terms, 4);
    EXPECT_EQ(sig->text_length, 17);
    EXPECT_EQ(sig->total_terms, 9);
    // Quality is the text length, 17, and not one of the term counts.
    EXPECT_EQ(sig->quality, 17);
    EXPECT_EQ(sig->reserved1, 0);
    EXPECT_EQ(sig->reserved2, 0);
    // The signature is used further after this, so it must not depend on the document it took its
    // values from.
    FreeDocument(doc);

    std::vector<double> reals(256, 0.0);
    reals[0] = 0.25;
    reals[1] = -3;
    // NaN is not greater than zero, so it becomes -1, as do the plain zeros. The entry 1e-300 must
    // become 1; narrowing it to float would turn it into 0 and lose that.
    reals[2] = std::nan("");
    reals[200] = 1e-300;
    SignatureFillDoubles(sig, reals.data());
    std::vector<int32_t> expected(256, -1);
    expected[0] = expected[200] = 1;
    EXPECT_EQ(sig->values, expected);

    ::testing::internal::CaptureStdout();
    SignaturePrint(sig);
    // Each value is followed by a space, the last one included. Entry 200 is also 1 but lies past
    // the printed part.
    std::string printed = "1 ";
    for (int i = 1; i < 128; ++i) printed += "-1 ";
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), printed + "\n");  // the first 128 only
    SignatureDestroy(sig);

    Configure(8, 2);
    // This signature has fewer than 128 entries, so printing has to stop at its own length.
    sig = NewSignature("short");
    sig->values[3] = -12;
    ::testing::internal::CaptureStdout();
    SignaturePrint(sig);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "0 0 0 -12 0 0 0 0 \n");
    SignatureDestroy(sig);
}

TEST(Document, RecordLifecycle) {
    Document* doc = NewDocument(nullptr);
    EXPECT_EQ(doc->docid, nullptr);
    EXPECT_EQ(doc->text, nullptr);
    EXPECT_EQ(doc->text_length, 0);
    EXPECT_EQ(doc->total_terms, 0);
    EXPECT_EQ(doc->unique_terms, 0);
    FreeDocument(doc);  // nothing but the record to release

    char id[] = "WSJ-1";
    doc = NewDocument(id);
    // Changing the caller's buffer after the call would show through if the record had kept the
    // pointer.
    id[0] = 'X';
    EXPECT_STREQ(doc->docid, "WSJ-1");  // a private copy
    const char bytes[] = "ab\0cd";
    doc->text = static_cast<char*>(malloc(sizeof bytes));
    // Copies 6 bytes, the closing NUL included, while text_length is set to 5. A length found by
    // strlen would stop at the inner NUL and give 2.
    memcpy(doc->text, bytes, sizeof bytes);
    doc->text_length = 5;
    EXPECT_EQ(DocumentQuality(doc), 5);  // NUL bytes count
    FreeDocument(doc);
}

TEST(SignatureSettings, MethodTextAndUnknownMethod) {
    // The method is matched without regard to case, but method_text keeps the spelling given.
    Configure(64, 4, "skip");
    EXPECT_EQ(SignatureSettings().method, SKIP);
    EXPECT_STREQ(SignatureSettings().method_text, "skip");
    // The exit happens in a child process, so the bogus method never reaches the settings of this
    // one.
    EXPECT_EXIT(Configure(64, 4, "bogus"), ::testing::ExitedWithCode(1),
                "^Unknown SIGNATURE-METHOD value bogus \\(expected TRADITIONAL or SKIP\\)\n$");
    Configure(64, 4, "Traditional");
    EXPECT_EQ(SignatureSettings().method, TRADITIONAL);
    ConfigOverride("SIGNATURE-WIDTH", "+128");
    Signature_InitCfg();
    EXPECT_EQ(SignatureSettings().width, 128);
    // This override is made in the parent and inherited by the child, so unlike the bogus method
    // above it stays in force after the check.
    ConfigOverride("SIGNATURE-WIDTH", "128xyz");
    EXPECT_EXIT(Signature_InitCfg(), ::testing::ExitedWithCode(1),
                "^SIGNATURE-WIDTH 128xyz is not a number: write a decimal integer\n$");
    // Replaces the malformed width, which would otherwise end the run at the next
    // Signature_InitCfg that did not set its own.
    ConfigOverride("SIGNATURE-WIDTH", "64");
}

TEST(SignatureSettings, MissingOrInvalidKeysEndTheRun) {
    // The cases also fix the order of the checks: width, density, name length, method, with the
    // first failure ending the run. A width of 100 on its own is reported as invalid, not the
    // density as missing. A name length of 0 passes, since the complaint moves on to the method.
    // The width 4294967296 is 2^32, which would look like 0 if it were cut to 32 bits before the
    // range check.
    struct {
        std::vector<std::pair<const char*, const char*>> keys;
        const char* message;
    } cases[] = {
        {{}, "^SIGNATURE-WIDTH unspecified\n$"},
        {{{"SIGNATURE-DENSITY", "4"}, {"MAX-DOCNAME-LENGTH", "8"}, {"SIGNATURE-METHOD", "SKIP"}},
         "^SIGNATURE-WIDTH unspecified\n$"},
        {{{"SIGNATURE-WIDTH", "64"}}, "^SIGNATURE-DENSITY unspecified\n$"},
        {{{"SIGNATURE-WIDTH", "64"}, {"SIGNATURE-METHOD", "SKIP"}},
         "^SIGNATURE-DENSITY unspecified\n$"},
        {{{"SIGNATURE-WIDTH", "64"}, {"SIGNATURE-DENSITY", "4"}},
         "^MAX-DOCNAME-LENGTH unspecified\n$"},
        {{{"SIGNATURE-WIDTH", "64"}, {"SIGNATURE-DENSITY", "4"}, {"MAX-DOCNAME-LENGTH", "0"}},
         "^SIGNATURE-METHOD unspecified\n$"},
        {{{"SIGNATURE-WIDTH", "100"}}, "SIGNATURE-WIDTH must be a positive multiple of 8, not 100"},
        {{{"SIGNATURE-WIDTH", "0"}}, "SIGNATURE-WIDTH must be a positive multiple of 8, not 0"},
        {{{"SIGNATURE-WIDTH", "-64"}}, "SIGNATURE-WIDTH must be a positive multiple of 8, not -64"},
        {{{"SIGNATURE-WIDTH", "wide"}}, "SIGNATURE-WIDTH wide is not a number"},
        {{{"SIGNATURE-WIDTH", "4294967296"}}, "SIGNATURE-WIDTH 4294967296 is out of range"},
        {{{"SIGNATURE-WIDTH", "64"}, {"SIGNATURE-DENSITY", "0"}},
         "SIGNATURE-DENSITY must be at least 1, not 0"},
        {{{"SIGNATURE-WIDTH", "64"}, {"SIGNATURE-DENSITY", "4"}, {"MAX-DOCNAME-LENGTH", "-1"}},
         "MAX-DOCNAME-LENGTH must be 0 or more, not -1"},
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process holds no keys
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Signature_InitCfg has to exit by itself: a child that ran to the end of the block would
        // fail the test. Messages without ^ and $ need only occur somewhere in the output.
        EXPECT_EXIT(
            {
                for (const auto& [key, value] : c.keys) ConfigOverride(key, value);
                Signature_InitCfg();
            },
            ::testing::ExitedWithCode(1), c.message);
    }
}

// Many terms through a small cache: every vector as generated, and the
// cache holds exactly the last `size` distinct terms inserted (first in,
// first out), however evictions reshuffle its index.
TEST(TermVector, CacheUnderEvictionMatchesFirstInFirstOut) {
    constexpr int kSize = 37;
    Configure(128, 5, "TRADITIONAL", 3, kSize);
    SignatureCache* cache = NewSignatureCache(CACHE_NOT_OWNER, WITH_TERM_CACHE);
    std::vector<std::string> terms;
    for (int t = 0; t < 300; ++t) {
        char term[16];
        // 7919 and 1000 share no factor, so the 300 names are distinct but come in scattered
        // order: t0, t919, t838 and so on. The model needs distinct names to count correctly.
        snprintf(term, sizeof term, "t%d", t * 7919 % 1000);
        terms.push_back(term);
    }
    std::vector<std::string> fifo;  // the model: inserted terms, oldest first
    unsigned state = 99;
    for (int step = 0; step < 4000; ++step) {
        state = state * 1103515245u + 12345u;
        // A skewed choice, so that some terms hit often and others evict.
        const size_t pick = (state >> 8) % (state % 3 ? 40 : terms.size());
        const std::string& term = terms[pick];
        ASSERT_EQ(VectorOf(term.c_str(), cache), VectorOf(term.c_str())) << "step " << step;
        // The model changes only on a miss; a hit leaves the order alone. On overflow it drops the
        // front, the term inserted longest ago.
        if (std::find(fifo.begin(), fifo.end(), term) == fifo.end()) {
            fifo.push_back(term);
            if (fifo.size() > size_t(kSize)) fifo.erase(fifo.begin());
        }
        // Comparing all 300 terms means a linear search for each, so it is done at every 97th step
        // only. The vector itself is checked at every step.
        if (step % 97 != 0) continue;
        for (const std::string& t : terms) {
            const bool held = std::find(fifo.begin(), fifo.end(), t) != fifo.end();
            ASSERT_EQ(TermVectorCached(cache, t.c_str()), held) << "step " << step << " term " << t;
        }
    }
    DestroySignatureCache(cache);
}

// Long terms keep the text past their first eight bytes apart from their
// slots, in a ring that grows: terms sharing their first eight bytes, of
// every length to the longest cached, through a small cache that evicts
// them first in, first out; vectors stay as generated, in 16-bit positions
// and, past W = 65536, in 32-bit ones.
TEST(TermVector, LongTermsThroughEvictionsMatchFirstInFirstOut) {
    // There are 60 terms, so size 7 evicts constantly while size 60 can hold them all and must
    // never drop one. The last case has positions up to 131071, which do not fit in 16 bits.
    struct {
        int width, density, size;
    } cases[] = {{1024, 21, 7}, {1024, 21, 60}, {131072, 4096, 11}};
    std::vector<std::string> terms;
    // The filler letter repeats every 26 lengths, so lengths 1 and 27 use the same one. Such terms
    // differ in length alone.
    for (size_t length = 1; length < 120; length += 2)  // up to 127 bytes
        terms.push_back(std::string("overlong") + std::string(length, char('a' + length % 26)));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        SCOPED_TRACE(c.size);
        Configure(c.width, c.density, "TRADITIONAL", 5, c.size);
        SignatureCache* cache = NewSignatureCache(CACHE_NOT_OWNER, WITH_TERM_CACHE);
        std::vector<std::string> fifo;  // the model: inserted terms, oldest first
        unsigned state = 7;
        for (int step = 0; step < 1500; ++step) {
            state = state * 1103515245u + 12345u;
            // Three quarters of the picks come from the 12 shortest terms, which is already more
            // than the caches of 7 and 11 can hold.
            const std::string& term = terms[(state >> 8) % (state % 4 ? 12 : terms.size())];
            ASSERT_EQ(VectorOf(term.c_str(), cache), VectorOf(term.c_str())) << "step " << step;
            if (std::find(fifo.begin(), fifo.end(), term) == fifo.end()) {
                fifo.push_back(term);
                if (fifo.size() > size_t(c.size)) fifo.erase(fifo.begin());
            }
            if (step % 37 != 0) continue;
            for (const std::string& t : terms) {
                const bool held = std::find(fifo.begin(), fifo.end(), t) != fifo.end();
                ASSERT_EQ(TermVectorCached(cache, t.c_str()), held) << "step " << step << " " << t;
            }
        }
        DestroySignatureCache(cache);
    }
}

namespace {

// Distinct terms `cache` holds at once: new terms are looked up until the
// first one leaves it.
int HeldAtOnce(SignatureCache* cache) {
    TermVector(cache, "t0");
    for (int n = 1;; ++n) {
        std::string term = "t";
        term += std::to_string(n);
        TermVector(cache, term.c_str());
        if (!TermVectorCached(cache, "t0")) return n;
    }
}

// Bytes one held term's vector takes in `cache`.
size_t SlotBytes(const SignatureCache* cache) { return cache->stride * sizeof(CacheLine); }

}  // namespace

// Without TERM-CACHE-SIZE each indexing thread's cache holds the vocabulary
// (65536 terms without statistics) while all threads' caches together stay
// within 128 MiB; beyond four threads all of them hold what four would, and
// every cache holds at least 1024 terms.
TEST(TermVector, DefaultCacheHoldsTheVocabularyWithinTheBudget) {
    constexpr size_t BUDGET = size_t(128) << 20;
    struct Case {
        int width, density;
        const char* threads;  // "1": INDEX-THREADING single
        enum { VOCABULARY, SHARE_OF_FOUR, BUDGET_BOUND, FLOOR } bound;
    };
    // The bounds follow from the slot size. At 1024/1 the positions take 1024 x 2 bytes = 2 KiB,
    // and 4 x 65536 such terms would need 512 MiB, so the budget decides. At 8192/1 they take 16
    // KiB, and even 1024 terms in each of 1000 caches come to about 16000 MiB.
    const Case cases[] = {
        {1024, 21, "1", Case::VOCABULARY},     {1024, 21, "4", Case::VOCABULARY},
        {1024, 21, "14", Case::SHARE_OF_FOUR}, {1024, 1, "4", Case::BUDGET_BOUND},
        {8192, 1, "1000", Case::FLOOR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "/" + std::to_string(c.density) + " x" + c.threads);
        Configure(c.width, c.density);
        // The default applies only while the key is absent, and Configure has just set it to 0,
        // which would mean no cache at all.
        ConfigOverride("unset", "TERM-CACHE-SIZE");
        const bool single = strcmp(c.threads, "1") == 0;
        ConfigOverride("INDEX-THREADING", single ? "single" : "multi");
        ConfigOverride("INDEX-THREADS", c.threads);
        SignatureCache* cache = NewSignatureCache(CACHE_NOT_OWNER, WITH_TERM_CACHE);
        const size_t held = size_t(HeldAtOnce(cache));
        const size_t threads = size_t(atoi(c.threads));
        // Has to be worked out before the cache is destroyed, because SlotBytes reads its stride.
        const size_t all = held * threads * SlotBytes(cache);
        DestroySignatureCache(cache);
        // The floor holds even where it takes more.
        if (c.bound != Case::FLOOR) {
            EXPECT_LE(all, BUDGET);
        }
        switch (c.bound) {
            case Case::VOCABULARY: EXPECT_EQ(held, 65536u); break;
            case Case::SHARE_OF_FOUR:
                EXPECT_LE(held * threads, 4 * 65536u);
                // Each thread gets a whole number of terms, so rounding down loses fewer than one
                // per thread. For 14 threads, 262144 / 14 gives 18724 each, or 262136 in total,
                // which is above 262130.
                EXPECT_GT(held * threads, 4 * 65536u - threads);
                break;
            // The index and the long terms' tails take a little of it.
            case Case::BUDGET_BOUND: EXPECT_GE(all, BUDGET / 100 * 95); break;
            case Case::FLOOR: EXPECT_EQ(held, 1024u); break;
        }
    }
    // The last case leaves the mode at multi, which later tests in this process would inherit.
    ConfigOverride("INDEX-THREADING", "single");
}

// The store the pipeline's workers share holds what four threads' own
// caches would (4 x 65536 terms without statistics), within 128 MiB; a
// worker keeps terms in its own cache only once the store is full.
TEST(TermVector, SharedStoreHoldsWhatFourCachesWould) {
    constexpr size_t BUDGET = size_t(128) << 20;
    for (const int density : {21, 1}) {
        SCOPED_TRACE(density);
        Configure(1024, density);
        ConfigOverride("unset", "TERM-CACHE-SIZE");
        SharedTermVectors* shared = NewSharedTermVectors();
        SignatureCache* cache = NewSignatureCache(CACHE_NOT_OWNER, WITH_TERM_CACHE, shared);
        size_t stored = 0;
        // A term kept by the store does not count as held by the worker's own cache, so the first
        // one that does marks the store as full. The terms before it, t0 to the one numbered
        // stored - 1, are those the store took.
        for (;; ++stored) {
            std::string term = "t";
            term += std::to_string(stored);
            TermVector(cache, term.c_str());
            if (TermVectorCached(cache, term.c_str())) break;
        }
        // The oldest term must still come back intact from the full store, which does not evict to
        // make room.
        EXPECT_EQ(VectorOf("t0", cache), VectorOf("t0"));
        // The worker's slot size serves as the measure for the store's slots as well, and is read
        // while the cache still exists.
        const size_t bytes = stored * SlotBytes(cache);
        // The cache was created with a pointer to the store, so it goes first.
        DestroySignatureCache(cache);
        DestroySharedTermVectors(shared);
        EXPECT_LE(bytes, BUDGET);
        if (density == 21) {
            EXPECT_EQ(stored, 4 * 65536u);
        } else {
            EXPECT_GE(bytes, BUDGET / 100 * 95);
        }
    }
}
