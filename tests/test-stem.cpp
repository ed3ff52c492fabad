/*
 * Checks the plural-stripping rules on their own, then the stemmer choice made through
 * configuration. The chosen stemmer is process-wide state, so the last test sets it back to none
 * when done.
 */
#include <gtest/gtest.h>

#include <string>

#include "kavrin-config.h"
#include "kavrin-stem.h"

namespace {

// The stemmer edits the buffer in place and the string keeps its old size, so the result is read
// again up to the first null byte.
std::string SStem(std::string word) {
    s_stem(word.data());
    return word.c_str();
}

std::string StemWith(const char* stemmer, std::string word) {
    ConfigOverride("STEMMER", stemmer);
    Stem_InitCfg();
    return Stem(word.data());
}

// The ending ies becomes y unless an e or nothing precedes it: xaies gives xay, but xeies only
// loses its s.
TEST(SStemmer, RuleTable) {
    const char* cases[][2] = {
        {"ponies", "pony"}, {"horses", "horse"}, {"boxes", "boxe"}, {"cats", "cat"},
        {"glass", "glass"}, {"bus", "bus"},      {"is", "i"},       {"ies", "ie"},
        {"s", "s"},         {"xeies", "xeie"},   {"xaes", "xae"},   {"xaies", "xay"},
        {"eies", "eie"},    {"aes", "ae"},       {"es", "e"},       {"us", "us"},
        {"ss", "ss"},       {"cat", "cat"},      {"", ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c[0]);
        EXPECT_EQ(SStem(c[0]), c[1]);
    }
}

TEST(Stem, ChoiceIsMatchedExactly) {
    EXPECT_EQ(StemWith("porter", "running"), "run");
    EXPECT_EQ(currentStemmer, STEMMER_PORTER);
    EXPECT_EQ(StemWith("s", "ponies"), "pony");
    EXPECT_EQ(currentStemmer, STEMMER_S);
    EXPECT_EQ(StemWith("none", "ponies"), "ponies");
    EXPECT_EQ(currentStemmer, STEMMER_NONE);
    // Any other spelling, the same words in capitals included, is refused.
    for (const char* other : {"Porter", "S", "snowball", ""}) {
        SCOPED_TRACE(other);
        // Refusal ends the process, so it runs in a child and the parent keeps its stemmer.
        EXPECT_EXIT(StemWith(other, "ponies"), ::testing::ExitedWithCode(1),
                    "^Unknown STEMMER value " + std::string(other) +
                        " \\(expected porter, s or none\\)\n$");
    }
    // Porter on short words and the empty word (Stem computes the end itself).
    EXPECT_EQ(StemWith("porter", "as"), "as");
    EXPECT_EQ(StemWith("porter", ""), "");
    ConfigOverride("STEMMER", "none");
    Stem_InitCfg();
}

}  // namespace
