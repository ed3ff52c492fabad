// The topicsigs mode through the program: a signature file of the topics'
// query signatures, read back by info, whose masked distances to the
// documents are the distances the query mode ranks by.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test-util.h"

namespace {

// Both tests start from a temporary directory where a small collection is already indexed. They
// then run the program again in it and compare the files and output it leaves.
class TopicSignatures : public ::testing::Test {
protected:
    TempDir dir;
    // termstats runs before index because the configuration names a TERMSTATS-PATH, and the new
    // directory holds no such file yet.
    void SetUp() override {
        std::string docs;
        const char* const texts[] = {
            "rivers and lakes and rivers",    "lakes and mountains",
            "mountains snow and rivers",      "snow and snow on mountains",
            "deserts of sand and dry rivers", "glaciers feed the lakes and rivers",
        };
        for (int i = 0; i < 6; ++i)
            docs += "<DOC>\n<DOCNO> d" + std::to_string(i + 1) + " </DOCNO>\n" + texts[i] +
                    "\n</DOC>\n";
        WriteFile(dir.file("docs.trec"), docs);
        WriteFile(dir.file("topics"), "t1 rivers and lakes and rivers\nt2 snow on the mountains\n");
        // The same topics as the one-line file, with t1 split between title and desc. Joined with
        // a space, the two fields give "rivers and lakes and rivers" again; t2 has no desc, so its
        // title is the whole text.
        WriteFile(dir.file("topics.trec"),
                  "<top>\n<num> Number: t1\n<title> rivers\n<desc> and lakes and rivers\n</top>\n"
                  "<top>\n<num> Number: t2\n<title> snow on the mountains\n</top>\n");
        WriteFile(dir.file("config.txt"),
                  "TARGET-PATH = docs.trec\nTARGET-FORMAT = wsj\nCHARMASK = alpha\n"
                  "STEMMER = porter\nTERMSTATS-PATH = stats\nTERMSTATS-SIZE = 100\n"
                  "SIGNATURE-WIDTH = 512\nSIGNATURE-DENSITY = 8\nSIGNATURE-SEED = 7\n"
                  "MAX-DOCNAME-LENGTH = 8\nSIGNATURE-METHOD = TRADITIONAL\n"
                  "SIGNATURE-PATH = sig\nSIGNATURE-CACHE-SIZE = 1\nTOPIC-PATH = topics\n"
                  "TOPIC-FORMAT = wsj\nTOPIC-SIGNATURES-PATH = topics.sig\n");
        Run({"termstats"});
        Run({"index"});
    }
    // A failed run is recorded but does not stop the test, since a gtest ASSERT cannot be used in
    // a function that returns a value.
    RunResult Run(std::vector<std::string> args) {
        RunResult r = RunKavrin(dir.path, args);
        EXPECT_EQ(r.status, 0) << r.err;
        return r;
    }
    // fields is the printed text between the record number and the signature, kept unparsed; bits
    // holds raw bytes, not hex digits.
    struct Record {
        std::string name, fields, bits;
    };
    // The records of a signature file as info prints them.
    std::vector<Record> Records(const std::string& path, int count) {
        // Record numbers start at 0 and the range includes its end, so a count of 6 asks for
        // "0-5".
        const RunResult r = Run({"info", "-SIGNATURE-PATH", path, "-unset", "TERMSTATS-PATH",
                                 "-INFO-RECORDS", "0-" + std::to_string(count - 1)});
        std::vector<Record> records;
        // "record N FIELDS signature HEX name NAME"
        std::istringstream lines(r.out);
        for (std::string text; std::getline(lines, text);) {
            if (text.compare(0, 7, "record ") != 0) continue;
            // The search starts after "record ", so it finds the space behind the number. In
            // "record 0 unique_terms 3 signature 0f name t1" that is position 8, " signature " is
            // at 23 and " name " at 36, giving 14 characters of fields and 2 hex digits.
            const size_t fields = text.find(' ', 7);
            const size_t signature = text.find(" signature ");
            const size_t name = text.find(" name ", signature == std::string::npos ? 0 : signature);
            if (fields == std::string::npos || signature == std::string::npos ||
                name == std::string::npos)
                continue;
            records.push_back({text.substr(name + 6),
                               text.substr(fields + 1, signature - fields - 1),
                               Bytes(text.substr(signature + 11, name - signature - 11))});
        }
        // A wrong count is only recorded here, so callers that index into the result assert its
        // size first.
        EXPECT_EQ(records.size(), size_t(count)) << r.out;
        return records;
    }
    // Two hex digits make one byte: "0f80" becomes 0x0F and 0x80. An odd last digit would be
    // dropped.
    static std::string Bytes(const std::string& hex) {
        std::string out;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
        return out;
    }
};

TEST_F(TopicSignatures, MaskedDistancesAreThoseTheQueryModeRanksBy) {
    Run({"topicsigs"});
    // The index's header: width, density, seed, method and name length.
    EXPECT_EQ(ReadFile(dir.file("topics.sig")).substr(0, 88),
              ReadFile(dir.file("sig")).substr(0, 88));
    const std::vector<Record> bits = Records("topics.sig", 2);
    const std::vector<Record> masks = Records("topics.sig.mask", 2);
    const std::vector<Record> docs = Records("sig", 6);
    ASSERT_EQ(bits.size(), 2u);
    ASSERT_EQ(masks.size(), 2u);
    EXPECT_EQ(bits[0].name, "t1");
    EXPECT_EQ(bits[1].name, "t2");
    // The text of t1 has 27 characters and five words, three of them distinct: rivers, and, lakes.
    EXPECT_EQ(bits[0].fields,
              "unique_terms 3 text_length 27 total_terms 5 quality 27 offset_begin 0 offset_end "
              "27 reserved1 0 reserved2 0");
    EXPECT_EQ(masks[0].name, "t1");
    EXPECT_EQ(masks[0].fields, bits[0].fields);

    const char* const texts[] = {"rivers and lakes and rivers", "snow on the mountains"};
    // t selects the query text as well as the signature and mask records, so texts must keep the
    // order of the topics file.
    for (int t = 0; t < 2; ++t) {
        // Asking for all six documents gives every one a printed distance to compare.
        const RunResult q = Run(
            {"query", "-QUERY-TEXT", texts[t], "-QUERY-TOP-K", "6", "-QUERY-TOP-K-OUTPUT", "6"});
        std::map<std::string, int> ranked;
        // "RANK. NAME (DISTANCE)"
        std::istringstream lines(q.out);
        for (std::string line; std::getline(lines, line) && ranked.size() < 6;) {
            char name[256];
            int rank = 0, distance = 0;
            if (sscanf(line.c_str(), "%d. %255s (%d)", &rank, name, &distance) == 3)
                ranked[name] = distance;
        }
        ASSERT_EQ(ranked.size(), 6u) << q.out;
        for (const Record& doc : docs) {
            int distance = 0;
            // A bit counts when document and topic differ there and the mask has it set. With
            // document 1100, topic 1010 and mask 0010, the XOR is 0110 and the masked result 0010,
            // a distance of 1. The casts to unsigned char keep sign extension of a negative char
            // out of the count.
            for (size_t i = 0; i < doc.bits.size(); ++i)
                distance += std::popcount(unsigned((unsigned char)(doc.bits[i] ^ bits[t].bits[i]) &
                                                   (unsigned char)masks[t].bits[i]));
            EXPECT_EQ(distance, ranked[doc.name]) << texts[t] << " " << doc.name;
        }
    }

    // A TREC topic file read as topic reads it: the fields TOPIC-FIELDS
    // names, joined, make the same signatures.
    const std::string wsj = ReadFile(dir.file("topics.sig"));
    // Writing to another path leaves topics.sig alone, which the last check of this test confirms.
    Run({"topicsigs", "-TOPIC-PATH", "topics.trec", "-TOPIC-FORMAT", "trec", "-TOPIC-FIELDS",
         "title+desc", "-TOPIC-SIGNATURES-PATH", "trec.sig"});
    const std::vector<Record> trec = Records("trec.sig", 2);
    ASSERT_EQ(trec.size(), 2u);
    EXPECT_EQ(trec[0].bits, bits[0].bits);
    EXPECT_EQ(trec[1].bits, bits[1].bits);
    EXPECT_EQ(ReadFile(dir.file("topics.sig")), wsj);
}

// Each mistake must exit with 1, name its cause, leave the earlier topics.sig byte for byte and
// leave no temporary file behind.
TEST_F(TopicSignatures, MistakesEndTheRunAndKeepThePreviousFiles) {
    // A successful run comes first so that there is an earlier file to keep.
    Run({"topicsigs"});
    const std::string before = ReadFile(dir.file("topics.sig"));
    // Only empty lines: the file opens, but yields no topic.
    WriteFile(dir.file("none"), "\n\n");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"-unset", "TOPIC-SIGNATURES-PATH"}, "TOPIC-SIGNATURES-PATH is not set"},
        {{"-TOPIC-PATH", "none"}, "No topic was read: TOPIC-PATH none holds no \"id text\" line"},
        {{"-TOPIC-PATH", "missing"},
         "Failed to open topic file. (TOPIC-PATH missing: No such file or directory)\n"},
        {{"-TOPIC-SIGNATURES-PATH", "sig"},
         "TOPIC-SIGNATURES-PATH sig and SIGNATURE-PATH sig are the same file"},
        {{"-TOPIC-FORMAT", "plain"}, "TOPIC-FORMAT"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"topicsigs"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Called directly because Run expects a status of 0.
        const RunResult r = RunKavrin(dir.path, args);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(ReadFile(dir.file("topics.sig")), before) << c.err;
        EXPECT_TRUE(TemporaryFiles(dir.path).empty()) << c.err;
    }
}

}  // namespace
