// Mistakes of whole runs, each through the real binary: named inputs that
// cannot be read, the stop list named every way, presets, topic runs that
// rank less than asked, input that indexes into less than the collection,
// cut names, and the analysis settings recorded beside a signature file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "mistakes-test-util.h"
#include "test-util.h"

namespace {

// A named input that cannot be read ends the run with key, path and reason;
// quotes, ${CONFIG-DIR} and unsetting a key.
TEST(Mistakes, NamedInputsQuotesAndUnsetting) {
    // Every case that leaves a named stop list unreadable expects this one text, so the wording
    // has to change here and not in single cases. The ${CONFIG-DIR} in it is literal text for C++.
    const std::string no_stoplist =
        "Cannot read STOPLIST stop.txt: No such file or directory; name a file of stop words (a "
        "relative path is from the working directory, ${CONFIG-DIR}/ from the configuration "
        "file's folder) or unset it (-unset STOPLIST)";
    const Mistake cases[] = {
        {"missing stop list: index", "index", "STOPLIST = stop.txt\n", {}, 1, no_stoplist},
        {"missing stop list: topic", "topic", "STOPLIST = stop.txt\n", {}, 1, no_stoplist},
        {"missing stop list: termstats", "termstats", "STOPLIST = stop.txt\n", {}, 1, no_stoplist},
        // Relative paths of an included file still mean the working directory.
        {"plain relative path in an included file",
         "index",
         "",
         {"-config", "sub/preset.txt"},
         1,
         no_stoplist,
         "",
         false,
         nullptr,
         {{"sub/preset.txt", "STOPLIST = stop.txt\n"}, {"sub/stop.txt", "the\n"}}},
        {"stop list beside the included file",
         "index",
         "",
         {"-config", "sub/preset.txt"},
         0,
         "",
         "",
         false,
         nullptr,
         {{"sub/preset.txt", "STOPLIST = ${CONFIG-DIR}/stop.txt\n"}, {"sub/stop.txt", "the\n"}}},
        {"quoted stop list",
         "index",
         "STOPLIST = \"stop.txt\"\n",
         {},
         0,
         "",
         "",
         false,
         nullptr,
         {{"stop.txt", "the\n"}}},
        {"quoted missing stop list", "index", "STOPLIST = 'stop.txt'\n", {}, 1, no_stoplist},
        {"misspelt expansion",
         "index",
         "STOPLIST = ${CONFIG_DIR}/stop.txt\n",
         {},
         1,
         "Warning: config file config.txt line 21: ${CONFIG_DIR} is kept as written; the one name "
         "replaced in values is ${CONFIG-DIR} (the folder of the configuration file)"},
        {"missing mapping file",
         "index",
         "MEDTRACK-MAPPING-FILE = none.map\nMEDTRACK-MAPPING-RECORDS = 1\n",
         {},
         1,
         "Cannot open MEDTRACK-MAPPING-FILE none.map: No such file or directory; name the mapping "
         "file or unset the key"},
        {"unset on the command line",
         "index",
         "STOPLIST = stop.txt\n",
         {"-unset", "STOPLIST"},
         0,
         ""},
        {"unset in a file", "index", "STOPLIST = stop.txt\nunset = stoplist\n", {}, 0, ""},
        {"unset, then set again",
         "index",
         "",
         {"-unset", "STOPLIST", "-STOPLIST", "stop.txt"},
         1,
         no_stoplist},
        {"unset of a required key",
         "index",
         "",
         {"-unset", "CHARMASK"},
         1,
         "CHARMASK unspecified: no byte would be a term character; set alpha, alnum or all"},
        {"unset of no key",
         "index",
         "",
         {"-unset", "STOPLSIT"},
         1,
         "Error in passed argument: -unset: unset STOPLSIT: no such key (did you mean STOPLIST?)"},
        {"a dash for a value",
         "index",
         "",
         {"-STOPLIST", "-"},
         1,
         "Error in passed argument: -STOPLIST -: to unset the key write -unset STOPLIST; else give "
         "it a value"},
        // info describes what it is given: a preset's statistics can be unset.
        {"info without the statistics of a preset",
         "info",
         "TERMSTATS-PATH = none.stats\n",
         {"-unset", "TERMSTATS-PATH", "-unset", "ISL-PATH"},
         0,
         "",
         "",
         true},
    };
    for (const Mistake& m : cases) Check(m);
}

// Files named beside an included file, in quotes, or from the working
// directory are the same files: the signatures come out the same.
TEST(Mistakes, EveryWayOfNamingTheStopListGivesTheSameIndex) {
    // Each entry is an option and its value, put behind the mode as they stand; the value also
    // labels failures, so an entry needs both. The last four reach the list through ${CONFIG-DIR},
    // which follows the file that contains it and not the working directory.
    const std::vector<std::vector<std::string>> ways = {
        {"-STOPLIST", "sub/stop.txt"}, {"-config", "sub/beside.txt"},
        {"-config", "sub/quoted.txt"}, {"-config", "sub/deeper/up.txt"},
        {"-config", "beside-cwd.txt"},
    };
    // With false the test runs index itself before it reads out.sig.
    Workspace s("", false);
    // This makes sub and sub/deeper in one call and has to come before the files are written into
    // them.
    std::filesystem::create_directories(s.dir.file("sub/deeper"));
    // These have to be words the documents use. A list of words that do not occur would leave the
    // signatures as they are without one, and the inequality in the loop would fail.
    WriteFile(s.dir.file("sub/stop.txt"), "rivers boats\n");
    WriteFile(s.dir.file("sub/beside.txt"), "STOPLIST = ${CONFIG-DIR}/stop.txt\n");
    WriteFile(s.dir.file("sub/quoted.txt"), "STOPLIST = \"${CONFIG-DIR}/stop.txt\"\n");
    // Two steps of inclusion: ${CONFIG-DIR} is sub/deeper here, so the path leads to
    // sub/beside.txt; inside that file ${CONFIG-DIR} is sub, which gives sub/stop.txt. If the
    // folder stayed that of the outer file, the list would be sought in sub/deeper, where there is
    // none.
    WriteFile(s.dir.file("sub/deeper/up.txt"), "config = ${CONFIG-DIR}/../beside.txt\n");
    WriteFile(s.dir.file("beside-cwd.txt"), "STOPLIST = ${CONFIG-DIR}/sub/stop.txt\n");
    // This run names no stop list and gives the signatures to differ from. Its file is read at
    // once, because every later run writes out.sig again.
    RunResult r = RunKavrin(s.dir.path, {"index"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string without = ReadFile(s.dir.file("out.sig"));
    std::string first;
    for (const auto& way : ways) {
        SCOPED_TRACE(way[1]);
        // The entries are const, so the mode goes in front of a copy.
        std::vector<std::string> args = way;
        args.insert(args.begin(), "index");
        r = RunKavrin(s.dir.path, args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string sig = ReadFile(s.dir.file("out.sig"));
        // An empty string means no signature has been kept yet, so the first way becomes the
        // reference and the other four are measured against it.
        if (first.empty()) first = sig;
        EXPECT_EQ(sig, first);
        // Without this check, five runs that all ignored the stop list would still agree with one
        // another and pass.
        EXPECT_NE(sig, without);  // the stop words were left out
        const std::string settings = ReadFile(s.dir.file("out.sig.config"));
        // Only the end of the recorded path is compared, since the part before /stop.txt depends
        // on the way taken. The newline right after the name also shows that the quotes of
        // quoted.txt are not carried into the record, and that the checksum is on the very next
        // line.
        EXPECT_NE(settings.find("/stop.txt\nSTOPLIST-CHECKSUM = "), std::string::npos) << settings;
    }
}

// The installed preset used by its path from another directory, or by its
// name, gives the run of the preset copied beside the data.
TEST(Mistakes, PresetByPathOrNameRunsAsCopiedBeside) {
    const std::string configs = SourceDir() + "/configs/";
    // The order matters: entry 0 is the copy in the working directory and sets the reference, then
    // come the path into the source tree and the bare name without its extension.
    const std::vector<std::string> presets = {"english-adhoc.txt", configs + "english-adhoc.txt",
                                              "english-adhoc"};
    std::string first_run, first_sig;
    for (size_t i = 0; i < presets.size(); ++i) {
        SCOPED_TRACE(presets[i]);
        // Each spelling gets a fresh directory. In a shared one the second and third runs would
        // find the copied preset and stop list, and files of the run before, so they could pass
        // without the installed ones.
        TempDir dir;
        WriteFile(dir.file("docs.trec"), kDocs);
        // Topic 1 contains stop words and topic 2 has none, so a stop list that was not found
        // would also touch how the topics are read.
        WriteFile(dir.file("topics.txt"), "1 the rivers and the boats\n2 mountains\n");
        // Only the first spelling has the files beside the data. The stop list is copied too, as
        // the preset refers to it; the other two runs must find both in the source tree.
        if (i == 0)
            for (const char* f : {"english-adhoc.txt", "english-stoplist.txt"})
                WriteFile(dir.file(f), ReadFile(configs + f));
        // The preset is loaded first because a later setting replaces an earlier one; the options
        // after it fit the preset to these small inputs.
        const std::vector<std::string> common = {
            "-config",          presets[i], "-TARGET-FORMAT", "wsj", "-TARGET-PATH", "docs.trec",
            "-TERMSTATS-SIZE",  "1000",     "-TOPIC-FORMAT",  "wsj", "-TOPIC-PATH",  "topics.txt",
            "-TERM-CACHE-SIZE", "1000"};
        // The order is needed: topic ranks the signature file that index writes, and termstats
        // goes ahead of both because collection statistics are among the settings an index is made
        // with.
        for (const char* mode : {"termstats", "index", "topic"}) {
            std::vector<std::string> args = common;
            args.insert(args.begin(), mode);
            RunResult r = RunKavrin(dir.path, args);
            ASSERT_EQ(r.status, 0) << mode << ": " << r.err;
            // A wrongly resolved path may only warn and still exit with 0, so the status alone
            // would not be enough.
            EXPECT_EQ(r.err.find("Warning"), std::string::npos) << mode << ": " << r.err;
        }
        // The arguments name no output, so the collection names are not chosen by this test; a
        // change of those names shows up here.
        const std::string settings = ReadFile(dir.file("collection.sig.config"));
        // The folder before the file name differs between the three spellings, so only the end of
        // the path is matched.
        EXPECT_NE(settings.find("english-stoplist.txt\nSTOPLIST-CHECKSUM = "), std::string::npos)
            << settings;
        const std::string run = ReadFile(dir.file("collection.run"));
        const std::string sig = ReadFile(dir.file("collection.sig"));
        // Three empty runs would be equal and prove nothing, so the comparison needs a run with
        // lines in it.
        ASSERT_FALSE(run.empty());
        // The first pass stores the reference and then compares it with itself; the real
        // comparisons are those of the second and third pass.
        if (i == 0) {
            first_run = run;
            first_sig = sig;
        }
        EXPECT_EQ(run, first_run);
        EXPECT_EQ(sig, first_sig);
    }
}

// Topic runs that would write less than was asked for.
TEST(Mistakes, TopicRunsThatRankLessThanAsked) {
    // The length of this block is part of an expected message. Its lines take 6, 16, 20 and 7
    // bytes, 49 together, so in twice.trec, which holds the block two times, the second topic
    // starts at byte 49. An edit of this text moves that number.
    const char* const title_only = "<top>\n<num> Number: 7\n<title> river boats\n</top>\n";
    // The ten lists of query mode, and no warning.
    std::string ten_lists;
    // The pair of lines is repeated ten times, 20 lines in all. The string has to be complete
    // before the table, because the last case takes its c_str(), and a later change could leave
    // that pointer dangling.
    for (int i = 0; i < 10; ++i) ten_lists += "1. D1 (0)\n2. D3 (5)\n";
    // A run fails with status 1 when no topic at all is ranked, or when an identifier is repeated.
    // If one topic still ranks, as with stop-topics.txt, the skipped one is a warning and the
    // status is 0. The counts keep two causes apart: title_only has no desc, so 1 of 1 topics has
    // no text, whereas digits.txt has text in both topics, digits and accented letters, but no
    // term comes out of it, hence 0 and 2. A width of 064 is read as 64 and draws no warning.
    const Mistake cases[] = {
        {"TREC format on id text lines",
         "topic",
         "TOPIC-FORMAT = trec\n",
         {},
         1,
         "No topic was ranked: TOPIC-PATH topics.txt holds no <top>, <topic> or <TOPIC> block with "
         "an identifier for TOPIC-FORMAT trec; for \"id text\" lines set TOPIC-FORMAT wsj"},
        {"TREC blocks without an identifier",
         "topic",
         "TOPIC-FORMAT = trec\nTOPIC-PATH = topics.trec\n",
         {},
         1,
         "No topic was ranked: TOPIC-PATH topics.trec holds no <top>, <topic> or <TOPIC> block "
         "with an identifier for TOPIC-FORMAT trec; for \"id text\" lines set TOPIC-FORMAT wsj",
         "",
         false,
         nullptr,
         {{"topics.trec", "<top>\n<title> river\n</top>\n<top></top>\n"}}},
        {"fields the topics do not have",
         "topic",
         "TOPIC-FORMAT = trec\nTOPIC-PATH = topics.trec\nTOPIC-FIELDS = desc\n",
         {},
         1,
         "No topic was ranked: of the 1 topics of TOPIC-PATH topics.trec, 1 have no text in "
         "TOPIC-FIELDS desc and 0 no term left after analysis; check TOPIC-FIELDS, STOPLIST and "
         "CHARMASK",
         "",
         false,
         nullptr,
         {{"topics.trec", title_only}}},
        {"only stop words",
         "topic",
         "STOPLIST = stop.txt\nTOPIC-PATH = stop-topics.txt\n",
         {},
         0,
         "Warning: topic 2 of stop-topics.txt has no term left after analysis (only stop words or "
         "no CHARMASK characters): skipped",
         "",
         false,
         nullptr,
         {{"stop.txt", "the of and\n"}, {"stop-topics.txt", "1 river boats\n2 the of\n"}}},
        {"no letters",
         "topic",
         "TOPIC-PATH = digits.txt\n",
         {},
         1,
         "No topic was ranked: of the 2 topics of TOPIC-PATH digits.txt, 0 have no text and 2 no "
         "term left after analysis; check TOPIC-FIELDS, STOPLIST and CHARMASK",
         "",
         false,
         nullptr,
         {{"digits.txt", "1 2024\n2 \xc3\xa9\xc3\xa8\n"}}},
        {"an empty topic file",
         "topic",
         "TOPIC-PATH = empty.txt\n",
         {},
         1,
         "No topic was ranked: TOPIC-PATH empty.txt holds no \"id text\" line for TOPIC-FORMAT wsj",
         "",
         false,
         nullptr,
         {{"empty.txt", "\n"}}},
        {"a topic twice",
         "topic",
         "TOPIC-PATH = twice.txt\n",
         {},
         1,
         "Topic 1 appears twice in twice.txt (line 1 and line 3): give each topic its own "
         "identifier",
         "",
         false,
         nullptr,
         {{"twice.txt", "1 river boats\n2 mountains\n1 sea\n"}}},
        {"a TREC topic twice",
         "topic",
         "TOPIC-FORMAT = trec\nTOPIC-PATH = twice.trec\n",
         {},
         1,
         "Topic 7 appears twice in twice.trec (byte 0 and byte 49): give each topic its own "
         "identifier",
         "",
         false,
         nullptr,
         {{"twice.trec", std::string(title_only) + title_only}}},
        // The header's settings rank the file, whatever the run asked for.
        {"another width at ranking time",
         "topic",
         "",
         {"-SIGNATURE-WIDTH", "128", "-SIGNATURE-SEED", "7"},
         0,
         "Warning: the header of out.sig replaced this run's SIGNATURE-WIDTH 128 by 64 and "
         "SIGNATURE-SEED 7 by 0 (a signature file is ranked with the settings it was indexed "
         "with)"},
        {"the same settings spelled otherwise",
         "query",
         "",
         {"-SIGNATURE-WIDTH", "064", "-SIGNATURE-METHOD", "traditional"},
         0,
         "",
         "",
         false,
         ten_lists.c_str(),
         {},
         true},
    };
    for (const Mistake& m : cases) Check(m);
}

// Input that indexes without an error into less than the collection.
TEST(Mistakes, InputThatIndexesIntoLessThanTheCollection) {
    // The names have 9, 9 and 5 characters. Cut to 5, the first two both become river and clash,
    // while mount stays whole, hence 2 names in the warning. Cut to 8 they become river-on and
    // river-tw, which still differ, so that case expects no message. The advice to use 9 is the
    // length of the longest name.
    const std::string long_names =
        "<DOC>\n<DOCNO> river-one </DOCNO>\nrivers\n</DOC>\n"
        "<DOC>\n<DOCNO> river-two </DOCNO>\nboats\n</DOC>\n"
        "<DOC>\n<DOCNO> mount </DOCNO>\nmountains\n</DOC>\n";
    // A format that merely looks wrong is a warning with status 0, since the input can still be
    // indexed line by line. A WARC record without its type ends the run with 1; the faulty record
    // comes first in the file, hence byte offset 0, and the sound one after it does not save the
    // run.
    const Mistake cases[] = {
        {"names cut into one",
         "index",
         "TARGET-PATH = long.trec\nMAX-DOCNAME-LENGTH = 5\n",
         {},
         0,
         "Warning: 2 names cut to MAX-DOCNAME-LENGTH 5 became equal to another name, as "
         "\"river-one\" and \"river-two\" (both kept as \"river\"); ranking merges records of one "
         "name: index with MAX-DOCNAME-LENGTH 9 (the longest name) or rank with DUPLICATES_OK 1",
         "",
         false,
         nullptr,
         {{"long.trec", long_names}}},
        {"names cut but all different",
         "index",
         "TARGET-PATH = long.trec\nMAX-DOCNAME-LENGTH = 8\n",
         {},
         0,
         "",
         "",
         false,
         nullptr,
         {{"long.trec", long_names}},
         true},
        {"one document per line on TREC input",
         "index",
         "TARGET-FORMAT = newline\n",
         {},
         0,
         "Warning: docs.trec looks like TARGET-FORMAT wsj input (it holds <DOC>), not newline: set "
         "TARGET-FORMAT wsj"},
        {"one document per line on WARC input",
         "index",
         "TARGET-FORMAT = newline\nTARGET-PATH = crawl.warc\n",
         {},
         0,
         "Warning: crawl.warc looks like TARGET-FORMAT warc input (it starts with WARC/), not "
         "newline: set TARGET-FORMAT warc",
         "",
         false,
         nullptr,
         {{"crawl.warc", "WARC/1.0\r\nWARC-Type: warcinfo\r\nContent-Length: 1\r\n\r\nx\r\n\r\n"}}},
        {"a WARC record without a type",
         "index",
         "TARGET-FORMAT = warc\nTARGET-PATH = crawl.warc\n",
         {},
         1,
         "WARC format error - can not read WARC-Type: (crawl.warc, record at byte offset 0); is "
         "TARGET-FORMAT warc right for this input?",
         "",
         false,
         nullptr,
         {{"crawl.warc",
           "WARC/1.0\r\nContent-Length: 1\r\n\r\nx\r\n\r\n"
           "WARC/1.0\r\nWARC-Type: warcinfo\r\nContent-Length: 1\r\n\r\nx\r\n\r\n"}}},
    };
    for (const Mistake& m : cases) Check(m);
}

// A topic run over a file whose names were cut says so.
TEST(Mistakes, TopicRunOverCutNamesSaysSo) {
    // The limit of 2 turns D1-a and D1-b both into D1, so the two documents share one name in the
    // signature file.
    Workspace s("MAX-DOCNAME-LENGTH = 2\nTARGET-PATH = long.trec\n", false);
    WriteFile(s.dir.file("long.trec"),
              "<DOC>\n<DOCNO> D1-a </DOCNO>\nrivers\n</DOC>\n<DOC>\n<DOCNO> D1-b </DOCNO>\nboats\n"
              "</DOC>\n");
    RunResult r = RunKavrin(s.dir.path, {"index"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = RunKavrin(s.dir.path, {"topic"});
    // Cut names are reported but do not fail the run.
    EXPECT_EQ(r.status, 0) << r.err;
    // Ranking has only the kept names to go by, so a name that fills the limit counts as one that
    // may have been cut: D1 has exactly 2 characters. The message therefore speaks of a
    // possibility, and its 2 counts lines of the run.
    EXPECT_NE(r.err.find("Warning: 2 run lines name documents by names that fill "
                         "MAX-DOCNAME-LENGTH 2 of out.sig (such as D1): they may have been cut by "
                         "index, and records whose cut names are equal ranked as one; index again "
                         "with a larger MAX-DOCNAME-LENGTH\n"),
              std::string::npos)
        << r.err;
    // Names that fit draw no such warning.
    r = RunKavrin(s.dir.path, {"index", "-MAX-DOCNAME-LENGTH", "16"});
    // The option replaces the 2 of the configuration file, and the names of 4 characters stay well
    // below 16.
    ASSERT_EQ(r.status, 0) << r.err;
    // The limit is given again so that the ranking run and the signature file agree; the check
    // below accepts no warning of any kind.
    r = RunKavrin(s.dir.path, {"topic", "-MAX-DOCNAME-LENGTH", "16"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
}

}  // namespace

namespace {

// The analysis settings index records beside the signature file, and the
// warnings of ranking runs whose own settings differ.
TEST(AnalysisSettings, IndexRecordsThemLoadablyBesideTheSignatureFile) {
    // The capital in Alpha is deliberate input: the record below must show alpha, the one spelling
    // that later runs are compared with.
    Workspace s("STOPLIST = stop.txt\nCHARMASK = Alpha\n", false);
    WriteFile(s.dir.file("stop.txt"), "the\nand\n");
    RunResult r = RunKavrin(s.dir.path, {"index"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The text is compared whole, apart from what WithoutFingerprint takes out, so a newly
    // recorded setting or a change of order has to be entered here. The checksum belongs to the
    // exact bytes of stop.txt above. SPLIT-MIN and SPLIT-MAX do not appear while SPLIT-TYPE is
    // none.
    EXPECT_EQ(WithoutFingerprint(ReadFile(s.dir.file("out.sig.config"))),
              "# Analysis settings of the signature file out.sig, written by kavrin index.\n"
              "# Load them with -config; query, topic and experimental-rf warn when their own "
              "differ.\n"
              "CHARMASK = alpha\n"
              "STEMMER = porter\n"
              "STOPLIST = stop.txt\n"
              "STOPLIST-CHECKSUM = crc32:c77ff538\n"
              "TARGET-FORMAT-FILTER = none\n"
              "SPLIT-TYPE = none\n"
              "TALVEN-TERMWEIGHTS = false\n"
              "# TERMSTATS-PATH is not set: no collection statistics\n");
    // Loaded over other settings, it makes the query run as the index did:
    // no warning at all.
    r = RunKavrin(s.dir.path, {"query", "-STEMMER", "s", "-config", "out.sig.config"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The stemmer s is given before the file, so the recorded porter replaces it. With the two
    // swapped, s would win and the run would warn about STEMMER.
    EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;

    // Segmentation is recorded too, with its limits.
    r = RunKavrin(s.dir.path,
                  {"index", "-SPLIT-TYPE", "Sentence", "-SPLIT-MIN", "2", "-SPLIT-MAX", "40",
                   "-TARGET-FORMAT-FILTER", "XML", "-TALVEN-TERMWEIGHTS", "TRUE"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Index has written the record anew, so it must be read again after this run.
    const std::string written = ReadFile(s.dir.file("out.sig.config"));
    // One unbroken piece is searched for, which also fixes the order of the lines: the limits
    // follow directly after SPLIT-TYPE. Sentence, XML and TRUE come back in lower case.
    EXPECT_NE(written.find("TARGET-FORMAT-FILTER = xml\nSPLIT-TYPE = sentence\nSPLIT-MIN = 2\n"
                           "SPLIT-MAX = 40\nTALVEN-TERMWEIGHTS = true\n"),
              std::string::npos)
        << written;
    // DOCID-TEXT only when it keeps identifiers out of the terms.
    r = RunKavrin(s.dir.path, {"index", "-TARGET-FORMAT-FILTER", "Markup", "-DOCID-TEXT", "SKIP"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string skipping = ReadFile(s.dir.file("out.sig.config"));
    // With the markup filter and SKIP, the DOCID-TEXT line stands between the filter and
    // SPLIT-TYPE; the first record above, made with filter none, goes from one to the other
    // directly.
    EXPECT_NE(
        skipping.find("TARGET-FORMAT-FILTER = markup\nDOCID-TEXT = skip\nSPLIT-TYPE = none\n"),
        std::string::npos)
        << skipping;
}

// Each case ranks an index made with the workspace's settings while changing some of its own, and
// the full list of warnings is compared, so one too many fails as surely as one missing.
TEST(AnalysisSettings, RankingRunsWarnForEachSettingThatDiffers) {
    // This is a std::string and not a literal so that the cases can join it to their texts with +.
    const std::string tail =
        "(out.sig.config): query terms are not made as the documents' terms were";
    // The warnings are listed in the order the run prints them, without line ends. An empty list
    // demands that there be none.
    struct Case {
        const char* what;
        const char* mode;
        std::vector<std::string> args;
        std::vector<std::string> warnings;
    } cases[] = {
        {"the same settings", "topic", {}, {}},
        {"the same choices spelled otherwise", "topic", {"-CHARMASK", "ALPHA"}, {}},
        {"another stemmer",
         "topic",
         {"-STEMMER", "none"},
         {"Warning: STEMMER is none, but out.sig was indexed with porter " + tail}},
        {"other term characters and weights",
         "query",
         {"-CHARMASK", "alnum", "-TALVEN-TERMWEIGHTS", "true"},
         {"Warning: CHARMASK is alnum, but out.sig was indexed with alpha " + tail,
          "Warning: TALVEN-TERMWEIGHTS is true, but out.sig was indexed with false " + tail}},
        {"a stop list the index did not have",
         "experimental-rf",
         {"-STOPLIST", "stop.txt"},
         {"Warning: STOPLIST is stop.txt (crc32:c77ff538), but out.sig was indexed with not set " +
          tail}},
        {"statistics the index did not have",
         "topic",
         {"-TERMSTATS-PATH", "stats.bin"},
         {"Warning: TERMSTATS-PATH is stats.bin (crc32:6b9dad81), but out.sig was indexed with "
          "not set " +
          tail}},
        // Documents only: the markup filter and segmentation never touch queries.
        {"document-only settings",
         "topic",
         {"-TARGET-FORMAT-FILTER", "xml", "-SPLIT-TYPE", "hard", "-SPLIT-MIN", "1", "-SPLIT-MAX",
          "9", "-DOCID-TEXT", "skip"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new workspace for each case keeps the runs apart. With true there is an index to rank
        // from the start, as no index run follows here.
        Workspace s("", true);
        // Both files are written for every case, but only the cases that name them use them. Their
        // checksums appear in the expected warnings, so changing a byte here means changing those.
        WriteFile(s.dir.file("stop.txt"), "the\nand\n");
        // Two records: terms of hash 1 and 2, each twice in two documents.
        WriteFile(s.dir.file("stats.bin"),
                  LE32(1) + LE32(2) + LE32(2) + LE32(2) + LE32(2) + LE32(2));
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), c.mode);
        // The mode is compared through std::string because == on two char pointers would compare
        // addresses. Only experimental-rf is given EOF; the other modes get an empty text.
        RunResult r =
            RunKavrin(s.dir.path, args, c.mode == std::string("experimental-rf") ? "EOF\n" : "");
        EXPECT_EQ(r.status, 0) << r.err;
        std::string warnings;
        // The condition both moves at to the next warning and ends the loop when there is none.
        // Each warning is taken from its first word to the line end, and the search goes on from
        // there, so the word occurring again in the same line is not counted twice. If the last
        // line had no newline, end would be npos, the rest would be taken and the next search
        // would find nothing.
        for (size_t at = 0; (at = r.err.find("Warning", at)) != std::string::npos;) {
            const size_t end = r.err.find('\n', at);
            warnings += r.err.substr(at, end - at) + "\n";
            at = end;
        }
        std::string expected;
        for (const std::string& w : c.warnings) expected += w + "\n";
        // Joined into one string, the comparison covers number, wording and order together.
        EXPECT_EQ(warnings, expected);
    }
}

TEST(AnalysisSettings, AnEditedStopListIsNoLongerTheSame) {
    Workspace s("STOPLIST = stop.txt\n", false);
    WriteFile(s.dir.file("stop.txt"), "the\nand\n");
    ASSERT_EQ(RunKavrin(s.dir.path, {"index"}).status, 0);
    // The path stays the same and index is not run again, so the record still holds the checksum
    // of the old two words. Only the contents can give the change away.
    WriteFile(s.dir.file("stop.txt"), "the\nand\nboats\n");
    RunResult r = RunKavrin(s.dir.path, {"query"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The new checksum is left open after its prefix, while the old one is checked in full just
    // below, as it must be the one recorded at indexing.
    EXPECT_NE(r.err.find("Warning: STOPLIST is stop.txt (crc32:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("but out.sig was indexed with stop.txt (crc32:c77ff538)"),
              std::string::npos)
        << r.err;
}

}  // namespace
