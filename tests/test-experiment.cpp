// kavrin experiment on the sample: the table agrees with kavrin eval of the
// same runs, the significance column and both plots are written, a second
// run re-uses the files whose settings are unchanged, and a failing variant
// is named.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test-util.h"

namespace {

const std::string kSample = std::string(KAVRIN_FIXTURES) + "/../../sample/";
const std::string kConfigs = std::string(KAVRIN_FIXTURES) + "/../../configs/";

// Keys above the first header are shared, and those below a header belong to that variant. The
// wide variant has no keys of its own and so runs on the shared settings. The seed list mixes
// commas and spaces, and both separate. The extra text lands after the last variant, so it must
// begin with a header of its own or its keys would join wide-feedback.
std::string grid(const std::string& extra_variant) {
    return "# shared by every variant\n"
           "config = english-adhoc.txt\n"
           "TARGET-FORMAT = wsj\n"
           "TARGET-PATH = collection.trec\n"
           "TOPIC-PATH = topics.trec\n"
           "QRELS-PATH = qrels.txt\n"
           "EXPERIMENT-SEEDS = 1, 2 3\n"
           "EXPERIMENT-MEASURES = map P_5 ndcg_cut_10\n"
           "\n[narrow]\nSIGNATURE-WIDTH = 1024\n"
           "[wide]\n"
           "[wide-feedback]\nPSEUDO-FEEDBACK-SAMPLE = 3\nPSEUDO-FEEDBACK-RERANK = 10\n" +
           extra_variant;
}

// The grid names its files without a directory, so they are copied to where the program runs.
void copy_inputs(const TempDir& dir) {
    for (const char* file : {"collection.trec", "topics.trec", "qrels.txt"})
        WriteFile(dir.file(file), ReadFile(kSample + file));
    for (const char* file : {"english-adhoc.txt", "english-stoplist.txt"})
        WriteFile(dir.file(file), ReadFile(kConfigs + file));
}

// Splits text into lines and lines into cells at tabs. An empty cell in the middle is kept, but
// getline yields nothing after a final tab, so a row whose last cell is empty comes out one short.
std::vector<std::vector<std::string>> tsv(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> cells;
        std::istringstream cellin(line);
        for (std::string cell; std::getline(cellin, cell, '\t');) cells.push_back(cell);
        rows.push_back(cells);
    }
    return rows;
}

// Each byte passes through unsigned char because a plain char of 0x80 or more could be negative
// and spoil the upper bits. The bytes 00 00 01 2c give 256 + 44 = 300. The caller makes sure that
// four bytes exist at the offset.
uint32_t big_endian(const std::string& bytes, size_t at) {
    return uint32_t((unsigned char)bytes[at]) << 24 | uint32_t((unsigned char)bytes[at + 1]) << 16 |
           uint32_t((unsigned char)bytes[at + 2]) << 8 | uint32_t((unsigned char)bytes[at + 3]);
}

// A PNG file's signature and the size its IHDR chunk gives.
void expect_png(const std::string& path) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(FileExists(path));
    const std::string png = ReadFile(path);
    // The signature takes 8 bytes and the IHDR chunk 25: length 4, type 4, data 13, checksum 4.
    // Past this check the fixed offsets below are within the file: type at 12, width at 16, height
    // at 20.
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_GE(big_endian(png, 16), 300u);  // width
    EXPECT_GE(big_endian(png, 20), 200u);  // height
}

// Returns 0 when the file cannot be examined, so callers must rule out 0 before comparing. A file
// left in place keeps its number, which is how the test tells re-use from replacement.
ino_t inode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Both runs share one directory: the second finds the files of the first, so their order matters.
TEST(Experiment, TableSignificanceAndPlotsOfThreeVariantsOverThreeSeeds) {
    TempDir dir;
    copy_inputs(dir);
    WriteFile(dir.file("grid.txt"), grid(""));
    const RunResult r = RunKavrin(dir.path, {"experiment", "-EXPERIMENT-PATH", "grid.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Without EXPERIMENT-OUTPUT the directory is named after the grid file, grid.txt giving
    // grid-results.
    const std::string out = dir.file("grid-results");
    const auto rows = tsv(ReadFile(out + "/results.tsv"));
    // A header, then one row for each of three variants and three measures.
    ASSERT_EQ(rows.size(), 1u + 3 * 3);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"variant", "measure", "seeds", "mean", "sd", "min",
                                                 "max", "diff", "p", "p_holm"}));
    for (size_t i = 1; i < rows.size(); ++i) {
        const auto& row = rows[i];
        SCOPED_TRACE(row[0] + " " + row[1]);
        ASSERT_EQ(row.size(), 10u);
        EXPECT_EQ(row[2], "3");
        // The mean of kavrin eval over the variant's three runs.
        double sum = 0, least = 1, most = 0;
        // All three measures lie between 0 and 1, so starting the least at 1 and the most at 0
        // cannot hide a value.
        for (const char* seed : {"1", "2", "3"}) {
            const RunResult e =
                RunKavrin(dir.path, {"eval", "-QRELS-PATH", "qrels.txt", "-RUN-PATH",
                                     "grid-results/runs/" + row[0] + "-seed" + seed + ".run",
                                     "-EVAL-MEASURES", row[1]});
            ASSERT_EQ(e.status, 0) << e.err;
            // The mean over topics is on the last line, after the last tab; stod stops at the
            // newline that follows.
            const double value = std::stod(e.out.substr(e.out.rfind('\t') + 1));
            sum += value;
            least = std::min(least, value);
            most = std::max(most, value);
        }
        // Both print four decimals: each rounding moves a value by 0.00005.
        EXPECT_NEAR(std::stod(row[3]), sum / 3, 0.0001);
        // The least and the most are single printed values, not averages, so no rounding adds up
        // and they must match.
        EXPECT_NEAR(std::stod(row[5]), least, 1e-9);
        EXPECT_NEAR(std::stod(row[6]), most, 1e-9);
        // The first variant of the grid is the one the others are compared with, so it has no
        // difference or p-value.
        if (row[0] == "narrow") {
            EXPECT_EQ(row[7], "-");
            EXPECT_EQ(row[8], "-");
        } else {
            const double p = std::stod(row[8]), holm = std::stod(row[9]);
            EXPECT_GT(p, 0);
            EXPECT_LE(p, 1);
            // Holm's correction can only raise a p-value, and it is capped at 1.
            EXPECT_GE(holm, p);
            EXPECT_LE(holm, 1);
        }
    }
    const std::string md = ReadFile(out + "/results.md");
    EXPECT_EQ(md.substr(0, md.find('\n')), "| variant | seeds | map | P_5 | ndcg_cut_10 |");
    EXPECT_NE(md.find("| wide | 3 |"), std::string::npos);
    EXPECT_NE(md.find(", Holm "), std::string::npos);
    EXPECT_NE(md.find("paired randomisation test"), std::string::npos);
    EXPECT_EQ(r.out, md) << "the Markdown table is also printed";
    expect_png(out + "/map.png");
    expect_png(out + "/precision-recall.png");
    const auto curve = tsv(ReadFile(out + "/precision-recall.tsv"));
    // A header and eleven points for each of the three curves.
    EXPECT_EQ(curve.size(), 1u + 3 * 11);

    // Three signature files per width (the feedback variant ranks the wide
    // ones) and one statistics file for all.
    for (const char* made : {"termstats made", "index made", "index re-used"})
        EXPECT_NE(r.err.find(made), std::string::npos) << made;
    const std::string sig = "grid-results/files/";
    // Skips the 11 characters of "index made " and takes a file name of 24. A name of another
    // length would not be found on disk, and the check for 0 below would stop the test.
    const std::string first_index = r.err.substr(r.err.find("index made ") + 11, 24);
    const ino_t before = inode(dir.file(sig + first_index));
    ASSERT_NE(before, 0u) << first_index;

    // Again, with a fourth variant that changes the terms: only its files
    // are made, and with a t-test and SVG plots.
    WriteFile(dir.file("grid.txt"), grid("[unstemmed]\nSTEMMER = none\n"));
    const RunResult again =
        RunKavrin(dir.path, {"experiment", "-EXPERIMENT-PATH", "grid.txt", "-EXPERIMENT-TEST",
                             "t-test", "-EXPERIMENT-PLOTS", "svg"});
    ASSERT_EQ(again.status, 0) << again.err;
    std::istringstream progress(again.err);
    int made = 0, reused = 0;
    for (std::string line; std::getline(progress, line);) {
        // Other output is skipped; the lines counted here are one for each variant and seed.
        if (line.rfind("Experiment: [", 0) != 0) continue;
        const bool unstemmed = line.find(" unstemmed seed ") != std::string::npos;
        // Holds in both directions: a line for unstemmed must report something made, and a line
        // for an earlier variant must not.
        EXPECT_EQ(line.find(" made ") != std::string::npos, unstemmed) << line;
        made += unstemmed;
        reused += !unstemmed;
    }
    // One new variant over three seeds gives 3, and three old ones over three seeds give 9.
    EXPECT_EQ(made, 3);
    EXPECT_EQ(reused, 9);
    EXPECT_EQ(inode(dir.file(sig + first_index)), before) << "re-used, not rewritten";
    EXPECT_NE(ReadFile(out + "/results.md").find("paired t-test"), std::string::npos);
    for (const char* svg : {"/map.svg", "/precision-recall.svg"}) {
        const std::string text = ReadFile(out + svg);
        // Searching backwards from position 0 can match only at the start, so this tests a prefix.
        EXPECT_EQ(text.rfind("<?xml", 0), 0u) << svg;
        const size_t tag = text.find("<svg");
        ASSERT_NE(tag, std::string::npos) << svg;
        EXPECT_NE(text.find("width=\"", tag), std::string::npos) << svg;
        EXPECT_NE(text.find("</svg>"), std::string::npos) << svg;
    }
    // The table is written anew with the fourth variant: a header and 4 * 3 rows.
    EXPECT_EQ(tsv(ReadFile(out + "/results.tsv")).size(), 1u + 4 * 3);
}

TEST(Experiment, AFailingVariantIsNamedAndWhatFinishedIsKept) {
    TempDir dir;
    copy_inputs(dir);
    // The failing variant comes last, so the runs of the other three are finished when its index
    // step refuses the width.
    WriteFile(dir.file("grid.txt"), grid("[tiny]\nSIGNATURE-WIDTH = 16\n"));
    const RunResult r =
        RunKavrin(dir.path, {"experiment", "-EXPERIMENT-PATH", "grid.txt", "-EXPERIMENT-OUTPUT",
                             "out", "-EXPERIMENT-PLOTS", "none"});
    EXPECT_EQ(r.status, 1);
    // The search starts two from the end to pass over the final newline. For "a\nb\n" it finds
    // position 1 and keeps "b\n". If there is only one line, npos + 1 wraps to 0 and the whole
    // text is kept.
    const std::string last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
    for (const char* said : {"variant tiny seed 1", "index", "SIGNATURE-WIDTH 16", "out/logs/"})
        EXPECT_NE(last.find(said), std::string::npos) << said << ": " << last;
    // The last run before the failure is kept, but no results table is written from an incomplete
    // grid.
    EXPECT_TRUE(FileExists(dir.file("out/runs/wide-feedback-seed3.run")));
    EXPECT_FALSE(FileExists(dir.file("out/results.tsv")));

    // Each row is a whole grid file with one mistake, and the texts that the last error line must
    // contain. Line numbers count from 1 at the top of the file.
    const struct {
        const char* file;
        std::vector<std::string> said;
    } files[] = {
        {"QRELS-PATH = qrels.txt\n", {"names no variant", "[NAME]"}},
        {"QRELS-PATH = qrels.txt\n[a b]\n", {"line 2", "[a b]", "variant header"}},
        {"QRELS-PATH = qrels.txt\n[a]\n[a]\n", {"line 3", "variant a is named twice"}},
        {"QRELS-PATH = qrels.txt\nwide\n[a]\n", {"line 2", "neither KEY = VALUE"}},
        {"TOPIC-PATH = topics.trec\n[a]\n", {"QRELS-PATH unspecified"}},
        {"QRELS-PATH = qrels.txt\nEXPERIMENT-SEEDS = 1 x\n[a]\n", {"EXPERIMENT-SEEDS", "x"}},
        {"QRELS-PATH = qrels.txt\nEXPERIMENT-MEASURES = map MAP\n[a]\n",
         {"EXPERIMENT-MEASURES", "MAP"}},
        {"QRELS-PATH = qrels.txt\nconfig = absent.txt\n[a]\n", {"absent.txt"}},
    };
    for (const auto& c : files) {
        SCOPED_TRACE(c.file);
        // The inputs copied above are still here, so absent.txt is the one file named in these
        // grids that does not exist.
        WriteFile(dir.file("bad.txt"), c.file);
        const RunResult bad = RunKavrin(dir.path, {"experiment", "-EXPERIMENT-PATH", "bad.txt"});
        EXPECT_EQ(bad.status, 1);
        const std::string line = bad.err.substr(bad.err.rfind('\n', bad.err.size() - 2) + 1);
        for (const std::string& said : c.said)
            EXPECT_NE(line.find(said), std::string::npos) << line;
    }
}

}  // namespace
