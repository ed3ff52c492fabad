#include <gtest/gtest.h>

#include <string>

#include "kavrin-config.h"
#include "test-util.h"

namespace {

// Each test uses keys of its own: the store is process-wide.
TEST(ConfigFileSyntax, KeysValuesCommentsAndRepeats) {
    TempDir dir;
    std::string path = dir.file("syntax.txt");
    WriteFile(path,
              "# a comment line\n"
              "\n"
              "   Syntax-Width = 1024   \n"
              "syntax-eq=b=c\n"
              "syntax-empty =\n"
              "syntax-hash = value # not a comment\n"
              "  # indented comment = ignored\n"
              "syntax-twice = first\n"
              "SYNTAX-TWICE = second\n");
    ConfigFile(path.c_str());
    EXPECT_STREQ(Config("SYNTAX-WIDTH"), "1024");
    EXPECT_STREQ(Config("syntax-eq"), "b=c");
    ASSERT_NE(Config("syntax-empty"), nullptr);
    EXPECT_STREQ(Config("syntax-empty"), "");
    EXPECT_STREQ(Config("syntax-hash"), "value # not a comment");
    EXPECT_EQ(Config("# indented comment"), nullptr);
    EXPECT_STREQ(Config("syntax-twice"), "second");
    EXPECT_EQ(Config("syntax-never-defined"), nullptr);
}

TEST(ConfigFileSyntax, RedefinitionUpdatesHandedOutText) {
    ConfigOverride("Stable-Pointer", "one");
    const char* held = Config("stable-pointer");
    ConfigOverride("STABLE-POINTER", "two");
    EXPECT_EQ(held, Config("stable-pointer"));
    EXPECT_STREQ(held, "two");
}

TEST(ConfigFileSyntax, MissingFileIsReportedAndSkipped) {
    testing::internal::CaptureStderr();
    ConfigFile("/nonexistent/kavrin.cfg");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Config file /nonexistent/kavrin.cfg not found\n");
}

TEST(ConfigFileErrors, LineWithoutEqualsCountsEveryLine) {
    TempDir dir;
    std::string path = dir.file("bad.txt");
    WriteFile(path, "# one\n\nk1 = v\n   \n# five\nk2=v\nno equals here\n");
    EXPECT_EXIT(ConfigFile(path.c_str()), testing::ExitedWithCode(1),
                "^Error in config file " + path + " line 7:\n   = not found.\n$");
}

TEST(ConfigFileErrors, OverlongPhysicalLineIsReadInPieces) {
    // A comment of 20000 characters: the first 16383 are a comment line, the
    // rest is a second line that has no "=".
    TempDir dir;
    std::string path = dir.file("long.txt");
    WriteFile(path, "#" + std::string(19999, 'x') + "\n");
    EXPECT_EXIT(ConfigFile(path.c_str()), testing::ExitedWithCode(1),
                "^Error in config file " + path + " line 2:\n   = not found.\n$");
}

TEST(ConfigFileErrors, OversizedKeyOrValueIsRejected) {
    struct Case {
        std::string line;
        std::string message;
    } cases[] = {
        {std::string(128, 'k') + " = v", "key longer than 127 characters"},
        {"k = " + std::string(1024, 'v'), "value longer than 1023 characters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        TempDir dir;
        std::string path = dir.file("big.txt");
        WriteFile(path, "ok = 1\n" + c.line + "\n");
        EXPECT_EXIT(ConfigFile(path.c_str()), testing::ExitedWithCode(1),
                    "Error in config file " + path + " line 2: " + c.message);
    }
    // The limits themselves are accepted.
    ConfigOverride(std::string(127, 'q').c_str(), std::string(1023, 'v').c_str());
    EXPECT_EQ(std::string(Config(std::string(127, 'Q').c_str())), std::string(1023, 'v'));
    EXPECT_EQ(Config(std::string(128, 'q').c_str()), nullptr);
}

TEST(ConfigIncludes, IncludeIsReadWhereItStands) {
    TempDir dir;
    std::string inner = dir.file("inner.txt"), outer = dir.file("outer.txt");
    WriteFile(inner, "inc-a = inner\ninc-b = inner\n");
    WriteFile(outer, "inc-a = outer\nconfig = " + inner + "\ninc-b = outer\nconfig = " +
                         dir.file("missing.txt") + "\ninc-c = after-missing\n");
    testing::internal::CaptureStderr();
    ConfigFile(outer.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Config file " + dir.file("missing.txt") + " not found\n");
    EXPECT_STREQ(Config("inc-a"), "inner");  // the include came after
    EXPECT_STREQ(Config("inc-b"), "outer");  // the include came before
    EXPECT_STREQ(Config("inc-c"), "after-missing");
    EXPECT_EQ(Config("config"), nullptr);
}

TEST(ConfigIncludes, CyclesAreStopped) {
    TempDir dir;
    std::string a = dir.file("a.txt"), b = dir.file("b.txt");
    WriteFile(a, "config = " + b + "\n");
    WriteFile(b, "x = 1\nconfig = " + a + "\n");
    EXPECT_EXIT(ConfigFile(a.c_str()), testing::ExitedWithCode(1),
                "Error in config file " + b + " line 2: include cycle: " + a);
    WriteFile(a, "config = " + a + "\n");
    EXPECT_EXIT(ConfigFile(a.c_str()), testing::ExitedWithCode(1), "include cycle");
}

TEST(ConfigCommandLine, PairsKeysAndErrors) {
    const char* argv[] = {"kavrin", "mode", "-cli-first", "-CLI-Second", "  two  ", "-cli-dangling"};
    ConfigCLI(6, const_cast<char**>(argv));
    EXPECT_EQ(Config("cli-first"), nullptr);
    EXPECT_STREQ(Config("cli-second"), "two");
    EXPECT_EQ(Config("cli-dangling"), nullptr);

    const char* value_first[] = {"kavrin", "mode", "stray"};
    EXPECT_EXIT(ConfigCLI(3, const_cast<char**>(value_first)), testing::ExitedWithCode(1),
                "^Error in passed argument: stray\n$");
    const char* lone_dash[] = {"kavrin", "mode", "-", "value"};
    EXPECT_EXIT(ConfigCLI(4, const_cast<char**>(lone_dash)), testing::ExitedWithCode(1),
                "^Error in passed argument: value\n$");
}

TEST(ConfigCommandLine, IncludeTakesEffectInOrder) {
    TempDir dir;
    std::string extra = dir.file("extra.txt");
    WriteFile(extra, "cli-order-a = file\ncli-order-b = file\n");
    const char* argv[] = {"kavrin", "mode", "-cli-order-a", "cli", "-config", extra.c_str(),
                          "-cli-order-b", "cli"};
    ConfigCLI(8, const_cast<char**>(argv));
    EXPECT_STREQ(Config("cli-order-a"), "file");
    EXPECT_STREQ(Config("cli-order-b"), "cli");
}

TEST(ConfigValues, DecimalIntegerRule) {
    struct Case {
        const char* text;
        int32_t value;
    } cases[] = {
        {"42", 42},         {"  -17xyz", -17},      {"+5", 5},
        {"abc", 0},         {"", 0},                {"99999999999", INT32_MAX},
        {"-99999999999", INT32_MIN}, {"2147483647", INT32_MAX}, {"-2147483648", INT32_MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(config_atoi(c.text), c.value);
    }
    EXPECT_EQ(config_atoi(nullptr), 0);
    EXPECT_EQ(ConfigInt("values-absent-key", 1000), 1000);
    ConfigOverride("values-mixed", "MuLtI");
    EXPECT_TRUE(ConfigIs("values-mixed", "multi"));
    EXPECT_FALSE(ConfigIs("values-mixed", "mult"));
    EXPECT_FALSE(ConfigIs("values-absent-key", "multi"));
}

TEST(ConfigValues, TrimRemovesAllBlanks) {
    char text[] = " \t\r\n\v\f inner text \t\r\n\v\f ";
    EXPECT_STREQ(trim(text), "inner text");
    char blank[] = " \t ";
    EXPECT_STREQ(trim(blank), "");
}

}  // namespace
