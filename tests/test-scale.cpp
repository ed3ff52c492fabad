// Sizes beyond 32 bits, run through the real binary: signature files larger
// than 4 GiB, documents of 2 GiB and more, record counts that do not fit a
// 32-bit field; and a soak run of the threaded indexing pipeline.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "index-test-util.h"
#include "sigfile-test-util.h"
#include "test-util.h"

namespace {

constexpr int64_t GiB = int64_t(1) << 30;

// A file of `size` bytes holding `bytes` at each offset and holes elsewhere.
// Returns "" on success, otherwise why the file system cannot hold it.
std::string WriteSparseFile(const std::string& path, int64_t size,
                            const std::vector<std::pair<int64_t, std::string>>& pieces) {
    const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0) return "cannot create " + path;
    std::string why;
    if (ftruncate(fd, off_t(size)) != 0) why = "no file of " + std::to_string(size) + " bytes";
    for (const auto& [offset, bytes] : pieces)
        if (why.empty() &&
            pwrite(fd, bytes.data(), bytes.size(), off_t(offset)) != ssize_t(bytes.size()))
            why = "cannot write at offset " + std::to_string(offset);
    struct stat st;
    if (why.empty() && (fstat(fd, &st) != 0 || int64_t(st.st_blocks) * 512 > 64 * 1048576))
        why = "no sparse files";
    close(fd);
    if (!why.empty()) unlink(path.c_str());
    return why;
}

}  // namespace

// Records past the 2 GiB and the 4 GiB marks of a signature file of more
// than 4 GiB are found by a topic run, streamed through a 64 MiB buffer.
// The file is sparse: all records but three are all-zero and nameless, at
// a distance from each query that its matching record beats. (The first
// read of the holes costs seconds: the page cache fills with 4 GiB.)
TEST(Scale, SignatureFileBeyond4GiBIsSearched) {
    constexpr int64_t kRecord = 16 + 32 + 512 / 8;
    TempDir dir;
    WriteFile(dir.file("config.txt"),
              "TARGET-FORMAT = newline\nTARGET-PATH = docs\nCHARMASK = alpha\nSTEMMER = none\n"
              "SIGNATURE-PATH = small.sig\nSIGNATURE-WIDTH = 512\nSIGNATURE-DENSITY = 8\n"
              "SIGNATURE-METHOD = TRADITIONAL\nMAX-DOCNAME-LENGTH = 15\n"
              "SIGNATURE-CACHE-SIZE = 64\nTOPIC-PATH = topics\nTOPIC-FORMAT = wsj\n"
              "TOPIC-OUTPUT-PATH = run\nTOPIC-OUTPUT-K = 1\n");
    WriteFile(dir.file("docs"), "header\nriver\nlake\nmountain\n");
    RunResult r = RunKavrin(dir.path, {"index"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string small = ReadFile(dir.file("small.sig"));
    ASSERT_EQ(small.size(), size_t(88 + 3 * kRecord));
    auto record = [&](int i) { return small.substr(size_t(88 + i * kRecord), size_t(kRecord)); };

    // lake past 2 GiB, river in the first record that starts past 4 GiB,
    // mountain last.
    const int64_t lake = (5 * GiB / 2 - 88) / kRecord;
    const int64_t river = (4 * GiB - 88 + kRecord - 1) / kRecord;
    const int64_t mountain = river + 1000;
    const int64_t size = 88 + (mountain + 1) * kRecord;
    const std::string why = WriteSparseFile(dir.file("big.sig"), size,
                                            {{0, small.substr(0, 88)},
                                             {88 + river * kRecord, record(0)},
                                             {88 + lake * kRecord, record(1)},
                                             {88 + mountain * kRecord, record(2)}});
    if (!why.empty()) GTEST_SKIP() << "a sparse file of 4 GiB cannot be made here: " << why;
    ASSERT_GE(88 + river * kRecord, 4 * GiB);
    WriteFile(dir.file("topics"), "t-river river\nt-lake lake\nt-mountain mountain\n");

    r = RunKavrin(dir.path, {"topic", "-signature-path", "big.sig"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string run = "\n" + ReadFile(dir.file("run"));
    for (const char* line :
         {"\nt-river Q0 0001 1 1000000 Kavrin 0 ", "\nt-lake Q0 0002 1 1000000 Kavrin 0 ",
          "\nt-mountain Q0 0003 1 1000000 Kavrin 0 "})
        EXPECT_NE(run.find(line), std::string::npos) << line + 1 << "\n" << run;
}

// A "file" document of 2 GiB is refused and a tar member announcing 3 GiB
// dropped at once (before any of their data is read into memory), by index
// and by termstats.
TEST(Scale, DocumentsOf2GiBOrMoreRejected) {
    TempDir dir;
    WriteFile(dir.file("config.txt"),
              "CHARMASK = alpha\nDOCID-FORMAT = basename\nSIGNATURE-PATH = out.sig\n"
              "SIGNATURE-WIDTH = 64\nSIGNATURE-DENSITY = 4\nSIGNATURE-METHOD = TRADITIONAL\n"
              "MAX-DOCNAME-LENGTH = 15\nTERMSTATS-SIZE = 100\nTERMSTATS-PATH-OUTPUT = out.stats\n");
    const std::string why = WriteSparseFile(dir.file("huge.txt"), 2 * GiB, {{0, "river"}});
    if (!why.empty()) GTEST_SKIP() << "a sparse file of 2 GiB cannot be made here: " << why;
    WriteFile(dir.file("huge.tar"), TarHeader("big", size_t(3 * GiB)) + std::string(512, 'x'));

    struct Case {
        const char* format;
        const char* path;
        const char* message;
    } cases[] = {
        {"file", "huge.txt", "Input file huge.txt is 2 GB or larger\n"},
    };
    for (const Case& c : cases) {
        for (const char* mode : {"index", "termstats"}) {
            SCOPED_TRACE(std::string(c.format) + " " + mode);
            RunResult r =
                RunKavrin(dir.path, {mode, "-target-format", c.format, "-target-path", c.path});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, c.message);
            EXPECT_LT(r.max_rss_kb, 512 * 1024) << "the document was read into memory";
            EXPECT_FALSE(FileExists(dir.file("out.sig")));
            EXPECT_FALSE(FileExists(dir.file("out.stats")));
        }
    }
    // A tar member is one record of an archive: it is dropped with a warning
    // and the walk goes on.
    WriteFile(dir.file("small.tar"), TarMember("small", "river") + TarEnd());
    for (const char* mode : {"index", "termstats"}) {
        SCOPED_TRACE(mode);
        RunResult r = RunKavrin(dir.path, {mode, "-target-format", "tar", "-target-path",
                                           "huge.tar", "-target-path-2", "small.tar"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.rfind("Warning: huge.tar: tar member big at byte offset 0 is 2 GB or "
                              "larger (3221225472 bytes); dropped\n",
                              0),
                  0u)
            << r.err;
        EXPECT_NE(r.err.find("1 cut short or damaged"), std::string::npos) << r.err;
        EXPECT_LT(r.max_rss_kb, 512 * 1024) << "the member was read into memory";
    }
}

// Signature numbers are 32-bit in the ISSL table and in the similarity
// results: a file of 2^31 records (sparse, 73 GB) is refused with a message
// before it is read, not numbered with wrapped counts.
TEST(Scale, RecordCountsBeyond32BitsRejected) {
    constexpr int64_t kRecord = 0 + 33 + 8 / 8;
    TempDir dir;
    WriteFile(dir.file("config.txt"),
              "SIGNATURE-WIDTH = 64\nSIGNATURE-DENSITY = 4\nMAX-DOCNAME-LENGTH = 15\n"
              "SIGNATURE-METHOD = TRADITIONAL\nSIGNATURE-PATH = big.sig\nISL-PATH = big.isl\n"
              "SEARCH-DOC-TOPK = 1\n");
    const std::string header = SignatureHeader(2, 0, 8);
    const std::string why =
        WriteSparseFile(dir.file("big.sig"), 88 + (int64_t(1) << 31) * kRecord, {{0, header}});
    if (!why.empty()) GTEST_SKIP() << "a sparse file of 73 GB cannot be made here: " << why;

    RunResult r = RunKavrin(dir.path, {"createisl"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Signature file big.sig holds more than 2147483647 records, too many for an ISSL "
              "table\n");
    EXPECT_FALSE(FileExists(dir.file("big.isl")));
    r = RunKavrin(dir.path, {"exhaustive-docsim"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Signature file big.sig holds 2147483648 records, more than 2147483647 can be "
              "numbered\n");
}

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr int kSoakDocuments = 10000;  // thread checks make every document slow
#elif defined(__SANITIZE_ADDRESS__)
constexpr int kSoakDocuments = 50000;
#else
constexpr int kSoakDocuments = 200000;
#endif

}  // namespace

// Many small documents through the threaded pipeline, run after run: every
// run writes exactly the single-threaded file, whatever order the workers
// finished in.
TEST(Soak, ThreadedIndexRunsAreIdentical) {
    constexpr size_t kRecord = 16 + 32 + 128 / 8;
    TempDir dir;
    WriteFile(dir.file("config.txt"),
              "TARGET-FORMAT = newline\nTARGET-PATH = docs\nCHARMASK = alpha\nSTEMMER = none\n"
              "SIGNATURE-WIDTH = 128\nSIGNATURE-DENSITY = 8\nSIGNATURE-METHOD = TRADITIONAL\n"
              "MAX-DOCNAME-LENGTH = 15\nTERM-CACHE-SIZE = 10000\n");
    std::string docs = "header\n";
    for (int d = 0; d < kSoakDocuments; ++d) {
        for (int k = 0; k < 3 + d % 4; ++k) {
            int w = (d * (7919 * k + 13) + 101 * k) % 5000 + 1;
            if (k) docs += ' ';
            for (; w > 0; w /= 26) docs += char('a' + w % 26);
        }
        docs += '\n';
    }
    WriteFile(dir.file("docs"), docs);

    RunResult r = RunKavrin(dir.path, {"index", "-signature-path", "single.sig"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string single = ReadFile(dir.file("single.sig"));
    ASSERT_EQ(single.size(), 88 + size_t(kSoakDocuments) * kRecord);
    for (const char* threads : {"4", "4", "4", "7"}) {
        SCOPED_TRACE(std::string("INDEX-THREADS ") + threads);
        r = RunKavrin(dir.path, {"index", "-signature-path", "multi.sig", "-index-threading",
                                 "multi", "-index-threads", threads});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string file = ReadFile(dir.file("multi.sig"));
        ASSERT_EQ(file.size(), 88 + size_t(kSoakDocuments) * kRecord);
        EXPECT_TRUE(file == single) << "the records differ from the single-threaded file's";
    }
}
