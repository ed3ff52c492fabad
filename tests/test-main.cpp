// The entry point as a process: usage, mode table, configuration order.
#include <gtest/gtest.h>

#include <string>

#include "test-util.h"

namespace {

// Runs kavrin as a process in a fresh temporary directory per test and checks its exit status and
// the text it writes. Standard error is compared whole, so one extra warning or a message out of
// order fails a test. A config.txt with a line that has no = serves as a probe: a run that reads
// it ends with status 1, so status 0 shows the file was left alone. Where a run has to get past
// the start-up check of the signature settings, the test supplies those keys first, so that only
// the point under test can stop it.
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
    WriteFile(dir.file("config.txt"), "this line has no equals sign\n");
    RunResult r = RunKavrin(dir.path, {});
    EXPECT_EQ(r.status, 0);
    // Without arguments the usage goes to standard error, whereas help puts the same text on
    // standard output; both end with status 0.
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(r.out, "");
}

// Builds the complete error text of an unknown mode, usage included. With near "topic", mode
// "tpoic" gives "Unknown mode tpoic (did you mean topic? modes are matched exactly; ..."; with
// near empty the bracket opens directly on "modes are matched exactly".
std::string UnknownMode(const std::string& mode, const std::string& near = "") {
    const std::string suggestion = near.empty() ? "" : "did you mean " + near + "? ";
    return "Unknown mode " + mode + " (" + suggestion +
           "modes are matched exactly; kavrin help lists them)\n" + kUsage;
}

TEST(EntryPoint, UnknownModesPrintUsageAfterLoadingConfig) {
    TempDir dir;
    WriteFile(dir.file("config.txt"), kSignatureKeys);
    // An empty near means that no suggestion may appear. The empty mode is still an argument, so
    // it counts as unknown with status 1, unlike a run with no arguments at all. The docsm row
    // shows that suggestions also draw on modes the usage text leaves out.
    const struct {
        const char* mode;
        const char* near;
    } cases[] = {{"Index", "index"}, {"", ""},           {"QUERY", "query"},
                 {"nonsense", ""},   {"tpoic", "topic"}, {"docsm", "docsim"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        RunResult r = RunKavrin(dir.path, {c.mode});
        EXPECT_EQ(r.status, 1);  // a script can tell that nothing ran
        EXPECT_EQ(r.err, UnknownMode(c.mode, c.near));
    }
    // The configuration is read even for a mode that does not exist.
    WriteFile(dir.file("config.txt"), std::string(kSignatureKeys) + "broken\n");
    RunResult r = RunKavrin(dir.path, {"Index"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Error in config file config.txt line 5: = not found: write KEY = VALUE (comment "
              "lines start with #)\n");
}

TEST(EntryPoint, MissingConfigIsReportedAndCommandLineStillApplies) {
    TempDir dir;
    // With no config.txt these four keys can come only from the command line. Were they ignored,
    // the run would stop at the signature check instead of reaching the unknown mode.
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
        RunResult r = RunKavrin(dir.path, {word});
        EXPECT_EQ(r.status, 0);
        // On standard output, for a pager.
        EXPECT_EQ(r.err, "");
        // Only the start is compared, because help goes on after the usage text with its own
        // lists.
        ASSERT_EQ(r.out.substr(0, std::string(kUsage).size()), kUsage);
        // The blank searched for after the name matters: the usage text has a newline there, so it
        // cannot satisfy the search. The line break and two blanks before it keep docsim from
        // being found inside exhaustive-docsim.
        for (const char* mode :
             {"index", "query", "topic", "termstats", "experimental-rf", "createisl", "docsim",
              "exhaustive-docsim", "experimental-reranktop"})
            EXPECT_NE(r.out.find("\n  " + std::string(mode) + " "), std::string::npos) << mode;
        EXPECT_NE(r.out.find("README.md"), std::string::npos);
        // Every key with its default, as the README's tables give it.
        for (const char* line : {"\n  SIGNATURE-WIDTH            required\n",
                                 "\n  STOPLIST                   no stop words\n",
                                 "\n  TARGET-PATH-2, -3, ...     no input\n",
                                 "\n  TOPIC-FIELDS               title\n"})
            EXPECT_NE(r.out.find(line), std::string::npos) << line;
    }
}

TEST(EntryPoint, HelpOnOneKeyOrMode) {
    TempDir dir;
    WriteFile(dir.file("config.txt"), "this line has no equals sign\n");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{"help", "stoplist"},
         0,
         "STOPLIST: text (a path, a name or a query)\nDefault: no stop words\n  file of "
         "white-space-separated stop words\n",
         ""},
        {{"help", "-TOPIC-FORMAT"},
         0,
         "TOPIC-FORMAT: one of wsj, filelist_rf, plagdet, trec (any case)\n",
         ""},
        {{"help", "topic"},
         0,
         "topic: ranks the signature file for every topic and writes a TREC run file\n",
         ""},
        {{"help", "STOPLSIT"},
         1,
         "",
         "kavrin help STOPLSIT: no key or mode of that name (did you mean STOPLIST?)\n"},
        {{"help", "tpoic"},
         1,
         "",
         "kavrin help tpoic: no key or mode of that name (did you mean topic?)\n"},
        {{"help", "colour"},
         1,
         "",
         "kavrin help colour: no key or mode of that name; kavrin help lists them\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        RunResult r = RunKavrin(dir.path, c.args);
        EXPECT_EQ(r.status, c.status);
        // The expected output is a prefix, so help may say more after it. An empty prefix matches
        // anything, which is why failing cases need the separate check for empty output.
        EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
        if (c.status != 0) {
            EXPECT_EQ(r.out, "");
        }
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(EntryPoint, VersionNamesTheBuild) {
    TempDir dir;
    for (const char* word : {"version", "--version"}) {
        SCOPED_TRACE(word);
        RunResult r = RunKavrin(dir.path, {word});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");  // no configuration read
        // Searching backwards from position 0 can match only at the very start, so this tests for
        // a prefix.
        EXPECT_EQ(r.out.rfind("kavrin ", 0), 0u) << r.out;
        for (const char* part : {"\nbuild type: ", "\ndistance kernels: scalar", "\nMPI: "})
            EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
    }
}

TEST(EntryPoint, CommandLineErrorsEndTheRun) {
    TempDir dir;
    WriteFile(dir.file("config.txt"), kSignatureKeys);
    RunResult r = RunKavrin(dir.path, {"index", "stray"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        r.err,
        "Error in passed argument: stray: a value with no -KEY before it; write -KEY VALUE\n");
}

TEST(EntryPoint, SignatureKeysAreRequiredInEveryMode) {
    TempDir dir;
    WriteFile(dir.file("config.txt"), "SIGNATURE-DENSITY = 4\n");
    // Three signature keys are missing here, but the exact comparison below allows only the first,
    // the width, to be reported.
    RunResult r = RunKavrin(dir.path, {"createisl"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "SIGNATURE-WIDTH unspecified\n");
}

TEST(EntryPoint, PrecedenceOfFileIncludeAndCommandLine) {
    // termstats on a missing input names the path that won.
    TempDir dir;
    // The other termstats settings are complete, so the run gets as far as opening its input. None
    // of the three paths exists, and the name in the open error therefore tells which TARGET-PATH
    // was in force.
    WriteFile(dir.file("config.txt"), std::string(kSignatureKeys) +
                                          "TARGET-FORMAT = file\nDOCID-FORMAT = path\n"
                                          "CHARMASK = alpha\n"
                                          "TERMSTATS-SIZE = 10\nTERMSTATS-PATH-OUTPUT = stats\n"
                                          "TARGET-PATH = from-config\n");
    WriteFile(dir.file("second.txt"), "TARGET-PATH = from-second\n");
    // The command line is applied after config.txt and from left to right, with an included file
    // taking effect where -config stands. Swapping -config and -TARGET-PATH in the last two rows
    // therefore swaps the winner.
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
    // This mode loads the configuration and then ends with status 0, which the preset test in
    // test-mistakes.cpp relies on to check files without any input.
    RunResult r = RunKavrin(dir.path, {"experimental-reranktop"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Unimplemented.\n");
}

}  // namespace
