// Collections read whole through the real binary: names with blanks and
// control bytes in every output line, NUL bytes inside documents, the
// order of the directory walk, and docsim lines named by document.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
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
    for (size_t at = 88; at + size <= data.size(); at += size)
        names.push_back(data.substr(at).c_str());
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
        collection += "<DOC>\n<DOCNO> " + ids[i] + " </DOCNO>\nshared words and doc" +
                      std::to_string(i) + " text\n</DOC>\n";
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
                EXPECT_EQ(f[0],
                          std::string(names) == "true" ? printable[i / 3] : std::to_string(i / 3));
                EXPECT_NE(std::find(printable.begin(), printable.end(), f[2]), printable.end())
                    << f[2];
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
    const std::string text("alpha\0beta gamma\0\0delta", 24);
    WriteFile(dir.file("docs.tar"),
              TarMember("nul", text) + TarMember("plain", "alpha beta gamma delta") + TarEnd());
    WriteFile(dir.file("docs.warc"),
              "WARC/1.0\r\nWARC-Type: response\r\nWARC-TREC-ID: w\r\nContent-Length: 24\r\n\r\n" +
                  text + "\r\n\r\n");
    WriteFile(dir.file("docs.newline"), "first line\n" + text + "\n");
    WriteFile(dir.file("docs.khresmoi"), "#UID:k\n#CONTENT:" + text + "\n#EOR\n");
    for (const char* format : {"tar", "warc", "newline", "khresmoi"}) {
        SCOPED_TRACE(format);
        for (const char* charmask : {"alnum", "all"}) {
            RunResult r = RunIn(dir,
                                std::string("TARGET-FORMAT = ") + format + "\nTARGET-PATH = docs." +
                                    format + "\nCHARMASK = " + charmask + "\n",
                                {"index"});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(UniqueTerms(dir, 0), 4) << charmask;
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
    const std::vector<std::string> created = {"b",  "\xc3\xa9", "a0", "C", "a",
                                              "_x", "B1",       "10", "9"};
    for (const std::string& name : created) WriteFile(dir.file("in/" + name), "text of " + name);
    RunResult r = RunIn(dir, "TARGET-FORMAT = file\nTARGET-PATH = in\n", {"index"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(StoredNames(dir),
              (std::vector<std::string>{"10", "9", "B1", "C", "_x", "a", "a0", "b", "\xc3\xa9"}));
}

// ---- what a run says it did ----

namespace {

// " in S.SS s", followed by " (R.RR MB/s, N documents/s)" when the run read
// bytes, and nothing after it. (Checked with sscanf: std::regex draws false
// uninitialised-use warnings from gcc 12 under the sanitizers.)
bool TimeAndRate(const std::string& tail) {
    double seconds, rate;
    long documents;
    int end = -1;
    if (sscanf(tail.c_str(), " in %lf s%n", &seconds, &end) == 1 && end == int(tail.size()))
        return true;
    end = -1;
    return sscanf(tail.c_str(), " in %lf s (%lf MB/s, %ld documents/s)%n", &seconds, &rate,
                  &documents, &end) == 3 &&
           end == int(tail.size());
}

// The summary line of a run's standard error (the line starting with
// `prefix`), with its time and rate figures checked and cut off.
std::string SummaryLine(const std::string& err, const std::string& prefix) {
    const size_t at = err.find(prefix);
    if (at == std::string::npos) return "(no summary in: " + err + ")";
    std::string line = err.substr(at, err.find('\n', at) - at);
    const size_t time = line.rfind(" in ");
    if (time == std::string::npos || !TimeAndRate(line.substr(time)))
        return "(no time and rate at the end of: " + line + ")";
    return line.substr(0, time);
}

}  // namespace

// One line at the end of an index run counts what was read, written and
// left out, and why; dropped documents are named with file and offset.
TEST(RunReport, IndexSummaryCountsEverything) {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("in").c_str(), 0755), 0);
    const std::string long_a = std::string(kNameLength, 'n') + "-first";
    const std::string long_b = std::string(kNameLength, 'n') + "-second";
    const std::string exact = std::string(kNameLength - 1, 'm') + "x";
    const std::string first = TarMember("a.txt", "words here") +
                              TarMember("no-terms", "... --- ...") +
                              TarMember("rep2", "mapped out") + TarMember(long_a, "long one") +
                              TarMember(long_b, "long two") + TarMember(exact, "exact length") +
                              TarMember("with blank", "blank name") +
                              TarMember("tab\tand\rcr", "control bytes") + TarEnd();
    WriteFile(dir.file("in/1.tar"), first);
    const std::string cut =
        TarMember("b.txt", "more words") + TarHeader("cut", 5000) + std::string(100, 'x');
    WriteFile(dir.file("in/2.tar"), cut);
    WriteFile(dir.file("map"), "rep2 RAD visit2\n");
    for (const char* threading : {"single", "multi"}) {
        SCOPED_TRACE(threading);
        RunResult r =
            RunIn(dir,
                  std::string("TARGET-FORMAT = tar\nTARGET-PATH = in\nMEDTRACK-MAPPING-FILE = map\n"
                              "MEDTRACK-MAPPING-RECORDS = 1\nMEDTRACK-MAPPING-TYPE = LAB\n"
                              "INDEX-THREADS = 2\nINDEX-THREADING = ") +
                      threading + "\n",
                  {"index"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("Warning: in/2.tar: tar member cut at byte offset " +
                             std::to_string(TarMember("b.txt", "more words").size()) +
                             " is cut short; dropped\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(
            SummaryLine(r.err, "Index summary: "),
            "Index summary: 7 signatures written to out.sig; 10 documents read, 3 skipped (1 "
            "without "
            "a term, 0 without an identifier, 0 without an end marker, 1 cut short or damaged, 1 "
            "dropped by the mapping); 2 names cut to MAX-DOCNAME-LENGTH 31 (2 of them now equal "
            "to another name), 2 names hold blanks or control bytes (written with _ in output "
            "lines); 2 input files, " +
                // Each archive is read up to its end block or the end of its data.
                std::to_string(first.size() - 512 + TarMember("b.txt", "more words").size() + 612) +
                " bytes");
        EXPECT_EQ(StoredNames(dir).size(), 7u);
    }
}

// The first ten dropped documents are named, then only counted; the run
// still succeeds with what it could read.
TEST(RunReport, DroppedDocumentsAreNamedThenCounted) {
    TempDir dir;
    std::string docs = "<DOC>\n<DOCNO> GOOD </DOCNO>\ntext\n</DOC>\n";
    std::vector<size_t> offsets;
    for (int i = 0; i < 14; ++i) {
        offsets.push_back(docs.size());
        docs += "<DOC>\nno number " + std::to_string(i) + "\n</DOC>\n";
    }
    offsets.push_back(docs.size());
    docs += "<DOC>\n<DOCNO> CUT </DOCNO>\nnever ends\n";
    WriteFile(dir.file("docs"), docs);
    RunResult r = RunIn(dir, "TARGET-FORMAT = wsj\nTARGET-PATH = docs\n", {"index"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> warnings;
    std::istringstream in(r.err);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Warning: ", 0) == 0) warnings.push_back(line);
    ASSERT_EQ(warnings.size(), 11u) << r.err;
    for (size_t i = 0; i < 10; ++i)
        EXPECT_EQ(warnings[i], "Warning: docs: document at byte offset " +
                                   std::to_string(offsets[i]) + " has no <DOCNO>; skipped");
    EXPECT_EQ(
        warnings[10],
        "Warning: 15 documents were dropped or skipped in all (the first 10 are named above); the "
        "collection was not read whole");
    EXPECT_NE(
        SummaryLine(r.err, "Index summary: ")
            .find("16 documents read, 15 skipped (0 without a term, 14 without an identifier, 1 "
                  "without an end marker, 0 cut short or damaged, 0 dropped by the mapping)"),
        std::string::npos)
        << r.err;
}

// termstats: what was recorded, what did not fit TERMSTATS-SIZE, and what
// the file holds.
TEST(RunReport, TermstatsSummary) {
    TempDir dir;
    // Eight distinct terms; "common" and "shared" in both documents.
    WriteFile(dir.file("docs"),
              "<DOC>\n<DOCNO> 1 </DOCNO>\ncommon shared alpha beta\n</DOC>\n"
              "<DOC>\n<DOCNO> 2 </DOCNO>\ncommon shared gamma delta\n</DOC>\n");
    RunResult r = RunIn(dir,
                        "TARGET-FORMAT = wsj\nTARGET-PATH = docs\nTERMSTATS-SIZE = 6\n"
                        "TERMSTATS-PATH-OUTPUT = out.stats\n",
                        {"termstats"});
    ASSERT_EQ(r.status, 0) << r.err;
    // DOC, DOCNO, 1, common, shared, alpha are recorded; beta, 2, gamma and
    // delta come once the table is full.
    EXPECT_EQ(
        SummaryLine(r.err, "Termstats summary: "),
        "Termstats summary: 10 distinct terms, 6 of them recorded and 4 not (beyond TERMSTATS-SIZE "
        "6); 4 written to out.stats (the recorded terms seen in more than one document); 2 "
        "documents read, 0 skipped (0 without a term, 0 without an identifier, 0 without an end "
        "marker, 0 cut short or damaged, 0 dropped by the mapping); 1 input file, " +
            std::to_string(ReadFile(dir.file("docs")).size()) + " bytes");
    EXPECT_EQ(ReadFile(dir.file("out.stats")).size(), 4u * 12);
}

// topic and query say on standard error what they did; standard output and
// the run file stay as they were.
TEST(RunReport, TopicSummaryAndQueryTimes) {
    TempDir dir;
    WriteFile(
        dir.file("docs"),
        "<DOC>\n<DOCNO> A </DOCNO>\nalpha\n</DOC>\n<DOC>\n<DOCNO> B </DOCNO>\nbeta\n</DOC>\n");
    WriteFile(dir.file("topics"), "1 alpha\n2 beta\n3 gamma\n");
    const std::string config =
        "TARGET-FORMAT = wsj\nTARGET-PATH = docs\nTOPIC-PATH = topics\n"
        "TOPIC-FORMAT = wsj\nTOPIC-OUTPUT-PATH = run\nTOPIC-OUTPUT-K = 2\n"
        "QUERY-TEXT = alpha\nQUERY-TOP-K = 2\nQUERY-TOP-K-OUTPUT = 1\n";
    ASSERT_EQ(RunIn(dir, config, {"index"}).status, 0);
    RunResult r = RunIn(dir, config, {"topic"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Fields(ReadFile(dir.file("run"))).size(), 6u);
    EXPECT_EQ(SummaryLine(r.err, "Topic summary: "),
              "Topic summary: 3 topics, 6 lines written to run");
    r = RunIn(dir, config, {"query"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string line = r.out.substr(0, r.out.find('\n') + 1);
    EXPECT_EQ(line.rfind("1. A (", 0), 0u) << r.out;
    std::string ten;
    for (int i = 0; i < 10; ++i) ten += line;
    EXPECT_EQ(r.out, ten);
    const size_t at = r.err.find("Search times (ms):");
    ASSERT_NE(at, std::string::npos) << r.err;
    std::istringstream times(r.err.substr(at + 18, r.err.find(';', at) - at - 18));
    int count = 0;
    for (double t; times >> t; ++count) EXPECT_GE(t, 0);
    EXPECT_EQ(count, 10) << r.err;
}
