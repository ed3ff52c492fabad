#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kavrin-pipeline.h"
#include "test-util.h"

// The pipeline's state lives for the whole process, so it is run through
// the real binary; only the writer's guard is tested in process.
TEST(Pipeline, WriterWithoutCacheIsAProgrammingError) {
    EXPECT_DEATH(start_work_writer(nullptr), "src/kavrin-thread.*Assertion `sigcache_ptr' failed");
}

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

const char* kConfig =
    "TARGET-FORMAT = wsj\n"
    "TARGET-PATH = collection\n"
    "CHARMASK = alnum\n"
    "STEMMER = porter\n"
    "SIGNATURE-WIDTH = 256\n"
    "SIGNATURE-DENSITY = 9\n"
    "SIGNATURE-METHOD = TRADITIONAL\n"
    "MAX-DOCNAME-LENGTH = 31\n";

// Documents of very different costs side by side (a few long ones among
// many short, some with no term at all), so that workers finish them out
// of order.
std::string CollectionFile(int file) {
    std::string s;
    for (int d = 0; d < 300; ++d) {
        const int id = file * 1000 + d;
        s += "<DOC>\n<DOCNO> F" + std::to_string(file) + "-" + std::to_string(d) + " </DOCNO>\n";
        const int words = d % 97 == 0 ? 8000 : d % 13 == 0 ? 0 : 5 + (id * 7919) % 200;
        for (int w = 0; w < words; ++w)
            s.append("w")
                .append(std::to_string((w * 31 + id) % (d % 2 ? 3000 : 400)))
                .append(w % 12 ? " " : ".\n");
        if (words == 0) s += "... ;;; ---\n";
        s += "</DOC>\n";
    }
    return s;
}

// Documents are handed to the workers in batches: runs of tiny documents
// (hundreds to a batch) around one document larger than a batch.
std::string TinyAndHugeFile() {
    std::string s;
    const auto doc = [&s](const std::string& id, const std::string& text) {
        s.append("<DOC>\n<DOCNO> ")
            .append(id)
            .append(" </DOCNO>\n")
            .append(text)
            .append("\n</DOC>\n");
    };
    const auto word = [](char letter, int n) {
        char text[16];
        snprintf(text, sizeof text, "%c%d", letter, n);
        return std::string(text);
    };
    for (int d = 0; d < 1500; ++d) doc(word('T', d), word('w', d % 50));
    std::string huge;
    for (int w = 0; w < 40000; ++w) huge.append(word('h', w % 5000)).append(" ");
    doc("HUGE", huge);
    for (int d = 1500; d < 2000; ++d) doc(word('T', d), word('w', d % 70));
    return s;
}

// Terms longer than the eight bytes a cache slot holds of them, many of
// them: the rest of each is kept apart, and a store with a byte allowance
// per term runs out of those bytes before it runs out of slots.
std::string LongTermsFile() {
    std::string s;
    for (int d = 0; d < 200; ++d) {
        s += "<DOC>\n<DOCNO> L" + std::to_string(d) + " </DOCNO>\n";
        for (int w = 0; w < 60; ++w)
            s += "longterm" + std::string(size_t((w * 7 + d) % 40), 'x') +
                 std::to_string((w * 13 + d * 3) % 700) + " ";
        s += "\n</DOC>\n";
    }
    return s;
}

// Identifiers nearly as long as their documents: a batch's copies then take
// more room than its text, and those that do not fit where the batch keeps
// them are copied on their own.
std::string LongNamesFile() {
    std::string s;
    for (int d = 0; d < 600; ++d)
        s += "<DOC>\n<DOCNO> N" + std::to_string(d) + "-" + std::string(300, 'n') + " </DOCNO>\nw" +
             std::to_string(d % 90) + " v" + std::to_string(d % 7) + "\n</DOC>\n";
    return s;
}

}  // namespace

// Every number of workers writes the file that single-threaded indexing
// writes, byte for byte: plain documents, documents of very different sizes
// in one batch, long terms, long identifiers, and documents cut into many
// segments (several records per document); with term-vector caches that
// hold every term (the default) and with caches far smaller than the
// vocabulary, where the store the workers share fills up (its slots, and
// first the bytes of its long terms) and each worker's own cache evicts.
TEST(Pipeline, EveryThreadCountWritesTheSingleThreadedFile) {
    TempDir dir;
    WriteFile(dir.file("config.txt"), kConfig);
    std::filesystem::create_directory(dir.file("collection"));
    // Sanitizer checks make every document slow: fewer files there.
    const int files = kSanitized ? 3 : 8;
    for (int f = 0; f < files; ++f)
        WriteFile(dir.file("collection/part" + std::to_string(f)), CollectionFile(f));
    WriteFile(dir.file("collection/tiny-and-huge"), TinyAndHugeFile());
    WriteFile(dir.file("collection/long-terms"), LongTermsFile());
    WriteFile(dir.file("collection/long-names"), LongNamesFile());

    const std::vector<std::vector<std::string>> settings = {
        {},
        {"-TERM-CACHE-SIZE", "500"},
        {"-TERM-CACHE-SIZE", "500", "-SPLIT-TYPE", "sentence", "-SPLIT-MIN", "3", "-SPLIT-MAX",
         "40"},
    };
    for (const std::vector<std::string>& extra : settings) {
        std::string trace = "settings:";
        for (const std::string& arg : extra) trace += " " + arg;
        SCOPED_TRACE(trace);
        std::vector<std::string> args = {"index", "-SIGNATURE-PATH", "single.sig"};
        args.insert(args.end(), extra.begin(), extra.end());
        RunResult r = RunKavrin(dir.path, args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string single = ReadFile(dir.file("single.sig"));
        ASSERT_GT(single.size(), 88u + size_t(files) * 250 * (31 + 33 + 32));
        for (const char* threads : {"1", "2", "4", "8"}) {
            SCOPED_TRACE(std::string("INDEX-THREADS ") + threads);
            std::vector<std::string> multi = {
                "index", "-SIGNATURE-PATH", "multi.sig", "-INDEX-THREADING",
                "multi", "-INDEX-THREADS",  threads};
            multi.insert(multi.end(), extra.begin(), extra.end());
            r = RunKavrin(dir.path, multi);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(ReadFile(dir.file("multi.sig")) == single)
                << "the threaded file differs from the single-threaded one";
        }
    }
}

namespace {

// One ustar member header: name, mode, ids, octal size, checksum.
std::string TarHeader(const std::string& name, size_t size) {
    std::string h(512, '\0');
    h.replace(0, name.size(), name);
    h.replace(100, 7, "0000644");
    h.replace(108, 7, "0000000");
    h.replace(116, 7, "0000000");
    char field[16];
    snprintf(field, sizeof field, "%011zo", size);
    h.replace(124, 11, field);
    h.replace(136, 11, "00000000000");
    h[156] = '0';
    h.replace(257, 6, std::string("ustar\0", 6));
    h.replace(263, 2, "00");
    h.replace(148, 8, "        ");
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    snprintf(field, sizeof field, "%06o", sum);
    h.replace(148, 7, std::string(field) + '\0');
    return h;
}

std::string Gzip(const std::string& bytes) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, bytes.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = uInt(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

}  // namespace

// A compressed archive of large members, read much faster than a worker
// turns it into signatures: the reader waits once the queued text reaches
// its bound instead of holding every member in memory.
TEST(Pipeline, QueuedTextIsBoundedInBytes) {
    if (kSanitized)
        GTEST_SKIP() << "peak memory is not meaningful under a sanitizer's shadow memory";
    constexpr size_t kMember = size_t(8) << 20;
    constexpr int kMembers = 64;  // 512 MiB of text
    TempDir dir;
    WriteFile(dir.file("config.txt"),
              "TARGET-FORMAT = tar\nTARGET-FORMAT-COMPRESSION = gz\nTARGET-PATH = big.tar.gz\n"
              "CHARMASK = alnum\nSTEMMER = porter\nSIGNATURE-WIDTH = 8192\nSIGNATURE-DENSITY = 2\n"
              "SIGNATURE-METHOD = TRADITIONAL\nMAX-DOCNAME-LENGTH = 31\nDOCID-FORMAT = path\n"
              "TERM-CACHE-SIZE = 0\n"
              "INDEX-THREADING = multi\nINDEX-THREADS = 1\n");
    // The first member keeps the one worker busy (thousands of distinct
    // terms of wide term vectors, no cache) while the reader races through
    // the members of blanks behind it. Gzip members may follow one another
    // in a file, so the blank member is compressed once and repeated.
    std::string slow;
    for (int w = 0; w < 50000; ++w) slow.append("t").append(std::to_string(w)).append(" ");
    std::string archive = Gzip(TarHeader("slow", slow.size()) + slow +
                               std::string((512 - slow.size() % 512) % 512, '\0'));
    const std::string blank = Gzip(TarHeader("blank", kMember) + std::string(kMember, ' '));
    for (int m = 0; m < kMembers; ++m) archive += blank;
    archive += Gzip(std::string(1024, '\0'));
    WriteFile(dir.file("big.tar.gz"), archive);

    RunResult r = RunKavrin(dir.path, {"index", "-SIGNATURE-PATH", "out.sig"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::filesystem::file_size(dir.file("out.sig")), 88u + 31 + 33 + 8192 / 8)
        << "one record, for the member with terms";
    // 256 MiB of queued text, the member being read and the one in work,
    // and the program itself; every member held would be 512 MiB.
    EXPECT_LT(r.max_rss_kb, 400 * 1024) << "peak resident memory " << r.max_rss_kb << " KiB";
}
