// Collections read whole through the real binary: names with blanks and
// control bytes in every output line, NUL bytes inside documents, the
// order of the directory walk, and docsim lines named by document.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "index-test-util.h"
#include "test-util.h"

namespace {

constexpr int kNameLength = 31;

const char* kConfig =
    "CHARMASK = alnum\n"
    "STEMMER = none\n"
    "SIGNATURE-PATH = out.sig\n"
    "SIGNATURE-WIDTH = 256\n"
    "SIGNATURE-DENSITY = 7\n"
    "SIGNATURE-METHOD = TRADITIONAL\n"
    "MAX-DOCNAME-LENGTH = 31\n"
    "TERM-CACHE-SIZE = 100\n"
    "SIGNATURE-CACHE-SIZE = 16\n"
    "DOCID-FORMAT = basename.ext\n"
    "ISL-PATH = out.isl\n"
    "ISL_SLICEWIDTH = 16\n"
    "SEARCH-DOC-TOPK = 3\n"
    "SEARCH-DOC-LAST = 3\n";

RunResult RunIn(const TempDir& dir, const std::string& more_config, std::vector<std::string> args) {
    WriteFile(dir.file("config.txt"), kConfig + more_config);
    return RunKavrin(dir.path, args);
}

// The names of the records of out.sig, as stored.
std::vector<std::string> StoredNames(const TempDir& dir, int width = 256) {
    const std::string data = ReadFile(dir.file("out.sig"));
    const size_t size = kNameLength + 33 + size_t(width) / 8;
    std::vector<std::string> names;
    for (size_t at = 88; at + size <= data.size(); at += size) names.push_back(data.substr(at).c_str());
    return names;
}

// Unique terms of record `i` of out.sig.
int32_t UniqueTerms(const TempDir& dir, size_t i) {
    const size_t size = kNameLength + 33 + 256 / 8;
    return ReadLE32(ReadFile(dir.file("out.sig")), 88 + i * size + kNameLength + 1);
}

std::vector<std::vector<std::string>> Fields(const std::string& text) {
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string w; words >> w;) fields.push_back(w);
        lines.push_back(fields);
    }
    return lines;
}

}  // namespace

// Names holding blanks, tabs, CR and other control bytes are stored as they
// are, and written with "_" for each such byte wherever a name goes into an
// output line: run lines, docsim and exhaustive lines, the query list.
TEST(Intake, NamesWithBlanksAndControlBytesInEveryOutputLine) {
    TempDir dir;
    const std::vector<std::string> ids = {"AP 001", "tab\there", "cr\rx", "bell\x07x"};
    std::string collection;
    for (size_t i = 0; i < ids.size(); ++i)
        collection += "<DOC>\n<DOCNO> " + ids[i] + " </DOCNO>\nshared words and doc" + std::to_string(i) +
                      " text\n</DOC>\n";
    WriteFile(dir.file("docs"), collection);
    WriteFile(dir.file("topics"), "301 shared words\n302 doc2 text\n");
    const std::string config =
        "TARGET-FORMAT = wsj\nTARGET-PATH = docs\nQUERY-TEXT = shared words\nQUERY-TOP-K = 4\n"
        "QUERY-TOP-K-OUTPUT = 4\nTOPIC-PATH = topics\nTOPIC-FORMAT = wsj\nTOPIC-OUTPUT-PATH = run\n"
        "TOPIC-OUTPUT-K = 4\n";
    RunResult r = RunIn(dir, config, {"index"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(StoredNames(dir), ids);
    const std::vector<std::string> printable = {"AP_001", "tab_here", "cr_x", "bell_x"};

    r = RunIn(dir, config, {"topic"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& f : Fields(ReadFile(dir.file("run")))) {
        ASSERT_EQ(f.size(), 9u);
        EXPECT_NE(std::find(printable.begin(), printable.end(), f[2]), printable.end()) << f[2];
    }
    r = RunIn(dir, config, {"query"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(Fields(r.out).size(), 40u) << r.out;
    for (const auto& f : Fields(r.out)) {
        ASSERT_EQ(f.size(), 3u);
        EXPECT_NE(std::find(printable.begin(), printable.end(), f[1]), printable.end()) << f[1];
    }
    ASSERT_EQ(RunIn(dir, config, {"createisl"}).status, 0);
    for (const char* mode : {"docsim", "exhaustive-docsim"}) {
        SCOPED_TRACE(mode);
        for (const char* names : {"false", "true"}) {
            SCOPED_TRACE(names);
            r = RunIn(dir, config + "SEARCH-DOC-NAMES = " + names + "\n", {mode});
            ASSERT_EQ(r.status, 0) << r.err;
            const auto lines = Fields(r.out);
            ASSERT_EQ(lines.size(), 12u) << r.out;
            for (size_t i = 0; i < lines.size(); ++i) {
                const auto& f = lines[i];
                ASSERT_EQ(f.size(), 7u);
                // The query is named by its record number unless names are asked for.
                EXPECT_EQ(f[0], std::string(names) == "true" ? printable[i / 3] : std::to_string(i / 3));
                EXPECT_NE(std::find(printable.begin(), printable.end(), f[2]), printable.end()) << f[2];
            }
            // A document is its own nearest neighbour.
            EXPECT_EQ(lines[3][2], printable[1]);
        }
    }
}

// A NUL byte inside a document is one more byte that is no term character:
// the terms after it count.
TEST(Intake, TermsAfterNulBytesCount) {
    TempDir dir;
    WriteFile(dir.file("docs.tar"), TarMember("nul", std::string("alpha\0beta gamma\0\0delta", 24)) +
                                        TarMember("plain", "alpha beta gamma delta") + TarEnd());
    WriteFile(dir.file("docs.warc"),
              "WARC/1.0\r\nWARC-Type: response\r\nWARC-TREC-ID: w\r\nContent-Length: 12\r\n\r\n" +
                  std::string("one\0two\0\0six", 12) + "\r\n\r\n");
    for (const char* format : {"tar", "warc"}) {
        SCOPED_TRACE(format);
        for (const char* charmask : {"alnum", "all"}) {
            RunResult r = RunIn(dir, std::string("TARGET-FORMAT = ") + format + "\nTARGET-PATH = docs." +
                                         format + "\nCHARMASK = " + charmask + "\n",
                                {"index"});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(UniqueTerms(dir, 0), std::string(format) == "tar" ? 4 : 3) << charmask;
        }
    }
    // The same terms with and without the NUL bytes: the same signature.
    ASSERT_EQ(RunIn(dir, "TARGET-FORMAT = tar\nTARGET-PATH = docs.tar\n", {"index"}).status, 0);
    const std::string data = ReadFile(dir.file("out.sig"));
    const size_t size = kNameLength + 33 + 32, bits = 88 + kNameLength + 33;
    EXPECT_EQ(data.substr(bits, 32), data.substr(bits + size, 32));
}

// The files of a directory are read in byte-wise order of their names,
// whatever order the file system lists them in.
TEST(Intake, DirectoryWalkIsSortedByByteWiseName) {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("in").c_str(), 0755), 0);
    const std::vector<std::string> created = {"b", "\xc3\xa9", "a0", "C", "a", "_x", "B1", "10", "9"};
    for (const std::string& name : created) WriteFile(dir.file("in/" + name), "text of " + name);
    RunResult r = RunIn(dir, "TARGET-FORMAT = file\nTARGET-PATH = in\n", {"index"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(StoredNames(dir),
              (std::vector<std::string>{"10", "9", "B1", "C", "_x", "a", "a0", "b", "\xc3\xa9"}));
}
