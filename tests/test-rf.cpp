// The interactive relevance feedback mode, driven through its standard
// streams as an assessment program would.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "kavrin-config.h"
#include "kavrin-search.h"
#include "kavrin-signature.h"
#include "search-test-util.h"
#include "test-util.h"

namespace {

const char* const kBanner = "KavRin experimental relevance feedback mode\n";
const char* const kRead = "Reading from signature file... done\n";

const char* const kBaseConfig =
    "SIGNATURE-WIDTH = 64\n"
    "SIGNATURE-DENSITY = 4\n"
    "MAX-DOCNAME-LENGTH = 16\n"
    "SIGNATURE-METHOD = TRADITIONAL\n"
    "SIGNATURE-PATH = sig\n"
    "SIGNATURE-CACHE-SIZE = 1\n"
    "CHARMASK = alpha\n";

std::string Repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

class RfTest : public ::testing::Test {
protected:
    TempDir dir;
};

TEST_F(RfTest, EndOfInputWithAndWithoutTheLineEOF) {
    WriteFile(dir.file("sig"), SignatureFileBytes(2, 8, 64, {{"only", 1, 0, 0, {}}}));
    WriteFile(dir.file("config.txt"), kBaseConfig);
    for (const char* input : {"EOF\n", "EOF", ""}) {
        SCOPED_TRACE(input);
        RunResult r = RunKavrin(dir.path, {"experimental-rf"}, input);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string(kBanner) + "End of input\n");
    }
}

TEST_F(RfTest, ZeroAnswersShowTheFirstRankingThenEOF) {
    // Topics without letters have no term: all at distance 0, ordered by quality.
    WriteFile(dir.file("sig"),
              SignatureFileBytes(
                  2, 8, 64, {{"low", 1, 0, 0, {}}, {"high", 3, 0, 0, {}}, {"mid", 2, 0, 0, {}}}));
    WriteFile(dir.file("config.txt"), kBaseConfig);
    // An answer that is not a number counts as 0.
    const std::string answers = "0\nnot a number\n" + Repeat("0\n", 998);
    RunResult r =
        RunKavrin(dir.path, {"experimental-rf"}, "11 22\n" + answers + "33\n" + answers + "EOF\n");
    EXPECT_EQ(r.status, 0);
    const std::string one = "high\nmid\nlow\n" + Repeat("_\n", 997) + "EOF\n";
    EXPECT_EQ(r.out, one + one);
    // The file fits the buffer: it is read for the first topic only.
    EXPECT_EQ(r.err,
              std::string(kBanner) + "Topic: 11 22\n" + kRead + "Topic: 33\n" + "End of input\n");

    // Input ending in the middle of a topic ends the dialogue the same way.
    r = RunKavrin(dir.path, {"experimental-rf"}, "4\n0\n0\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "high\nmid\nlow\n");
    EXPECT_EQ(r.err, std::string(kBanner) + "Topic: 4\n" + kRead + "End of input\n");
}

// A topic line over 127 characters is read in pieces, each the next topic
// line; the answers after the line are the first piece's, so the dialogue
// stays in step.
TEST_F(RfTest, LongTopicLinesAreReadInPieces) {
    WriteFile(dir.file("sig"), SignatureFileBytes(2, 8, 64, {{"only", 1, 0, 0, {}}}));
    WriteFile(dir.file("config.txt"), kBaseConfig);
    std::string line;
    for (int i = 0; line.size() < 300; ++i) line += std::to_string(i % 10);
    const std::string answers = Repeat("0\n", 1000);
    RunResult r = RunKavrin(dir.path, {"experimental-rf"},
                            line + "\n" + answers + answers + answers + "EOF\n");
    EXPECT_EQ(r.status, 0);
    const std::string one = "only\n" + Repeat("_\n", 999) + "EOF\n";
    EXPECT_TRUE(r.out == one + one + one) << "three whole dialogues expected";
    EXPECT_EQ(r.err, std::string(kBanner) +
                         "Warning: a topic line of 300 characters is read as 3 topics of at most "
                         "127\n"
                         "Topic: " +
                         line.substr(0, 127) + "\n" + kRead + "Topic: " + line.substr(127, 127) +
                         "\n" + "Topic: " + line.substr(254) + "\n" + "End of input\n");
}

// Documents whose signatures are those of query texts, so that a text at
// distance 0 from a document is known. The terms are made up so that no
// term statistics of other tests weigh them differently.
class RfTermsTest : public RfTest {
protected:
    void SetUp() override {
        const std::string path = dir.file("sig");
        ResetSearchConfig(path);
        ConfigOverride("CHARMASK", "alpha");
        WriteFile(path, SignatureHeader(2, 8, 1024));
        SearchState* state = InitSearch();
        auto bits = [&](const char* text) {
            Signature* sig = CreateQuerySignature(state, text);
            std::vector<unsigned char> b(128);
            FlattenSignature(sig, b.data(), nullptr);
            SignatureDestroy(sig);
            return b;
        };
        const std::vector<SigRecord> records = {{"first", 2, 0, 0, bits("qzalpha")},
                                                {"second", 1, 0, 0, bits("qzalpha")},
                                                {"both", 0, 0, 0, bits("qzalpha qzbeta")},
                                                {"other", 0, 0, 0, bits("qzgamma")}};
        FreeSearch(state);
        WriteFile(path, SignatureFileBytes(2, 8, 1024, records));
        WriteFile(dir.file("config.txt"), kBaseConfig);
    }
};

TEST_F(RfTermsTest, FeedbackLinesReRankTheRemainingHead) {
    RunResult r = RunKavrin(dir.path, {"experimental-rf"}, "qzalpha\n0\n0\n");
    EXPECT_EQ(r.out.substr(0, 13), "first\nsecond\n");
    // The topic with the turn's line "qzbeta" puts "both" at distance 0.
    r = RunKavrin(dir.path, {"experimental-rf"}, "qzalpha\n1\nqzbeta\n0\n");
    EXPECT_EQ(r.out.substr(0, 11), "first\nboth\n");
    r = RunKavrin(dir.path, {"experimental-rf"}, "qzalpha\n2\nunknown\nqzbeta\n");
    EXPECT_EQ(r.out.substr(0, 11), "first\nboth\n");
    EXPECT_EQ(r.status, 0);
}

// A driver that answers only after reading each name: the mode must flush
// every name before it waits for the answer.
TEST_F(RfTermsTest, DialogueInLockstepThroughPipes) {
    int to_child[2], from_child[2], err_pipe[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(from_child), 0);
    ASSERT_EQ(pipe(err_pipe), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.path.c_str()) != 0) _exit(127);
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        dup2(err_pipe[1], 2);
        for (int fd :
             {to_child[0], to_child[1], from_child[0], from_child[1], err_pipe[0], err_pipe[1]})
            close(fd);
        execl(KAVRIN_BIN, KAVRIN_BIN, "experimental-rf", (char*)nullptr);
        _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    close(err_pipe[1]);
    signal(SIGPIPE, SIG_IGN);

    // Reads one line from the mode's output, giving up after 20 seconds.
    std::string pending;
    auto read_line = [&]() -> std::string {
        for (;;) {
            const size_t nl = pending.find('\n');
            if (nl != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                return line;
            }
            pollfd p{from_child[0], POLLIN, 0};
            if (poll(&p, 1, 20000) <= 0) return "<timeout>";
            char buf[4096];
            const ssize_t got = read(from_child[0], buf, sizeof buf);
            if (got <= 0) return "<closed>";
            pending.append(buf, size_t(got));
        }
    };
    auto say = [&](const std::string& text) {
        ASSERT_EQ(write(to_child[1], text.data(), text.size()), ssize_t(text.size()));
    };

    say("qzalpha\n");
    EXPECT_EQ(read_line(), "first");
    say("1\n");
    say("qzbeta\n");
    EXPECT_EQ(read_line(), "both");
    say("0\n");
    EXPECT_EQ(read_line(), "second");
    close(to_child[1]);
    EXPECT_EQ(read_line(), "<closed>");
    std::string err;
    char buf[4096];
    for (ssize_t got; (got = read(err_pipe[0], buf, sizeof buf)) > 0;) err.append(buf, size_t(got));
    close(from_child[0]);
    close(err_pipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The documents were signed at another width than the base settings say.
    EXPECT_EQ(err,
              std::string(kBanner) +
                  "Warning: the header of sig replaced this run's SIGNATURE-WIDTH 64 by 1024 (a "
                  "signature file is ranked with the settings it was indexed with)\n"
                  "Topic: qzalpha\n" +
                  kRead + "End of input\n");
}

}  // namespace
