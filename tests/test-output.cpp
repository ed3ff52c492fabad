// Output files replace their target only when complete, and never replace
// an input of the same run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "kavrin-config.h"
#include "kavrin-output.h"
#include "test-util.h"

namespace {

mode_t ModeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

// Until the commit the target holds its previous bytes and the new ones go
// to one temporary file beside it; the commit puts them in place, keeping a
// replaced file's permissions and giving a new one the usual ones.
TEST(OutputFile, CommitReplacesTheTargetOnlyWhenComplete) {
    TempDir dir;
    const std::string old_file = dir.file("old"), new_file = dir.file("new");
    WriteFile(old_file, "previous");
    chmod(old_file.c_str(), 0640);
    for (const std::string& path : {old_file, new_file}) {
        SCOPED_TRACE(path);
        const bool existed = FileExists(path);
        OutputFile* out = OutputOpen("TEST-PATH", path.c_str(), "test file");
        fputs("complete", out->file);
        fflush(out->file);
        // A file with no name where the file system makes one, else one
        // named after the target and this process.
        const std::vector<std::string> temps = TemporaryFiles(dir.path);
        ASSERT_EQ(temps.size(), out->unnamed ? 0u : 1u);
        const std::string name = std::filesystem::path(path).filename().string();
        if (out->unnamed) {
            EXPECT_EQ(out->temp.rfind("/proc/self/fd/", 0), 0u) << out->temp;
        } else {
            EXPECT_EQ(temps[0].substr(0, name.size() + 6), "." + name + ".tmp.");
            EXPECT_NE(temps[0].find(".tmp." + std::to_string(getpid()) + "-"), std::string::npos);
        }
        EXPECT_EQ(FileExists(path), existed);
        if (existed) {
            EXPECT_EQ(ReadFile(path), "previous");
        }
        OutputCommit(out);
        EXPECT_EQ(ReadFile(path), "complete");
        EXPECT_EQ(TemporaryFiles(dir.path), std::vector<std::string>());
    }
    EXPECT_EQ(ModeOf(old_file), 0640u);
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(ModeOf(new_file), 0666u & ~mask);
}

// A symbolic link to the output stays a link: the file it names is
// replaced. A device is written in place (it cannot be replaced).
TEST(OutputFile, LinksAndDevices) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("real"));
    WriteFile(dir.file("real/file"), "previous");
    std::filesystem::create_symlink("real/file", dir.file("link"));
    OutputFile* out = OutputOpen("TEST-PATH", dir.file("link").c_str(), "test file");
    fputs("complete", out->file);
    OutputCommit(out);
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link")));
    EXPECT_EQ(ReadFile(dir.file("real/file")), "complete");
    EXPECT_EQ(TemporaryFiles(dir.file("real")), std::vector<std::string>());
    EXPECT_EQ(TemporaryFiles(dir.path), std::vector<std::string>());

    out = OutputOpen("TEST-PATH", "/dev/null", "test file");
    EXPECT_EQ(out->temp, "");
    fputs("discarded", out->file);
    OutputCommit(out);
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
}

// Abandoned, failed and fatally interrupted outputs leave the previous
// target as it was and no temporary file; the messages say what was kept.
TEST(OutputFile, FailuresKeepThePreviousTarget) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    const std::string path = dir.file("out");
    WriteFile(path, "previous");
    auto expect_kept = [&] {
        EXPECT_EQ(ReadFile(path), "previous");
        EXPECT_EQ(TemporaryFiles(dir.path), std::vector<std::string>());
    };

    OutputFile* out = OutputOpen("TEST-PATH", path.c_str(), "test file");
    fputs("abandoned", out->file);
    OutputAbort(out);
    expect_kept();

    EXPECT_EXIT(
        {
            OutputFile* failing = OutputOpen("TEST-PATH", path.c_str(), "test file");
            fputs("partial", failing->file);
            OutputFailed(failing, ENOSPC);
        },
        ::testing::ExitedWithCode(1),
        "^Error: unable to write test file .*/out: No space left on device; the previous "
        ".*/out was kept\n$");
    expect_kept();
    EXPECT_EXIT(
        {
            OutputFile* open = OutputOpen("TEST-PATH", path.c_str(), "test file");
            fputs("partial", open->file);
            fflush(open->file);
            Fatal("Error: something else failed\n");
        },
        ::testing::ExitedWithCode(1),
        "^Error: something else failed; the previous .*/out was kept\n$");
    expect_kept();
    // Of two open outputs only the one that would replace a file is named,
    // at the end of the message's last line.
    EXPECT_EXIT(
        {
            OutputOpen("NEW-PATH", dir.file("new").c_str(), "test file");
            OutputOpen("TEST-PATH", path.c_str(), "test file");
            Fatal("Error: something failed\nsecond line\n");
        },
        ::testing::ExitedWithCode(1),
        "^Error: something failed\nsecond line; the previous .*/out was kept\n$");
    expect_kept();
    EXPECT_FALSE(FileExists(dir.file("new")));
    EXPECT_EXIT(OutputOpen("TEST-PATH", dir.path.c_str(), "test file"),
                ::testing::ExitedWithCode(1),
                "^Error: unable to create test file .*: Is a directory; the previous .* was "
                "kept\n$");
    const std::string missing = dir.file("no-dir/out");
    EXPECT_EXIT(OutputOpen("TEST-PATH", missing.c_str(), "test file"), ::testing::ExitedWithCode(1),
                "^Error: unable to create test file .*/no-dir/out: No such file or directory; no "
                ".*/no-dir/out was written\n$");
    expect_kept();
}

// Every pairing of an output with an input of the same run ends the run
// before the input is touched, with a message naming both keys: the same
// path, another spelling of it, a symbolic or hard link to it, a file that
// does not exist yet, and a file found by the directory walk.
TEST(InputsNeverOverwritten, OutputNamingAnInputIsRefused) {
    TempDir dir;
    WriteFile(dir.file("config.txt"),
              "TARGET-FORMAT = newline\nTARGET-PATH = docs.txt\nCHARMASK = alpha\n"
              "STEMMER = none\nSIGNATURE-PATH = sigs\nSIGNATURE-WIDTH = 64\n"
              "SIGNATURE-DENSITY = 4\nSIGNATURE-METHOD = TRADITIONAL\nMAX-DOCNAME-LENGTH = 15\n"
              "TERMSTATS-SIZE = 1000\nSIGNATURE-CACHE-SIZE = 1\nTOPIC-PATH = topics\n"
              "TOPIC-FORMAT = wsj\nTOPIC-OUTPUT-PATH = run\nTOPIC-OUTPUT-K = 5\n"
              "ISL-PATH = table\n");
    WriteFile(dir.file("docs.txt"), "header\nriver lake\nlake sea\nsea river\n");
    std::filesystem::create_directory(dir.file("docs"));
    WriteFile(dir.file("docs/a"), "header\nriver\n");
    WriteFile(dir.file("stop.txt"), "the\n");
    WriteFile(dir.file("mapping"), "");
    WriteFile(dir.file("topics"), "t1 river\n");
    WriteFile(dir.file("text"), "river lake\n");
    WriteFile(dir.file("filelist"), "t1 text\n");
    RunResult r = RunKavrin(dir.path, {"index"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = RunKavrin(dir.path, {"termstats", "-termstats-path-output", "stats"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::filesystem::create_hard_link(dir.file("sigs"), dir.file("docs/sigs-link"));
    std::filesystem::create_symlink("docs.txt", dir.file("docs-link"));
    std::filesystem::create_hard_link(dir.file("docs.txt"), dir.file("docs-hard"));
    std::filesystem::create_hard_link(dir.file("sigs"), dir.file("tab.source"));

    struct Case {
        std::vector<std::string> args;
        const char* input;    // the file that must stay as it was ("" none)
        std::string message;  // both keys and paths
    };
    const Case cases[] = {
        {{"index", "-signature-path", "docs.txt"},
         "docs.txt",
         "SIGNATURE-PATH docs.txt and TARGET-PATH docs.txt are the same file"},
        {{"index", "-target-path-2", "docs", "-signature-path", "./docs/../docs.txt"},
         "docs.txt",
         "SIGNATURE-PATH ./docs/../docs.txt and TARGET-PATH docs.txt are the same file"},
        {{"index", "-target-path-2", "topics", "-signature-path", "topics"},
         "topics",
         "SIGNATURE-PATH topics and TARGET-PATH-2 topics are the same file"},
        {{"index", "-signature-path", "docs-link"},
         "docs.txt",
         "SIGNATURE-PATH docs-link and TARGET-PATH docs.txt are the same file"},
        {{"index", "-signature-path", "docs-hard"},
         "docs.txt",
         "SIGNATURE-PATH docs-hard and TARGET-PATH docs.txt are the same file"},
        {{"index", "-target-path", "docs"},
         "sigs",
         "SIGNATURE-PATH sigs and TARGET-PATH (directory walk) docs/sigs-link are the same file"},
        {{"index", "-target-path", "docs.txt", "-target-path-2", "docs", "-signature-path",
          "docs/new"},
         "",
         "SIGNATURE-PATH docs/new is inside TARGET-PATH-2 docs, every file of which is read"},
        {{"index", "-termstats-path", "stats", "-signature-path", "stats"},
         "stats",
         "SIGNATURE-PATH stats and TERMSTATS-PATH stats are the same file"},
        {{"index", "-stoplist", "stop.txt", "-signature-path", "stop.txt"},
         "stop.txt",
         "SIGNATURE-PATH stop.txt and STOPLIST stop.txt are the same file"},
        {{"index", "-medtrack-mapping-file", "mapping", "-medtrack-mapping-records", "0",
          "-signature-path", "mapping"},
         "mapping",
         "SIGNATURE-PATH mapping and MEDTRACK-MAPPING-FILE mapping are the same file"},
        {{"index", "-signature-path", "config.txt"},
         "config.txt",
         "SIGNATURE-PATH config.txt and configuration file config.txt are the same file"},
        {{"termstats", "-termstats-path-output", "docs.txt"},
         "docs.txt",
         "TERMSTATS-PATH-OUTPUT docs.txt and TARGET-PATH docs.txt are the same file"},
        {{"termstats", "-termstats-path", "docs.txt"},
         "docs.txt",
         "TERMSTATS-PATH docs.txt and TARGET-PATH docs.txt are the same file"},
        {{"topic", "-topic-output-path", "topics"},
         "topics",
         "TOPIC-OUTPUT-PATH topics and TOPIC-PATH topics are the same file"},
        {{"topic", "-topic-output-path", "sigs"},
         "sigs",
         "TOPIC-OUTPUT-PATH sigs and SIGNATURE-PATH sigs are the same file"},
        {{"topic", "-topic-path", "filelist", "-topic-format", "filelist_rf", "-topic-output-path",
          "text"},
         "text",
         "TOPIC-OUTPUT-PATH text and topic text file text are the same file"},
        {{"createisl", "-isl-path", "sigs"},
         "sigs",
         "ISL-PATH sigs and SIGNATURE-PATH sigs are the same file"},
        // The table's source file, written beside it.
        {{"createisl", "-signature-path", "tab.source", "-isl-path", "tab"},
         "sigs",
         "ISL-PATH tab.source and SIGNATURE-PATH tab.source are the same file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const std::string input = *c.input ? dir.file(c.input) : "";
        const std::string before = input.empty() ? "" : ReadFile(input);
        r = RunKavrin(dir.path, c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("Error: " + c.message), std::string::npos) << r.err;
        if (!input.empty()) {
            EXPECT_EQ(ReadFile(input), before);
        }
        EXPECT_EQ(TemporaryFiles(dir.path), std::vector<std::string>());
        EXPECT_EQ(TemporaryFiles(dir.file("docs")), std::vector<std::string>());
    }
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("docs-link")));
    EXPECT_FALSE(FileExists(dir.file("tab")));
}

// An input that does not exist yet is told apart by its resolved path:
// another spelling of it is the same file, a sibling is not.
TEST(InputsNeverOverwritten, PathsThatDoNotExistYetCompareResolved) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("sub"));
    const std::string input = dir.file("sub/later");
    OutputNoteInput("INPUT-KEY", input.c_str());
    OutputFile* sibling = OutputOpen("OUTPUT-KEY", dir.file("sub/other").c_str(), "test file");
    OutputAbort(sibling);
    const std::string spelled = dir.file("sub/../sub/./later");
    EXPECT_EXIT(OutputOpen("OUTPUT-KEY", spelled.c_str(), "test file"),
                ::testing::ExitedWithCode(1),
                "^Error: OUTPUT-KEY .*/sub/\\.\\./sub/\\./later and INPUT-KEY .*/sub/later are "
                "the same file: the run would overwrite its own input; give OUTPUT-KEY another "
                "path\n$");
    EXPECT_EQ(TemporaryFiles(dir.file("sub")), std::vector<std::string>());
}
