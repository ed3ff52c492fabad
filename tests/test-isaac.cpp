// ISAAC against the published reference vectors, and the term generator's
// seeding against the draw sequence it must produce.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ISAAC-rand.h"
#include "kavrin-termvector.h"

namespace {

// Every 8-hex-digit word of a fixture file, in file order (words may run
// together without separators, as in randvect.txt).
std::vector<uint32_t> HexWords(const std::string& name) {
    std::ifstream in(std::string(KAVRIN_FIXTURES) + "/isaac/" + name);
    std::vector<uint32_t> words;
    std::string digits;
    char c;
    while (in.get(c)) {
        if (!isxdigit((unsigned char)c)) continue;
        digits += c;
        if (digits.size() == 8) {
            words.push_back(uint32_t(std::stoul(digits, nullptr, 16)));
            digits.clear();
        }
    }
    return words;
}

}  // namespace

TEST(Isaac, ZeroSeedReproducesPublishedVector) {
    const std::vector<uint32_t> expected = HexWords("randvect.txt");
    ASSERT_EQ(expected.size(), 512u);
    randctx ctx;
    memset(&ctx, 0, sizeof ctx);
    randinit(&ctx, 1);
    for (int batch = 0; batch < 2; ++batch) {
        isaac(&ctx);
        for (int i = 0; i < RANDSIZ; ++i)
            ASSERT_EQ(ctx.randrsl[i], expected[size_t(batch * RANDSIZ + i)])
                << "batch " << batch << " word " << i;
    }
}

TEST(Isaac, KeyedSeedReproducesFirstBatch) {
    const std::vector<uint32_t> expected = HexWords("keytest.txt");
    ASSERT_EQ(expected.size(), 256u);
    const char key[] = "This is <i>not</i> the right mytext.";
    randctx ctx;
    memset(&ctx, 0, sizeof ctx);
    for (size_t i = 0; i < strlen(key); ++i)
        ctx.randrsl[i / 4] |= uint32_t((unsigned char)key[i]) << (8 * (i % 4));
    randinit(&ctx, 1);
    for (int i = 0; i < RANDSIZ; ++i)
        ASSERT_EQ(ctx.randrsl[i], expected[size_t(i)]) << "word " << i;
}

// The term generator seeded with "This" as seed word and the rest of the
// key as term must draw exactly the reference sequence, 255 down to 0 and
// on through ten batches.
TEST(Isaac, TermSeedingDrawsReferenceSequence) {
    const std::vector<uint32_t> expected = HexWords("randseed.txt");
    ASSERT_EQ(expected.size(), 2560u);
    randctx ctx;
    memset(&ctx, 0xa5, sizeof ctx);  // seeding must not depend on what was there
    SeedTermGenerator(&ctx, 0x73696854, " is <i>not</i> the right mytext.");
    EXPECT_EQ(ctx.randcnt, 256u);
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(isaac_rand(&ctx), expected[i]) << "draw " << i;
}

TEST(Isaac, EmptyTermWithSeedZeroIsTheZeroState) {
    const std::vector<uint32_t> expected = HexWords("randvect.txt");
    randctx ctx;
    SeedTermGenerator(&ctx, 0, "");
    // The first batch (made inside randinit) is drawn first, then the
    // published second batch from word 255 down.
    for (int i = 0; i < RANDSIZ; ++i) isaac_rand(&ctx);
    for (int i = RANDSIZ - 1; i >= 0; --i)
        ASSERT_EQ(isaac_rand(&ctx), expected[size_t(i)]) << "word " << i;
}

// Seeding from the words given, the rest taken as zero, is randinit over
// result words cleared past them.
TEST(Isaac, SeedWordsWithImplicitZeros) {
    for (int words : {0, 1, 2, 7, 8, 9, 16, 255, 256}) {
        SCOPED_TRACE(words);
        uint32_t seed[RANDSIZ];
        for (int i = 0; i < RANDSIZ; ++i) seed[i] = 0x9e3779b9u * uint32_t(i + 1);
        randctx full;
        memset(&full, 0, sizeof full);
        for (int i = 0; i < words; ++i) full.randrsl[i] = seed[i];
        randinit(&full, 1);
        randctx sparse;
        memset(&sparse, 0xA5, sizeof sparse);  // stale words must not matter
        randinit_seed(&sparse, seed, words);
        for (int draw = 0; draw < 600; ++draw)
            ASSERT_EQ(isaac_rand(&sparse), isaac_rand(&full)) << "draw " << draw;
    }
}

// Generators seeded side by side draw what each draws alone: lanes seeded
// with different numbers of words (zeros after), through the first batch
// and on from each lane's state.
TEST(Isaac, LanesDrawWhatEachLaneDrawsAlone) {
    for (int words : {1, 3, 8, 9, 40, 256}) {
        SCOPED_TRACE(words);
        uint32_t seed[RANDSIZ][RANDLANES] = {};
        for (int l = 0; l < RANDLANES; ++l)
            for (int i = 0; i < words - l && i < RANDSIZ; ++i)
                seed[i][l] = 0x9e3779b9u * uint32_t(i + 1) + uint32_t(l);
        randlanes lanes;
        memset(&lanes, 0xA5, sizeof lanes);
        randinit_lanes(&lanes, seed, words);
        for (int l = 0; l < RANDLANES; ++l) {
            SCOPED_TRACE(l);
            uint32_t own[RANDSIZ];
            for (int i = 0; i < RANDSIZ; ++i) own[i] = seed[i][l];
            randctx alone;
            randinit_seed(&alone, own, words);
            for (int i = RANDSIZ - 1; i >= 0; --i)
                ASSERT_EQ(lanes.randrsl[i][l], isaac_rand(&alone)) << "word " << i;
            randctx after;
            randlane_context(&lanes, l, &after);
            for (int draw = 0; draw < 300; ++draw)
                ASSERT_EQ(isaac_rand(&after), isaac_rand(&alone)) << "draw " << draw;
        }
    }
}
