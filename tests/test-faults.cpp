// Faults of the files a run is given, met by the real binary: inputs that
// fail part-way through a run, damaged WARC records, files cut off inside a
// record or of another kind, and files that belong together (a settings file
// of another signature file, the files beside an output, links).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "faults-test-util.h"
#include "index-test-util.h"
#include "search-test-util.h"
#include "test-util.h"

// A multi-file run whose third input path fails: the message names that
// path, the run ends with status 1, and the output files are as they were
// before (absent, or holding an earlier run's records), even though the
// documents before the failing path were already indexed.
TEST(Faults, InputFailingPartWayNamesThePath) {
    TempDir dir;
    WriteFile(dir.file("config.txt"), kConfig);
    const std::string doc = "header\nriver lake\n";
    std::filesystem::create_directories(dir.file("docs"));
    WriteFile(dir.file("docs/a"), doc);
    WriteFile(dir.file("docs/b"), doc);
    WriteFile(dir.file("good"), doc);
    std::filesystem::create_directories(dir.file("holder/inner"));
    const std::string gz = GzipBytes(Collection(2000, 300));
    WriteFile(dir.file("cut.gz"), gz.substr(0, gz.size() / 2));
    WriteFile(dir.file("locked"), doc);
    chmod(dir.file("locked").c_str(), 0);

    struct Case {
        const char* third;  // TARGET-PATH-3
        std::string message;
        std::vector<std::string> args;
    };
    std::vector<Case> cases = {
        {"missing", "Error opening missing: No such file or directory", {}},
        {"holder", "Error opening holder/inner: a directory inside an input directory", {}},
        {"cut.gz", "Error reading cut.gz: ", {"-target-format-compression", "gz"}},
    };
    // Permissions do not keep the superuser from reading.
    if (geteuid() != 0) cases.push_back({"locked", "Error opening locked: Permission denied", {}});
    const std::string earlier = "an earlier run's output";
    for (const Case& c : cases) {
        for (const char* mode : {"index", "threaded index", "termstats"}) {
            for (const bool existed : {false, true}) {
                SCOPED_TRACE(std::string(c.third) + ", " + mode + (existed ? ", existing" : ""));
                std::filesystem::remove(dir.file("sigs"));
                std::filesystem::remove(dir.file("stats"));
                if (existed) {
                    WriteFile(dir.file("sigs"), earlier);
                    WriteFile(dir.file("stats"), earlier);
                }
                const std::string m = mode;
                std::vector<std::string> args = {m == "termstats" ? "termstats" : "index",
                                                 "-target-path",
                                                 "docs",
                                                 "-target-path-2",
                                                 "good",
                                                 "-target-path-3",
                                                 c.third,
                                                 "-target-path-4",
                                                 "good"};
                if (m == "threaded index")
                    args.insert(args.end(), {"-index-threading", "multi", "-index-threads", "2"});
                args.insert(args.end(), c.args.begin(), c.args.end());
                RunResult r = RunKavrin(dir.path, args);
                // The one file the run writes, when it existed, is named as kept.
                const std::string kept = std::string("; the previous ") +
                                         (m == "termstats" ? "stats" : "sigs") + " was kept\n";
                std::string message = c.message;
                if (existed && message.back() == '\n') message.replace(message.size() - 1, 1, kept);
                ExpectFailure(r, message);
                EXPECT_EQ(r.err.find(kept) != std::string::npos, existed) << r.err;
                EXPECT_EQ(r.err.find("unique terms"), std::string::npos) << r.err;
                for (const char* output : {"sigs", "stats"}) {
                    EXPECT_EQ(FileExists(dir.file(output)), existed) << output;
                    if (existed) {
                        EXPECT_EQ(ReadFile(dir.file(output)), earlier) << output;
                    }
                }
                EXPECT_EQ(TemporaryFiles(dir.path), std::vector<std::string>());
            }
        }
    }
}

// A WARC record damaged inside (cut in its content, an unreadable
// Content-Length) is dropped with a warning naming the file and the
// record's offset; the rest of the file and the other files of the walk
// are read, by every indexing mode.
TEST(Faults, DamagedWarcRecordsAreDroppedAndTheWalkGoesOn) {
    TempDir dir;
    WriteFile(dir.file("config.txt"), kConfig);
    const auto record = [](const std::string& id, const std::string& length,
                           const std::string& content) {
        return "WARC/1.0\r\nWARC-Type: response\r\nWARC-TREC-ID: " + id +
               "\r\nContent-Length: " + length + "\r\n\r\n" + content;
    };
    const std::string a1 = record("a1", "10", "river lake") + "\r\n\r\n";
    const std::string b1 = record("b1", "4", "lake") + "\r\n\r\n";
    std::filesystem::create_directories(dir.file("crawl"));
    WriteFile(dir.file("crawl/a.warc"), a1 + record("a2", "100", "cut by a partial copy"));
    WriteFile(dir.file("crawl/b.warc"),
              b1 + record("b2", "four", "hill") + "\r\n\r\n" + record("b3", "5", "river"));
    for (const char* mode : {"index", "threaded index", "termstats"}) {
        SCOPED_TRACE(mode);
        const std::string m = mode;
        std::vector<std::string> args = {m == "termstats" ? "termstats" : "index", "-target-format",
                                         "warc", "-target-path", "crawl"};
        if (m == "threaded index")
            args.insert(args.end(), {"-index-threading", "multi", "-index-threads", "2"});
        RunResult r = RunKavrin(dir.path, args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.rfind("Warning: crawl/a.warc: WARC record at byte offset " +
                                  std::to_string(a1.size()) +
                                  " is cut inside its content (21 of 100 bytes); dropped\n"
                                  "Warning: crawl/b.warc: WARC record at byte offset " +
                                  std::to_string(b1.size()) +
                                  " has no readable Content-Length (read on at the next WARC/ "
                                  "line); dropped\n",
                              0),
                  0u)
            << r.err;
        EXPECT_NE(r.err.find("5 documents read, 2 skipped"), std::string::npos) << r.err;
        if (m != "termstats") {
            EXPECT_NE(r.err.find("Index summary: 3 signatures written"), std::string::npos)
                << r.err;
        }
    }
}

// A signature file cut off inside a record is refused by every mode that
// reads one, before anything is ranked or written, and a term statistics
// file cut off inside a record by every mode that loads one: a partial
// record is never ignored in silence.
TEST(Faults, TruncatedFilesAreRefusedByEveryReader) {
    constexpr int32_t kNames = 15, kWidth = 64;
    TempDir dir;
    WriteFile(dir.file("config.txt"), kConfig);
    WriteFile(dir.file("topics"), "one 123\ntwo 456\n");
    WriteFile(dir.file("docs.txt"), Collection(20, 10));
    std::mt19937 rng{50};
    std::string clean = SignatureHeader(2, kNames, kWidth);
    for (int i = 0; i < 50; ++i)
        clean += SignatureRecord(
            kNames, kWidth,
            {Numbered("d", i), int32_t(rng() % 100000), 0, 0, RandomBits(rng, kWidth)});
    WriteFile(dir.file("clean"), clean);
    // The partial record would rank first if it were read: its quality is
    // the highest.
    WriteFile(
        dir.file("cut"),
        clean +
            SignatureRecord(kNames, kWidth, {"partial", 1 << 30, 0, 0, {}}).substr(0, kNames + 20));
    ASSERT_EQ(RunKavrin(dir.path, {"createisl", "-signature-path", "clean"}).status, 0);

    const std::string cut_signatures =
        "Signature file cut ends inside a record (35 bytes after the last whole record): it is "
        "truncated\n";
    const std::vector<std::vector<std::string>> readers = {
        {"query"},           {"topic", "-topic-output-path", "run-cut"},
        {"experimental-rf"}, {"createisl", "-isl-path", "table-cut"},
        {"docsim"},          {"exhaustive-docsim"},
    };
    for (std::vector<std::string> args : readers) {
        SCOPED_TRACE(args[0]);
        args.insert(args.end(), {"-signature-path", "cut"});
        RunResult r = RunKavrin(dir.path, args, "EOF\n");
        ExpectFailure(r, cut_signatures);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(FileExists(dir.file("table-cut")));

    // 2 records and 6 bytes.
    WriteFile(dir.file("stats-cut"), std::string(30, 'x'));
    for (const char* mode : {"index", "query", "topic", "experimental-rf"}) {
        SCOPED_TRACE(mode);
        RunResult r = RunKavrin(
            dir.path, {mode, "-termstats-path", "stats-cut", "-signature-path", "new"}, "EOF\n");
        ExpectFailure(r,
                      "Term statistics file stats-cut ends inside a record (6 bytes after the "
                      "last whole record): it is truncated\n");
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(FileExists(dir.file("new")));
}

// ---------------------------------------------------------------------------
// Files that belong together, and readers given files of another kind.

// The settings file names the signature file it describes by its
// checksums: one left beside a signature file indexed since (another run
// replaced the signature file but not the settings file) is skipped by the
// ranking modes with a warning, and its stale differences are not warned
// about; info says it does not match. A settings file that cannot be
// written keeps the previous signature file too, as the message says.
TEST(Faults, SettingsFileOfAnotherSignatureFileIsSkipped) {
    TempDir dir;
    WriteFile(dir.file("config.txt"), kConfig);
    WriteFile(dir.file("docs.txt"), Collection(60, 40));
    ASSERT_EQ(RunKavrin(dir.path, {"index", "-stemmer", "porter"}).status, 0);
    const std::string stale = ReadFile(dir.file("sigs.config"));
    EXPECT_NE(stale.find("\n# signature-file records 60 width 64 size "), std::string::npos)
        << stale;
    // The settings file's stemmer differs from the query's: warned.
    RunResult r = RunKavrin(dir.path, {"query"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Warning: STEMMER is none, but sigs was indexed with porter"),
              std::string::npos)
        << r.err;

    ASSERT_EQ(RunKavrin(dir.path, {"index", "-signature-seed", "7"}).status, 0);
    const std::string signatures = ReadFile(dir.file("sigs"));
    WriteFile(dir.file("sigs.config"), stale);
    r = RunKavrin(dir.path, {"query"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Warning: settings file sigs.config describes another signature file "
                         "than sigs (its header differs), so its settings are not "
                         "compared or used; run index again to rewrite both\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("STEMMER"), std::string::npos) << r.err;
    r = RunKavrin(dir.path, {"info"});
    EXPECT_NE(r.out.find("settings-file-matches: no (its header differs"), std::string::npos)
        << r.out;

    // A settings file of an older version, without checksums, is compared.
    std::string old = stale;
    old.erase(old.find("# signature-file"),
              old.find('\n', old.find("# signature-file")) - old.find("# signature-file") + 1);
    WriteFile(dir.file("sigs.config"), old);
    r = RunKavrin(dir.path, {"query"});
    EXPECT_NE(r.err.find("Warning: STEMMER is none"), std::string::npos) << r.err;

    // A settings file that cannot be made is found before anything is
    // written: nothing is replaced.
    std::filesystem::remove(dir.file("sigs.config"));
    std::filesystem::create_directory(dir.file("sigs.config"));
    r = RunKavrin(dir.path, {"index", "-stemmer", "porter"});
    ExpectFailure(r,
                  "Error: SIGNATURE-PATH sigs.config is a directory, which no file replaces: "
                  "remove it or give SIGNATURE-PATH another path\n");
    EXPECT_EQ(ReadFile(dir.file("sigs")), signatures);
    EXPECT_EQ(TemporaryFiles(dir.path), std::vector<std::string>());
}

// Files of another kind given as term statistics (a signature file, an
// ISSL table, records counting fewer occurrences than documents, a term
// met once, a repeated term) are refused by every mode that loads them,
// before anything is written; and a settings file beside the signature
// file that is a FIFO or a device is refused rather than waited on or read
// for ever.
TEST(Faults, ReadersRefuseFilesOfAnotherKind) {
    TempDir dir;
    WriteFile(dir.file("config.txt"), kConfig);
    WriteFile(dir.file("docs.txt"), Collection(40, 30));
    WriteFile(dir.file("topics"), "one bca\n");
    ASSERT_EQ(RunKavrin(dir.path, {"index"}).status, 0);
    ASSERT_EQ(RunKavrin(dir.path, {"createisl"}).status, 0);
    const auto record = [](uint32_t hash, int32_t documents, int32_t occurrences) {
        return LE32(int32_t(hash)) + LE32(documents) + LE32(occurrences);
    };
    // Cut to whole records: any file of the right size was loaded.
    std::string signatures = ReadFile(dir.file("sigs")), table = ReadFile(dir.file("table"));
    signatures.resize(signatures.size() / 12 * 12);
    table.resize(table.size() / 12 * 12);
    const struct {
        const char* name;
        std::string bytes;
        const char* message;
    } cases[] = {
        {"signature file", signatures, "record 1 (byte 12) counts 0 occurrences in 4 documents"},
        {"ISSL table", table, "record 0 (byte 0) counts 2 occurrences in 0 documents"},
        {"fewer occurrences", record(7, 2, 2) + record(8, 3, 2),
         "record 1 (byte 12) counts 2 occurrences in 3 documents"},
        {"a term of one document", record(7, 1, 4),
         "record 0 (byte 0) counts 4 occurrences in 1 "
         "documents"},
        {"a repeated term", record(7, 2, 2) + record(9, 2, 3) + record(7, 4, 4),
         "record 2 repeats the term hash 00000007 of an earlier record"},
    };
    for (const auto& c : cases) {
        WriteFile(dir.file("other"), c.bytes);
        for (const char* mode : {"index", "topic", "query"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + mode);
            const bool index = std::string(mode) == "index";
            RunResult r =
                RunKavrin(dir.path, {mode, "-termstats-path", "other", "-signature-path",
                                     index ? "new" : "sigs", "-topic-output-path", "run"});
            ExpectFailure(r, "Error: term statistics file other is not one termstats writes: " +
                                 std::string(c.message) +
                                 "; name a file written by termstats, or run termstats again\n");
            EXPECT_EQ(r.out, "");
            EXPECT_FALSE(FileExists(dir.file(index ? "new" : "run")));
        }
    }

    std::filesystem::remove(dir.file("sigs.config"));
    ASSERT_EQ(mkfifo(dir.file("sigs.config").c_str(), 0644), 0);
    std::filesystem::create_symlink("/dev/zero", dir.file("zero.sig.config"));
    std::filesystem::copy_file(dir.file("sigs"), dir.file("zero.sig"));
    for (const char* sig : {"sigs", "zero.sig"}) {
        for (const char* mode : {"query", "topic", "experimental-rf"}) {
            SCOPED_TRACE(std::string(sig) + ", " + mode);
            RunResult r = RunKavrin(dir.path, {mode, "-signature-path", sig}, "EOF\n");
            ExpectFailure(r, "Error: settings file " + std::string(sig) +
                                 ".config is not a regular file (a device, FIFO or directory): "
                                 "remove it, or run index again to rewrite it\n");
        }
    }
    WriteFile(dir.file("big.sig.config"), std::string(size_t(1) << 21, '#'));
    std::filesystem::copy_file(dir.file("sigs"), dir.file("big.sig"));
    ExpectFailure(RunKavrin(dir.path, {"query", "-signature-path", "big.sig"}),
                  "Error: settings file big.sig.config is larger than 1 MiB");
}

// The files beside an output are outputs and inputs of the alias check,
// checked before anything is written; they follow a symlinked target to
// its file; a dangling link's file is made and the link kept; a target the
// user may not write is refused.
TEST(Faults, SidecarsAndLinks) {
    TempDir dir;
    WriteFile(dir.file("config.txt"), kConfig);
    WriteFile(dir.file("docs.txt"), Collection(30, 20));
    WriteFile(dir.file("topics"), "one bca\n");
    ASSERT_EQ(RunKavrin(dir.path, {"index"}).status, 0);
    const std::string settings = ReadFile(dir.file("sigs.config"));
    const struct {
        std::vector<std::string> args;
        const char* message;
    } clashes[] = {
        {{"topic", "-topic-output-path", "sigs.config"},
         "Error: TOPIC-OUTPUT-PATH sigs.config and the settings file of SIGNATURE-PATH "
         "sigs.config are the same file: the run would overwrite its own input; give "
         "TOPIC-OUTPUT-PATH another path\n"},
        {{"createisl", "-isl-path", "sigs.config"},
         "Error: ISL-PATH sigs.config and the settings file of SIGNATURE-PATH sigs.config"},
        {{"index", "-forward-path", "sigs.config", "-signature-path", "sigs"},
         "Error: SIGNATURE-PATH sigs.config and FORWARD-PATH sigs.config are the same file: the "
         "run would write both into one; give FORWARD-PATH another path\n"},
        {{"index", "-signature-path", "docs.txt.config", "-target-path", "docs.txt.config.config"},
         "Error: SIGNATURE-PATH docs.txt.config.config and TARGET-PATH docs.txt.config.config "
         "are the same file"},
    };
    WriteFile(dir.file("docs.txt.config.config"), "header\nriver\n");
    for (const auto& c : clashes) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        RunResult r = RunKavrin(dir.path, c.args);
        ExpectFailure(r, c.message);
        EXPECT_EQ(r.err.find("Index summary"), std::string::npos) << r.err;
        EXPECT_EQ(ReadFile(dir.file("sigs.config")), settings);
        EXPECT_FALSE(FileExists(dir.file("docs.txt.config")));
    }

    // A link to the signature file: the settings file goes beside the file,
    // where the ranking modes look for it.
    std::filesystem::create_directory(dir.file("real"));
    std::filesystem::create_symlink("real/s", dir.file("link"));
    RunResult r = RunKavrin(dir.path, {"index", "-signature-path", "link", "-stemmer", "porter"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link")));
    EXPECT_TRUE(FileExists(dir.file("real/s")));
    EXPECT_TRUE(FileExists(dir.file("real/s.config")));
    EXPECT_FALSE(FileExists(dir.file("link.config")));
    r = RunKavrin(dir.path, {"query", "-signature-path", "link"});
    EXPECT_NE(r.err.find("Warning: STEMMER is none, but link was indexed with porter"),
              std::string::npos)
        << r.err;

    if (geteuid() != 0) {
        chmod(dir.file("sigs").c_str(), 0444);
        r = RunKavrin(dir.path, {"index"});
        ExpectFailure(r,
                      "Error: unable to create signature file sigs: Permission denied; the "
                      "previous sigs was kept\n");
    }
}
