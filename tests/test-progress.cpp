/*
 * Checks the text, the output stream and the running count of progress reports by configuring a
 * mode, sending ticks and comparing the captured output. Clock readings differ from run to run, so
 * reports pass through MaskTiming before they are compared. Tests that depend on particular counts
 * run their body in a child process, where the result of Check becomes the exit status. The others
 * share one process, and the fixture puts reporting back to mode none after each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kavrin-config.h"
#include "kavrin-progress.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// Progress_InitCfg comes last because it acts on the overrides set just before it.
void Configure(const char* mode, const char* period, const char* documents) {
    ConfigOverride("OUTPUT-PROGRESS", mode);
    ConfigOverride("OUTPUT-PERIOD", period);
    ConfigOverride("OUTPUT-PROGRESS-DOCUMENTS", documents);
    Progress_InitCfg();
}

// The document count is process-wide and never reset; tests that need
// exact counts run in a fresh process and report mismatches on stderr.
#define EXPECT_IN_FRESH_PROCESS(body)                                                  \
    do {                                                                               \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                                \
        EXPECT_EXIT({ std::exit((body) ? 0 : 1); }, ::testing::ExitedWithCode(0), ""); \
    } while (0)

// Returns ok, so checks can be chained with && and stop at the first mismatch. Captured streams
// must be fetched before the call, or the message would land in the capture.
bool Check(bool ok, const std::string& what, const std::string& got) {
    if (!ok) std::fprintf(stderr, "%s: got \"%s\"\n", what.c_str(), got.c_str());
    return ok;
}

// Replaces every well-formed timing text "- M:SS.mmm (R per sec)" by "<t>",
// so that reports compare exactly apart from the clock.
std::string MaskTiming(const std::string& s) {
    std::string out;
    size_t i = 0;
    // Takes up to max digits and succeeds if there were at least min. It moves j even on failure,
    // which is harmless because the caller then drops j.
    auto digits = [&](size_t& j, size_t min, size_t max) {
        size_t n = 0;
        while (j < s.size() && n < max && std::isdigit((unsigned char)s[j])) ++j, ++n;
        return n >= min;
    };
    auto literal = [&](size_t& j, const char* text) {
        size_t n = std::strlen(text);
        if (s.compare(j, n, text) != 0) return false;
        j += n;
        return true;
    };
    while (i < s.size()) {
        // The match is tried on a copy of the position; i moves past the text only if every part
        // fits, otherwise one character is copied and the search resumes at the next.
        size_t j = i;
        if (literal(j, "- ") && digits(j, 1, 10) && literal(j, ":") && digits(j, 2, 2) &&
            literal(j, ".") && digits(j, 3, 3) && literal(j, " (") && digits(j, 1, 10) &&
            literal(j, " per sec)")) {
            out += "<t>";
            i = j;
        } else {
            out += s[i++];
        }
    }
    return out;
}

class Progress : public ::testing::Test {
protected:
    void TearDown() override { Configure("none", "1000", "0"); }
};

TEST_F(Progress, TimingText) {
    // Checks the mask itself first: "1:5.042" has a single digit for the seconds, so it must stay
    // visible as malformed.
    EXPECT_EQ(MaskTiming("7 - 12:05.042 (30 per sec)\n- 1:5.042 (3 per sec)"),
              "7 <t>\n- 1:5.042 (3 per sec)");
    char out[96];
    // 65.5 seconds is 1:05.500, and 2000 / 65.5 = 30.5 is cut to 30.
    ProgressTiming(out, sizeof out, 2000, 65.5L);
    EXPECT_STREQ(out, "- 1:05.500 (30 per sec)");
    ProgressTiming(out, sizeof out, 7, 0.0L);  // no time has passed yet
    EXPECT_STREQ(out, "- 0:00.000 (0 per sec)");
    // Minutes run past 59 instead of turning into hours: 3725 s = 62 * 60 + 5.
    ProgressTiming(out, sizeof out, 1, 3725.0421L);
    EXPECT_STREQ(out, "- 62:05.042 (0 per sec)");
}

TEST_F(Progress, BarHasAtMostTenStars) {
    // Stars are tenths of the total rounded to nearest, halves up: 250/1000 gives 2.5 and so 3
    // stars, 50/1000 gives 0.5 and so 1, 49/1000 gives none. The largest int32_t as n catches a
    // multiplication by ten done in 32 bits.
    struct {
        int32_t n, total;
        const char* bar;
    } cases[] = {
        {250, 1000, "***       "}, {1, 1000, "          "},    {50, 1000, "*         "},
        {49, 1000, "          "},  {1000, 1000, "**********"}, {5000, 1000, "**********"},
        {3, 3, "**********"},      {1, 3, "***       "},       {2147483647, 7, "**********"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.n) + "/" + std::to_string(c.total));
        // Ten cells and the terminating null.
        char bar[11];
        ProgressBar(bar, c.n, c.total);
        EXPECT_STREQ(bar, c.bar);
    }
}

TEST_F(Progress, NoneWritesNothing) {
    CaptureStdout();
    CaptureStderr();
    Configure("none", "1", "10");
    Configure("NONE", "1", "0");
    for (int i = 0; i < 5; ++i) ProgressTick("doc");
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(GetCapturedStderr(), "\n");  // only the line feed ahead of a bar
}

TEST_F(Progress, PeriodicReportsEveryPeriod) {
    // The extra parentheses around the lambda keep commas in its body from being read as
    // separators of macro arguments.
    EXPECT_IN_FRESH_PROCESS(([] {
        CaptureStdout();
        Configure("PERIODIC", "1000", "0");
        // Reports fall on multiples of the period, so the last 500 ticks print nothing.
        for (int i = 0; i < 2500; ++i) ProgressTick("doc");
        std::string out = GetCapturedStdout();
        return Check(MaskTiming(out) == "1000 <t>\n2000 <t>\n", "periodic", out);
    }()));
}

TEST_F(Progress, FullModeShowsIdentifier) {
    EXPECT_IN_FRESH_PROCESS(([] {
        CaptureStdout();
        Configure("full", "1000", "0");
        ProgressTick("WSJ-0001");
        ProgressTick("");
        std::string out = GetCapturedStdout();
        return Check(MaskTiming(out) == "[WSJ-0001]  1 <t>\n[]  2 <t>\n", "full", out);
    }()));
}

TEST_F(Progress, BarForEveryDocumentWithoutIdentifier) {
    EXPECT_IN_FRESH_PROCESS(([] {
        CaptureStdout();
        CaptureStderr();
        // A document total other than zero replaces the lines on stdout with a bar on stderr,
        // redrawn in place after each carriage return.
        Configure("full", "1000", "2");
        ProgressTick("a");
        ProgressTick("b");
        ProgressTick("c");  // more than announced: still ten stars
        std::string out = GetCapturedStdout(), err = GetCapturedStderr();
        return Check(out.empty(), "stdout", out) &&
               Check(MaskTiming(err) ==
                         "\n\r[*****     ] 1/2 <t>\r[**********] 2/2 <t>\r[**********] 3/2 <t>",
                     "bar", err);
    }()));
}

TEST_F(Progress, CountKeepsRunningAcrossReinitialisation) {
    EXPECT_IN_FRESH_PROCESS(([] {
        CaptureStdout();
        Configure("periodic", "2", "0");
        ProgressTick("a");
        // The first tick counted 1, so the next two are 2 and 3, and only 3 is a multiple of the
        // new period. A count restarted here would reach just 2 and print nothing.
        Configure("periodic", "3", "0");
        ProgressTick("b");
        ProgressTick("c");
        std::string out = GetCapturedStdout();
        return Check(MaskTiming(out) == "3 <t>\n", "count", out);
    }()));
}

TEST_F(Progress, ConcurrentReportsNeverInterleave) {
    constexpr int threads = 8, ticks = 500;
    CaptureStdout();
    Configure("full", "1000", "0");
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([t] {
            char id[16];
            std::snprintf(id, sizeof id, "t%d", t);
            for (int i = 0; i < ticks; ++i) ProgressTick(id);
        });
    for (std::thread& th : pool) th.join();
    // All threads are joined before this, so the capture holds every report. A report broken up by
    // another would fail the mask or the scan below.
    std::istringstream lines(MaskTiming(GetCapturedStdout()));
    std::vector<int> counts;
    for (std::string line; std::getline(lines, line);) {
        int t = -1, n = -1;
        char rest[8] = {0};
        ASSERT_EQ(std::sscanf(line.c_str(), "[t%d]  %d %7s", &t, &n, rest), 3) << line;
        ASSERT_STREQ(rest, "<t>") << line;
        ASSERT_TRUE(t >= 0 && t < threads) << line;
        counts.push_back(n);
    }
    // Every count once, whatever order the reports came in.
    ASSERT_EQ(counts.size(), size_t(threads * ticks));
    std::sort(counts.begin(), counts.end());
    // Only consecutive values are required, not a start at 1, since earlier tests in this process
    // may already have counted documents.
    for (size_t i = 1; i < counts.size(); ++i) ASSERT_EQ(counts[i], counts[i - 1] + 1);
}

TEST_F(Progress, PeriodBelowOneRejected) {
    for (const char* period : {"0", "-5", "x"}) {
        SCOPED_TRACE(period);
        // Configure exits in the child process of the death test, so the rejected period never
        // reaches the settings of this one.
        EXPECT_EXIT(Configure("periodic", period, "0"), ::testing::ExitedWithCode(1),
                    "OUTPUT-PERIOD");
    }
    // Outside periodic mode the period is never used.
    Configure("full", "0", "0");
}

}  // namespace
