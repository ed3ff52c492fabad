// info mode through the real binary: what it reports of each file kind, and
// how it refuses what the reading modes would refuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sigfile-test-util.h"
#include "test-util.h"

namespace {

// Drives the real binary in info mode over small files built byte by byte, and checks exit status,
// standard output and standard error together. The tests share one pattern: a fixture or temporary
// directory supplies the files, RunKavrin runs a command there, and Has looks for expected
// fragments in the captured text. Damaged files are expected to be described on standard output
// first and then refused on standard error with status 1. Several tests overwrite a file between
// runs, so their steps depend on the order in which they stand.
bool Has(const std::string& text, const std::string& line) {
    // This is a plain substring search: a trailing newline in the pattern pins the end of a line,
    // but nothing pins its start. "records: 3\n" would also be found inside "source-records: 3\n".
    return text.find(line) != std::string::npos;
}

// Eight-byte names, 64-bit signatures; the first record starts 12 bytes
// after the header, as a later writer may place it.
const int32_t N = 8, W = 64;
// The fields are name, quality, offset begin and end, signature bytes, unique terms, text length
// and total terms. "d1" appears twice so that a lookup by name must return two records, "two
// words" is one byte too long for N, and the last record has an all-zero signature. The expected
// sizes, counts and list figures below depend on these values.
const std::vector<SigRecord> kRecords = {
    {"d1", 7, 0, 10, {0x01, 0x02}, 3, 40, 5},
    {"two words", 0, 11, 20, {0xff}, 1, 9, 1},
    {"d1", 0, 21, 30, {}, 0, 0, 0},
};

// The settings index and createisl need beside the files info describes.
const char kConfig[] =
    "SIGNATURE-WIDTH = 64\nSIGNATURE-DENSITY = 7\nSIGNATURE-METHOD = TRADITIONAL\n"
    "MAX-DOCNAME-LENGTH = 8\n";

struct SignatureFileFixture {
    TempDir dir;
    // Must stay declared after dir: members are initialised in declaration order, and this
    // initialiser calls dir.file.
    std::string sig = dir.file("c.sig");
    SignatureFileFixture() {
        WriteFile(sig, SignatureFileBytes(2, N, W, kRecords, 12));
        WriteFile(dir.file("config.txt"), kConfig);
    }
};

// The expected sizes follow from the layout: 88 header bytes plus the 12 extra give 100. A record
// takes 8 name bytes, a terminator, eight 32-bit numbers and 8 signature bytes, which is 49. The
// file is then 100 + 3 * 49 = 247 bytes.
TEST(Info, SignatureFileHeaderRecordsAndNames) {
    SignatureFileFixture f;
    RunResult r = RunKavrin(
        f.dir.path, {"info", "-SIGNATURE-PATH", f.sig, "-INFO-RECORDS", "0-1", "-INFO-NAME", "d1"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Density 4 differs from the 7 in config.txt, so this match shows that the value comes from
    // the signature file and not from the settings. Short signatures are padded with zero bytes to
    // the full 64 bits, and the blank in a name is printed as \x20 so that the record line still
    // splits on blanks.
    for (const char* line :
         {"signature-file: ", "header-size: 100\n", "version: 2\n", "name-length: 8\n",
          "width: 64\n", "density: 4\n", "method: TRADITIONAL\n", "record-size: 49\n",
          "records: 3\n", "size: 247\n", "whole: yes\n", "settings-file: none\n",
          "record 0 unique_terms 3 text_length 40 total_terms 5 quality 7 offset_begin 0 "
          "offset_end 10 reserved1 0 reserved2 0 signature 0102000000000000 name d1\n",
          "record 1 unique_terms 1 text_length 9 total_terms 1 quality 0 offset_begin 11 "
          "offset_end 20 reserved1 0 reserved2 0 signature ff00000000000000 name two\\x20word\n",
          "records-named: 2\nrecord-named: 0\nrecord-named: 2\n"})
        EXPECT_TRUE(Has(r.out, line)) << line << "\n" << r.out;
    // The range 0-1 includes both ends, so record 2 must not be printed, although the name lookup
    // does list its number.
    EXPECT_FALSE(Has(r.out, "record 2 ")) << r.out;

    // A name longer than the file keeps is looked up as index stores it.
    r = RunKavrin(f.dir.path, {"info", "-SIGNATURE-PATH", f.sig, "-INFO-NAME", "two words more"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The stored "two words" and the requested "two words more" both shorten to the eight bytes
    // "two word", which is why record 1 is found.
    EXPECT_TRUE(Has(r.out,
                    "name-cut-to: two\\x20word (names are kept to 8 bytes)\n"
                    "records-named: 1\nrecord-named: 1\n"))
        << r.out;
}

TEST(Info, SettingsFileBesideAnIndexedFile) {
    TempDir dir;
    WriteFile(dir.file("config.txt"), kConfig);
    WriteFile(dir.file("c.trec"), "<DOC><DOCNO>a</DOCNO>red fox</DOC>\n");
    // STEMMER is given only on the command line and is absent from config.txt, so finding it in
    // the info output shows that index saved the settings it actually ran with.
    RunResult r = RunKavrin(
        dir.path, {"index", "-TARGET-FORMAT", "wsj", "-TARGET-PATH", "c.trec", "-CHARMASK", "alpha",
                   "-STEMMER", "porter", "-SIGNATURE-PATH", "c.sig"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = RunKavrin(dir.path, {"info", "-SIGNATURE-PATH", "c.sig"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "settings-file: c.sig.config\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "setting: STEMMER = porter\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "records: 1\n")) << r.out;
}

TEST(Info, TruncatedFilesAreDescribedThenRefused) {
    SignatureFileFixture f;
    std::string bytes = ReadFile(f.sig);
    // 247 - 44 leaves 203 bytes. After the 100-byte header that is 103, or two whole records of 49
    // and 5 bytes over.
    WriteFile(f.sig, bytes.substr(0, bytes.size() - 44));  // 5 bytes of the last record stay
    const std::string stats = f.dir.file("c.stats");
    // A statistics record is three 32-bit numbers, 12 bytes, so these 13 bytes hold one whole
    // record and one stray byte.
    WriteFile(stats, LE32(1) + LE32(2) + LE32(3) + "\x01");

    RunResult r = RunKavrin(f.dir.path, {"info", "-SIGNATURE-PATH", f.sig});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Has(r.out, "records: 2\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "whole: no (5 bytes after the last whole record)\n")) << r.out;
    EXPECT_TRUE(Has(r.err, "Signature file " + f.sig +
                               " ends inside a record (5 bytes after the last whole record): it "
                               "is truncated"))
        << r.err;

    r = RunKavrin(f.dir.path, {"info", "-TERMSTATS-PATH", stats});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Has(r.out, "termstats-file: " + stats +
                               "\nrecords: 1\nsize: 13\n"
                               "whole: no (1 bytes after the last whole record)\n"))
        << r.out;
    EXPECT_TRUE(Has(r.err, "Term statistics file " + stats + " ends inside a record")) << r.err;

    // The second number of a record is its document frequency and the third its occurrences: the
    // total is 3 + 6 = 9 and the maximum is that of 2 and 4.
    WriteFile(stats, LE32(1) + LE32(2) + LE32(3) + LE32(9) + LE32(4) + LE32(6));
    r = RunKavrin(f.dir.path, {"info", "-TERMSTATS-PATH", stats});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Has(r.out,
                    "records: 2\nsize: 24\nwhole: yes\noccurrences: 9\n"
                    "document-frequency-max: 4\n"))
        << r.out;

    // The same records after a format-2 header of 1000 documents; one cut
    // short in its records is refused by the reader, not as format 1.
    const std::string header = std::string("KAVRINTS") + LE32(2) + LE32(2) + LE32(1000) + LE32(0);
    // The header is 8 letters and four 32-bit numbers, 24 bytes, so the size reported becomes 24 +
    // 2 * 12 = 48 while the figures taken from the records stay the same.
    WriteFile(stats, header + LE32(1) + LE32(2) + LE32(3) + LE32(9) + LE32(4) + LE32(6));
    r = RunKavrin(f.dir.path, {"info", "-TERMSTATS-PATH", stats});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Has(r.out,
                    "records: 2\nsize: 48\nformat: 2\ndocuments: 1000\nwhole: yes\n"
                    "occurrences: 9\ndocument-frequency-max: 4\n"))
        << r.out;
    // One whole record and the first 4 bytes of the second follow the header: 24 + 12 + 4 = 40
    // bytes, too few for the two records it counts.
    WriteFile(stats, header + LE32(1) + LE32(2) + LE32(3) + LE32(9));
    r = RunKavrin(f.dir.path, {"info", "-TERMSTATS-PATH", stats});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Has(r.err, "Term statistics file " + stats +
                               " is 40 bytes long, but its header counts 2 records"))
        << r.err;
}

TEST(Info, IsslTableListsAndSourceFile) {
    SignatureFileFixture f;
    const std::string isl = f.dir.file("c.isl");
    RunResult r = RunKavrin(f.dir.path, {"createisl", "-SIGNATURE-PATH", f.sig, "-ISL-PATH", isl,
                                         "-ISL_SLICEWIDTH", "16"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> both = {"info", "-SIGNATURE-PATH", f.sig, "-ISL-PATH", isl};
    r = RunKavrin(f.dir.path, both);
    ASSERT_EQ(r.status, 0) << r.err;
    // Four slices of 2^16 lists; each slice files the three records in at
    // most three lists, and the all-zero value of every slice holds some.
    for (const char* line : {"width: 64\nslice-width: 16\nslices: 4\nrecords: 3\nlists: 262144\n",
                             "list-size-min: 0\n", "list-size-median: 0\n", "whole: yes\n",
                             "source-records: 3\nsource-width: 64\n", "source-matches: yes ("})
        EXPECT_TRUE(Has(r.out, line)) << line << "\n" << r.out;
    // In the first slice the three records have different values and fill three lists. In each of
    // the other three slices they are all zero and share one list of size 3. That makes six lists
    // in use, and 262144 - 6 = 262138 empty ones.
    EXPECT_TRUE(Has(r.out, "empty-lists: 262138\nlist-size-min: 0\nlist-size-max: 3\n")) << r.out;
    const std::string source = ReadFile(isl + ".source");
    // The key with its blank is 14 characters long, and the 8 characters after it are the
    // checksum.
    const std::string records_crc = source.substr(source.find("records-crc32 ") + 14, 8);
    std::string records_line = "source-size: 247\nsource-records-crc32: ";
    records_line += records_crc + "\n";
    EXPECT_TRUE(Has(r.out, records_line)) << r.out;

    // The same size, another middle record: only the checksum of every
    // record tells.
    const std::string original = ReadFile(f.sig);
    std::vector<SigRecord> changed = kRecords;
    // Only the signature bits of record 1 change, so the size and the first and last records still
    // agree with the source file.
    changed[1].bits = {0xfe};
    WriteFile(f.sig, SignatureFileBytes(2, N, W, changed, 12));
    r = RunKavrin(f.dir.path, both);
    EXPECT_EQ(r.status, 1);
    std::string middle = "source-matches: no (a middle record differs from ";
    middle += f.sig + ")\n";
    EXPECT_TRUE(Has(r.out, middle)) << r.out;
    // A changed middle record is reported as an older version of the same file, while a changed
    // last record, further down, is reported as another file.
    std::string refusal = "was built from an older version of signature file ";
    refusal += f.sig + " (a middle record changed: records 0-2 have CRC-32 ";
    EXPECT_TRUE(Has(r.err, refusal)) << r.err;

    // A version-2 source file has no such checksum: info says what docsim
    // checks of it.
    std::string v2 = source;
    v2.replace(0, 20, "kavrin-issl-source 2");
    // Removes the whole line: 14 characters of key, 8 of checksum and the newline.
    v2.erase(v2.find("records-crc32 "), 23);
    WriteFile(isl + ".source", v2);
    r = RunKavrin(f.dir.path, both);
    // The signature file still holds the changed middle record here. Without the checksum that
    // change goes unnoticed, so the run succeeds and reports a match.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Has(r.out,
                    "source-records-crc32: none (a version-2 source file: docsim checks "
                    "the first and last record only"))
        << r.out;
    EXPECT_TRUE(Has(r.out, "source-matches: yes (")) << r.out;
    // The source file with its checksum must be back before the next case, which would otherwise
    // run against the version-2 one.
    WriteFile(isl + ".source", source);
    WriteFile(f.sig, original);

    // The same size, another last record: the table no longer describes it.
    changed = kRecords;
    // Starting again from kRecords undoes the middle change, leaving the last record as the sole
    // difference. It is reported as such even though the checksum of the records differs too.
    changed[2].bits = {0x80};
    WriteFile(f.sig, SignatureFileBytes(2, N, W, changed, 12));
    r = RunKavrin(f.dir.path, both);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Has(r.out, "source-matches: no (last record differs from " + f.sig + ")\n"))
        << r.out;
    EXPECT_TRUE(Has(r.err, "was built from another signature file than " + f.sig)) << r.err;

    std::remove((isl + ".source").c_str());
    r = RunKavrin(f.dir.path, both);
    // The signature file still has the altered last record, but with no source file there is
    // nothing to compare it with, so info succeeds.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "source-file: none")) << r.out;
}

// A posting entry beyond the table's records is what docsim refuses the
// table for: info describes the table as damaged, then refuses it alike.
TEST(Info, IsslTableWithAPostingOutOfRange) {
    SignatureFileFixture f;
    const std::string isl = f.dir.file("c.isl");
    RunResult r = RunKavrin(f.dir.path, {"createisl", "-SIGNATURE-PATH", f.sig, "-ISL-PATH", isl,
                                         "-ISL_SLICEWIDTH", "16"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string table = ReadFile(isl);
    // The posting entries start after a 24-byte header and one 32-bit size for each of the 4 *
    // 65536 lists.
    const size_t postings = 24 + 4 * 4 * 65536;
    // Each of the four slices files each of the three records once, giving 12 entries of 4 bytes.
    // Entries 9 to 11 belong to the last slice, so entry 10, overwritten next, lies inside it.
    // Should the layout change, this check stops the test before it patches the wrong bytes.
    ASSERT_EQ(table.size(), postings + 4 * 4 * 3);
    // One entry of the last slice names record 3 of 3; the counts stay whole.
    table.replace(postings + 4 * 10, 4, LE32(3));
    const std::string bad = f.dir.file("bad.isl");
    WriteFile(bad, table);
    r = RunKavrin(f.dir.path, {"info", "-ISL-PATH", bad});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Has(r.out, "records: 3\n")) << r.out;
    EXPECT_TRUE(Has(r.out,
                    "whole: no (posting entry 10 holds signature number 3, beyond the "
                    "table's 3 records)\n"))
        << r.out;
    std::string refusal = "ISSL table ";
    refusal += bad + " is damaged: signature number 3 out of range (3 signatures)\n";
    // Compares the whole of standard error, not a fragment, so that the same string can be
    // required of docsim below.
    EXPECT_EQ(r.err, refusal);
    r = RunKavrin(f.dir.path, {"docsim", "-SIGNATURE-PATH", f.sig, "-ISL-PATH", bad});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, refusal);
}

TEST(Info, Mistakes) {
    SignatureFileFixture f;
    // Each case pairs a command line with a fragment of the error it must cause. Record numbers
    // start at 0 and ranges include their end, so 0-3 is already one past the last of three
    // records.
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"info"},
         "info describes the files at SIGNATURE-PATH, ISL-PATH, TERMSTATS-PATH and FORWARD-PATH"},
        {{"info", "-INFO-NAME", "d1", "-ISL-PATH", "x.isl"}, "set SIGNATURE-PATH"},
        {{"info", "-SIGNATURE-PATH", "missing.sig"},
         "Cannot open signature file missing.sig (SIGNATURE-PATH): No such file"},
        {{"info", "-SIGNATURE-PATH", f.sig, "-ISL-PATH", "missing.isl"},
         "Cannot open ISSL table missing.isl (ISL-PATH)"},
        {{"info", "-SIGNATURE-PATH", f.sig, "-INFO-RECORDS", "2-1"}, "is not a record range"},
        {{"info", "-SIGNATURE-PATH", f.sig, "-INFO-RECORDS", "one"}, "is not a record range"},
        {{"info", "-SIGNATURE-PATH", f.sig, "-INFO-RECORDS", "1-"}, "is not a record range"},
        {{"info", "-SIGNATURE-PATH", f.sig, "-INFO-RECORDS", "0-3"},
         "INFO-RECORDS 0-3 goes past the last record: the file holds 3 records (0-2)"},
        {{"info", "-SIGNATURE-PATH", f.dir.path}, "is not a regular file"},
    };
    for (const Case& c : cases) {
        RunResult r = RunKavrin(f.dir.path, c.args);
        // The last argument labels a failing case, so args must not be empty.
        EXPECT_EQ(r.status, 1) << c.args.back();
        EXPECT_TRUE(Has(r.err, c.message)) << c.args.back() << ": " << r.err;
    }
}

}  // namespace
