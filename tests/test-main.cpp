// The entry point as a process: usage, mode table, configuration order.
#include <gtest/gtest.h>

#include <string>

#include "test-util.h"

namespace {

// Compared byte for byte: it is the whole standard error of a run without arguments and the end of
// the unknown-mode message, and the help text must begin with it. A change to the program's usage
// text has to be made here too.
const char* const kUsage =
    "Usage: ./kavrin [mode] {options}\n"
    "Valid options for [mode] are:\n"
    "  index\n"
    "  query\n"
    "  topic\n"
    "  termstats\n\n"
    "Configuration information is by default read from\n"
    "config.txt in the current working directory.\n"
    "Additional configuration files can be added through\n"
    "the -config [path] option.\n";

// The keys every mode needs because the signature settings are checked at
// start-up.
const char* const kSignatureKeys =
    "SIGNATURE-WIDTH = 64\n"
    "SIGNATURE-DENSITY = 4\n"
    "MAX-DOCNAME-LENGTH = 16\n"
    "SIGNATURE-METHOD = TRADITIONAL\n";

TEST(EntryPoint, NoArgumentsPrintsUsageWithoutReadingConfig) {
    TempDir dir;
    // A line without an equals sign ends the run with an error once it is read, so status 0 and
    // the bare usage text show that the file was left alone.
    WriteFile(dir.file("config.txt"), "this line has no equals sign\n");
    RunResult r = RunKavrin(dir.path, {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(r.out, "");
}

std::string UnknownMode(const std::string& mode) {
    return "Unknown mode " + mode + " (modes are matched exactly; kavrin help lists them)\n" +
           kUsage;
}

TEST(EntryPoint, UnknownModesPrintUsageAfterLoadingConfig) {
    TempDir dir;
    WriteFile(dir.file("config.txt"), kSignatureKeys);
    // Two of these names differ from a real mode by case alone, and the empty string counts as a
    // mode that was given, unlike an argument list with nothing in it.
    for (const char* mode : {"Index", "", "QUERY", "nonsense"}) {
        SCOPED_TRACE(mode);
        RunResult r = RunKavrin(dir.path, {mode});
        EXPECT_EQ(r.status, 1);  // a script can tell that nothing ran
        EXPECT_EQ(r.err, UnknownMode(mode));
    }
    // The configuration is read even for a mode that does not exist.
    WriteFile(dir.file("config.txt"), std::string(kSignatureKeys) + "broken\n");
    RunResult r = RunKavrin(dir.path, {"Index"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error in config file config.txt line 5:\n   = not found.\n");
}

TEST(EntryPoint, MissingConfigIsReportedAndCommandLineStillApplies) {
    TempDir dir;
    // The signature settings come from the arguments alone here. If they were dropped along with
    // the missing file, the run would stop at the signature check instead of reaching the
    // unknown-mode message.
    RunResult r =
        RunKavrin(dir.path, {"nonsense", "-SIGNATURE-WIDTH", "64", "-SIGNATURE-DENSITY", "4",
                             "-MAX-DOCNAME-LENGTH", "16", "-SIGNATURE-METHOD", "skip"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Config file config.txt not found\n" + UnknownMode("nonsense"));
}

TEST(EntryPoint, HelpListsEveryModeWithoutReadingConfig) {
    TempDir dir;
    WriteFile(dir.file("config.txt"), "this line has no equals sign\n");
    for (const char* word : {"help", "--help", "-h"}) {
        SCOPED_TRACE(word);
        // The extra argument is a key without a value, which would be an error if the command line
        // were parsed as settings.
        RunResult r = RunKavrin(dir.path, {word, "-no-such-key"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        ASSERT_EQ(r.err.substr(0, std::string(kUsage).size()), kUsage);
        // The line break and two blanks before the name and the blank after it tie the match to an
        // entry of its own, so that docsim is not found merely inside exhaustive-docsim.
        for (const char* mode :
             {"index", "query", "topic", "termstats", "experimental-rf", "createisl", "docsim",
              "exhaustive-docsim", "experimental-reranktop"})
            EXPECT_NE(r.err.find("\n  " + std::string(mode) + " "), std::string::npos) << mode;
        EXPECT_NE(r.err.find("README.md"), std::string::npos);
    }
}

TEST(EntryPoint, CommandLineErrorsEndTheRun) {
    TempDir dir;
    WriteFile(dir.file("config.txt"), kSignatureKeys);
    RunResult r = RunKavrin(dir.path, {"index", "stray"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error in passed argument: stray\n");
}

TEST(EntryPoint, SignatureKeysAreRequiredInEveryMode) {
    TempDir dir;
    WriteFile(dir.file("config.txt"), "SIGNATURE-DENSITY = 4\n");
    RunResult r = RunKavrin(dir.path, {"createisl"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "SIGNATURE-WIDTH unspecified\n");
}

TEST(EntryPoint, PrecedenceOfFileIncludeAndCommandLine) {
    // termstats on a missing input names the path that won.
    TempDir dir;
    WriteFile(dir.file("config.txt"), std::string(kSignatureKeys) +
                                          "TARGET-FORMAT = file\nDOCID-FORMAT = path\n"
                                          "CHARMASK = alpha\n"
                                          "TERMSTATS-SIZE = 10\nTERMSTATS-PATH-OUTPUT = stats\n"
                                          "TARGET-PATH = from-config\n");
    WriteFile(dir.file("second.txt"), "TARGET-PATH = from-second\n");
    // Settings take effect in the order they are met, and -config reads its file at the point
    // where it stands. That is why the last two cases, with the same arguments in a different
    // order, have different winners.
    struct Case {
        std::vector<std::string> args;
        std::string winner;
    } cases[] = {
        {{"termstats"}, "from-config"},
        {{"termstats", "-config", "second.txt"}, "from-second"},
        {{"termstats", "-config", "second.txt", "-TARGET-PATH", "from-cli"}, "from-cli"},
        {{"termstats", "-TARGET-PATH", "from-cli", "-config", "second.txt"}, "from-second"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.winner);
        RunResult r = RunKavrin(dir.path, c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error opening " + c.winner + ": No such file or directory\n");
    }
}

TEST(EntryPoint, RerankTopIsAPlaceholder) {
    TempDir dir;
    WriteFile(dir.file("config.txt"), kSignatureKeys);
    RunResult r = RunKavrin(dir.path, {"experimental-reranktop"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Unimplemented.\n");
}

}  // namespace
