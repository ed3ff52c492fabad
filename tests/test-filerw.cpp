#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "index-test-util.h"
#include "kavrin-config.h"
#include "kavrin-file.h"
#include "kavrin-filerw.h"
#include "test-util.h"

namespace {

// Reads the whole file in small, odd-sized pieces, then checks that the end
// stays the end.
std::string ReadAll(const std::string& path, const char* compression) {
    ConfigOverride("TARGET-FORMAT-COMPRESSION", compression);
    FileHandle* handle = file_open(path.c_str());
    std::string data;
    char buffer[1000];
    int32_t n;
    while ((n = file_read(buffer, 777, handle)) > 0) data.append(buffer, size_t(n));
    EXPECT_EQ(n, 0);
    EXPECT_EQ(file_read(buffer, 777, handle), 0);
    file_close(handle);
    ConfigOverride("TARGET-FORMAT-COMPRESSION", "none");
    return data;
}

std::string SampleText(size_t size) {
    std::string text;
    for (size_t i = 0; text.size() < size; ++i)
        text += "line " + std::to_string(i * 7919 % 10007) + "\n";
    text.resize(size);
    return text;
}

}  // namespace

TEST(FileRW, DecompressesByConfiguredKind) {
    TempDir dir;
    std::string text = SampleText(300000);
    WriteFile(dir.file("plain"), text);
    WriteFile(dir.file("gz"), GzipBytes(text));
    WriteFile(dir.file("bz2"), Bzip2Bytes(text));
    EXPECT_EQ(ReadAll(dir.file("plain"), "none"), text);
    EXPECT_EQ(ReadAll(dir.file("gz"), "GZ"), text);
    EXPECT_EQ(ReadAll(dir.file("gz"), "gz"), text);
    EXPECT_EQ(ReadAll(dir.file("bz2"), "Bz2"), text);
    // zlib's reader passes data that is not gzip-compressed through.
    EXPECT_EQ(ReadAll(dir.file("plain"), "gz"), text);
    // Unknown kinds end the run instead of reading compressed bytes as text.
    EXPECT_EXIT(ReadAll(dir.file("gz"), "gzip"), ::testing::ExitedWithCode(1),
                "^Unknown TARGET-FORMAT-COMPRESSION value gzip \\(expected none, gz or bz2\\)\n$");
}

TEST(FileRW, EmptyFiles) {
    TempDir dir;
    WriteFile(dir.file("empty"), "");
    WriteFile(dir.file("empty.gz"), GzipBytes(""));
    WriteFile(dir.file("empty.bz2"), Bzip2Bytes(""));
    EXPECT_EQ(ReadAll(dir.file("empty"), "none"), "");
    EXPECT_EQ(ReadAll(dir.file("empty"), "gz"), "");
    EXPECT_EQ(ReadAll(dir.file("empty.gz"), "gz"), "");
    EXPECT_EQ(ReadAll(dir.file("empty.bz2"), "bz2"), "");
}

// Every stream of a multi-stream file is read, as bzip2 itself reads it:
// concatenated files, the block-per-stream output of parallel compressors,
// and a stream that ends exactly where the decompressor's read-ahead ends.
TEST(FileRW, Bzip2ReadsEveryStream) {
    TempDir dir;
    WriteFile(dir.file("two.bz2"), Bzip2Bytes("first\n") + Bzip2Bytes("second\n"));
    EXPECT_EQ(ReadAll(dir.file("two.bz2"), "bz2"), "first\nsecond\n");

    std::string text, streams;
    for (int i = 0; i < 300; ++i) {
        const std::string part = SampleText(size_t(1000 + i * 397));
        text += part;
        streams += Bzip2Bytes(part);
    }
    WriteFile(dir.file("many.bz2"), streams);
    EXPECT_EQ(ReadAll(dir.file("many.bz2"), "bz2"), text);

    // Incompressible data whose stream is exactly as long as one read-ahead
    // of the decompressor (BZ_MAX_UNUSED bytes): no bytes are carried over.
    std::string noise;
    uint32_t x = 12345;
    std::string exact;
    for (size_t n = 4200; n < 4700 && exact.empty(); ++n) {
        noise.clear();
        for (size_t i = 0; i < n; ++i) noise.push_back(char((x = x * 1103515245u + 12345u) >> 24));
        if (Bzip2Bytes(noise).size() == 5000) exact = noise;
    }
    ASSERT_FALSE(exact.empty());
    WriteFile(dir.file("edge.bz2"), Bzip2Bytes(exact) + Bzip2Bytes("tail\n"));
    EXPECT_EQ(ReadAll(dir.file("edge.bz2"), "bz2"), exact + "tail\n");

    // Streams of the bzip2 program, concatenated.
    if (std::system("bzip2 --help >/dev/null 2>&1") == 0) {
        WriteFile(dir.file("a"), SampleText(200000));
        WriteFile(dir.file("b"), "second file\n");
        const std::string command =
            "cd '" + dir.path +
            "' && bzip2 -c a > cat.bz2 && bzip2 -c b >> cat.bz2 && bzip2 -c a >> cat.bz2";
        ASSERT_EQ(std::system(command.c_str()), 0);
        EXPECT_EQ(ReadAll(dir.file("cat.bz2"), "bz2"),
                  SampleText(200000) + "second file\n" + SampleText(200000));
    }
}

// Bytes after the last stream that start no other stream are ignored with a
// warning, as bzip2 does; a second stream cut short is an error.
TEST(FileRW, Bzip2DataAfterTheLastStream) {
    TempDir dir;
    WriteFile(dir.file("junk.bz2"), Bzip2Bytes("data\n") + "not bzip2\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(ReadAll(dir.file("junk.bz2"), "bz2"), "data\n");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "Warning: " + dir.file("junk.bz2") + ": data after the last bzip2 stream ignored\n");

    const std::string second = Bzip2Bytes(SampleText(50000));
    WriteFile(dir.file("cut.bz2"), Bzip2Bytes("data\n") + second.substr(0, second.size() / 2));
    EXPECT_EXIT(ReadAll(dir.file("cut.bz2"), "bz2"), ::testing::ExitedWithCode(1),
                "^Error reading .*cut.bz2: bzip2 data cut short\n$");
}

TEST(FileRW, GzipReadsConcatenatedMembers) {
    TempDir dir;
    WriteFile(dir.file("two.gz"), GzipBytes("first\n") + GzipBytes("second\n"));
    EXPECT_EQ(ReadAll(dir.file("two.gz"), "gz"), "first\nsecond\n");
}

TEST(FileRW, UnopenablePathsEndTheRun) {
    TempDir dir;
    for (const char* compression : {"none", "gz", "bz2"}) {
        SCOPED_TRACE(compression);
        ConfigOverride("TARGET-FORMAT-COMPRESSION", compression);
        std::string missing = dir.file("missing");
        EXPECT_EXIT(file_open(missing.c_str()), ::testing::ExitedWithCode(1),
                    "^Error opening .*/missing: No such file or directory\n$");
        EXPECT_EXIT(file_open(dir.path.c_str()), ::testing::ExitedWithCode(1),
                    "^Error opening .*kavrin-test-[^/]*: a directory inside an input directory");
    }
}

TEST(FileRW, DamagedCompressedDataEndsTheRun) {
    TempDir dir;
    std::string text = SampleText(200000);
    std::string gz = GzipBytes(text), bz = Bzip2Bytes(text);
    std::string gz_corrupt = gz, bz_corrupt = bz;
    for (size_t i = gz.size() / 2; i < gz.size() / 2 + 64; ++i)
        gz_corrupt[i] = char(~gz_corrupt[i]);
    for (size_t i = bz.size() / 2; i < bz.size() / 2 + 64; ++i)
        bz_corrupt[i] = char(~bz_corrupt[i]);
    struct Case {
        const char* name;
        std::string bytes;
        const char* compression;
    } cases[] = {
        {"gz-cut", gz.substr(0, gz.size() / 2), "gz"},
        {"gz-corrupt", gz_corrupt, "gz"},
        {"gz-no-trailer", gz.substr(0, gz.size() - 4), "gz"},
        {"bz2-cut", bz.substr(0, bz.size() / 2), "bz2"},
        {"bz2-corrupt", bz_corrupt, "bz2"},
        {"bz2-not-bzip2", text, "bz2"},
        {"bz2-empty", "", "bz2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(dir.file(c.name), c.bytes);
        // The path is named once, whatever the library's message holds.
        EXPECT_EXIT(ReadAll(dir.file(c.name), c.compression), ::testing::ExitedWithCode(1),
                    "^Error reading " + dir.file(c.name) + "(: [^/]*)?\n$");
    }
}

TEST(FileRW, DirectoryTest) {
    TempDir dir;
    WriteFile(dir.file("f"), "x");
    EXPECT_TRUE(is_directory(dir.path.c_str()));
    EXPECT_FALSE(is_directory(dir.file("f").c_str()));
    EXPECT_FALSE(is_directory(dir.file("missing").c_str()));
    EXPECT_STREQ(getfileseparator(), "/");
}
