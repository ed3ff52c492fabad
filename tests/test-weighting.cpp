// SIGNATURE-WEIGHTING through the program: the document count termstats
// writes for tfidf, the setting recorded beside the signature file and
// taken from there by the ranking modes, and the default left as it was.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "test-util.h"

namespace {

class Weighting : public ::testing::Test {
protected:
    TempDir dir;
    void SetUp() override {
        std::filesystem::create_directory(dir.file("docs"));
        WriteFile(dir.file("docs/d1"), "rivers and lakes and rivers\n");
        WriteFile(dir.file("docs/d2"), "lakes and mountains\n");
        WriteFile(dir.file("docs/d3"), "mountains snow and rivers\n");
        WriteFile(dir.file("docs/d4"), "1234 5678\n");  // no term: not a document of doc_freq
        WriteFile(dir.file("docs/d5"), "snow and snow on mountains\n");
        WriteFile(dir.file("topics"), "1 rivers\n2 snow on mountains\n");
        WriteFile(dir.file("config.txt"),
                  "TARGET-PATH = docs\nTARGET-FORMAT = file\nDOCID-FORMAT = basename\n"
                  "CHARMASK = alpha\nTERMSTATS-PATH = stats\nTERMSTATS-SIZE = 100\n"
                  "SIGNATURE-WIDTH = 256\nSIGNATURE-DENSITY = 8\nMAX-DOCNAME-LENGTH = 16\n"
                  "SIGNATURE-METHOD = TRADITIONAL\nSIGNATURE-PATH = sig\n"
                  "SIGNATURE-CACHE-SIZE = 1\nTOPIC-PATH = topics\nTOPIC-FORMAT = wsj\n"
                  "TOPIC-OUTPUT-PATH = run\nTOPIC-OUTPUT-K = 4\n");
    }
    RunResult Run(std::vector<std::string> args) {
        RunResult r = RunKavrin(dir.path, args);
        EXPECT_EQ(r.status, 0) << r.err;
        return r;
    }
    // The signature file, its settings file and the run of the topics.
    std::vector<std::string> Outputs() {
        return {ReadFile(dir.file("sig")), ReadFile(dir.file("sig.config")),
                ReadFile(dir.file("run"))};
    }
};

TEST_F(Weighting, LogIsTheDefaultAndWritesWhatARunWithoutTheKeyWrites) {
    Run({"termstats"});
    const std::string stats = ReadFile(dir.file("stats"));
    EXPECT_FALSE(FileExists(dir.file("stats.documents")));
    Run({"index"});
    Run({"topic"});
    const std::vector<std::string> unset = Outputs();
    EXPECT_EQ(unset[1].find("SIGNATURE-WEIGHTING"), std::string::npos) << unset[1];

    Run({"termstats", "-SIGNATURE-WEIGHTING", "LOG"});
    EXPECT_EQ(ReadFile(dir.file("stats")), stats);
    EXPECT_FALSE(FileExists(dir.file("stats.documents")));
    Run({"index", "-SIGNATURE-WEIGHTING", "log"});
    Run({"topic", "-SIGNATURE-WEIGHTING", "log"});
    EXPECT_EQ(Outputs(), unset);
}

TEST_F(Weighting, TfIdfCountsDocumentsAndRankingTakesItFromTheIndex) {
    Run({"termstats"});
    const std::string stats = ReadFile(dir.file("stats"));
    Run({"index"});
    Run({"topic"});
    const std::vector<std::string> log = Outputs();

    // The statistics stay as they were; beside them, the documents holding a
    // term, with the file's record count and CRC-32.
    Run({"termstats", "-SIGNATURE-WEIGHTING", "tfidf"});
    EXPECT_EQ(ReadFile(dir.file("stats")), stats);
    char counts[128];
    snprintf(counts, sizeof counts,
             "kavrin-termstats-documents 1\ndocuments 4\nrecords %zu\ncrc32 %08lx\n",
             stats.size() / 12,
             crc32(0L, reinterpret_cast<const Bytef*>(stats.data()), uInt(stats.size())));
    EXPECT_EQ(ReadFile(dir.file("stats.documents")), counts);

    Run({"index", "-SIGNATURE-WEIGHTING", "TfIdf"});
    const std::string settings = ReadFile(dir.file("sig.config"));
    EXPECT_EQ(WithoutFingerprint(settings),
              WithoutFingerprint(log[1]) + "SIGNATURE-WEIGHTING = tfidf\n");
    EXPECT_NE(ReadFile(dir.file("sig")), log[0]);

    // A ranking run without its own weighting takes the index's.
    RunResult r = Run({"topic"});
    EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
    const std::string taken = ReadFile(dir.file("run"));
    r = Run({"topic", "-SIGNATURE-WEIGHTING", "tfidf"});
    EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(dir.file("run")), taken);
    EXPECT_EQ(taken.substr(0, taken.find(' ', 5)), "1 Q0 d1");

    // One of its own that differs is used, with a warning.
    r = Run({"topic", "-SIGNATURE-WEIGHTING", "log"});
    EXPECT_NE(r.err.find("Warning: SIGNATURE-WEIGHTING is log, but sig was indexed with tfidf "
                         "(sig.config): query terms are not weighted as the documents' terms "
                         "were\n"),
              std::string::npos)
        << r.err;
}

}  // namespace
