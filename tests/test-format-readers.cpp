// The one signature-file reader of every mode: what it refuses (files of
// other kinds, damaged or cut-off headers) and where it finds the records
// (at the header size, whatever that is).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kavrin-config.h"
#include "kavrin-sigfile.h"
#include "search-test-util.h"
#include "sigfile-test-util.h"
#include "test-util.h"

namespace {

constexpr int32_t kNames = 12, kWidth = 64;

// Every setting the reading modes need, for a config.txt.
const char* kConfig =
    "SIGNATURE-WIDTH = 64\nSIGNATURE-DENSITY = 4\nMAX-DOCNAME-LENGTH = 12\n"
    "SIGNATURE-METHOD = TRADITIONAL\nSIGNATURE-PATH = sig.bin\nISL-PATH = sig.isl\n"
    "CHARMASK = alpha\nSTEMMER = none\nSIGNATURE-CACHE-SIZE = 1\nQUERY-TEXT = river lake\n"
    "QUERY-TOP-K = 10\nQUERY-TOP-K-OUTPUT = 10\nTOPIC-PATH = topics\nTOPIC-FORMAT = wsj\n"
    "TOPIC-OUTPUT-PATH = run\nTOPIC-OUTPUT-K = 10\nSEARCH-DOC-TOPK = 5\nSEARCH-DOC-LAST = 9\n";

std::vector<SigRecord> RandomRecords(int count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<SigRecord> records;
    for (int i = 0; i < count; ++i)
        records.push_back({Numbered("doc", i), int32_t(rng() % 1000), i, i + 5,
                           RandomBits(rng, kWidth), 3, 40, 5});
    return records;
}

// A directory holding config.txt, a topic file and the files of a test.
struct Workspace {
    TempDir dir;
    Workspace() {
        WriteFile(dir.file("config.txt"), kConfig);
        WriteFile(dir.file("topics"), "1 river lake\n2 mountain\n");
    }
    RunResult Run(std::vector<std::string> args, const std::string& input = "") const {
        return RunKavrin(dir.path, args, input);
    }
};

// Every mode that reads a signature file, with its arguments; the
// interactive mode gets one topic on standard input.
struct ReadingMode {
    std::vector<std::string> args;
    std::string input;
};
const std::vector<ReadingMode> kReadingModes = {
    {{"query"}, ""},
    {{"topic"}, ""},
    {{"experimental-rf"}, "river lake\n0\n"},
    {{"createisl", "-isl-path", "new.isl"}, ""},
    {{"docsim"}, ""},
    {{"exhaustive-docsim"}, ""},
};

}  // namespace

// What keeps a file from being read as a signature file, each named with
// the file and what is wrong with it, never as a setting of the run.
TEST(SignatureFileReader, RefusesWhatIsNotAWholeSignatureFile) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    const std::string good = SignatureFileBytes(2, kNames, kWidth, RandomRecords(3, 1));
    std::string issl_table = LE32(4) + LE32(0) + LE32(2) + LE32(3) + LE32(16) + LE32(64);
    issl_table += std::string(4 * 4 * 65536 + 4 * 4 * 3, '\0');
    auto with_field = [&](size_t offset, int32_t value) {
        std::string f = good;
        f.replace(offset, 4, LE32(value));
        return f;
    };
    const struct {
        std::string bytes;
        std::string message;  // after "Signature file PATH "
    } cases[] = {
        {"", "is empty, not a signature file: build it with index mode"},
        {"<DOC", "is not a signature file: its 4 bytes cannot hold a header"},
        {"<DOC>\n<DOCNO> one </DOCNO>\n<TEXT>\nriver lake\n</TEXT>\n</DOC>\n" +
             std::string(60, ' '),
         "is not a signature file: its format version field is 1144785470 \\(signature files "
         "have version 1 or 2\\)"},
        {issl_table,
         "is not a signature file: its format version field is 0 \\(signature files have version "
         "1 or 2\\)"},
        {with_field(4, 3),
         "is not a signature file: its format version field is 3 \\(signature files have "
         "version 1 or 2\\)"},
        {good.substr(0, 87), "ends inside its 88-byte header \\(87 bytes\\): it is truncated"},
        {SignatureHeader(1, kNames, kWidth).substr(0, 83),
         "ends inside its 84-byte header \\(83 bytes\\): it is truncated"},
        {with_field(0, 84),
         "is not a signature file: header size 84 is smaller than the header \\(88 bytes\\)"},
        {with_field(0, 100000),
         "ends inside its header \\(header size 100000, [0-9]+ bytes\\): it is truncated"},
        {with_field(8, -1), "has an unusable header: negative name length -1"},
        {with_field(12, 60),
         "has an unusable header: signature width 60 is not a positive multiple of 8"},
        {with_field(12, 0),
         "has an unusable header: signature width 0 is not a positive multiple of 8"},
        {good + "x",
         "ends inside a record \\(1 bytes after the last whole record\\): it is truncated"},
        {good.substr(0, good.size() - 1),
         "ends inside a record \\(52 bytes after the last whole record\\): it is truncated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        WriteFile(dir.file("sig"), c.bytes);
        SignatureFile sf;
        EXPECT_EXIT(OpenSignatureFile(&sf, dir.file("sig").c_str()), ::testing::ExitedWithCode(1),
                    "^Signature file .*/sig " + c.message + "\n$");
    }
    SignatureFile sf;
    EXPECT_EXIT(OpenSignatureFile(&sf, dir.path.c_str()), ::testing::ExitedWithCode(1),
                "^Signature file .* is not a regular file: name a file written by index mode\n$");
    EXPECT_FALSE(OpenSignatureFile(&sf, dir.file("absent").c_str()));
    EXPECT_FALSE(OpenSignatureFile(&sf, nullptr));

    WriteFile(dir.file("sig"), good);
    ASSERT_TRUE(OpenSignatureFile(&sf, dir.file("sig").c_str()));
    EXPECT_EQ(sf.records, 3);
    EXPECT_EQ(sf.layout.record_size, kNames + 33 + kWidth / 8);
    EXPECT_EQ(ftello(sf.file.get()), 88);
    CloseSignatureFile(&sf);
}

// A file of another kind named as the signature file is refused by every
// mode that reads one, with a message about the file.
TEST(SignatureFileReader, ForeignFilesAreRefusedByEveryMode) {
    Workspace w;
    WriteFile(w.dir.file("sig.bin"), SignatureFileBytes(2, kNames, kWidth, RandomRecords(10, 2)));
    ASSERT_EQ(w.Run({"createisl"}).status, 0);
    WriteFile(w.dir.file("trec"),
              "<DOC>\n<DOCNO> one </DOCNO>\nriver lake and more words\n</DOC>\n"
              "<DOC>\n<DOCNO> two </DOCNO>\nmountain words\n</DOC>\n");
    WriteFile(w.dir.file("empty"), "");
    const struct {
        const char* file;
        const char* message;
    } foreign[] = {
        {"sig.isl",
         "Signature file sig.isl is not a signature file: its format version field is 0"},
        {"trec", "Signature file trec is not a signature file: its format version field is"},
        {"empty",
         "Signature file empty is empty, not a signature file: build it with index mode\n"},
    };
    for (const ReadingMode& mode : kReadingModes) {
        for (const auto& f : foreign) {
            SCOPED_TRACE(mode.args[0] + " " + f.file);
            std::vector<std::string> args = mode.args;
            args.insert(args.end(), {"-signature-path", f.file});
            RunResult r = w.Run(args, mode.input);
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find(f.message), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("SIGNATURE-WIDTH"), std::string::npos) << r.err;
            EXPECT_EQ(r.out, "");
        }
    }
    EXPECT_FALSE(FileExists(w.dir.file("new.isl")));
}

// A legal file whose header is longer than 88 bytes (a larger header size,
// the records after it) gives every mode the same results as the same
// records after an 88-byte header; so does a version-1 header.
TEST(SignatureFileReader, RecordsStartAtTheHeaderSize) {
    const std::vector<SigRecord> records = RandomRecords(40, 3);
    Workspace plain, shifted, version1;
    WriteFile(plain.dir.file("sig.bin"), SignatureFileBytes(2, kNames, kWidth, records));
    WriteFile(shifted.dir.file("sig.bin"), SignatureFileBytes(2, kNames, kWidth, records, 52));
    WriteFile(version1.dir.file("sig.bin"), SignatureFileBytes(1, kNames, kWidth, records, 20));
    ASSERT_EQ(ReadLE32(ReadFile(shifted.dir.file("sig.bin")), 0), 140);
    for (const Workspace* w : {&plain, &shifted, &version1})
        ASSERT_EQ(w->Run({"createisl"}).status, 0);
    EXPECT_EQ(ReadFile(shifted.dir.file("sig.isl")), ReadFile(plain.dir.file("sig.isl")));
    EXPECT_EQ(ReadFile(version1.dir.file("sig.isl")), ReadFile(plain.dir.file("sig.isl")));

    for (const ReadingMode& mode : kReadingModes) {
        if (mode.args[0] == "createisl") continue;
        SCOPED_TRACE(mode.args[0]);
        RunResult want = plain.Run(mode.args, mode.input);
        ASSERT_EQ(want.status, 0) << want.err;
        const std::string want_run = ReadFile(plain.dir.file("run"));
        EXPECT_NE(want.out + want_run, "");
        for (const Workspace* w : {&shifted, &version1}) {
            RunResult got = w->Run(mode.args, mode.input);
            EXPECT_EQ(got.status, 0) << got.err;
            EXPECT_EQ(got.out, want.out);
            EXPECT_EQ(ReadFile(w->dir.file("run")), want_run);
        }
    }
}
