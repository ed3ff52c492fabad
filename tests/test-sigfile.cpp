// The signature file (header and records, byte for byte) and the write
// ring between producers and the single flusher.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kavrin-config.h"
#include "kavrin-document.h"
#include "kavrin-signature.h"
#include "kavrin-sigsettings.h"
#include "kavrin-sigwriter.h"
#include "superfasthash.h"
#include "test-util.h"

namespace {

// Every override has to be in place before Signature_InitCfg runs, since that call turns the
// settings into the state the signature functions use. The term cache size is forced to 0 here, so
// a test that wants another size must override it afterwards and call Signature_InitCfg again, as
// the hashed-term test does.
void Configure(int width, int density, int name_length, const char* method, int seed,
               const std::string& path) {
    ConfigOverride("SIGNATURE-WIDTH", std::to_string(width).c_str());
    ConfigOverride("SIGNATURE-DENSITY", std::to_string(density).c_str());
    ConfigOverride("SIGNATURE-SEED", std::to_string(seed).c_str());
    ConfigOverride("MAX-DOCNAME-LENGTH", std::to_string(name_length).c_str());
    ConfigOverride("TERM-CACHE-SIZE", "0");
    ConfigOverride("SIGNATURE-METHOD", method);
    ConfigOverride("SIGNATURE-PATH", path.c_str());
    Signature_InitCfg();
}

// Bytes written as hexadecimal digit pairs; blanks and line breaks between
// pairs are ignored.
std::string Hex(const char* text) {
    // A digit waits in pair until its partner arrives, so "f9" gives one byte 0xf9. An odd digit
    // left at the end of the text is dropped without notice. The result is a std::string because
    // the expected files are full of zero bytes, which would end a plain C string.
    std::string bytes, pair;
    for (; *text; ++text) {
        if (*text == ' ' || *text == '\n') continue;
        pair += *text;
        if (pair.size() == 2) {
            bytes += char(std::stoi(pair, nullptr, 16));
            pair.clear();
        }
    }
    return bytes;
}

// Replaces the accumulators directly instead of adding terms, so the expected bits can be worked
// out by hand and depend on neither hash nor seed. The vector needs one value per bit of the
// configured width: 16 values for width 16, 8 for width 8.
Signature* Made(const char* name, std::vector<int32_t> values) {
    Signature* sig = NewSignature(name);
    sig->values = std::move(values);
    return sig;
}

// "p<producer>-<sequence>"
std::string ProducerName(int producer, int sequence) {
    // The longest name the ring test produces is "p7-2499", 7 characters, which fits its limit of
    // 12, so no name is cut and each stays unique.
    return std::string("p")
        .append(std::to_string(producer))
        .append("-")
        .append(std::to_string(sequence));
}

}  // namespace

// Pins the file format with three signatures: a name of exactly the maximum length with all fields
// set, one that is too long and has no terms, and one with an empty name. The method text and the
// negative seed must come out in the header unchanged.
TEST(SignatureFile, HeaderAndRecordsByteForByte) {
    TempDir dir;
    Configure(16, 4, 4, "skip", -7, dir.file("sigs"));
    SignatureCache* owner = NewSignatureCache(CACHE_OWNER, WITH_TERM_CACHE);

    // An accumulator gives a 1 bit only when it is greater than zero, and the first value lands in
    // the highest bit of its byte. The first eight values here give 10010001, or 0x91, and the
    // next eight give 01110000, or 0x70.
    Signature* exact = Made("abcd", {5, -1, 0, 7, 0, 0, 0, 1, -3, 2, 2, 2, 0, 0, 0, 0});
    Document* doc = NewDocument("abcd");
    doc->text_length = 10;
    doc->total_terms = 5;
    doc->unique_terms = 3;
    SignatureSetValues(exact, doc);
    // The document can go before the signature is written, because SignatureSetValues has already
    // carried its counts over. The record is still expected to hold 3 unique terms and 5 total
    // terms.
    FreeDocument(doc);
    exact->offset_begin = 2;
    exact->offset_end = 9;
    SignatureWrite(owner, exact);
    SignatureWrite(owner, NewSignature("abcdefgh"));  // longer than N, nothing added
    Signature* unnamed = Made("", std::vector<int32_t>(16, 1));
    unnamed->unique_terms = -2;
    // Four different bytes show the byte order: the little-endian record must hold 04 03 02 01.
    unnamed->quality = 0x01020304;
    SignatureWrite(owner, unnamed);
    // The file is compared only after the close, since records may still sit in the stream buffer
    // until then. The signatures are not destroyed here, because SignatureWrite takes them over.
    SignatureClose();
    DestroySignatureCache(owner);

    const std::string expected =
        // header: size 88, version 2, N 4, W 16, D 4, seed -7, "skip" padded to 64
        Hex("58000000 02000000 04000000 10000000 04000000 f9ffffff") + "skip" +
        std::string(60, '\0') +
        Hex(
            // "abcd": name, 3 10 5 10, offsets 2 and 9, reserved, bits 0x91 0x70
            "6162636400 03000000 0a000000 05000000 0a000000 02000000 09000000 00000000 00000000 "
            "9170"
            // "abcdefgh" cut to "abcd", no offsets recorded, all accumulators 0
            "6162636400 00000000 00000000 00000000 00000000 ffffff7f ffffffff 00000000 00000000 "
            "0000"
            // "", unique_terms -2, quality 0x01020304, every accumulator positive
            "0000000000 feffffff 00000000 00000000 04030201 ffffff7f ffffffff 00000000 00000000 "
            "ffff");
    // The header is six 4-byte integers plus 64 bytes of method text, 88 in all. A record is 5
    // bytes of name (4 and a terminator), eight 4-byte integers and 16 bits, so 5 + 32 + 2 = 39.
    // Checking the length of the expected string first catches a slip in the hex text before it is
    // blamed on the writer.
    ASSERT_EQ(expected.size(), 88u + 3 * 39);
    EXPECT_EQ(ReadFile(dir.file("sigs")), expected);
}

// With a name length of 0 the name field shrinks to its terminator alone, so the record is 1 + 32
// + 1 = 34 bytes and "doc" leaves no trace. The mixed case of "sKiP" must reach the header as
// given. Of the eight accumulators only the first is positive, which gives 0x80.
TEST(SignatureFile, ZeroLengthNamesAndMethodTextAsWritten) {
    TempDir dir;
    Configure(8, 2, 0, "sKiP", 0, dir.file("sigs"));
    SignatureCache* owner = NewSignatureCache(CACHE_OWNER, NO_TERM_CACHE);
    SignatureWrite(owner, Made("doc", {1, 0, 0, 0, 0, 0, 0, -1}));
    SignatureClose();
    DestroySignatureCache(owner);

    const std::string expected =
        Hex("58000000 02000000 00000000 08000000 02000000 00000000") + "sKiP" +
        std::string(60, '\0') +
        Hex("00 00000000 00000000 00000000 00000000 ffffff7f ffffffff 00000000 00000000 80");
    EXPECT_EQ(ReadFile(dir.file("sigs")), expected);
}

TEST(SignatureFile, RecordLayoutForWideSignatures) {
    TempDir dir;
    Configure(1024, 21, 255, "TRADITIONAL", 0, dir.file("sigs"));
    SignatureCache* owner = NewSignatureCache(CACHE_OWNER, WITH_TERM_CACHE);
    const std::string long_name(300, 'n');
    // The names are shorter than, longer than and exactly as long as the limit of 255. All three
    // signatures receive the same single term, so their bits must be equal and only the name
    // fields differ.
    for (const std::string& name : {std::string("first"), long_name, std::string(255, 'e')}) {
        Signature* sig = NewSignature(name.c_str());
        SignatureAdd(owner, sig, "river", 1, 1, 0);
        SignatureWrite(owner, sig);
    }
    SignatureClose();
    DestroySignatureCache(owner);

    Signature* river = NewSignature("river");
    // The reference bits are computed without a cache, so the records written through the owner's
    // term cache are checked against an independent calculation. This signature is never written,
    // so the test has to destroy it itself.
    SignatureAdd(nullptr, river, "river", 1, 1, 0);
    std::string bits(128, '\0');
    FlattenSignature(river, reinterpret_cast<unsigned char*>(bits.data()), nullptr);
    SignatureDestroy(river);

    const std::string file = ReadFile(dir.file("sigs"));
    // A record is 256 bytes of name with terminator, 32 bytes of integers and 1024 / 8 = 128 bytes
    // of bits, 416 in all. The bits therefore start 288 bytes into the record.
    ASSERT_EQ(file.size(), 88u + 3 * 416);
    EXPECT_EQ(ReadLE32(file, 0), 88);
    const std::string names[] = {std::string("first") + std::string(251, '\0'),
                                 std::string(255, 'n') + '\0', std::string(255, 'e') + '\0'};
    for (size_t k = 0; k < 3; ++k) {
        const size_t start = 88 + 416 * k;
        EXPECT_EQ(file.substr(start, 256), names[k]) << "record " << k;
        EXPECT_EQ(file.substr(start + 256 + 32, 128), bits) << "record " << k;
    }
}

// Eight producers write 20,000 signatures through a ring of 4096 slots, so slots must be reused
// several times while one thread flushes. The producer number travels in unique_terms and the
// sequence number in total_terms, which lets the file be checked for lost, repeated or reordered
// records.
TEST(SignatureRing, ManyProducersEachSignatureOnceInClaimOrder) {
    TempDir dir;
    Configure(64, 8, 12, "TRADITIONAL", 0, dir.file("sigs"));
    SignatureCache* writer = NewSignatureCache(CACHE_OWNER_WRITER, NO_TERM_CACHE);
    constexpr int producers = 8, per_producer = 2500;
    std::atomic<bool> stop{false};
    std::atomic<int32_t> most_pending{0};

    // A slow flusher, so that the producers keep the ring full.
    std::thread flusher([&] {
        while (!stop) {
            SignatureFlush();
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < producers; ++t)
        threads.emplace_back([&, t] {
            SignatureCache* cache = NewSignatureCache(CACHE_NOT_OWNER, WITH_TERM_CACHE);
            for (int i = 0; i < per_producer; ++i) {
                Signature* sig = NewSignature(ProducerName(t, i).c_str());
                sig->unique_terms = t;
                sig->total_terms = i;
                SignatureWrite(cache, sig);
                const int32_t pending = SignatureRingPending();
                int32_t seen = most_pending;
                // Keeps the highest count seen by any producer. When another thread changes
                // most_pending first, the failed exchange reloads seen, and the loop ends as soon
                // as the stored maximum is at least as large as pending.
                while (pending > seen && !most_pending.compare_exchange_weak(seen, pending)) {
                }
            }
            DestroySignatureCache(cache);
        });
    // The producers must be joined before stop is set. If the flusher ended earlier, a producer
    // waiting on a full ring would never get a slot and the join would hang.
    for (std::thread& t : threads) t.join();
    stop = true;
    flusher.join();
    // The flusher may leave its loop after its last flush missed some records. It has been joined
    // by now, so this thread is the only one flushing when it picks up the rest.
    SignatureFlush();
    EXPECT_EQ(SignatureRingPending(), 0);
    SignatureClose();
    DestroySignatureCache(writer);

    EXPECT_LE(most_pending.load(), 4096);
    const std::string file = ReadFile(dir.file("sigs"));
    // Name field of 12 + 1 bytes, eight integers, and 64 bits. Within a record unique_terms is at
    // offset 13, right after the name, and total_terms is the third integer, at 13 + 8 = 21.
    const size_t record = 13 + 32 + 8;
    ASSERT_EQ(file.size(), 88 + record * producers * per_producer);
    // Each producer claims its slots in call order, so its records appear
    // in that order, each exactly once.
    std::vector<int> next(producers, 0);
    for (size_t off = 88; off < file.size(); off += record) {
        const int t = ReadLE32(file, off + 13);
        // The range is asserted before t is used as an index into next, so a damaged record ends
        // the test instead of reading outside the vector.
        ASSERT_GE(t, 0);
        ASSERT_LT(t, producers);
        ASSERT_EQ(ReadLE32(file, off + 21), next[size_t(t)]) << "producer " << t;
        const std::string name = ProducerName(t, next[size_t(t)]);
        // The terminator is part of the comparison. Without it "p1-2" would also match a record
        // named "p1-25".
        ASSERT_EQ(file.substr(off, name.size() + 1), name + '\0');
        ++next[size_t(t)];
    }
    for (int t = 0; t < producers; ++t) EXPECT_EQ(next[size_t(t)], per_producer);
}

TEST(SignatureRing, FullRingMakesTheNextWriteWait) {
    TempDir dir;
    Configure(8, 2, 6, "TRADITIONAL", 0, dir.file("sigs"));
    SignatureCache* writer = NewSignatureCache(CACHE_OWNER_WRITER, NO_TERM_CACHE);
    SignatureCache* producer = NewSignatureCache(CACHE_NOT_OWNER, NO_TERM_CACHE);
    // Nothing flushes during this loop, so it can finish only if the ring really takes 4096
    // signatures without waiting.
    for (int i = 0; i < 4096; ++i) {
        Signature* sig = NewSignature("s");
        sig->total_terms = i;
        SignatureWrite(producer, sig);
    }
    EXPECT_EQ(SignatureRingPending(), 4096);

    std::atomic<bool> returned{false};
    std::thread late([&] {
        Signature* sig = NewSignature("late");
        sig->total_terms = 4096;
        SignatureWrite(producer, sig);
        returned = true;
    });
    // The pause gives the late write time to go through wrongly. A slow start of the thread cannot
    // fail the test, because returned is then still false; it could only hide an error.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned) << "a write went into a full ring";
    EXPECT_EQ(SignatureRingPending(), 4096);
    // This flush frees the slots the late write is waiting for, so it has to come before the join.
    // Whether the late signature is caught by it depends on timing, hence the second flush after
    // the join.
    SignatureFlush();
    late.join();
    SignatureFlush();
    EXPECT_EQ(SignatureRingPending(), 0);
    SignatureClose();
    DestroySignatureCache(producer);
    DestroySignatureCache(writer);

    const std::string file = ReadFile(dir.file("sigs"));
    const size_t record = 7 + 32 + 1;
    ASSERT_EQ(file.size(), 88 + record * 4097);
    // With records of 7 + 32 + 1 = 40 bytes, total_terms sits at 7 + 8 = 15. It counts from 0 to
    // 4096 in file order, so the late signature must be the last record.
    for (int i = 0; i <= 4096; ++i) ASSERT_EQ(ReadLE32(file, 88 + record * size_t(i) + 15), i);
    EXPECT_EQ(file.substr(88 + record * 4096, 5), std::string("late") + '\0');
}

TEST(SignatureFile, NothingToWriteLeavesTheHeader) {
    TempDir dir;
    WriteFile(dir.file("sigs"), std::string(1000, 'x'));  // emptied when opened
    Configure(64, 8, 16, "TRADITIONAL", 0, dir.file("sigs"));
    SignatureCache* owner = NewSignatureCache(CACHE_OWNER, WITH_TERM_CACHE);
    // The ring is empty here, so this flush must add nothing to the file.
    SignatureFlush();
    SignatureClose();
    SignatureClose();  // closing twice is harmless
    DestroySignatureCache(owner);
    EXPECT_EQ(ReadFile(dir.file("sigs")).size(), 88u);
}

TEST(SignatureFile, UnwritableFileEndsTheRun) {
    // The threadsafe style runs each death test in a freshly started process that executes only
    // this test. That matters for the first case, which needs SIGNATURE-PATH unset: a plain fork
    // would inherit the path that earlier tests put into the configuration.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    auto configure = [&](const char* path) { Configure(64, 8, 16, "TRADITIONAL", 0, path); };
    // Sets the options one by one instead of using Configure, which would supply a path. The
    // anchored pattern also demands that nothing else is printed.
    EXPECT_EXIT(
        {
            ConfigOverride("SIGNATURE-WIDTH", "64");
            ConfigOverride("SIGNATURE-DENSITY", "8");
            ConfigOverride("MAX-DOCNAME-LENGTH", "16");
            ConfigOverride("SIGNATURE-METHOD", "SKIP");
            Signature_InitCfg();
            NewSignatureCache(CACHE_OWNER, WITH_TERM_CACHE);
        },
        ::testing::ExitedWithCode(1), "^SIGNATURE-PATH unspecified\n$");
    // The parent directory is never created, so opening the file must fail already in
    // NewSignatureCache.
    const std::string missing_dir = dir.file("no-such-dir/sigs");
    EXPECT_EXIT(
        {
            configure(missing_dir.c_str());
            NewSignatureCache(CACHE_OWNER, WITH_TERM_CACHE);
        },
        ::testing::ExitedWithCode(1), "unable to create signature file .*/no-such-dir/sigs");
    // A few records stay in the stream buffer: the failure shows at close.
    EXPECT_EXIT(
        {
            configure("/dev/full");
            SignatureCache* owner = NewSignatureCache(CACHE_OWNER, WITH_TERM_CACHE);
            SignatureWrite(owner, NewSignature("one"));
            fprintf(stderr, "closing\n");
            SignatureClose();
            fprintf(stderr, "closed\n");
            exit(0);
        },
        ::testing::ExitedWithCode(1),
        "^closing\nError: unable to write signature file /dev/full: .+\n$");
    // Many records overflow the buffer: the failure shows while writing.
    EXPECT_EXIT(
        {
            configure("/dev/full");
            SignatureCache* owner = NewSignatureCache(CACHE_OWNER, WITH_TERM_CACHE);
            for (int i = 0; i < 10000; ++i) SignatureWrite(owner, NewSignature("many"));
            fprintf(stderr, "all written\n");
            exit(0);
        },
        ::testing::ExitedWithCode(1), "^Error: unable to write signature file /dev/full: .+\n$");
}

TEST(SignatureFile, IndexRunOnFullDiskFails) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("docs"));
    for (int i = 0; i < 3; ++i)
        WriteFile(dir.file(std::string("docs/d").append(std::to_string(i))),
                  "the river and the lake\n");
    WriteFile(
        dir.file("config.txt"),
        "TARGET-PATH = docs\nTARGET-FORMAT = file\nDOCID-FORMAT = basename\nCHARMASK = alpha\n"
        "SIGNATURE-WIDTH = 64\nSIGNATURE-DENSITY = 4\nMAX-DOCNAME-LENGTH = 16\n"
        "SIGNATURE-METHOD = TRADITIONAL\nSIGNATURE-PATH = sigs\n");
    // A run to an ordinary file comes first, so that the later failures can be put down to the
    // full device and not to the configuration. Its size also confirms three records of 17 + 32 +
    // 8 = 57 bytes.
    RunResult run = RunKavrin(dir.path, {"index"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadFile(dir.file("sigs")).size(), 88u + 3 * (17 + 32 + 8));
    // Three records are too few to overflow the stream buffer, so the error has to be noticed late
    // and still turn into exit status 1, with or without worker threads. The command line option
    // replaces the path from config.txt.
    for (const char* threading : {"single", "multi"}) {
        SCOPED_TRACE(threading);
        run = RunKavrin(dir.path, {"index", "-signature-path", "/dev/full", "-index-threading",
                                   threading, "-index-threads", "3"});
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("Error: unable to write signature file /dev/full"),
                  std::string::npos)
            << run.err;
    }
}

// Terms added by hash may have their vectors drawn several at a time; each
// signature is complete when written, whatever the cache holds: no cache,
// one smaller than the misses drawn together, small ones that evict, a
// large one; terms shared between signatures, a term added twice to one
// signature and one too long to be cached. The slot the caller remembers
// for a term is only a hint: none, one kept per term (stale after
// evictions) and the slot of whichever term came before, first out of range.
TEST(SignatureFile, TermsAddedByHashAreCompleteWhenWritten) {
    const std::string too_long(130, 'q');
    std::vector<std::string> pool = {too_long};
    // Since 37 and 101 have no common factor, the 19 numbers are all different, and the pool holds
    // 20 distinct terms with the long one.
    for (int t = 0; t < 19; ++t) pool.push_back("term" + std::to_string(t * 37 % 101));
    std::vector<std::vector<std::string>> documents;
    unsigned state = 3;
    for (int d = 0; d < 12; ++d) {
        std::vector<std::string> terms;
        for (int k = 0; k < 9; ++k) {
            // A fixed generator gives the same documents on every run. The low bits of such a
            // generator repeat after a short cycle, so the pick uses the bits above the lowest
            // eight.
            state = state * 1103515245u + 12345u;
            terms.push_back(pool[(state >> 8) % pool.size()]);
        }
        documents.push_back(terms);
    }
    enum Hints { NONE, PER_TERM, ANOTHER_TERMS };
    for (const Hints hints : {NONE, PER_TERM, ANOTHER_TERMS})
        for (const char* size : {"0", "2", "5", "7", "1000"}) {
            SCOPED_TRACE(std::string(size) + " hints " + std::to_string(int(hints)));
            // Both kinds of hint start afresh for each combination but live on across its 12
            // documents, which is how a remembered slot can outlast the entry it pointed to.
            std::map<std::string, int32_t> kept;
            int32_t last = 1 << 30;
            TempDir dir;
            Configure(256, 8, 8, "TRADITIONAL", 9, dir.file("sigs"));
            // Configure has just set the cache size to 0, so the size under test is applied on top
            // and the settings are read a second time before the cache is created.
            ConfigOverride("TERM-CACHE-SIZE", size);
            Signature_InitCfg();
            SignatureCache* owner = NewSignatureCache(CACHE_OWNER, WITH_TERM_CACHE);
            std::vector<std::string> expected;
            for (size_t d = 0; d < documents.size(); ++d) {
                Signature* sig = NewSignature("doc");
                Signature* plain = NewSignature("doc");
                for (size_t k = 0; k < documents[d].size(); ++k) {
                    const std::string& t = documents[d][k];
                    const int32_t tf = int32_t(k % 3 + 1);
                    // In the PER_TERM case try_emplace inserts -1 the first time a term appears
                    // and afterwards returns the stored slot unchanged. Map nodes do not move, so
                    // the pointer stays valid while other terms are added.
                    int32_t* slot = hints == NONE       ? nullptr
                                    : hints == PER_TERM ? &kept.try_emplace(t, -1).first->second
                                                        : &last;
                    SignatureAddHashed(owner, sig, t.c_str(), t.size(),
                                       SuperFastHash(t.c_str(), int(t.size())), slot, tf, 20, 0, 1,
                                       0);
                    // The plain signature gets the same term and frequency with no cache and no
                    // hint, so its bits are the reference whatever the cache size.
                    SignatureAdd(nullptr, plain, t.c_str(), tf, 20, 0);
                }
                std::string bits(32, '\0');
                FlattenSignature(plain, reinterpret_cast<unsigned char*>(bits.data()), nullptr);
                expected.push_back(bits);
                SignatureDestroy(plain);
                SignatureWrite(owner, sig);
            }
            SignatureClose();
            DestroySignatureCache(owner);
            const std::string file = ReadFile(dir.file("sigs"));
            // A record is 8 + 1 bytes of name, 32 of integers and 256 / 8 = 32 of bits, 73 in all.
            // The header length is taken from the file's own first field.
            const size_t header = size_t(ReadLE32(file, 0)), record = 9 + 32 + 32;
            ASSERT_EQ(file.size(), header + documents.size() * record);
            for (size_t d = 0; d < documents.size(); ++d)
                EXPECT_EQ(file.substr(header + d * record + 9 + 32, 32), expected[d])
                    << "record " << d;
        }
}
