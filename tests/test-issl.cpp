// The ISSL table file (createisl) and the ISSL similarity search (docsim).
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kavrin-config.h"
#include "kavrin-docsim.h"
#include "kavrin-issl.h"
#include "similarity-test-util.h"
#include "test-util.h"

namespace {

// Overwrites four bytes in place. The string keeps its length as long as offset + 4 lies inside
// it; closer to the end, replace would make it longer and a later size comparison would fail.
void Put32(std::string* s, size_t offset, int32_t v) { s->replace(offset, 4, LE32(v)); }

// Builds the table of `file` in-process and returns its bytes.
std::string BuildTable(const TempDir& dir, const std::string& file, int slice_width) {
    // RunCreateISL takes no arguments, so the input has to be on disk and the three settings
    // overridden before the call. The table is then read back from the path given as ISL-PATH.
    WriteFile(dir.file("sig.bin"), file);
    ConfigOverride("SIGNATURE-PATH", dir.file("sig.bin").c_str());
    ConfigOverride("ISL-PATH", dir.file("sig.isl").c_str());
    ConfigOverride("ISL_SLICEWIDTH", std::to_string(slice_width).c_str());
    RunCreateISL();
    return ReadFile(dir.file("sig.isl"));
}

// An expected table: header, zeroed counts of the given slice widths, and
// S * M posting entries, for the test to fill in.
struct ExpectedTable {
    // The whole expected file as bytes. Tests patch it with Put32 at offsets worked out from the
    // two members below.
    std::string bytes;
    std::vector<size_t> counts_at;  // offset of count (j, 0)
    // Offset of the first posting entry. With M records, the list of slice j starts 4 * M * j
    // bytes further on, because a record has one entry in each slice.
    size_t postings_at;
};

// Lays down six little-endian words, 24 bytes in all: slice count, compression (0), storage mode
// (2), record count, slice width setting and signature width. The count tables follow in slice
// order, then the posting lists. A test has to write just the entries that are not zero.
ExpectedTable Expect(const std::vector<int>& widths, int32_t m, int32_t sw, int32_t w) {
    ExpectedTable t;
    t.bytes = LE32(int32_t(widths.size())) + LE32(0) + LE32(2) + LE32(m) + LE32(sw) + LE32(w);
    for (int wj : widths) {
        t.counts_at.push_back(t.bytes.size());
        // A slice of wj bits has 2^wj possible values with a four-byte count for each, so 16 bits
        // take 262144 bytes. The shift is done in size_t because 4 << 30 would not fit an int.
        t.bytes.append(size_t(4) << wj, '\0');
    }
    t.postings_at = t.bytes.size();
    t.bytes.append(4 * widths.size() * size_t(m), '\0');
    return t;
}

// Reports the place of the first difference instead of printing tables of many megabytes.
// ASSERT_EQ and FAIL return from this helper alone, so a caller carries on after a failure here.
void ExpectSameBytes(const std::string& got, const std::string& want) {
    ASSERT_EQ(got.size(), want.size());
    if (got == want) return;
    // The search needs no bound: the lengths are equal and the contents differ, so a differing
    // byte is found before the end.
    size_t i = 0;
    while (got[i] == want[i]) ++i;
    FAIL() << "first difference at byte " << i;
}

// Puts bits at both ends of the signature, in the first and the last of 64 slices, so that an
// error in bit order or slice order moves a count or a posting. The 62 slices between see three
// equal values.
TEST(IsslTable, Width1024Slice16ByteForByte) {
    TempDir dir;
    std::string zero(128, '\0'), one = zero;
    one[0] = 0x34;  // slice 0 = byte 0 + 256 * byte 1
    one[1] = 0x12;
    one[127] = char(0x80);  // slice 63: bit 15
    // Records 0 and 2 are identical: they share every list, 0 before 2.
    std::string got = BuildTable(dir, SigFile(8, 1024, {zero, one, zero}), 16);

    ExpectedTable t = Expect(std::vector<int>(64, 16), 3, 16, 1024);
    for (int j = 0; j < 64; ++j) {
        if (j == 0 || j == 63) {
            // Records 0 and 2 have value 0 in these two slices, so count 0 is 2. Record 1 alone
            // has the other value, 0x1234 in slice 0 or 0x8000 in slice 63.
            Put32(&t.bytes, t.counts_at[j], 2);
            Put32(&t.bytes, t.counts_at[j] + 4 * (j == 0 ? 0x1234 : 0x8000), 1);
            // Postings are ordered by slice value, then by record number: 0 and 2 under value 0,
            // then 1 under the larger value. The string literal serves as a small array of those
            // three numbers.
            for (int k = 0; k < 3; ++k)
                Put32(&t.bytes, t.postings_at + 4 * (3 * j + k), "\0\2\1"[k]);
        } else {
            // Here the three records share value 0, so one list holds 0, 1, 2.
            Put32(&t.bytes, t.counts_at[j], 3);
            for (int k = 0; k < 3; ++k) Put32(&t.bytes, t.postings_at + 4 * (3 * j + k), k);
        }
    }
    // 24 + 16777216 + 768 = 16778008 bytes. This checks the layout arithmetic of Expect on its own
    // before the comparison relies on it.
    EXPECT_EQ(t.bytes.size(), 24u + 4 * 64 * 65536 + 4 * 64 * 3);
    ExpectSameBytes(got, t.bytes);
}

// 1000 bits do not divide by 16, so 63 slices are needed and some must be narrower. With widths of
// 15 or 16 and a sum of 1000, 55 slices have 16 bits and 8 have 15.
TEST(IsslTable, Width1000Slice16HasNarrowSlices) {
    SliceLayout s = MakeSliceLayout(1000, 16);
    ASSERT_EQ(s.count, 63);
    EXPECT_EQ(s.begin[0], 0);
    EXPECT_EQ(s.width[0], 15);  // positions 0-14
    EXPECT_EQ(s.begin[1], 15);
    EXPECT_EQ(s.width[1], 16);  // positions 15-30
    int sum = 0;
    // The slices must cover the signature without gap or overlap; the sum would show a lost or
    // doubled bit even where the individual widths look right.
    for (int w : s.width) {
        EXPECT_TRUE(w == 15 || w == 16);
        sum += w;
    }
    EXPECT_EQ(sum, 1000);

    TempDir dir;
    std::string zero(125, '\0'), one = zero;
    // The two set bits are neighbours in one byte but fall on different sides of the first slice
    // boundary, so cutting at bit 16 instead of 15 would put both in slice 0.
    one[1] = char(0xC0);  // positions 14 (slice 0, bit 14) and 15 (slice 1, bit 0)
    // The record with the set bits comes first in this file, so in slices 0 and 1 the posting
    // order differs from the record order.
    std::string got = BuildTable(dir, SigFile(4, 1000, {one, zero}), 16);
    ExpectedTable t = Expect(s.width, 2, 16, 1000);
    for (int j = 0; j < 63; ++j) {
        // The value of record 0 in slice j: 16384 in slice 0, 1 in slice 1 and 0 elsewhere. Record
        // 1 has 0 throughout.
        const int v = j == 0 ? 1 << 14 : j == 1 ? 1 : 0;
        if (v) {
            Put32(&t.bytes, t.counts_at[j], 1);          // record 1 at value 0
            Put32(&t.bytes, t.counts_at[j] + 4 * v, 1);  // record 0 at v
            // Two records make 8 bytes of postings per slice. The list reads 1, 0, and the second
            // entry is already zero from Expect.
            Put32(&t.bytes, t.postings_at + 8 * j, 1);
        } else {
            // Both records have value 0 and the list reads 0, 1, so just the second entry has to
            // be written.
            Put32(&t.bytes, t.counts_at[j], 2);
            Put32(&t.bytes, t.postings_at + 8 * j + 4, 1);
        }
    }
    ExpectSameBytes(got, t.bytes);
}

// A slice width of 30 is an upper limit: 64 bits need three slices, and these are cut evenly as
// 21, 21 and 22 bits, not as 30, 30 and 4. The count tables then take 4 * (2^21 + 2^21 + 2^22)
// bytes, 32 MiB.
TEST(IsslTable, Width64Slice30) {
    TempDir dir;
    std::string zero(8, '\0'), one = zero;
    one[0] = 0x01;        // position 0: slice 0 value 1
    one[2] = 0x20;        // position 21: slice 1 value 1
    one[7] = char(0x80);  // position 63: slice 2 bit 21
    std::string got = BuildTable(dir, SigFile(3, 64, {zero, one}), 30);
    ExpectedTable t = Expect({21, 21, 22}, 2, 30, 64);
    // The value of record 1 in each slice. Slice 2 starts at position 42, so position 63 is its
    // bit 21, which exists because that slice is 22 bits wide.
    const int values[] = {1, 1, 1 << 21};
    for (int j = 0; j < 3; ++j) {
        Put32(&t.bytes, t.counts_at[j], 1);
        Put32(&t.bytes, t.counts_at[j] + 4 * values[j], 1);
        // Record 0 has value 0 and comes first, its entry being zero already; record 1 follows in
        // the second entry.
        Put32(&t.bytes, t.postings_at + 8 * j + 4, 1);
    }
    ExpectSameBytes(got, t.bytes);
}

// A signature file of just a header still gives a full table: the header and 16 MiB of zero
// counts, with no posting entries after them.
TEST(IsslTable, NoRecords) {
    TempDir dir;
    ExpectedTable t = Expect(std::vector<int>(64, 16), 0, 16, 1024);
    ExpectSameBytes(BuildTable(dir, SigHeader(8, 1024), 16), t.bytes);
}

// EXPECT_EXIT runs RunCreateISL in a child process, so its exit does not end the test, while the
// settings overridden here stay in force from one case to the next. Each step repairs the previous
// fault so that the next check is reached.
TEST(IsslTable, Failures) {
    TempDir dir;
    WriteFile(dir.file("sig.bin"), SigFile(4, 64, {std::string(8, '\0')}));
    ConfigOverride("ISL-PATH", dir.file("sig.isl").c_str());
    // The slice width is checked before the signature file is opened.
    ConfigOverride("SIGNATURE-PATH", dir.file("missing.bin").c_str());
    // The nearest values outside the range on either side. The anchored pattern also shows that
    // the missing signature file is not mentioned.
    for (const char* sw : {"0", "31"}) {
        ConfigOverride("ISL_SLICEWIDTH", sw);
        EXPECT_EXIT(
            RunCreateISL(), ::testing::ExitedWithCode(1),
            "^Error: slice widths outside of the range 1-30 are currently not supported.\n$");
    }
    // With a valid slice width the run gets as far as opening the signature file, which is still
    // missing.
    ConfigOverride("ISL_SLICEWIDTH", "16");
    EXPECT_EXIT(RunCreateISL(), ::testing::ExitedWithCode(1),
                "^Failed to open signature file. \\(SIGNATURE-PATH .*/missing.bin: No such file or "
                "directory\\)\n$");

    // The signature file is now readable, so the failure comes from creating the table in a
    // directory that does not exist.
    ConfigOverride("SIGNATURE-PATH", dir.file("sig.bin").c_str());
    ConfigOverride("ISL-PATH", dir.file("no/such/dir").c_str());
    EXPECT_EXIT(RunCreateISL(), ::testing::ExitedWithCode(1),
                "^Error: unable to create ISSL table .*/no/such/dir: No such file or directory; no "
                ".*/no/such/dir was written\n$");
    // On Linux this device opens normally and fails on writing with "No space left on device", so
    // it tests the write errors rather than the open error. The pattern has no leading anchor
    // because progress text may come first.
    ConfigOverride("ISL-PATH", "/dev/full");
    EXPECT_EXIT(RunCreateISL(), ::testing::ExitedWithCode(1),
                "Error: unable to write ISSL table /dev/full: No space left on device\n$");

    // Damaged signature headers are named, not read past.
    ConfigOverride("ISL-PATH", dir.file("sig.isl").c_str());
    // The messages are regular expressions that may match anywhere in the output, hence the
    // escaped parentheses. The last case replaces the first four bytes of a good header, which
    // hold the header size.
    const struct {
        std::string file;
        const char* message;
    } bad[] = {
        {SigHeader(4, 64).substr(0, 60), "ends inside its 88-byte header \\(60 bytes\\)"},
        {SigHeader(8, 1024) + std::string(50, 'x'),
         "ends inside a record \\(50 bytes after the last whole record\\): it is truncated"},
        {SigHeader(4, 60), "signature width 60 is not a positive multiple of 8"},
        {SigHeader(-2, 64), "negative name length -2"},
        {LE32(40) + SigHeader(4, 64).substr(4), "header size 40 is smaller than the header"},
    };
    // Each case overwrites sig.bin, which SIGNATURE-PATH already names, so no further override is
    // needed.
    for (const auto& c : bad) {
        SCOPED_TRACE(c.message);
        WriteFile(dir.file("sig.bin"), c.file);
        EXPECT_EXIT(RunCreateISL(), ::testing::ExitedWithCode(1), c.message);
    }
}

// The number of masks with at most d of n bits set is a sum of binomials: 1 + 16 = 17 for d = 1,
// and 697 for d = 3. A negative radius gives no masks, and one above the width gives the full
// 2^16.
TEST(IsslProbes, MasksByBitCount) {
    EXPECT_EQ(ProbeCount(16, 1), 17);
    EXPECT_EQ(ProbeCount(16, 3), 1 + 16 + 120 + 560);
    EXPECT_EQ(ProbeCount(16, -1), 0);
    EXPECT_EQ(ProbeCount(16, 40), 65536);
    std::vector<uint32_t> masks = MakeProbeMasks(16, 3);
    ASSERT_EQ(masks.size(), 697u);
    EXPECT_EQ(masks[0], 0u);
    // Masks must come in order of rising bit count, so that exact matches are probed first and a
    // smaller radius is a prefix of a larger one. Index 0 is the empty mask, 1 to 16 have one bit,
    // and two-bit masks start at 17.
    for (size_t i = 1; i < masks.size(); ++i)
        EXPECT_LE(std::popcount(masks[i - 1]), std::popcount(masks[i]));
    EXPECT_EQ(std::popcount(masks[16]), 1);
    EXPECT_EQ(std::popcount(masks[17]), 2);
    EXPECT_TRUE(MakeProbeMasks(16, -1).empty());
    // Comparison goes by bit count, not by value: 0x7 is the smallest number here but has three
    // bits, so it sorts after 0x10 with one and 0x30 with two.
    uint32_t a = 0x7, b = 0x10, c = 0x30;
    EXPECT_GT(bitcount_compar(&a, &b), 0);
    EXPECT_LT(bitcount_compar(&b, &c), 0);
    EXPECT_EQ(bitcount_compar(&a, &a), 0);
}

// Keeps exactly what scanning all slots for the current minimum keeps.
TEST(IsslSelection, HeapKeepsTheSlotRulesSlots) {
    // A fixed seed, so a failing round can be repeated.
    std::mt19937 rng(7);
    // Heaps of one level, of a last node with fewer children than others,
    // and of several levels.
    for (int k : {1, 2, 5, 7, 64, 1000}) {
        SCOPED_TRACE(k);
        for (int round = 0; round < 20; ++round) {
            // The reference is the plain rule: k slots that start at score 0, with the position of
            // the current minimum remembered. The heap in sel is offered the same sequence and
            // must end with the same slots.
            std::vector<DocsimSlot> ref(size_t(k), DocsimSlot{0, 0, 0});
            int32_t cur_min = 0, cur_slot = 0;
            SlotSelection sel;
            SlotSelectionReset(&sel, k);
            for (int d = 0; d < 300 + 4 * k; ++d) {
                // Scores run from 0 to 11. A score of 0 never gets in, since the minimum starts at
                // 0 and the comparison is strict.
                const int32_t score = int32_t(rng() % 12);  // many ties
                SlotSelectionOffer(&sel, score, d);
                // A tie with the minimum does not replace it, so earlier documents win. With k = 2
                // and scores 5, 5, 5, 7, documents 0 and 1 fill the slots, document 2 is refused,
                // and document 3 takes slot 0.
                if (score > cur_min) {
                    ref[size_t(cur_slot)] = DocsimSlot{score, 0, d};
                    cur_min = ref[0].score;
                    cur_slot = 0;
                    // The strict comparison picks the lowest-numbered slot among equal minima,
                    // which decides the slot the next document goes into.
                    for (int i = 1; i < k; ++i)
                        if (ref[size_t(i)].score < cur_min)
                            cur_min = ref[size_t(i)].score, cur_slot = i;
                }
            }
            // Slots are compared by position, not as a set: the selection must leave each document
            // in the slot the scan would have given it, however its heap is arranged.
            for (int i = 0; i < k; ++i) {
                EXPECT_EQ(sel.slots[size_t(i)].score, ref[size_t(i)].score);
                EXPECT_EQ(sel.slots[size_t(i)].signature, ref[size_t(i)].signature);
            }
        }
    }
}

using Collection = IsslCollection;

// A final newline does not produce an extra empty line, and empty text gives no lines, so the size
// can be compared with an expected count.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// query -> distances of its result lines, in order.
std::map<int, std::vector<int>> Distances(const std::string& out) {
    // Document names are read but dropped, so two searches that order equally distant documents
    // differently still compare equal. A query without result lines has no entry in the map.
    std::map<int, std::vector<int>> d;
    for (const std::string& line : Lines(out)) {
        std::istringstream f(line);
        int q, rank, score, dist;
        std::string q0, name, tag;
        // Matches lines such as "0 Q0 doc0 1 1000000 Kavrin-ISSL 0": query, literal, name, rank,
        // score, tag and distance, separated by white space.
        f >> q >> q0 >> name >> rank >> score >> tag >> dist;
        d[q].push_back(dist);
    }
    return d;
}

TEST(Docsim, CreateislAndDocsimMessages) {
    Collection c(SigFile(8, 64, ClusteredBits(20, 64, 4, 10, 1)));
    RunResult r = c.Run("createisl");
    EXPECT_EQ(r.status, 0);
    // Timings vary from run to run, so just the fixed text around them is checked, with the first
    // message required at the very start.
    EXPECT_TRUE(r.err.find("ISSL table generation: first pass - ") == 0) << r.err;
    EXPECT_NE(r.err.find("ms\nISSL table generation: second pass - "), std::string::npos);
    EXPECT_NE(r.err.find("ms\nWriting 20 signatures\nISSL table generation: writing - "),
              std::string::npos);
    EXPECT_NE(r.err.find("ms\nISSL table generation: total time - "), std::string::npos);

    r = c.Run("docsim", {"-search-doc-last", "1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.err.rfind("search time ", 0) == 0 && r.err.back() == '\n') << r.err;
    std::vector<std::string> lines = Lines(r.out);
    ASSERT_GE(lines.size(), 2u);
    // The query finds itself at distance 0. The printed score is 1000000 less one for each rank
    // below the first, so it carries rank and not similarity.
    EXPECT_EQ(lines[0], "0 Q0 doc0 1 1000000 Kavrin-ISSL 0");
    EXPECT_EQ(lines[1].substr(0, 7), "0 Q0 do");

    r = c.Run("experimental-reranktop");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Unimplemented.\n");
    EXPECT_EQ(r.out, "");
}

// Each case is a single wrong setting on an otherwise good collection, and the whole of stderr is
// compared. The last query is inclusive: with 20 records 19 is the highest, and 20 is refused.
TEST(Docsim, RangeAndSettingErrors) {
    Collection c(SigFile(8, 64, ClusteredBits(20, 64, 4, 10, 2)));
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        // A leading space keeps a negative value from reading as a key.
        {{"-search-doc-first", " -1"}, "ERROR: SEARCH_DOC_FIRST value (-1) out of range.\n"},
        {{"-search-doc-last", "20"}, "ERROR: SEARCH_DOC_LAST value (20) out of range (20).\n"},
        {{"-search-doc-first", "5", "-search-doc-last", "4"},
         "ERROR: SEARCH_DOC_LAST (4) lower than SEARCH_DOC_FIRST (5).\n"},
        {{"-search-doc-threads", "0"}, "SEARCH-DOC-THREADS must be at least 1 (it is 0)\n"},
        // No jobs would search no query at all.
        {{"-search-doc-jobs", "0"}, "SEARCH-DOC-JOBS must be at least 1 (it is 0)\n"},
        {{"-isl-path", "nothing.isl"},
         "Unable to open ISSL table for reading. (ISL-PATH nothing.isl: No such file or "
         "directory)\n"},
        {{"-signature-path", "nothing.bin"},
         "Unable to open signature file for reading. (SIGNATURE-PATH nothing.bin: No such file or "
         "directory)\n"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.message);
        RunResult r = c.Run("docsim", t.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, t.message);
        EXPECT_EQ(r.out, "");
    }
}

// A table and a signature file that do not belong together, and damaged
// tables, are refused before any search.
TEST(Docsim, MismatchedOrDamagedTables) {
    // The files beside the table differ from its own signature file in one respect each: wide.bin
    // in signature width, short.bin in having 19 records instead of 20.
    Collection c(SigFile(8, 64, ClusteredBits(20, 64, 4, 10, 3)));
    const std::string table = ReadFile(c.dir.file("sig.isl"));
    WriteFile(c.dir.file("wide.bin"), SigFile(8, 128, ClusteredBits(20, 128, 4, 10, 3)));
    WriteFile(c.dir.file("short.bin"), SigFile(8, 64, ClusteredBits(19, 64, 4, 10, 3)));
    // Changes one header word, count or posting in a copy of the good table. The length stays the
    // same, so the truncation check cannot be what refuses it.
    auto damaged = [&](size_t offset, int32_t value) {
        std::string t = table;
        t.replace(offset, 4, LE32(value));
        return t;
    };
    // Offset of the first posting: 24 header bytes and four count tables of 65536 entries, 1048600
    // in all. With 20 records, entries may be 0 to 19, so writing 20 there is just out of range.
    const size_t postings = 24 + 4 * 4 * 65536;
    // A header alone, consistent in itself because 4096 slices of 16 bits make 65536. Its counts
    // are absent, yet the expected message is about the width, so that check has to come before
    // the one for truncation.
    std::string huge_w = LE32(4096) + LE32(0) + LE32(2) + LE32(0) + LE32(16) + LE32(65536);
    const struct {
        std::string table_bytes;
        std::string sig;
        std::string message;
    } cases[] = {
        {table, "wide.bin", "does not belong to signature file wide.bin (width 128)"},
        {table, "short.bin", "Signature file short.bin holds 19 records, fewer than the 20"},
        {table.substr(0, 20), "sig.bin", "ISSL table t.isl is truncated"},
        {table.substr(0, table.size() - 4), "sig.bin", "ISSL table t.isl is truncated"},
        {table + "x", "sig.bin", "data follows the posting lists"},
        {damaged(4, 1), "sig.bin", "Error: compression of ISSL table not supported.\n"},
        {damaged(8, 3), "sig.bin", "Error: storage modes other than 2 not supported.\n"},
        {damaged(0, 5), "sig.bin", "is damaged: 5 slices of width 16 do not cut 64 bits"},
        {damaged(24, ReadLE32(table, 24) + 1), "sig.bin", "the counts of slice 0 add up to 21"},
        {damaged(postings, 20), "sig.bin", "signature number 20 out of range"},
        {huge_w, "sig.bin", "signature width 65536 is above the 65535 bits docsim supports"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.message);
        WriteFile(c.dir.file("t.isl"), t.table_bytes);
        RunResult r = c.Run("docsim", {"-isl-path", "t.isl", "-signature-path", t.sig});
        EXPECT_EQ(r.status, 1);
        // A message ending in a newline is the complete stderr text; the others are fragments to
        // be found within a longer line.
        if (t.message.back() == '\n')
            EXPECT_EQ(r.err, t.message);
        else
            EXPECT_NE(r.err.find(t.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(Docsim, EdgeCases) {
    // Records 0 and 1 agree on slice 0 only; record 2 shares no slice value
    // with record 0 within one bit.
    std::string zero(8, '\0'), near = std::string(2, '\0') + std::string(6, '\xff'),
                               far = std::string(8, '\x0f');
    // Six copies of far, records 2 to 7, give a query with more exact matches than the five
    // results asked for below.
    Collection c(SigFile(8, 64, {zero, near, far, far, far, far, far, far}));

    // Radius below 0: no probes, no lines, but the time.
    RunResult r = c.Run("docsim", {"-isl-max-dist", " -1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("search time ", 0), 0u);

    // Exact slices only: query 0 finds itself and record 1, fewer than R.
    r = c.Run("docsim", {"-isl-max-dist-nonew", "0", "-search-doc-last", "0"});
    EXPECT_EQ(r.out,
              "0 Q0 doc0 1 1000000 Kavrin-ISSL 0\n"
              "0 Q0 doc1 2 999999 Kavrin-ISSL 48\n");

    // TOPK above RERANK: TOPK candidates are re-ranked and printed.
    r = c.Run("docsim", {"-search-doc-first", "2", "-search-doc-last", "2", "-search-doc-topk", "5",
                         "-search-doc-rerank", "3"});
    std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 5u);
    for (const std::string& line : lines) {
        EXPECT_EQ(line.substr(0, 5), "2 Q0 ") << "queries are named by signature number";
        EXPECT_EQ(line.back(), '0');
    }
}

// The twelve records tie at distance 0, and results are the ten lowest record numbers in order.
// The query gets no preference: record 5 stands at rank 6.
TEST(Docsim, IdenticalSignaturesKeepTheFirstFound) {
    Collection c(SigFile(8, 64, std::vector<std::string>(12, std::string(8, '\x5a'))));
    RunResult r = c.Run("docsim", {"-search-doc-first", "5", "-search-doc-last", "5"});
    std::string want;
    for (int i = 0; i < 10; ++i)
        want += "5 Q0 doc" + std::to_string(i) + " " + std::to_string(i + 1) + " " +
                std::to_string(1000000 - i) + " Kavrin-ISSL 0\n";
    EXPECT_EQ(r.out, want);
}

// With every mask probed every record is scored by its exact agreement, so
// docsim returns the exhaustive neighbours (equal distances may swap).
TEST(Docsim, FullRadiusFindsTheExhaustiveNeighbours) {
    // Slices that divide the width evenly (16 of 8 bits, 64 of 16) and one shape that does not:
    // 1000 bits at 9 need 112 slices, some of them narrower.
    const struct { int32_t width, slice_width; } shapes[] = {{128, 8}, {1024, 16}, {1000, 9}};
    for (const auto& s : shapes) {
        SCOPED_TRACE(std::to_string(s.width) + "/" + std::to_string(s.slice_width));
        // At radius 16 a query probes 65536 masks in each of 64 slices, about 4.2 million lookups,
        // so this shape runs ten queries instead of 120.
        const bool big = s.slice_width == 16;
        Collection c(SigFile(8, s.width, ClusteredBits(120, s.width, 12, 12, uint32_t(s.width))),
                     s.slice_width);
        const std::string last = big ? "9" : "119";
        const std::string radius = std::to_string(s.slice_width);
        RunResult ex =
            c.Run("exhaustive-docsim", {"-search-doc-topk", "7", "-search-doc-last", last});
        ASSERT_EQ(ex.status, 0) << ex.err;
        auto want = Distances(ex.out);
        for (const char* threads : {"1", "3"}) {
            // A re-rank depth of 200 exceeds the 120 records, so no candidate is cut before its
            // exact distance is known. Seven jobs divide neither 10 nor 120 queries evenly.
            RunResult ds = c.Run(
                "docsim", {"-search-doc-topk", "7", "-search-doc-rerank", "200", "-isl-max-dist",
                           radius, "-isl-max-dist-nonew", radius, "-search-doc-threads", threads,
                           "-search-doc-jobs", "7", "-search-doc-last", last});
            ASSERT_EQ(ds.status, 0) << ds.err;
            EXPECT_EQ(Distances(ds.out), want);
        }
    }
}

TEST(Docsim, ThreadsAndJobsDoNotChangeTheOutput) {
    Collection c(SigFile(8, 256, ClusteredBits(100, 256, 10, 8, 9)));
    RunResult one = c.Run("docsim");
    ASSERT_EQ(one.status, 0);
    // Guards the comparisons below against passing on output that is nearly empty.
    EXPECT_GT(Lines(one.out).size(), 500u);
    RunResult four = c.Run("docsim", {"-search-doc-threads", "4"});
    EXPECT_EQ(four.out, one.out);
    // 150 jobs for 100 queries covers more jobs than there is work for.
    RunResult many = c.Run("docsim", {"-search-doc-threads", "2", "-search-doc-jobs", "150"});
    EXPECT_EQ(many.out, one.out);
}

// The similarity searches' output lines, byte for byte, at settings that
// take every path of candidate generation, selection, re-ranking and the
// exhaustive kernels: the digests pin the order of discovery, the slot rule
// and the tie order on this generated collection, so that no speed work can
// change a line.
TEST(Docsim, OutputStaysByteIdenticalOnAGeneratedCollection) {
    // The digests depend on these exact records, so a change to the arguments, to ClusteredBits or
    // to SigFile changes them as surely as a change in the search does.
    Collection c(SigFile(12, 1024, ClusteredBits(6000, 1024, 300, 13, 2026)));
    const struct {
        const char* mode;
        std::vector<std::string> args;
        uint64_t digest;
    } runs[] = {
        {"docsim", {"-isl-max-dist-nonew", "1"}, 0x3d40d436cd93fafcull},
        {"docsim",
         {"-isl-max-dist-nonew", "2", "-search-doc-rerank", "100"},
         0xd0d6ce0514314827ull},
        {"docsim",
         {"-isl-max-dist-nonew", "2", "-search-doc-rerank", "1000", "-search-doc-topk", "50"},
         0xaa1633e2273724c0ull},
        {"docsim",
         {"-isl-max-dist-nonew", "3", "-search-doc-rerank", "300", "-search-doc-threads", "3"},
         0x049945c504d838f2ull},
        {"docsim",
         {"-isl-max-dist-nonew", "0", "-search-doc-rerank", "5", "-search-doc-topk", "5"},
         0x9c33c1f9de4328f4ull},
        {"exhaustive-docsim",
         {"-search-doc-topk", "10", "-search-doc-threads", "2"},
         0x4259de5851f09008ull},
        {"exhaustive-docsim", {"-search-doc-topk", "100"}, 0x7e1c07d3e21eaac5ull},
    };
    for (const auto& run : runs) {
        std::vector<std::string> args = run.args;
        // Limits each run to queries 0 to 599 of the 6000 records.
        args.insert(args.end(), {"-search-doc-last", "599"});
        std::string shown = run.mode;
        for (const std::string& a : args) shown += " " + a;
        SCOPED_TRACE(shown);
        RunResult r = c.Run(run.mode, args);
        ASSERT_EQ(r.status, 0) << r.err;
        // Requires at least 600 lines, as many as there are queries, so a digest is not compared
        // against output that has broken down.
        EXPECT_GT(Lines(r.out).size(), 599u);
        // A digest covers ranks, the order of ties and line order, but cannot show where they
        // differ; on failure the computed value is printed in hexadecimal, and the trace names the
        // settings.
        EXPECT_EQ(Fnv1a(r.out), run.digest) << "digest " << std::hex << Fnv1a(r.out);
    }
}

// Found by fuzzing: a 24-byte table whose header (one slice of 30 bits)
// asks for 4 GiB of counts. It is refused as truncated before anything is
// allocated, so it is refused the same way in 1 GiB of address space.
TEST(Docsim, ShortTableRefusedBeforeItsHeaderSizesMemory) {
    Collection c(SigFile(8, 64, ClusteredBits(6, 64, 2, 10, 5)));
    WriteFile(c.dir.file("t.isl"), ReadFile(KAVRIN_FIXTURES "/fuzz/issl-header-claims-4gib.isl"));
    RunOptions limited;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The sanitizers reserve far more address space than this for their shadow memory, so the
    // limit is left off in such builds and just the message is checked there.
    limited.address_space_limit = 1LL << 30;
#endif
    RunResult r = RunKavrin(c.dir.path, {"docsim", "-isl-path", "t.isl"}, "", limited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ISSL table t.isl is truncated\n");
    EXPECT_EQ(r.out, "");
}

// createisl writes ISL-PATH.source naming the signature file: its record
// count, width, size and checksums of its header, first and last records
// and all of its records; and the table it was written with: a checksum of
// the table's header and count tables (4 slices of 16 bits).
TEST(Docsim, CreateislWritesTheTablesSourceFile) {
    const std::string file = SigFile(8, 64, ClusteredBits(20, 64, 4, 10, 11));
    Collection c(file);
    const std::string table = ReadFile(c.dir.file("sig.isl"));
    const size_t header = 88, record = 8 + 33 + 8, table_head = 24 + 4 * 4 * 65536;
    auto crc = [](const std::string& bytes, size_t at, size_t length) {
        char hex[16];
        snprintf(hex, sizeof hex, "%08lx",
                 crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()) + at, uInt(length)));
        return std::string(hex);
    };
    ASSERT_GT(table.size(), table_head);
    EXPECT_EQ(ReadFile(c.dir.file("sig.isl.source")),
              "kavrin-issl-source 3\nrecords 20\nwidth 64\nsize " + std::to_string(file.size()) +
                  "\nheader-crc32 " + crc(file, 0, header) + "\nfirst-record-crc32 " +
                  crc(file, header, record) + "\nlast-record-crc32 " +
                  crc(file, header + 19 * record, record) + "\ntable-crc32 " +
                  crc(table, 0, table_head) + "\nrecords-crc32 " + crc(file, header, 20 * record) +
                  "\n");
    // Without records the record checksums are those of nothing.
    Collection empty(SigHeader(8, 64));
    EXPECT_NE(ReadFile(empty.dir.file("sig.isl.source")).find("records 0\nwidth 64\nsize 88\n"),
              std::string::npos);
    EXPECT_NE(ReadFile(empty.dir.file("sig.isl.source"))
                  .find("first-record-crc32 00000000\nlast-record-crc32 00000000\n"),
              std::string::npos);
    EXPECT_NE(ReadFile(empty.dir.file("sig.isl.source")).find("\nrecords-crc32 00000000\n"),
              std::string::npos);
}

// docsim refuses a table built from another signature file, or from an
// older version of its own, whatever part of the file changed; a table
// without a source file is used as before, with a warning.
TEST(Docsim, SourceFileRefusesTablesOfOtherFiles) {
    const std::vector<std::string> bits = ClusteredBits(20, 64, 4, 10, 12);
    Collection c(SigFile(8, 64, bits));
    RunResult good = c.Run("docsim");
    ASSERT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(good.err.find("Warning"), std::string::npos) << good.err;

    std::vector<std::string> last_changed = bits, first_changed = bits;
    last_changed[19][0] = char(last_changed[19][0] ^ 1);
    first_changed[0][3] = char(first_changed[0][3] ^ 0x10);
    std::vector<std::string> grown = bits;
    grown.push_back(bits[3]);
    std::string other_header = SigFile(8, 64, bits);
    other_header[16] = 9;  // the density
    const struct {
        std::string file;
        std::string differs;
    } cases[] = {
        {SigFile(8, 64, ClusteredBits(20, 64, 4, 10, 13)), "the first record differs"},
        {SigFile(8, 64, last_changed), "the last record differs"},
        {SigFile(8, 64, first_changed), "the first record differs"},
        {other_header, "the header differs"},
        {SigFile(8, 64, grown), "now 21 records of 64 bits"},
        {SigFile(9, 64, bits), "the record count, width or size differs"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.differs);
        WriteFile(c.dir.file("other.bin"), t.file);
        RunResult r = c.Run("docsim", {"-signature-path", "other.bin"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.find("ISSL table sig.isl was built from another signature file than "
                             "other.bin, or from an older version of it (built from 20 records of "
                             "64 bits, "),
                  0u)
            << r.err;
        EXPECT_NE(r.err.find(t.differs), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("): run createisl again\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }

    // A source file that belongs to another table: one of another size, and
    // one of a table of the same size, built from another file (a createisl
    // run stopped after the table was replaced, before its source file was),
    // refused even for the file that source file names.
    const std::string source = ReadFile(c.dir.file("sig.isl.source"));
    Collection same_size(SigFile(8, 64, ClusteredBits(20, 64, 4, 10, 15)));
    const std::string stale = ReadFile(same_size.dir.file("sig.isl.source"));
    WriteFile(c.dir.file("sig.isl.source"), stale);
    WriteFile(c.dir.file("other.bin"), ReadFile(same_size.dir.file("sig.bin")));
    for (const char* sig : {"sig.bin", "other.bin"}) {
        SCOPED_TRACE(sig);
        RunResult r = c.Run("docsim", {"-signature-path", sig});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err,
                  "ISSL table sig.isl does not match its source file sig.isl.source (the source "
                  "file was written with another table; createisl may have been stopped between "
                  "the two): run createisl again\n");
        EXPECT_EQ(r.out, "");
    }
    Collection small(SigFile(8, 64, ClusteredBits(7, 64, 2, 10, 14)));
    WriteFile(c.dir.file("sig.isl.source"), ReadFile(small.dir.file("sig.isl.source")));
    RunResult r = c.Run("docsim");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        r.err,
        "ISSL table sig.isl does not match its source file sig.isl.source (the table holds 20 "
        "signatures of 64 bits, the source file names 7 of 64): run createisl again\n");
    // Of version 3 without its records-crc32 line, of version 2 with one,
    // or with anything after the last line.
    std::string v2_with_records_crc = source;
    v2_with_records_crc.replace(0, 20, "kavrin-issl-source 2");
    for (const std::string& damaged :
         {std::string(), source.substr(0, 40), "kavrin-issl-source 1" + source.substr(20),
          "kavrin-issl-source 4" + source.substr(20), "records 20\n" + source,
          source.substr(0, source.find("table-crc32")),
          source.substr(0, source.find("records-crc32")), v2_with_records_crc, source + "x\n"}) {
        WriteFile(c.dir.file("sig.isl.source"), damaged);
        r = c.Run("docsim");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err,
                  "ISSL table source file sig.isl.source is damaged or of another version: run "
                  "createisl again\n");
    }

    // No source file: the same results, and a warning.
    ASSERT_EQ(unlink(c.dir.file("sig.isl.source").c_str()), 0);
    r = c.Run("docsim");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, good.out);
    EXPECT_EQ(r.err.find("Warning: ISSL table sig.isl has no source file sig.isl.source, so it "
                         "cannot be checked against signature file sig.bin; run createisl again "
                         "to add one\n"),
              0u)
        << r.err;
    WriteFile(c.dir.file("sig.isl.source"), source);
    EXPECT_EQ(c.Run("docsim").out, good.out);
}

// A signature file whose middle record changed keeps its record count, size
// and first and last records: only the checksum of every record tells that
// the table was built from an older version. A source file of version 2,
// which has none, is still used, with a warning.
TEST(Docsim, SourceFileChecksEveryRecord) {
    const std::vector<std::string> bits = ClusteredBits(20, 64, 4, 10, 16);
    Collection c(SigFile(8, 64, bits));
    const std::string original = ReadFile(c.dir.file("sig.bin"));
    RunResult good = c.Run("docsim");
    ASSERT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(good.err.find("Warning"), std::string::npos) << good.err;

    std::vector<std::string> middle_changed = bits;
    middle_changed[9][2] = char(middle_changed[9][2] ^ 0x04);
    const std::string changed = SigFile(8, 64, middle_changed);
    WriteFile(c.dir.file("sig.bin"), changed);
    RunResult r = c.Run("docsim");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string source = ReadFile(c.dir.file("sig.isl.source"));
    const std::string built = source.substr(source.find("records-crc32 ") + 14, 8);
    char now[16];
    snprintf(now, sizeof now, "%08lx",
             crc32(0L, reinterpret_cast<const Bytef*>(changed.data()) + 88, uInt(20 * 49)));
    std::string want =
        "ISSL table sig.isl was built from an older version of signature file sig.bin (a middle "
        "record changed: records 0-19 have CRC-32 ";
    want += now;
    want += ", its source file sig.isl.source names ";
    want += built + "): run createisl again\n";
    EXPECT_EQ(r.err, want);

    // The source file as the previous version wrote it: no records-crc32.
    std::string v2 = source;
    v2.replace(0, 20, "kavrin-issl-source 2");
    v2.erase(v2.find("records-crc32 "), 23);
    WriteFile(c.dir.file("sig.isl.source"), v2);
    const std::string warning =
        "Warning: ISSL table source file sig.isl.source is of version 2, which checks only the "
        "first and last record of signature file sig.bin; run createisl again to check every "
        "record\n";
    // It cannot tell the middle record changed, as before.
    r = c.Run("docsim");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find(warning), 0u) << r.err;
    WriteFile(c.dir.file("sig.bin"), original);
    r = c.Run("docsim");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, good.out);
    EXPECT_EQ(r.err.find(warning), 0u) << r.err;
    // Its other checks stand.
    WriteFile(c.dir.file("sig.bin"), SigFile(8, 64, ClusteredBits(20, 64, 4, 10, 17)));
    r = c.Run("docsim");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the first record differs): run createisl again\n"), std::string::npos)
        << r.err;

    // createisl again: the changed file is served, without a warning.
    WriteFile(c.dir.file("sig.bin"), changed);
    ASSERT_EQ(c.Run("createisl").status, 0);
    r = c.Run("docsim");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
}

}  // namespace
