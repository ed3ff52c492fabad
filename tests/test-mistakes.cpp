// Common configuration mistakes, each run through the real binary: every one
// ends with its message (an error and status 1, or a warning and a run that
// goes on), none passes in silence.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "kavrin-keys.h"
#include "test-util.h"

namespace {

// A complete working set-up for every mode; a case adds lines, and a later
// line of the same key wins.
const char* const kWorking =
    "SIGNATURE-WIDTH = 64\n"
    "SIGNATURE-DENSITY = 4\n"
    "MAX-DOCNAME-LENGTH = 16\n"
    "SIGNATURE-METHOD = TRADITIONAL\n"
    "SIGNATURE-PATH = out.sig\n"
    "SIGNATURE-CACHE-SIZE = 1\n"
    "TARGET-FORMAT = wsj\n"
    "TARGET-PATH = docs.trec\n"
    "CHARMASK = alpha\n"
    "STEMMER = porter\n"
    "QUERY-TEXT = rivers\n"
    "QUERY-TOP-K = 2\n"
    "QUERY-TOP-K-OUTPUT = 2\n"
    "TOPIC-PATH = topics.txt\n"
    "TOPIC-FORMAT = wsj\n"
    "TOPIC-OUTPUT-PATH = out.run\n"
    "TOPIC-OUTPUT-K = 2\n"
    "TERMSTATS-SIZE = 100\n"
    "ISL-PATH = out.isl\n"
    "SEARCH-DOC-TOPK = 2\n";

const char* const kDocs =
    "<DOC>\n<DOCNO> D1 </DOCNO>\nrivers and boats on the river\n</DOC>\n"
    "<DOC>\n<DOCNO> D2 </DOCNO>\nmountains and valleys\n</DOC>\n"
    "<DOC>\n<DOCNO> D3 </DOCNO>\nboats at sea\n</DOC>\n";

struct Mistake {
    const char* what;
    const char* mode;
    std::string config;  // added after the working set-up
    std::vector<std::string> args;
    int status;
    std::string message;           // a whole line of standard error; "": none needed
    std::string drop = "";         // a key of the working set-up left out
    bool indexed = false;          // index with the working set-up first, whatever the mode
    const char* output = nullptr;  // all of standard output, when it is checked
    std::vector<std::pair<std::string, std::string>> files = {};  // path, contents
    bool quiet = false;                                           // no warning at all
};

// A fresh directory holding the collection, the topics and the working
// configuration plus `extra`; search modes find a signature file made with
// the working configuration.
struct Workspace {
    TempDir dir;
    Workspace(const std::string& extra, bool indexed, const std::string& drop = "") {
        WriteFile(dir.file("docs.trec"), kDocs);
        WriteFile(dir.file("topics.txt"), "1 river boats\n2 mountains\n");
        WriteFile(dir.file("config.txt"), kWorking);
        if (indexed) {
            RunResult r = RunKavrin(dir.path, {"index"});
            EXPECT_EQ(r.status, 0) << r.err;
        }
        std::string config;
        for (size_t at = 0; at < std::string(kWorking).size();) {
            const std::string working(kWorking);
            const size_t end = working.find('\n', at) + 1;
            const std::string line = working.substr(at, end - at);
            if (drop.empty() || line.rfind(drop + " =", 0) != 0) config += line;
            at = end;
        }
        WriteFile(dir.file("config.txt"), config + extra);
    }
};

bool NeedsIndex(const std::string& mode) {
    return mode == "query" || mode == "topic" || mode == "experimental-rf" || mode == "createisl" ||
           mode == "docsim" || mode == "exhaustive-docsim";
}

void Check(const Mistake& m) {
    SCOPED_TRACE(m.what);
    Workspace s(m.config, m.indexed || NeedsIndex(m.mode), m.drop);
    for (const auto& [path, contents] : m.files) {
        std::filesystem::create_directories(std::filesystem::path(s.dir.file(path)).parent_path());
        WriteFile(s.dir.file(path), contents);
    }
    std::vector<std::string> args = m.args;
    if (*m.mode) args.insert(args.begin(), m.mode);
    RunResult r = RunKavrin(s.dir.path, args);
    EXPECT_EQ(r.status, m.status) << r.err;
    if (!m.message.empty()) {
        // The line stands once, however often the mistake was made.
        const std::string err = "\n" + r.err, line = "\n" + m.message + "\n";
        const size_t at = err.find(line);
        EXPECT_NE(at, std::string::npos) << "expected line: " << m.message << "\nstandard error:\n"
                                         << r.err;
        if (at != std::string::npos) {
            EXPECT_EQ(err.find(line, at + 1), std::string::npos) << "repeated line: " << m.message;
        }
    }
    if (m.output) {
        EXPECT_EQ(r.out, m.output) << r.err;
    }
    if (m.quiet) {
        EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
    }
}

// The source tree: a build tree run in place finds its presets there.
std::string SourceDir() {
    const std::string fixtures = KAVRIN_FIXTURES;
    return fixtures.substr(0, fixtures.rfind("/tests/fixtures"));
}

TEST(Mistakes, KeysAndCommandLineForms) {
    const Mistake cases[] = {
        {"key typo",
         "index",
         "SIGNATURE-WIDHT = 64\n",
         {},
         0,
         "Warning: unknown configuration key SIGNATURE-WIDHT (did you mean SIGNATURE-WIDTH?)"},
        {"hyphen for underscore",
         "index",
         "isl-slicewidth = 8\n",
         {},
         0,
         "Warning: unknown configuration key ISL-SLICEWIDTH (did you mean ISL_SLICEWIDTH?)"},
        {"typo made twice",
         "index",
         "SIGNATURE-WIDHT = 64\nSIGNATURE-WIDHT = 64\n",
         {},
         0,
         "Warning: unknown configuration key SIGNATURE-WIDHT (did you mean SIGNATURE-WIDTH?)"},
        {"nothing near",
         "index",
         "COLOUR = blue\n",
         {},
         0,
         "Warning: unknown configuration key COLOUR"},
        // Typed on the command line, a key is surely meant to do something.
        {"typo on the command line",
         "index",
         "",
         {"-QUERY-TOPK", "5"},
         1,
         "Error in passed argument: -QUERY-TOPK: unknown configuration key (did you mean "
         "-QUERY-TOP-K?)"},
        {"unknown key on the command line",
         "index",
         "",
         {"-COLOUR", "blue"},
         1,
         "Error in passed argument: -COLOUR: unknown configuration key; kavrin help lists the "
         "keys"},
        {"typo in a file and on the command line",
         "index",
         "SIGNATURE-WIDHT = 64\n",
         {"-SIGNATURE-WIDHT", "64"},
         1,
         "Error in passed argument: -SIGNATURE-WIDHT: unknown configuration key (did you mean "
         "-SIGNATURE-WIDTH?)"},
        {"a key right after a key",
         "index",
         "",
         {"-STEMMER", "-CHARMASK", "alpha"},
         1,
         "Error in passed argument: -STEMMER has no value: write -STEMMER VALUE"},
        {"KEY: VALUE in a file",
         "index",
         "STEMMER: porter\n",
         {},
         1,
         "Error in config file config.txt line 21: = not found: write STEMMER = porter"},
        {"a line that is no setting",
         "index",
         "stemmer porter\n",
         {},
         1,
         "Error in config file config.txt line 21: = not found: write KEY = VALUE (comment lines "
         "start with #)"},
        {"first input is not numbered",
         "index",
         "TARGET-PATH-1 = docs.trec\n",
         {},
         0,
         "Warning: unknown configuration key TARGET-PATH-1 (did you mean TARGET-PATH?)"},
        {"input after a gap",
         "index",
         "TARGET-PATH-3 = docs.trec\n",
         {},
         0,
         "Warning: TARGET-PATH-3 is never read: the inputs end at the first missing key, "
         "TARGET-PATH-2"},
        {"negative number as a value",
         "exhaustive-docsim",
         "",
         {"-SEARCH-DOC-FIRST", "-2", "-SEARCH-DOC-LAST", "1"},
         1,
         "Error in passed argument: -2: a value cannot begin with - on the command line; write \" "
         "-2\" (with a leading blank) or put the setting in a configuration file"},
        {"two hyphens",
         "index",
         "",
         {"--TARGET-PATH", "docs.trec"},
         1,
         "Error in passed argument: --TARGET-PATH: write -TARGET-PATH VALUE (one hyphen, the "
         "value as the next word)"},
        {"key=value",
         "index",
         "",
         {"-TARGET-PATH=docs.trec"},
         1,
         "Error in passed argument: -TARGET-PATH=docs.trec: write -TARGET-PATH docs.trec (the "
         "value as the next word, without =)"},
        {"last key without a value",
         "index",
         "",
         {"-TARGET-PATH", "docs.trec", "-STEMMER"},
         1,
         "Error in passed argument: -STEMMER has no value: write -STEMMER VALUE"},
        {"missing include on the command line",
         "index",
         "",
         {"-config", "sub/extra.txt"},
         1,
         "Error in passed argument: -config: cannot read config file sub/extra.txt: No such file "
         "or directory"},
        // A bare name is also looked up among the presets.
        {"missing include by name",
         "index",
         "",
         {"-config", "english-adhok"},
         1,
         "Error in passed argument: -config: cannot read config file english-adhok: No such file "
         "or directory (nor is it a preset in " +
             SourceDir() + "/configs)"},
        {"missing include in a file",
         "index",
         "config = ./extra.txt\n",
         {},
         1,
         "Error in config file config.txt line 21: cannot read config file ./extra.txt: No such "
         "file or directory"},
        {"directory as include",
         "index",
         "",
         {"-config", "."},
         1,
         "Error in passed argument: -config: cannot read config file .: it is a directory"},
        {"directory as include in a file",
         "index",
         "config = .\n",
         {},
         1,
         "Error in config file config.txt line 21: cannot read config file .: it is a directory"},
        {"unknown mode",
         "Index",
         "",
         {},
         1,
         "Unknown mode Index (did you mean index? modes are matched exactly; kavrin help lists "
         "them)"},
        // Usage and help read no configuration: here it lacks a signature
        // width and names a file that does not exist.
        {"no mode at all",
         "",
         "config = missing.txt\n",
         {},
         0,
         "Usage: ./kavrin [mode] {options}",
         "SIGNATURE-WIDTH"},
        {"help",
         "help",
         "config = missing.txt\n",
         {},
         0,
         "",
         "SIGNATURE-WIDTH",
         false,
         nullptr,
         {},
         true},
    };
    for (const Mistake& m : cases) Check(m);
}

// A named input that cannot be read ends the run with key, path and reason;
// quotes, ${CONFIG-DIR} and unsetting a key.
TEST(Mistakes, NamedInputsQuotesAndUnsetting) {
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
    const std::vector<std::vector<std::string>> ways = {
        {"-STOPLIST", "sub/stop.txt"}, {"-config", "sub/beside.txt"},
        {"-config", "sub/quoted.txt"}, {"-config", "sub/deeper/up.txt"},
        {"-config", "beside-cwd.txt"},
    };
    Workspace s("", false);
    std::filesystem::create_directories(s.dir.file("sub/deeper"));
    WriteFile(s.dir.file("sub/stop.txt"), "rivers boats\n");
    WriteFile(s.dir.file("sub/beside.txt"), "STOPLIST = ${CONFIG-DIR}/stop.txt\n");
    WriteFile(s.dir.file("sub/quoted.txt"), "STOPLIST = \"${CONFIG-DIR}/stop.txt\"\n");
    WriteFile(s.dir.file("sub/deeper/up.txt"), "config = ${CONFIG-DIR}/../beside.txt\n");
    WriteFile(s.dir.file("beside-cwd.txt"), "STOPLIST = ${CONFIG-DIR}/sub/stop.txt\n");
    RunResult r = RunKavrin(s.dir.path, {"index"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string without = ReadFile(s.dir.file("out.sig"));
    std::string first;
    for (const auto& way : ways) {
        SCOPED_TRACE(way[1]);
        std::vector<std::string> args = way;
        args.insert(args.begin(), "index");
        r = RunKavrin(s.dir.path, args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string sig = ReadFile(s.dir.file("out.sig"));
        if (first.empty()) first = sig;
        EXPECT_EQ(sig, first);
        EXPECT_NE(sig, without);  // the stop words were left out
        const std::string settings = ReadFile(s.dir.file("out.sig.config"));
        EXPECT_NE(settings.find("/stop.txt\nSTOPLIST-CHECKSUM = "), std::string::npos) << settings;
    }
}

// The installed preset used by its path from another directory, or by its
// name, gives the run of the preset copied beside the data.
TEST(Mistakes, PresetByPathOrNameRunsAsCopiedBeside) {
    const std::string configs = SourceDir() + "/configs/";
    const std::vector<std::string> presets = {"english-adhoc.txt", configs + "english-adhoc.txt",
                                              "english-adhoc"};
    std::string first_run, first_sig;
    for (size_t i = 0; i < presets.size(); ++i) {
        SCOPED_TRACE(presets[i]);
        TempDir dir;
        WriteFile(dir.file("docs.trec"), kDocs);
        WriteFile(dir.file("topics.txt"), "1 the rivers and the boats\n2 mountains\n");
        if (i == 0)
            for (const char* f : {"english-adhoc.txt", "english-stoplist.txt"})
                WriteFile(dir.file(f), ReadFile(configs + f));
        const std::vector<std::string> common = {
            "-config",          presets[i], "-TARGET-FORMAT", "wsj", "-TARGET-PATH", "docs.trec",
            "-TERMSTATS-SIZE",  "1000",     "-TOPIC-FORMAT",  "wsj", "-TOPIC-PATH",  "topics.txt",
            "-TERM-CACHE-SIZE", "1000"};
        for (const char* mode : {"termstats", "index", "topic"}) {
            std::vector<std::string> args = common;
            args.insert(args.begin(), mode);
            RunResult r = RunKavrin(dir.path, args);
            ASSERT_EQ(r.status, 0) << mode << ": " << r.err;
            EXPECT_EQ(r.err.find("Warning"), std::string::npos) << mode << ": " << r.err;
        }
        const std::string settings = ReadFile(dir.file("collection.sig.config"));
        EXPECT_NE(settings.find("english-stoplist.txt\nSTOPLIST-CHECKSUM = "), std::string::npos)
            << settings;
        const std::string run = ReadFile(dir.file("collection.run"));
        const std::string sig = ReadFile(dir.file("collection.sig"));
        ASSERT_FALSE(run.empty());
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
    const char* const title_only = "<top>\n<num> Number: 7\n<title> river boats\n</top>\n";
    // The ten lists of query mode, and no warning.
    std::string ten_lists;
    for (int i = 0; i < 10; ++i) ten_lists += "1. D1 (0)\n2. D3 (5)\n";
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
    const std::string long_names =
        "<DOC>\n<DOCNO> river-one </DOCNO>\nrivers\n</DOC>\n"
        "<DOC>\n<DOCNO> river-two </DOCNO>\nboats\n</DOC>\n"
        "<DOC>\n<DOCNO> mount </DOCNO>\nmountains\n</DOC>\n";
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
    Workspace s("MAX-DOCNAME-LENGTH = 2\nTARGET-PATH = long.trec\n", false);
    WriteFile(s.dir.file("long.trec"),
              "<DOC>\n<DOCNO> D1-a </DOCNO>\nrivers\n</DOC>\n<DOC>\n<DOCNO> D1-b </DOCNO>\nboats\n"
              "</DOC>\n");
    RunResult r = RunKavrin(s.dir.path, {"index"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = RunKavrin(s.dir.path, {"topic"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Warning: 2 run lines name documents by names that fill "
                         "MAX-DOCNAME-LENGTH 2 of out.sig (such as D1): they may have been cut by "
                         "index, and records whose cut names are equal ranked as one; index again "
                         "with a larger MAX-DOCNAME-LENGTH\n"),
              std::string::npos)
        << r.err;
    // Names that fit draw no such warning.
    r = RunKavrin(s.dir.path, {"index", "-MAX-DOCNAME-LENGTH", "16"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = RunKavrin(s.dir.path, {"topic", "-MAX-DOCNAME-LENGTH", "16"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
}

TEST(Mistakes, KeysOfEveryModeAreKnown) {
    // A shared configuration holding every mode's keys draws no warning.
    Workspace s(
        "TERMSTATS-PATH-OUTPUT = out.stats\nISL_SLICEWIDTH = 16\nISL-MAX-DIST = 3\n"
        "ISL-MAX-DIST-NONEW = 1\nSEARCH-DOC-JOBS = 1\nSEARCH-DOC-RERANK = 10\n"
        "SEARCH-DOC-FIRST = 0\nSEARCH-DOC-THREADS = 1\nTOPIC-REFINE-K = 0\n"
        "TOPIC-REFINE-INVERT = false\nDUPLICATES_OK = 0\nPSEUDO-FEEDBACK-SAMPLE = 0\n"
        "PSEUDO-FEEDBACK-RERANK = 0\nSEARCH-THREADING = single\nSEARCH-THREADS = 1\n"
        "INDEX-THREADING = single\nINDEX-THREADS = 1\nTERM-CACHE-SIZE = 0\nSIGNATURE-SEED = 0\n"
        "OUTPUT-PROGRESS = none\nOUTPUT-PERIOD = 1000\nOUTPUT-PROGRESS-DOCUMENTS = 0\n"
        "TARGET-PATH-2 = docs.trec\nTARGET-FORMAT-COMPRESSION = none\n"
        "TARGET-FORMAT-FILTER = none\nDOCID-FORMAT = path\nXML-DOCID-FIELD = DOCNO\n"
        "SPLIT-TYPE = none\nSPLIT-MIN = 0\nSPLIT-MAX = 0\nTALVEN-TERMWEIGHTS = false\n",
        false);
    RunResult r = RunKavrin(s.dir.path, {"index"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
}

TEST(Mistakes, ValuesThatNameNoChoice) {
    const Mistake cases[] = {
        {"format",
         "index",
         "TARGET-FORMAT = trec\n",
         {},
         1,
         "Unknown TARGET-FORMAT value trec (expected file, tar, wsj, warc, newline, khresmoi or "
         "mediaeval)"},
        {"compression",
         "index",
         "TARGET-FORMAT-COMPRESSION = gzip\n",
         {},
         1,
         "Unknown TARGET-FORMAT-COMPRESSION value gzip (expected none, gz or bz2)"},
        {"filter",
         "index",
         "TARGET-FORMAT-FILTER = html\n",
         {},
         1,
         "Unknown TARGET-FORMAT-FILTER value html (expected xml, markup or none)"},
        {"identifiers",
         "index",
         "TARGET-FORMAT = file\nDOCID-FORMAT = name\n",
         {},
         1,
         "Unknown DOCID-FORMAT value name (expected path, basename.ext, basename or xmlfield)"},
        {"character class",
         "index",
         "CHARMASK = letters\n",
         {},
         1,
         "Unknown CHARMASK value letters (expected alpha, alnum or all)"},
        {"stemmer case",
         "index",
         "STEMMER = Porter\n",
         {},
         1,
         "Unknown STEMMER value Porter (expected porter, s or none)"},
        {"method",
         "index",
         "SIGNATURE-METHOD = random\n",
         {},
         1,
         "Unknown SIGNATURE-METHOD value random (expected TRADITIONAL or SKIP)"},
        {"segmentation",
         "index",
         "SPLIT-TYPE = paragraph\n",
         {},
         1,
         "Unknown SPLIT-TYPE value paragraph (expected hard, sentence or none)"},
        {"index threading case",
         "index",
         "INDEX-THREADING = Multi\nINDEX-THREADS = 2\n",
         {},
         1,
         "Unknown INDEX-THREADING value Multi (expected multi or single)"},
        {"search threading",
         "query",
         "SEARCH-THREADING = parallel\n",
         {},
         1,
         "Unknown SEARCH-THREADING value parallel (expected multi or single)"},
        {"progress",
         "index",
         "OUTPUT-PROGRESS = bar\n",
         {},
         1,
         "Unknown OUTPUT-PROGRESS value bar (expected none, periodic or full)"},
        {"topic format",
         "topic",
         "TOPIC-FORMAT = trek\n",
         {},
         1,
         "Unknown TOPIC-FORMAT value trek (expected wsj, filelist_rf, plagdet or trec)"},
        {"switch",
         "index",
         "TALVEN-TERMWEIGHTS = yes\n",
         {},
         1,
         "Unknown TALVEN-TERMWEIGHTS value yes (expected true or false)"},
        {"topic switch",
         "topic",
         "TOPIC-REFINE-INVERT = 1\n",
         {},
         1,
         "Unknown TOPIC-REFINE-INVERT value 1 (expected true or false)"},
        {"similarity switch",
         "exhaustive-docsim",
         "SEARCH-DOC-NAMES = on\n",
         {},
         1,
         "Unknown SEARCH-DOC-NAMES value on (expected true or false)"},
    };
    for (const Mistake& m : cases) Check(m);
}

TEST(Mistakes, NumbersOutsideTheRangeOrNotNumbers) {
    const Mistake cases[] = {
        {"seed above 32 bits",
         "index",
         "SIGNATURE-SEED = 4294967296\n",
         {},
         1,
         "SIGNATURE-SEED 4294967296 is out of range: a number setting is a 32-bit integer "
         "(-2147483648 to 2147483647)"},
        {"seed just above",
         "index",
         "SIGNATURE-SEED = 2147483648\n",
         {},
         1,
         "SIGNATURE-SEED 2147483648 is out of range: a number setting is a 32-bit integer "
         "(-2147483648 to 2147483647)"},
        {"far above",
         "query",
         "",
         {"-QUERY-TOP-K", "99999999999999999999"},
         1,
         "QUERY-TOP-K 99999999999999999999 is out of range: a number setting is a 32-bit integer "
         "(-2147483648 to 2147483647)"},
        {"just below",
         "index",
         "SIGNATURE-SEED = -2147483649\n",
         {},
         1,
         "SIGNATURE-SEED -2147483649 is out of range: a number setting is a 32-bit integer "
         "(-2147483648 to 2147483647)"},
        {"a word",
         "query",
         "QUERY-TOP-K = ten\n",
         {},
         1,
         "QUERY-TOP-K ten is not a number: write a decimal integer"},
        {"a comment after the number",
         "index",
         "SIGNATURE-DENSITY = 4 # one in four\n",
         {},
         1,
         "SIGNATURE-DENSITY 4 # one in four is not a number: write a decimal integer"},
        {"empty",
         "index",
         "SIGNATURE-SEED =\n",
         {},
         1,
         "SIGNATURE-SEED is empty: write a decimal integer"},
    };
    for (const Mistake& m : cases) Check(m);
}

TEST(Mistakes, SettingsThatCannotDoWhatWasMeant) {
    const std::string no_charmask =
        "CHARMASK unspecified: no byte would be a term character; set alpha, alnum or all";
    const std::string no_stats =
        "Cannot read TERMSTATS-PATH none.stats: No such file or directory; run termstats to make "
        "it, or remove the key to rank without collection statistics";
    const Mistake cases[] = {
        {"no character class: index", "index", "", {}, 1, no_charmask, "CHARMASK"},
        {"no character class: termstats", "termstats", "", {}, 1, no_charmask, "CHARMASK"},
        {"an empty output path: index",
         "index",
         "SIGNATURE-PATH = \"\"\n",
         {},
         1,
         "Error: SIGNATURE-PATH is empty; name the signature file to write"},
        {"an empty output path: topic",
         "topic",
         "TOPIC-OUTPUT-PATH = \"\"\n",
         {},
         1,
         "Error: TOPIC-OUTPUT-PATH is empty; name the run file to write",
         "",
         true},
        {"no character class: query", "query", "", {}, 1, no_charmask, "CHARMASK"},
        {"no character class: topic", "topic", "", {}, 1, no_charmask, "CHARMASK"},
        {"no character class: experimental-rf",
         "experimental-rf",
         "",
         {},
         1,
         no_charmask,
         "CHARMASK"},
        {"missing statistics: index", "index", "TERMSTATS-PATH = none.stats\n", {}, 1, no_stats},
        {"missing statistics: query", "query", "TERMSTATS-PATH = none.stats\n", {}, 1, no_stats},
        {"missing statistics: topic", "topic", "TERMSTATS-PATH = none.stats\n", {}, 1, no_stats},
        {"statistics path is a directory",
         "query",
         "TERMSTATS-PATH = .\n",
         {},
         1,
         "Cannot read TERMSTATS-PATH .: it is a directory; run termstats to make it, or remove "
         "the key to rank without collection statistics"},
        {"no query top-k",
         "query",
         "",
         {},
         1,
         "QUERY-TOP-K unspecified: query would rank or write nothing; set it to 1 or more",
         "QUERY-TOP-K"},
        {"query top-k 0",
         "query",
         "QUERY-TOP-K = 0\n",
         {},
         1,
         "QUERY-TOP-K is 0: query would rank or write nothing; set it to 1 or more"},
        {"query output 0",
         "query",
         "QUERY-TOP-K-OUTPUT = 0\n",
         {},
         1,
         "QUERY-TOP-K-OUTPUT is 0: query would rank or write nothing; set it to 1 or more"},
        {"no topic top-k",
         "topic",
         "",
         {},
         1,
         "TOPIC-OUTPUT-K unspecified: topic would rank or write nothing; set it to 1 or more",
         "TOPIC-OUTPUT-K"},
        {"topic top-k 0",
         "topic",
         "TOPIC-OUTPUT-K = 0\n",
         {},
         1,
         "TOPIC-OUTPUT-K is 0: topic would rank or write nothing; set it to 1 or more"},
        {"feedback sample without re-ranking",
         "query",
         "PSEUDO-FEEDBACK-SAMPLE = 5\n",
         {},
         0,
         "Warning: PSEUDO-FEEDBACK-SAMPLE is 5 but PSEUDO-FEEDBACK-RERANK is 0: blind feedback "
         "re-ranks nothing; set PSEUDO-FEEDBACK-RERANK too"},
        {"feedback re-ranking without a sample",
         "topic",
         "PSEUDO-FEEDBACK-RERANK = 20\n",
         {},
         0,
         "Warning: PSEUDO-FEEDBACK-RERANK is 20 but PSEUDO-FEEDBACK-SAMPLE is 0: blind feedback "
         "is off and nothing is re-ranked; set PSEUDO-FEEDBACK-SAMPLE too"},
        {"width below one word",
         "index",
         "SIGNATURE-WIDTH = 16\n",
         {},
         1,
         "SIGNATURE-WIDTH 16 is below 32: distances count whole 32-bit words, so every pair of "
         "signatures would be at distance 0; use 32 or more"},
        {"width not whole words",
         "index",
         "SIGNATURE-WIDTH = 72\n",
         {},
         0,
         "Warning: SIGNATURE-WIDTH 72 is not a multiple of 32: its last 8 bits never count in a "
         "distance"},
        {"an index run that finds no document, over an earlier signature file",
         "index",
         "TARGET-FORMAT = khresmoi\n",
         {},
         1,
         "No signature was written: 0 documents found in 1 input file; is "
         "TARGET-FORMAT-COMPRESSION right? (it is none, and TARGET-FORMAT is khresmoi); the "
         "previous out.sig was kept",
         "",
         true},
        // The default last query of exhaustive-docsim, 9999, stops at the
        // last record of a smaller file; a LAST that is set is checked.
        {"exhaustive search of a small file",
         "exhaustive-docsim",
         "",
         {},
         0,
         "",
         "",
         false,
         "0 Q0 D1 1 1000000 Kavrin-Exhaustive 0\n0 Q0 D3 2 999999 Kavrin-Exhaustive 10\n"
         "1 Q0 D2 1 1000000 Kavrin-Exhaustive 0\n1 Q0 D3 2 999999 Kavrin-Exhaustive 11\n"
         "2 Q0 D3 1 1000000 Kavrin-Exhaustive 0\n2 Q0 D1 2 999999 Kavrin-Exhaustive 10\n"},
        {"last query beyond the file",
         "exhaustive-docsim",
         "SEARCH-DOC-LAST = 3\n",
         {},
         1,
         "ERROR: SEARCH_DOC_LAST value (3) out of range (3).",
         "",
         false,
         ""},
        {"no search threads",
         "exhaustive-docsim",
         "SEARCH-DOC-THREADS = 0\n",
         {},
         0,
         "",
         "",
         false,
         ""},
    };
    for (const Mistake& m : cases) Check(m);
}

// The limits themselves are numbers like any other.
TEST(Mistakes, RangeLimitsAreAccepted) {
    for (const char* seed : {"2147483647", "-2147483648", "+7", "007"}) {
        SCOPED_TRACE(seed);
        Workspace s(std::string("SIGNATURE-SEED = ") + seed + "\n", false);
        RunResult r = RunKavrin(s.dir.path, {"index"});
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

// Choices are the same choice in any case, except the two exact keys, whose
// other spellings are refused above.
TEST(Mistakes, ChoicesIgnoreCaseExceptStemmerAndIndexThreading) {
    const struct {
        const char* mode;
        std::vector<std::string> settings;  // before the key's two spellings
        const char* key;
        const char* value;
        const char* spelled;
        const char* output;  // the file compared, or "" for standard output
    } cases[] = {
        {"index", {}, "TARGET-FORMAT", "wsj", "WSJ", "out.sig"},
        {"index", {}, "TARGET-FORMAT-COMPRESSION", "none", "None", "out.sig"},
        {"index", {}, "TARGET-FORMAT-FILTER", "xml", "Xml", "out.sig"},
        {"index", {"-TARGET-FORMAT", "file"}, "DOCID-FORMAT", "basename", "BaseName", "out.sig"},
        {"index", {}, "CHARMASK", "all", "ALL", "out.sig"},
        {"index", {}, "SIGNATURE-METHOD", "SKIP", "skip", "out.sig"},
        {"index", {"-SPLIT-MIN", "1", "-SPLIT-MAX", "2"}, "SPLIT-TYPE", "hard", "HARD", "out.sig"},
        {"index", {}, "TALVEN-TERMWEIGHTS", "true", "True", "out.sig"},
        {"query", {"-SEARCH-THREADS", "2"}, "SEARCH-THREADING", "multi", "MULTI", ""},
        {"topic", {}, "TOPIC-FORMAT", "wsj", "Wsj", "out.run"},
        {"exhaustive-docsim", {}, "SEARCH-DOC-NAMES", "true", "TRUE", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.spelled);
        Workspace s("", NeedsIndex(c.mode));
        std::string outputs[2];
        for (int i = 0; i < 2; ++i) {
            std::vector<std::string> args = c.settings;
            args.insert(args.begin(), c.mode);
            args.insert(args.end(), {std::string("-") + c.key, i ? c.spelled : c.value});
            RunResult r = RunKavrin(s.dir.path, args);
            ASSERT_EQ(r.status, 0) << r.err;
            outputs[i] = *c.output ? ReadFile(s.dir.file(c.output)) : r.out;
            // A signature file's header keeps SIGNATURE-METHOD as spelled:
            // the records are compared.
            if (std::string(c.output) == "out.sig")
                outputs[i].erase(0, size_t(ReadLE32(outputs[i], 0)));
        }
        EXPECT_FALSE(outputs[0].empty());
        EXPECT_EQ(outputs[1], outputs[0]);
    }
}

}  // namespace

namespace {

// The analysis settings index records beside the signature file, and the
// warnings of ranking runs whose own settings differ.
TEST(AnalysisSettings, IndexRecordsThemLoadablyBesideTheSignatureFile) {
    Workspace s("STOPLIST = stop.txt\nCHARMASK = Alpha\n", false);
    WriteFile(s.dir.file("stop.txt"), "the\nand\n");
    RunResult r = RunKavrin(s.dir.path, {"index"});
    ASSERT_EQ(r.status, 0) << r.err;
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
    EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;

    // Segmentation is recorded too, with its limits.
    r = RunKavrin(s.dir.path,
                  {"index", "-SPLIT-TYPE", "Sentence", "-SPLIT-MIN", "2", "-SPLIT-MAX", "40",
                   "-TARGET-FORMAT-FILTER", "XML", "-TALVEN-TERMWEIGHTS", "TRUE"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string written = ReadFile(s.dir.file("out.sig.config"));
    EXPECT_NE(written.find("TARGET-FORMAT-FILTER = xml\nSPLIT-TYPE = sentence\nSPLIT-MIN = 2\n"
                           "SPLIT-MAX = 40\nTALVEN-TERMWEIGHTS = true\n"),
              std::string::npos)
        << written;
    // DOCID-TEXT only when it keeps identifiers out of the terms.
    r = RunKavrin(s.dir.path, {"index", "-TARGET-FORMAT-FILTER", "Markup", "-DOCID-TEXT", "SKIP"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string skipping = ReadFile(s.dir.file("out.sig.config"));
    EXPECT_NE(
        skipping.find("TARGET-FORMAT-FILTER = markup\nDOCID-TEXT = skip\nSPLIT-TYPE = none\n"),
        std::string::npos)
        << skipping;
}

TEST(AnalysisSettings, RankingRunsWarnForEachSettingThatDiffers) {
    const std::string tail =
        "(out.sig.config): query terms are not made as the documents' terms were";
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
        Workspace s("", true);
        WriteFile(s.dir.file("stop.txt"), "the\nand\n");
        // Two records: terms of hash 1 and 2, each twice in two documents.
        WriteFile(s.dir.file("stats.bin"),
                  LE32(1) + LE32(2) + LE32(2) + LE32(2) + LE32(2) + LE32(2));
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), c.mode);
        RunResult r =
            RunKavrin(s.dir.path, args, c.mode == std::string("experimental-rf") ? "EOF\n" : "");
        EXPECT_EQ(r.status, 0) << r.err;
        std::string warnings;
        for (size_t at = 0; (at = r.err.find("Warning", at)) != std::string::npos;) {
            const size_t end = r.err.find('\n', at);
            warnings += r.err.substr(at, end - at) + "\n";
            at = end;
        }
        std::string expected;
        for (const std::string& w : c.warnings) expected += w + "\n";
        EXPECT_EQ(warnings, expected);
    }
}

TEST(AnalysisSettings, AnEditedStopListIsNoLongerTheSame) {
    Workspace s("STOPLIST = stop.txt\n", false);
    WriteFile(s.dir.file("stop.txt"), "the\nand\n");
    ASSERT_EQ(RunKavrin(s.dir.path, {"index"}).status, 0);
    WriteFile(s.dir.file("stop.txt"), "the\nand\nboats\n");
    RunResult r = RunKavrin(s.dir.path, {"query"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Warning: STOPLIST is stop.txt (crc32:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("but out.sig was indexed with stop.txt (crc32:c77ff538)"),
              std::string::npos)
        << r.err;
}

}  // namespace

namespace {

// The README is where help sends users for the keys: every key of the table
// is described there.
TEST(KeyTable, EveryKeyIsInTheReadme) {
    const std::string readme = ReadFile(std::string(KAVRIN_FIXTURES) + "/../../README.md");
    ASSERT_FALSE(readme.empty());
    for (const KeyInfo& key : KeyTable()) {
        const std::string name =
            std::string(key.name) == "TARGET-PATH-%d" ? "TARGET-PATH-2" : key.name;
        EXPECT_NE(readme.find("`" + name + "`"), std::string::npos) << name;
        if (key.kind == KEY_CHOICE) {
            EXPECT_FALSE(key.choices.empty()) << name;
        }
    }
}

// The presets are loaded as they are: they hold no key that nothing reads.
TEST(KeyTable, PresetsHoldOnlyKnownKeys) {
    const std::string configs = std::string(KAVRIN_FIXTURES) + "/../../configs/";
    for (const char* preset : {"english-adhoc.txt", "near-duplicates.txt"}) {
        SCOPED_TRACE(preset);
        ASSERT_FALSE(ReadFile(configs + preset).empty());
        TempDir dir;
        RunResult r = RunKavrin(dir.path, {"experimental-reranktop", "-config", configs + preset});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
    }
}

}  // namespace
