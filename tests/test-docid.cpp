/*
 * Checks how a document's identifier is derived from its path or text under each DOCID-FORMAT, and
 * how a mapping file then replaces it. Settings go in through ConfigOverride and results come back
 * through Id, so a key has to be set before the call that reads it. Cases that end the process run
 * under EXPECT_EXIT, which compares the child's exit code and standard error with a pattern. The
 * mapping cases set their keys inside that child, so none of them reaches the next case.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kavrin-config.h"
#include "kavrin-docid.h"
#include "kavrin-index.h"
#include "test-util.h"

namespace {

// DocumentID hands over a heap buffer that the caller must free, so the text is copied into a
// string first.
std::string Id(const char* path, const char* text = "") {
    char* id = DocumentID(path, text);
    std::string s = id;
    free(id);
    return s;
}

}  // namespace

// The rows pin the edge cases. Format names match in any letter case. Only a slash separates
// directories, so a path ending in one gives an empty name and backslashes stay. basename cuts at
// the last dot, so b.tar.gz gives b.tar and .hidden gives nothing.
TEST(DocumentID, Formats) {
    struct Case {
        const char* format;
        const char* path;
        const char* text;
        const char* expected;
    } cases[] = {
        {"path", "data/x/report.txt", "", "data/x/report.txt"},
        {"PATH", "/abs/p", "", "/abs/p"},
        {"basename.ext", "data/x/report.txt", "", "report.txt"},
        {"basename.ext", "data/x/", "", ""},
        {"basename.ext", "notes", "", "notes"},
        {"basename.ext", "a\\b\\c.txt", "", "a\\b\\c.txt"},
        {"basename", "data/x/report.txt", "", "report"},
        {"Basename", "notes", "", "notes"},
        {"basename", "a/b.tar.gz", "", "b.tar"},
        {"basename", "dir/.hidden", "", ""},
        {"basename", "dir.d/file", "", "file"},
        {"xmlfield", "p", "<x><DOCNO> D 1 </DOCNO></x>", " D 1 "},
        {"XMLField", "p", "<DOCNO>first</DOCNO><DOCNO>second</DOCNO>", "first"},
        {"xmlfield", "the/path", "<DOCNO>never closed", "the/path"},
        {"xmlfield", "the/path", "no tags", "the/path"},
        {"xmlfield", "the/path", "</DOCNO>", "the/path"},
        // A closing tag before the opening one is passed over.
        {"xmlfield", "p", "</DOCNO>x<DOCNO>y</DOCNO>", "y"},
        {"xmlfield", "p", "<DOCNO></DOCNO>", ""},
    };
    ConfigOverride("XML-DOCID-FIELD", "DOCNO");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + c.path);
        ConfigOverride("DOCID-FORMAT", c.format);
        EXPECT_EQ(Id(c.path, c.text), c.expected);
    }
}

TEST(DocumentID, InvalidFormatEndsTheRun) {
    for (const char* format : {"", "name", "basename.", "path "}) {
        SCOPED_TRACE(format);
        ConfigOverride("DOCID-FORMAT", format);
        // The value is matched whole: a cut-off name or a trailing space is refused. The
        // parentheses are escaped because the expected text is a regular expression.
        EXPECT_EXIT(Id("a/b"), ::testing::ExitedWithCode(1),
                    "^Unknown DOCID-FORMAT value " + std::string(format) +
                        " \\(expected path, basename.ext, basename or xmlfield\\)\n$");
    }
}

namespace {

// The identifier mapping is process state that only grows, and its keys
// would follow every later test: each mapping case runs in a child process
// that reports what it found on standard error.
void MapAndReport(const std::string& mapping_file, int records, const char* types) {
    ConfigOverride("MEDTRACK-MAPPING-FILE", mapping_file.c_str());
    ConfigOverride("MEDTRACK-MAPPING-RECORDS", std::to_string(records).c_str());
    // With a null type the key stays unset, which selects every record.
    if (types) ConfigOverride("MEDTRACK-MAPPING-TYPE", types);
    ConfigOverride("DOCID-FORMAT", "basename");
    Index_InitCfg();
    Index_InitCfg();  // running twice changes nothing
    // The lookup uses the formatted identifier, so x/rep1.txt is found as rep1. REP1 shows that
    // letter case counts.
    fprintf(stderr, "[%s %s %s %s]", Id("x/rep1.txt").c_str(), Id("rep2").c_str(),
            Id("rep3").c_str(), Id("REP1").c_str());
    exit(0);
}

}  // namespace

TEST(DocumentID, MappingByRecordType) {
    TempDir dir;
    // Records are three words split by any white space, so rep2's record runs over a blank line to
    // visit2.
    WriteFile(dir.file("map"), "rep1 LAB visit1\n  rep2\tRAD\n\nvisit2\nrep3 MICRO visit3\n");
    // With two records read, rep3 has no entry and keeps its name, while rep2 has one of an
    // unlisted type and becomes NULL.
    EXPECT_EXIT(MapAndReport(dir.file("map"), 2, "LAB,MICRO"), ::testing::ExitedWithCode(0),
                "^\\[visit1 NULL rep3 REP1\\]$");
    EXPECT_EXIT(MapAndReport(dir.file("map"), 3, "LAB,MICRO"), ::testing::ExitedWithCode(0),
                "^\\[visit1 NULL visit3 REP1\\]$");
    // Without a type every record is selected; a type that is part of a
    // listed one counts.
    EXPECT_EXIT(MapAndReport(dir.file("map"), 3, nullptr), ::testing::ExitedWithCode(0),
                "^\\[visit1 visit2 visit3 REP1\\]$");
    EXPECT_EXIT(MapAndReport(dir.file("map"), 2, "RADIOLOGY"), ::testing::ExitedWithCode(0),
                "^\\[NULL visit2 rep3 REP1\\]$");
    // A record count below 1 reads nothing.
    EXPECT_EXIT(MapAndReport(dir.file("map"), 0, nullptr), ::testing::ExitedWithCode(0),
                "^\\[rep1 rep2 rep3 REP1\\]$");
    // The last of several records for one identifier wins.
    WriteFile(dir.file("twice"), "rep1 LAB first rep1 LAB second");
    EXPECT_EXIT(MapAndReport(dir.file("twice"), 2, nullptr), ::testing::ExitedWithCode(0),
                "^\\[second rep2 rep3 REP1\\]$");
}

TEST(DocumentID, MappingFileErrors) {
    TempDir dir;
    // Five words make one whole record and a partial one, hence the count of 1 in the second
    // message.
    WriteFile(dir.file("map"), "rep1 LAB visit1\nrep2 RAD\n");
    EXPECT_EXIT(MapAndReport(dir.file("missing"), 1, nullptr), ::testing::ExitedWithCode(1),
                "^Cannot open MEDTRACK-MAPPING-FILE .*/missing: No such file or directory; name "
                "the mapping file or unset the key\n$");
    EXPECT_EXIT(MapAndReport(dir.file("map"), 2, nullptr), ::testing::ExitedWithCode(1),
                "^MEDTRACK-MAPPING-FILE .*/map holds 1 records, MEDTRACK-MAPPING-RECORDS is 2\n$");
    // Written out because MapAndReport would always set the record count.
    EXPECT_EXIT(
        {
            ConfigOverride("MEDTRACK-MAPPING-FILE", dir.file("map").c_str());
            Index_InitCfg();
        },
        ::testing::ExitedWithCode(1),
        "^MEDTRACK-MAPPING-FILE is set but MEDTRACK-MAPPING-RECORDS is missing\n$");
}
