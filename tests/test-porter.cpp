#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "kavrin-porterstemmer.h"

namespace {

std::string PorterStem(std::string word) {
    word.push_back('\0');
    int end = stem_ts2(word.data(), int(word.size()) - 2);
    return word.substr(0, size_t(end + 1));
}

TEST(Porter, ReferenceVocabulary) {
    std::ifstream voc(KAVRIN_FIXTURES "/porter/voc.txt");
    std::ifstream out(KAVRIN_FIXTURES "/porter/output.txt");
    ASSERT_TRUE(voc && out);
    std::string word, expected;
    int words = 0, mismatches = 0;
    while (std::getline(voc, word)) {
        ASSERT_TRUE(std::getline(out, expected)) << "output.txt is shorter than voc.txt";
        std::string got = PorterStem(word);
        if (got != expected && ++mismatches <= 20)
            ADD_FAILURE() << word << " -> " << got << ", expected " << expected;
        ++words;
    }
    EXPECT_EQ(words, 23531);
    EXPECT_EQ(mismatches, 0);
}

TEST(Porter, PublishedRulesAndDepartures) {
    const char* cases[][2] = {
        // the published algorithm
        {"caresses", "caress"},
        {"ponies", "poni"},
        {"agreed", "agre"},
        {"hopping", "hop"},
        {"filing", "file"},
        {"happy", "happi"},
        {"relational", "relat"},
        {"generalization", "gener"},
        {"adjustment", "adjust"},
        {"adoption", "adopt"},
        {"controll", "control"},
        {"roll", "roll"},
        {"ies", "i"},
        {"ion", "ion"},
        // step 4's ION needs S or T in front
        {"opinion", "opinion"},
        {"adoption", "adopt"},
        // departures: BLI -> BLE, LOGI -> LOG, short words kept
        {"sensibly", "sensibl"},
        {"archaeology", "archaeolog"},
        {"as", "as"},
        {"is", "is"},
        {"a", "a"},
        {"", ""},
        // bytes outside a to z are consonants
        {"x86s", "x86"},
        {"Running", "Run"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c[0]);
        EXPECT_EQ(PorterStem(c[0]), c[1]);
    }
}

TEST(Porter, InPlaceWithOwnStateLeavesTail) {
    // Characters after the returned offset are left for the caller.
    char word[] = "hopping";
    Stemmer* stemmer = create_stemmer();
    int end = stem_ts(stemmer, word, 6);
    EXPECT_EQ(end, 2);
    EXPECT_EQ(std::string(word, 3), "hop");
    EXPECT_EQ(std::strlen(word), 7u);
    // The state carries nothing from one word to the next.
    char other[] = "ponies";
    EXPECT_EQ(stem_ts(stemmer, other, 5), 3);
    free_stemmer(stemmer);

    char two[] = "xy";
    EXPECT_EQ(stem_ts2(two, 1), 1);
    EXPECT_STREQ(two, "xy");
}

}  // namespace
