// Topic runs: the three topic readers, refinement and the TREC run lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kavrin-config.h"
#include "kavrin-search.h"
#include "kavrin-signature.h"
#include "kavrin-topic.h"
#include "search-test-util.h"
#include "test-util.h"

namespace {

constexpr int32_t W = 64;
constexpr int32_t N = 8;

class TopicTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string sig_path = dir.file("signatures");
    std::string run_path = dir.file("run");

    // Every signature is empty, so every document is at one distance from a
    // query: the order is by quality. (A text without letters has no term,
    // CHARMASK alpha, and is skipped.)
    void SetUp() override {
        ResetSearchConfig(sig_path);
        ConfigOverride("TOPIC-OUTPUT-K", "2");
        ConfigOverride("TOPIC-REFINE-K", "0");
        ConfigOverride("TOPIC-REFINE-INVERT", "false");
        WriteFile(sig_path, SignatureFileBytes(2, N, W,
                                               {{"low", 10, 0, 4, {}},
                                                {"high", 30, 5, 9, {}},
                                                {"mid", 20, 2147483647, -1, {}}}));
    }

    // Runs `reader` over a topic file holding `topics`; returns the run file.
    std::string RunReader(void (*reader)(SearchState*, FILE*, FILE*), const std::string& topics) {
        WriteFile(dir.file("topics"), topics);
        FILE* in = fopen(dir.file("topics").c_str(), "rb");
        FILE* run = fopen(run_path.c_str(), "wb");
        SearchState* state = InitSearch();
        reader(state, in, run);
        FreeSearch(state);
        fclose(in);
        fclose(run);
        return ReadFile(run_path);
    }

    // Topic identifiers of the run lines, one per topic (TOPIC-OUTPUT-K 1).
    std::vector<std::string> TopicIds(const std::string& run) {
        std::vector<std::string> ids;
        for (size_t at = 0; at < run.size();) {
            const size_t end = run.find('\n', at);
            ids.push_back(run.substr(at, run.find(' ', at) - at));
            at = end + 1;
        }
        return ids;
    }
};

// Three documents for a TOPIC-OUTPUT-K of 5: three lines, none for the
// places no document took.
TEST_F(TopicTest, RunLinesAndFewerDocumentsThanK) {
    ConfigOverride("TOPIC-OUTPUT-K", "5");
    FILE* run = fopen(run_path.c_str(), "wb");
    SearchState* state = InitSearch();
    run_topic(state, "T-7", "ab cd", nullptr, run);
    FreeSearch(state);
    fclose(run);
    EXPECT_EQ(ReadFile(run_path),
              "T-7 Q0 high 1 1000000 Kavrin 13 5 9\n"
              "T-7 Q0 mid 2 999999 Kavrin 13 2147483647 -1\n"
              "T-7 Q0 low 3 999998 Kavrin 13 0 4\n");
}

TEST_F(TopicTest, WsjTopics) {
    ConfigOverride("TOPIC-OUTPUT-K", "1");
    testing::internal::CaptureStderr();
    // A line holding only an identifier is no topic: the next line is a
    // topic of its own, not the text of the first.
    const std::string run = RunReader(reader_wsj,
                                      "101 one two\n"
                                      "\n"
                                      "   102\t second topic  \n"
                                      "103\n"
                                      "t104 text on a line of its own\n"
                                      "105   \n  \n"
                                      "107 12 34\n"
                                      "106 last line without a line feed");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(TopicIds(run), (std::vector<std::string>{"101", "102", "t104", "106"}));
    EXPECT_EQ(run.substr(0, run.find('\n') + 1), "101 Q0 high 1 1000000 Kavrin 12 5 9\n");
    EXPECT_NE(err.find("Warning: topic 103 on line 4 of "), std::string::npos) << err;
    EXPECT_NE(err.find("Warning: topic 105 on line 6 of "), std::string::npos) << err;
    EXPECT_NE(err.find("Warning: topic 107 of "), std::string::npos) << err;
    EXPECT_NE(err.find(" has no term left after analysis (only stop words or no CHARMASK "
                       "characters): skipped\n"),
              std::string::npos)
        << err;
}

// trec_eval refuses a run listing a topic twice: the second is an error
// naming both places.
TEST_F(TopicTest, DuplicateTopicIdentifiersEndTheRun) {
    ConfigOverride("TOPIC-OUTPUT-K", "1");
    EXPECT_EXIT(RunReader(reader_wsj, "101 one\n102 two\n\n101 three\n"),
                ::testing::ExitedWithCode(1),
                "Topic 101 appears twice in .* \\(line 1 and line 4\\): give each topic its own "
                "identifier\n");
    // Each file is a list of its own.
    EXPECT_EQ(TopicIds(RunReader(reader_wsj, "101 one\n")), (std::vector<std::string>{"101"}));
    EXPECT_EQ(TopicIds(RunReader(reader_wsj, "101 one\n")), (std::vector<std::string>{"101"}));
}

TEST_F(TopicTest, WsjLongTopicLineStaysOneTopic) {
    ConfigOverride("TOPIC-OUTPUT-K", "1");
    std::string text;
    while (text.size() < 200000) text += "word" + std::to_string(text.size()) + " ";
    const std::string run = RunReader(reader_wsj, "201 " + text + "\n202 short\n");
    EXPECT_EQ(TopicIds(run), (std::vector<std::string>{"201", "202"}));
}

TEST(Utf8, ReadUtf8CharCollapsesSequences) {
    TempDir dir;
    // 2-, 3-, 4-, 5- and 6-byte starts, a stray continuation byte, and a
    // sequence cut short by the end of the file.
    WriteFile(dir.file("t"), std::string("a\xC3\xA9"
                                         "b\xE2\x82\xAC"
                                         "c\xF0\x9F\x98\x80"
                                         "d\xF8\x80\x80\x80\x80"
                                         "e\xFC\x80\x80\x80\x80\x80"
                                         "\x80"
                                         "f\xE2\x82"));
    FILE* f = fopen(dir.file("t").c_str(), "rb");
    std::vector<int> got;
    for (int c; (c = readutf8char(f)) != -1;) got.push_back(c);
    fclose(f);
    EXPECT_EQ(got,
              (std::vector<int>{'a', '?', 'b', '?', 'c', '?', 'd', '?', 'e', '?', 0x80, 'f', '?'}));
}

TEST_F(TopicTest, PlagdetCutsAtFullStopsAndCountsCharacters) {
    ConfigOverride("TOPIC-OUTPUT-K", "1");
    struct Case {
        std::string text, printed;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        // 3, 4 and 14 bytes: the first joins the second; characters after the
        // last full stop are not used.
        {"ab. cd. efghijklmnop. left over", "0 [ab. cd.]\n7 [ efghijklmnop.]\n", {"0", "7"}},
        // Multi-byte characters count one each; a short last sentence waits
        // for a partner that never comes.
        {"h\xC3\xA9llo. w\xE2\x82\xACrld.\n x.", "0 [h?llo.]\n6 [ w?rld.]\n", {"0", "6"}},
        {"....", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ::testing::internal::CaptureStdout();
        const std::string run = RunReader(reader_plagdet, c.text);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(TopicIds(run), c.ids);
    }
}

TEST_F(TopicTest, FilelistTopicFiles) {
    ConfigOverride("TOPIC-OUTPUT-K", "1");
    WriteFile(dir.file("a.txt"), "first line\nrest\n");
    WriteFile(dir.file("b.txt"), "\nstarts with an empty line\n");
    WriteFile(dir.file("c.txt"), "third\n");
    // b.txt's first text is empty: no term, skipped.
    const std::string run =
        RunReader(reader_filelist_rf, "qa " + dir.file("a.txt") + "\n\nqb   " + dir.file("b.txt") +
                                          "\nqc " + dir.file("c.txt") + "\n");
    EXPECT_EQ(TopicIds(run), (std::vector<std::string>{"qa", "qc"}));

    EXPECT_EXIT(RunReader(reader_filelist_rf, "qc " + dir.file("missing.txt") + "\n"),
                ::testing::ExitedWithCode(1), "Failed to open topic text file .*missing.txt");
}

// What the buffer limits cut is said, naming the topic; the records after
// a cut identifier are read as they stand.
TEST_F(TopicTest, FilelistCutsAreReported) {
    ConfigOverride("TOPIC-OUTPUT-K", "1");
    WriteFile(dir.file("a.txt"), "short\n");
    std::string long_line;
    while (long_line.size() < 2100) long_line += "ab ";
    WriteFile(dir.file("long.txt"), long_line + "\nrest\n");
    const std::string long_id = std::string(127, 'i') + "tail";
    testing::internal::CaptureStderr();
    const std::string run = RunReader(reader_filelist_rf, long_id + " " + dir.file("a.txt") +
                                                              "\nqb " + dir.file("long.txt") +
                                                              "\nqc " + dir.file("a.txt") + "\n");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(TopicIds(run), (std::vector<std::string>{std::string(127, 'i'), "qb", "qc"}));
    EXPECT_NE(err.find("Warning: topic identifier " + std::string(127, 'i') +
                       "... is longer than 127 characters; the topic is named by its first 127\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Warning: topic qb: the first line of " + dir.file("long.txt") +
                       " has 2100 characters; the first 2047 are its first text\n"),
              std::string::npos)
        << err;
}

// Documents whose signatures are those of query texts: a topic text equal to
// a document's text is at distance 0 from it.
class TopicTermsTest : public TopicTest {
protected:
    void SetUp() override {
        TopicTest::SetUp();
        ConfigOverride("CHARMASK", "alpha");
        // Refinement reorders only what the list holds: all four documents.
        ConfigOverride("TOPIC-OUTPUT-K", "4");
        WriteFile(sig_path, SignatureHeader(2, N, 1024));
        SearchState* state = InitSearch();
        std::vector<SigRecord> records;
        for (const char* text : {"alpha", "alpha beta gamma", "beta", "gamma delta"}) {
            Signature* sig = CreateQuerySignature(state, text);
            std::vector<unsigned char> bits(128);
            FlattenSignature(sig, bits.data(), nullptr);
            SignatureDestroy(sig);
            records.push_back({Numbered("d", long(records.size())), 0, 2147483647, -1, bits});
        }
        FreeSearch(state);
        WriteFile(sig_path, SignatureFileBytes(2, N, 1024, records));
        WriteFile(dir.file("doc.txt"), "alpha\nbeta gamma\n");
    }
    std::string Top(const char* invert, const char* refine) {
        ConfigOverride("TOPIC-REFINE-INVERT", invert);
        ConfigOverride("TOPIC-REFINE-K", refine);
        const std::string run = RunReader(reader_filelist_rf, "t1 " + dir.file("doc.txt") + "\n");
        char name[64];
        int distance = -1;
        EXPECT_EQ(sscanf(run.c_str(), "t1 Q0 %63s 1 1000000 Kavrin %d", name, &distance), 2) << run;
        return std::string(name) + " " + std::to_string(distance);
    }
};

TEST_F(TopicTermsTest, RefinementAndInversion) {
    // Ranked by the first line alone, or by the whole file.
    // d0 holds "alpha", d1 "alpha beta gamma".
    EXPECT_EQ(Top("false", "0"), "d0 0");
    EXPECT_EQ(Top("TRUE", "0"), "d1 0");
    // Refined over the whole list by the other text.
    EXPECT_EQ(Top("false", "10"), "d1 0");
    EXPECT_EQ(Top("true", "10"), "d0 0");
}

}  // namespace
