// Modes run inside the test process, one after another: the fatal-error
// handler that unwinds instead of ending the process, and ResetModules,
// which returns every module (and the one-shot latches: input walk,
// threading choice, statistics table) to its state at process start.
// Each in-process run must give the bytes the binary gives.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "kavrin-config.h"
#include "kavrin-index.h"
#include "kavrin-modules.h"
#include "kavrin-stats.h"
#include "kavrin-topic.h"
#include "test-util.h"

namespace {

using Settings = std::vector<std::pair<std::string, std::string>>;

// Every key of the runs below, absolute paths under `dir`.
Settings BaseSettings(const TempDir& dir) {
    return {{"TARGET-FORMAT", "newline"},
            {"TARGET-PATH", dir.file("docs.txt")},
            {"CHARMASK", "alpha"},
            {"STEMMER", "none"},
            {"SIGNATURE-PATH", dir.file("sigs")},
            {"SIGNATURE-WIDTH", "64"},
            {"SIGNATURE-DENSITY", "4"},
            {"SIGNATURE-METHOD", "TRADITIONAL"},
            {"MAX-DOCNAME-LENGTH", "15"},
            {"TERM-CACHE-SIZE", "50"},
            {"TERMSTATS-SIZE", "1000"},
            {"TERMSTATS-PATH-OUTPUT", dir.file("stats")}};
}

std::string ConfigText(const Settings& settings) {
    std::string text;
    for (const auto& [key, value] : settings) text += key + " = " + value + "\n";
    return text;
}

// Runs `mode` in this process as the binary would after reading
// `settings`, from a clean slate.
void RunInProcess(const Settings& settings, void (*mode)()) {
    ResetModules();
    for (const auto& [key, value] : settings) ConfigOverride(key.c_str(), value.c_str());
    ConfigUpdate();
    mode();
}

Settings With(Settings settings, const Settings& more) {
    settings.insert(settings.end(), more.begin(), more.end());
    return settings;
}

// Restores the default handler and a clean slate when a test ends.
struct UnwindingFatal {
    UnwindingFatal() { previous = SetFatalHandler(ThrowFatalError); }
    ~UnwindingFatal() {
        SetFatalHandler(previous);
        ResetModules();
    }
    FatalHandler previous;
};

std::string Collection() {
    std::string text = "header\n";
    for (int d = 0; d < 300; ++d)
        text +=
            std::string(1, char('a' + d % 7)) + "b " + std::string(1, char('a' + d % 5)) + "cd\n";
    return text;
}

}  // namespace

TEST(FatalHandler, DefaultWritesTheMessageAndExits) {
    EXPECT_EXIT(Fatal("Error: %d bad %s\n", 7, "things"), testing::ExitedWithCode(1),
                "^Error: 7 bad things\n$");
}

// The unwinding handler throws the message; objects on the way are
// destroyed; the handler is replaced and restored like any other.
TEST(FatalHandler, ThrowFatalErrorUnwindsWithTheMessage) {
    const FatalHandler previous = SetFatalHandler(ThrowFatalError);
    bool destroyed = false;
    struct Flag {
        bool* set;
        ~Flag() { *set = true; }
    };
    try {
        const Flag flag{&destroyed};
        Fatal("Error: %s is %d\n", "X", 3);
        ADD_FAILURE() << "Fatal returned";
    } catch (const FatalError& e) {
        EXPECT_EQ(e.message, "Error: X is 3\n");
    }
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(SetFatalHandler(previous), &ThrowFatalError);
    EXPECT_EXIT(Fatal("back to exit\n"), testing::ExitedWithCode(1), "^back to exit\n$");
}

// A fatal error inside an included configuration file unwinds out of both
// files: neither stays on the include stack (reading it again is no
// include cycle) and the stream of each is closed.
TEST(InProcess, ConfigIncludeErrorLeavesNothingBehind) {
    const UnwindingFatal unwinding;
    TempDir dir;
    WriteFile(dir.file("outer"), "a = 1\nconfig = " + dir.file("inner") + "\n");
    WriteFile(dir.file("inner"), "b = 2\nno equals sign\n");
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            ConfigFile(dir.file("outer").c_str());
            ADD_FAILURE() << "the bad line was accepted";
        } catch (const FatalError& e) {
            EXPECT_EQ(e.message,
                      "Error in config file " + dir.file("inner") +
                          " line 2: = not found: write KEY = VALUE (comment lines start with #)\n");
        }
    }
    WriteFile(dir.file("inner"), "b = 3\n");
    ConfigFile(dir.file("outer").c_str());
    EXPECT_STREQ(ConfigStored("b"), "3");
    ConfigReset();
    EXPECT_EQ(ConfigStored("a"), nullptr);
}

// index and termstats run in-process again and again, also after a fatal
// error that unwound out of a threaded run while its pipeline threads ran,
// and each run writes what the binary writes for the same settings.
TEST(InProcess, IndexAndTermstatsRunAgainAfterResetAndAfterAFatalError) {
    const UnwindingFatal unwinding;
    TempDir dir;
    WriteFile(dir.file("docs.txt"), Collection());
    WriteFile(dir.file("stop"), "ab\n");
    const Settings base = BaseSettings(dir);
    WriteFile(dir.file("config.txt"), ConfigText(base));
    for (const char* mode : {"index", "termstats"}) {
        RunResult r = RunKavrin(dir.path, {mode});
        ASSERT_EQ(r.status, 0) << mode << ": " << r.err;
    }
    const std::string sigs = ReadFile(dir.file("sigs"));
    const std::string stats = ReadFile(dir.file("stats"));
    ASSERT_FALSE(sigs.empty());

    const Settings threaded = With(base, {{"INDEX-THREADING", "multi"}, {"INDEX-THREADS", "3"}});
    // A stop list in the first run must not stay for the next.
    RunInProcess(With(base, {{"STOPLIST", dir.file("stop")}}), RunIndex);
    EXPECT_NE(ReadFile(dir.file("sigs")), sigs);
    for (const Settings& settings : {base, threaded, base}) {
        RunInProcess(settings, RunIndex);
        EXPECT_TRUE(ReadFile(dir.file("sigs")) == sigs);
    }

    // The second input is missing: the run ends while the pipeline holds
    // the first one's documents.
    const Settings broken = With(threaded, {{"TARGET-PATH-2", dir.file("missing")}});
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            RunInProcess(broken, RunIndex);
            ADD_FAILURE() << "the missing input was not reported";
        } catch (const FatalError& e) {
            EXPECT_NE(e.message.find(dir.file("missing")), std::string::npos) << e.message;
        }
        // The unfinished file is abandoned by the reset, never put in place.
        ResetModules();
        EXPECT_TRUE(ReadFile(dir.file("sigs")) == sigs);
        for (const auto& entry : std::filesystem::directory_iterator(dir.path))
            EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos)
                << entry.path();
    }
    for (const Settings& settings : {threaded, base}) {
        RunInProcess(settings, RunIndex);
        EXPECT_TRUE(ReadFile(dir.file("sigs")) == sigs);
    }

    // The statistics table is filled once per process unless reset.
    for (int run = 0; run < 2; ++run) {
        RunInProcess(base, RunTermStats);
        EXPECT_TRUE(ReadFile(dir.file("stats")) == stats) << "run " << run;
    }
}

// topic runs in-process again after fatal errors that unwound while its
// search state and its run file were open: the run file is abandoned (the
// previous one stays), and the next run ranks as the binary does.
TEST(InProcess, TopicRunsAgainAfterAFatalErrorWithItsRunFileOpen) {
    const UnwindingFatal unwinding;
    TempDir dir;
    WriteFile(dir.file("docs.txt"), Collection());
    WriteFile(dir.file("text1"), "ab acd\nbb\n");
    WriteFile(dir.file("text2"), "cb ecd\n");
    WriteFile(dir.file("list"), "401 " + dir.file("text1") + "\n402 " + dir.file("text2") + "\n");
    WriteFile(dir.file("broken"),
              "401 " + dir.file("text1") + "\n402 " + dir.file("missing") + "\n");
    const Settings base = With(BaseSettings(dir), {{"SIGNATURE-CACHE-SIZE", "1"},
                                                   {"TOPIC-FORMAT", "filelist_rf"},
                                                   {"TOPIC-PATH", dir.file("list")},
                                                   {"TOPIC-OUTPUT-PATH", dir.file("run")},
                                                   {"TOPIC-OUTPUT-K", "20"}});
    WriteFile(dir.file("config.txt"), ConfigText(base));
    for (const char* mode : {"index", "topic"}) {
        RunResult r = RunKavrin(dir.path, {mode});
        ASSERT_EQ(r.status, 0) << mode << ": " << r.err;
    }
    const std::string run = ReadFile(dir.file("run"));
    ASSERT_FALSE(run.empty());
    WriteFile(dir.file("run"), "previous run\n");
    WriteFile(dir.file("cut"), ReadFile(dir.file("sigs")) + "x");

    const struct {
        Settings more;
        std::string message;  // found in the fatal error's message
    } failures[] = {
        // The second topic's text is missing: the first topic's lines are written.
        {{{"TOPIC-PATH", dir.file("broken")}}, dir.file("missing")},
        // The search state is started, then its signature file is refused.
        {{{"SIGNATURE-PATH", dir.file("cut")}}, "ends inside a record"},
    };
    for (const auto& f : failures) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            SCOPED_TRACE(f.message);
            try {
                RunInProcess(With(base, f.more), RunTopic);
                ADD_FAILURE() << "the run did not fail";
            } catch (const FatalError& e) {
                EXPECT_NE(e.message.find(f.message), std::string::npos) << e.message;
            }
            ResetModules();
            EXPECT_EQ(ReadFile(dir.file("run")), "previous run\n");
            for (const auto& entry : std::filesystem::directory_iterator(dir.path))
                EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos)
                    << entry.path();
        }
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        RunInProcess(base, RunTopic);
        EXPECT_EQ(ReadFile(dir.file("run")), run);
    }
}
