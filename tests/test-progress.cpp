#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include "kavrin-config.h"
#include "kavrin-progress.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

void Configure(const char* mode, const char* period, const char* documents) {
    ConfigOverride("OUTPUT-PROGRESS", mode);
    ConfigOverride("OUTPUT-PERIOD", period);
    ConfigOverride("OUTPUT-PROGRESS-DOCUMENTS", documents);
    Progress_InitCfg();
}

// The document count is process-wide and never reset; tests that need
// exact counts run in a fresh process and report mismatches on stderr.
#define EXPECT_IN_FRESH_PROCESS(body)                                              \
    do {                                                                           \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                            \
        EXPECT_EXIT({ std::exit((body) ? 0 : 1); }, ::testing::ExitedWithCode(0), \
                    "");                                                           \
    } while (0)

bool Check(bool ok, const std::string& what, const std::string& got) {
    if (!ok) std::fprintf(stderr, "%s: got \"%s\"\n", what.c_str(), got.c_str());
    return ok;
}

const std::string timing = R"(- \d+:\d\d\.\d\d\d \(\d+ per sec\))";

class Progress : public ::testing::Test {
protected:
    void TearDown() override { Configure("none", "1000", "0"); }
};

TEST_F(Progress, TimingText) {
    char out[96];
    ProgressTiming(out, sizeof out, 2000, 65.5L);
    EXPECT_STREQ(out, "- 1:05.500 (30 per sec)");
    ProgressTiming(out, sizeof out, 7, 0.0L);  // no time has passed yet
    EXPECT_STREQ(out, "- 0:00.000 (0 per sec)");
    ProgressTiming(out, sizeof out, 1, 3725.0421L);
    EXPECT_STREQ(out, "- 62:05.042 (0 per sec)");
}

TEST_F(Progress, BarHasAtMostTenStars) {
    struct {
        int32_t n, total;
        const char* bar;
    } cases[] = {
        {250, 1000, "***       "}, {1, 1000, "          "},  {50, 1000, "*         "},
        {49, 1000, "          "},  {1000, 1000, "**********"}, {5000, 1000, "**********"},
        {3, 3, "**********"},      {1, 3, "***       "},   {2147483647, 7, "**********"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.n) + "/" + std::to_string(c.total));
        char bar[11];
        ProgressBar(bar, c.n, c.total);
        EXPECT_STREQ(bar, c.bar);
    }
}

TEST_F(Progress, NoneWritesNothing) {
    CaptureStdout();
    CaptureStderr();
    Configure("none", "1", "10");
    Configure("nonsense", "1", "0");
    for (int i = 0; i < 5; ++i) ProgressTick("doc");
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(GetCapturedStderr(), "\n");  // only the line feed ahead of a bar
}

TEST_F(Progress, PeriodicReportsEveryPeriod) {
    EXPECT_IN_FRESH_PROCESS(([] {
        CaptureStdout();
        Configure("PERIODIC", "1000", "0");
        for (int i = 0; i < 2500; ++i) ProgressTick("doc");
        std::string out = GetCapturedStdout();
        return Check(std::regex_match(out, std::regex("1000 " + timing + "\n2000 " + timing + "\n")),
                     "periodic", out);
    }()));
}

TEST_F(Progress, FullModeShowsIdentifier) {
    EXPECT_IN_FRESH_PROCESS(([] {
        CaptureStdout();
        Configure("full", "1000", "0");
        ProgressTick("WSJ-0001");
        ProgressTick("");
        std::string out = GetCapturedStdout();
        return Check(std::regex_match(out, std::regex(R"(\[WSJ-0001\]  1 )" + timing + "\n" +
                                                      R"(\[\]  2 )" + timing + "\n")),
                     "full", out);
    }()));
}

TEST_F(Progress, BarForEveryDocumentWithoutIdentifier) {
    EXPECT_IN_FRESH_PROCESS(([] {
        CaptureStdout();
        CaptureStderr();
        Configure("full", "1000", "2");
        ProgressTick("a");
        ProgressTick("b");
        ProgressTick("c");  // more than announced: still ten stars
        std::string out = GetCapturedStdout(), err = GetCapturedStderr();
        std::regex bar("\n" R"(\r\[\*\*\*\*\*     \] 1/2 )" + timing +
                       R"(\r\[\*{10}\] 2/2 )" + timing + R"(\r\[\*{10}\] 3/2 )" + timing);
        return Check(out.empty(), "stdout", out) && Check(std::regex_match(err, bar), "bar", err);
    }()));
}

TEST_F(Progress, CountKeepsRunningAcrossReinitialisation) {
    EXPECT_IN_FRESH_PROCESS(([] {
        CaptureStdout();
        Configure("periodic", "2", "0");
        ProgressTick("a");
        Configure("periodic", "3", "0");
        ProgressTick("b");
        ProgressTick("c");
        std::string out = GetCapturedStdout();
        return Check(std::regex_match(out, std::regex("3 " + timing + "\n")), "count", out);
    }()));
}

TEST_F(Progress, PeriodBelowOneRejected) {
    for (const char* period : {"0", "-5", "x"}) {
        SCOPED_TRACE(period);
        EXPECT_EXIT(Configure("periodic", period, "0"), ::testing::ExitedWithCode(1),
                    "OUTPUT-PERIOD");
    }
    // Outside periodic mode the period is never used.
    Configure("full", "0", "0");
}

}  // namespace
