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
    EXPECT_STREQ(ConfigStored("SYNTAX-WIDTH"), "1024");
    // Only the first "=" separates key from value, so "syntax-eq=b=c" gives the value "b=c".
    EXPECT_STREQ(ConfigStored("syntax-eq"), "b=c");
    // An empty value and an absent key differ: the first yields "", the second a null pointer. The
    // assertion keeps the two apart.
    ASSERT_NE(ConfigStored("syntax-empty"), nullptr);
    EXPECT_STREQ(ConfigStored("syntax-empty"), "");
    EXPECT_STREQ(ConfigStored("syntax-hash"), "value # not a comment");
    // This line contains an "=" too, so it would have been stored under this key if leading blanks
    // were not passed over before looking for "#".
    EXPECT_EQ(ConfigStored("# indented comment"), nullptr);
    EXPECT_STREQ(ConfigStored("syntax-twice"), "second");
    EXPECT_EQ(ConfigStored("syntax-never-defined"), nullptr);
}

TEST(ConfigFileSyntax, RedefinitionUpdatesHandedOutText) {
    ConfigOverride("Stable-Pointer", "one");
    const char* held = ConfigStored("stable-pointer");
    ConfigOverride("STABLE-POINTER", "two");
    // EXPECT_EQ on two char pointers compares addresses, not text. Callers may therefore keep a
    // pointer across a redefinition and see the new value through it.
    EXPECT_EQ(held, ConfigStored("stable-pointer"));
    EXPECT_STREQ(held, "two");
}

TEST(ConfigFileSyntax, OnlyTheDefaultFileMayBeMissing) {
    testing::internal::CaptureStderr();
    ConfigDefaultFile("/nonexistent/kavrin.cfg");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Config file /nonexistent/kavrin.cfg not found\n");
    EXPECT_EXIT(ConfigFile("/nonexistent/kavrin.cfg"), testing::ExitedWithCode(1),
                "^Error: cannot read config file /nonexistent/kavrin.cfg: No such file or "
                "directory\n$");
    // A directory is not a configuration file, not even the default one.
    TempDir dir;
    EXPECT_EXIT(ConfigDefaultFile(dir.path.c_str()), testing::ExitedWithCode(1),
                "^Error: cannot read config file " + dir.path + ": it is a directory\n$");
}

TEST(ConfigFileErrors, LineWithoutEqualsCountsEveryLine) {
    TempDir dir;
    std::string path = dir.file("bad.txt");
    WriteFile(path, "# one\n\nk1 = v\n   \n# five\nk2=v\nno equals here\n");
    EXPECT_EXIT(ConfigFile(path.c_str()), testing::ExitedWithCode(1),
                "^Error in config file " + path +
                    " line 7: = not found: write KEY = VALUE \\(comment lines start with #\\)\n$");
}

TEST(ConfigFileErrors, OverlongPhysicalLineIsReadInPieces) {
    // A comment of 20000 characters: the first 16383 are a comment line, the
    // rest is a second line that has no "=".
    TempDir dir;
    std::string path = dir.file("long.txt");
    WriteFile(path, "#" + std::string(19999, 'x') + "\n");
    EXPECT_EXIT(ConfigFile(path.c_str()), testing::ExitedWithCode(1),
                "^Error in config file " + path +
                    " line 2: = not found: write KEY = VALUE \\(comment lines start with #\\)\n$");
}

TEST(ConfigFileErrors, OversizedKeyOrValueIsRejected) {
    struct Case {
        std::string line;
        std::string message;
    } cases[] = {
        {std::string(128, 'k') + " = v", "key longer than 127 characters"},
        {"k = " + std::string(1024, 'v'), "value longer than 1023 characters"},
    };
    // Both texts are one character over their limit. The valid first line shows that the reported
    // number, 2, is that of the offending line.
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
    EXPECT_EQ(std::string(ConfigStored(std::string(127, 'Q').c_str())), std::string(1023, 'v'));
    // The first 127 characters equal the key just stored, so a lookup that cut its argument to the
    // limit would wrongly find it.
    EXPECT_EQ(ConfigStored(std::string(128, 'q').c_str()), nullptr);
}

TEST(ConfigIncludes, IncludeIsReadWhereItStands) {
    TempDir dir;
    std::string inner = dir.file("inner.txt"), outer = dir.file("outer.txt");
    WriteFile(inner, "inc-a = inner\ninc-b = inner\n");
    WriteFile(outer, "inc-a = outer\nconfig = " + inner + "\ninc-b = outer\n");
    ConfigFile(outer.c_str());
    EXPECT_STREQ(ConfigStored("inc-a"), "inner");  // the include came after
    EXPECT_STREQ(ConfigStored("inc-b"), "outer");  // the include came before
    // "config" acts as a directive and is consumed, so it never shows up as a setting.
    EXPECT_EQ(ConfigStored("config"), nullptr);
    // An include that cannot be read ends the run where it stands.
    WriteFile(outer, "inc-c = x\nconfig = " + dir.file("missing.txt") + "\n");
    EXPECT_EXIT(ConfigFile(outer.c_str()), testing::ExitedWithCode(1),
                "^Error in config file " + outer + " line 2: cannot read config file " +
                    dir.file("missing.txt") + ": No such file or directory\n$");
    WriteFile(outer, "config = " + dir.path + "\n");
    EXPECT_EXIT(ConfigFile(outer.c_str()), testing::ExitedWithCode(1),
                "^Error in config file " + outer + " line 1: cannot read config file " + dir.path +
                    ": it is a directory\n$");
}

TEST(ConfigIncludes, CyclesAreStopped) {
    TempDir dir;
    std::string a = dir.file("a.txt"), b = dir.file("b.txt");
    WriteFile(a, "config = " + b + "\n");
    WriteFile(b, "x = 1\nconfig = " + a + "\n");
    EXPECT_EXIT(ConfigFile(a.c_str()), testing::ExitedWithCode(1),
                "Error in config file " + b + " line 2: include cycle: " + a);
    // A file that includes itself is the shortest cycle.
    WriteFile(a, "config = " + a + "\n");
    EXPECT_EXIT(ConfigFile(a.c_str()), testing::ExitedWithCode(1), "include cycle");
}

TEST(ConfigCommandLine, PairsKeysAndErrors) {
    const char* argv[] = {"kavrin", "mode", "-CLI-Second", "  two  "};
    ConfigCLI(4, const_cast<char**>(argv));
    EXPECT_STREQ(ConfigStored("cli-second"), "two");
    // A key right after a key: the first was given no value.
    const char* two_keys[] = {"kavrin", "mode", "-cli-first", "-CLI-Second", "two"};
    EXPECT_EXIT(ConfigCLI(5, const_cast<char**>(two_keys)), testing::ExitedWithCode(1),
                "^Error in passed argument: -cli-first has no value: write -cli-first VALUE\n$");

    const char* value_first[] = {"kavrin", "mode", "stray"};
    EXPECT_EXIT(ConfigCLI(3, const_cast<char**>(value_first)), testing::ExitedWithCode(1),
                "^Error in passed argument: stray: a value with no -KEY before it; write -KEY "
                "VALUE\n$");
    const char* lone_dash[] = {"kavrin", "mode", "-", "value"};
    EXPECT_EXIT(ConfigCLI(4, const_cast<char**>(lone_dash)), testing::ExitedWithCode(1),
                "^Error in passed argument: value: a value with no -KEY before it; write -KEY "
                "VALUE\n$");
}

TEST(ConfigCommandLine, IncludeTakesEffectInOrder) {
    TempDir dir;
    std::string extra = dir.file("extra.txt");
    WriteFile(extra, "cli-order-a = file\ncli-order-b = file\n");
    // Arguments apply from left to right: cli-order-a is set and then replaced by the file,
    // whereas cli-order-b is set by the file and then replaced by the last pair.
    const char* argv[] = {"kavrin",  "mode",        "-cli-order-a", "cli",
                          "-config", extra.c_str(), "-cli-order-b", "cli"};
    ConfigCLI(8, const_cast<char**>(argv));
    EXPECT_STREQ(ConfigStored("cli-order-a"), "file");
    EXPECT_STREQ(ConfigStored("cli-order-b"), "cli");
}

TEST(ConfigValues, DecimalIntegerRule) {
    // Leading blanks and one sign are accepted, and digits are read up to the first other
    // character. Text without digits gives 0, and values outside the 32-bit range stop at its
    // ends: 99999999999 becomes 2147483647.
    struct Case {
        const char* text;
        int32_t value;
    } cases[] = {
        {"42", 42},
        {"  -17xyz", -17},
        {"+5", 5},
        {"abc", 0},
        {"", 0},
        {"99999999999", INT32_MAX},
        {"-99999999999", INT32_MIN},
        {"2147483647", INT32_MAX},
        {"-2147483648", INT32_MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(config_atoi(c.text), c.value);
    }
    EXPECT_EQ(config_atoi(nullptr), 0);
    EXPECT_EQ(ConfigInt("SEARCH-DOC-JOBS", 1000), 1000);  // no test defines it
    ConfigOverride("SEARCH-THREADING", "MuLtI");
    EXPECT_TRUE(ConfigIs("SEARCH-THREADING", "multi"));
    // The comparison ignores case but needs the whole value, so a prefix does not match.
    EXPECT_FALSE(ConfigIs("SEARCH-THREADING", "mult"));
    EXPECT_FALSE(ConfigIs("TOPIC-REFINE-INVERT", "true"));  // absent
    ConfigOverride("SEARCH-THREADING", "single");
}

TEST(ConfigValues, TrimRemovesAllBlanks) {
    char text[] = " \t\r\n\v\f inner text \t\r\n\v\f ";
    EXPECT_STREQ(trim(text), "inner text");
    char blank[] = " \t ";
    EXPECT_STREQ(trim(blank), "");
}

}  // namespace
