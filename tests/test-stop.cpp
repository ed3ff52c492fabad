#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "kavrin-config.h"
#include "kavrin-stem.h"
#include "kavrin-stop.h"
#include "test-util.h"

// The stop list only grows within a process, so every word loaded here
// starts with "stopw" and cannot drop a term another test relies on.

namespace {

void LoadStoplist(const std::string& path, const char* stemmer) {
    ConfigOverride("STEMMER", stemmer);
    Stem_InitCfg();
    ConfigOverride("STOPLIST", path.c_str());
    Stop_InitCfg();
}

bool IsStop(std::string word) { return IsStopword(Stem(word.data())) == 1; }

class StopList : public ::testing::Test {
protected:
    void TearDown() override {
        // Later tests in this process load no stop list.
        ConfigOverride("unset", "STOPLIST");
        ConfigOverride("STEMMER", "none");
        Stem_InitCfg();
    }
    TempDir dir;
};

TEST_F(StopList, EmptyWithoutFile) {
    // A fresh process, so that no other test has loaded words yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Stop_InitCfg();  // no STOPLIST key
            std::exit(IsStopword("the") == 0 && IsStopword("") == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(StopList, WordsLowerCasedAndMergedWithoutStemmer) {
    std::string path = dir.file("stop.txt");
    WriteFile(path, "Stopwthe STOPWAND\tstopwthe\r\n  stopwcats\n");
    LoadStoplist(path, "none");
    EXPECT_TRUE(IsStop("stopwthe"));
    EXPECT_TRUE(IsStop("stopwand"));
    EXPECT_TRUE(IsStop("stopwcats"));
    EXPECT_FALSE(IsStop("stopwcat"));  // no stemmer: cats does not drop cat
    EXPECT_FALSE(IsStop("Stopwthe"));  // lookups are exact
    EXPECT_FALSE(IsStop("stopwth"));
}

TEST_F(StopList, WordsStemmedWithConfiguredStemmer) {
    std::string path = dir.file("stop.txt");
    WriteFile(path, "stopwthis stopwrunning\n");
    LoadStoplist(path, "porter");
    EXPECT_TRUE(IsStopword("stopwthi"));
    for (const char* w : {"stopwrun", "stopwruns", "stopwrunning", "stopwthis"}) {
        SCOPED_TRACE(w);
        EXPECT_TRUE(IsStop(w));
    }

    WriteFile(path, "stopwponies\n");
    LoadStoplist(path, "s");
    EXPECT_TRUE(IsStopword("stopwpony"));
    EXPECT_FALSE(IsStopword("stopwponies"));
}

TEST_F(StopList, ReloadingAddsWithoutLosingWords) {
    std::string path = dir.file("stop.txt");
    WriteFile(path, "stopwdogs\n");
    LoadStoplist(path, "none");
    LoadStoplist(path, "none");
    EXPECT_TRUE(IsStopword("stopwdogs"));
    // Loaded again under another stemmer, the file adds the new form.
    LoadStoplist(path, "s");
    EXPECT_TRUE(IsStopword("stopwdog"));
    EXPECT_TRUE(IsStopword("stopwdogs"));
}

TEST_F(StopList, OverlongWordIgnored) {
    std::string w127 = "stopw" + std::string(122, 'k');
    std::string w128 = "stopw" + std::string(123, 'q');
    std::string path = dir.file("stop.txt");
    WriteFile(path, w128 + "\n" + w127 + " stopwnext " + std::string(5000, 'z') + "stopwlast");
    LoadStoplist(path, "none");
    EXPECT_TRUE(IsStopword(w127.c_str()));
    EXPECT_FALSE(IsStopword(w128.c_str()));
    EXPECT_FALSE(IsStopword(w128.substr(0, 127).c_str()));
    EXPECT_TRUE(IsStopword("stopwnext"));
    EXPECT_FALSE(IsStopword("stopwlast"));  // part of the overlong last word
}

// A stop list that was asked for and cannot be read ends the run: going on
// without it would index every common word.
TEST_F(StopList, MissingFileEndsTheRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string path = dir.file("absent.txt");
    EXPECT_EXIT(LoadStoplist(path, "none"), ::testing::ExitedWithCode(1),
                "^Cannot read STOPLIST .*/absent.txt: No such file or directory; name a file of "
                "stop words .* or unset it \\(-unset STOPLIST\\)\n$");
}

}  // namespace
