// Configuration mistakes in keys, command-line forms, values, numbers and
// settings, each run through the real binary: every one ends with its
// message (an error and status 1, or a warning and a run that goes on), none
// passes in silence.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavrin-keys.h"
#include "mistakes-test-util.h"
#include "test-util.h"

namespace {

// Feeds wrong settings to kavrin and holds it to the exact wording of its answer. Four tests are
// tables of Mistake rows passed one by one to Check: keys and argument forms, values outside a
// list of choices, numbers, and settings that are well formed but useless or contradictory. The
// tests between them cover the opposite side, input that must be accepted without complaint, and
// run kavrin directly in a Workspace. The last two tie the table of known keys to the README and
// to the preset files, so a new or renamed key has to be carried through to both.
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
    // The include rows differ in their ending on purpose: sub/extra.txt and ./extra.txt contain a
    // slash and are looked up as paths only, whereas english-adhok is a bare name and its message
    // must also mention the preset directory. For numbered inputs the count starts at 2, so
    // TARGET-PATH-1 is unknown, and TARGET-PATH-3 without TARGET-PATH-2 is a known key that is
    // never reached.
    for (const Mistake& m : cases) Check(m);
}

// Keys that only other modes use must count as known in an index run, so that one file can serve
// all modes. A key added to the program belongs in this list too, with a value its checks accept,
// since a refused value would end the run before the point of the test.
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
    // Checked along with the warning below, because a run that stopped early on some error could
    // also be free of warnings.
    EXPECT_EQ(r.status, 0) << r.err;
    // Only the word Warning is searched for: a good index run also writes ordinary messages to
    // standard error, such as the number of signatures written, so the stream is not empty.
    EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
}

// The message lists the accepted values in a fixed order, with "or" before the last. Adding a
// choice to a key therefore means changing its row here as well.
TEST(Mistakes, ValuesThatNameNoChoice) {
    // Each key is tried in a mode that reads it, such as TOPIC-FORMAT under topic. Several values
    // are near misses: gzip where gz is meant, trec, which TOPIC-FORMAT takes but TARGET-FORMAT
    // does not, and yes, 1 and on for switches that know only true and false. Porter and Multi are
    // refused for their capital letter alone, because STEMMER and INDEX-THREADING are compared
    // exactly, unlike the keys of ChoicesIgnoreCaseExceptStemmerAndIndexThreading.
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

// A number setting must be a decimal integer as a whole and fit in 32 signed bits. The message
// repeats the text as it was written, so the user can find it in the file or on the command line.
TEST(Mistakes, NumbersOutsideTheRangeOrNotNumbers) {
    // 2147483648 and -2147483649 lie one step outside the range, whose limits
    // RangeLimitsAreAccepted shows to be valid. 4294967296 is 2 to the power 32, which would
    // become 0 if its upper bits were simply dropped. 99999999999999999999 does not fit in 64 bits
    // either, so reading into a wider type first is not enough to catch it. In "4 # one in four"
    // the text after the number is part of the value, since # starts a comment only at the
    // beginning of a line; a reader that stopped at the first non-digit would quietly take 4.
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

// These values pass the checks of form and fail only for what they would lead to. Where the run
// could do nothing useful the answer is an error with status 1; where it still gives a result but
// ignores part of the settings, it is a warning with status 0.
TEST(Mistakes, SettingsThatCannotDoWhatWasMeant) {
    // Shared by the five modes that turn text into terms here: index, termstats, query, topic and
    // experimental-rf. They must all refuse a missing CHARMASK in the same words.
    const std::string no_charmask =
        "CHARMASK unspecified: no byte would be a term character; set alpha, alnum or all";
    // Expected from index, query and topic alike. The row with a directory as the path spells its
    // message out, because the reason in the middle differs while the advice stays the same.
    const std::string no_stats =
        "Cannot read TERMSTATS-PATH none.stats: No such file or directory; run termstats to make "
        "it, or remove the key to rank without collection statistics";
    // A key named after the message is left out of the shared configuration, which is how
    // "unspecified" is told apart from "is 0". Distances use whole 32-bit words: width 16 holds
    // none and is refused, while 72 is two words and 8 bits over, so it runs with a warning about
    // those 8. The two feedback settings work only as a pair, so either one alone draws a warning
    // that names the other.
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
    // The exhaustive rows rest on a file of three records, numbered 0 to 2. SEARCH-DOC-LAST = 3 is
    // therefore the first number out of range, although the larger default is cut down to the last
    // record without an error. In the expected lines the score counts down from 1000000 by rank,
    // so second place gets 999999 whatever its distance, which stands at the end.
    for (const Mistake& m : cases) Check(m);
}

// The limits themselves are numbers like any other.
TEST(Mistakes, RangeLimitsAreAccepted) {
    // The first two are the ends of the signed 32-bit range. The others show that a plus sign and
    // leading zeros are part of a valid number.
    for (const char* seed : {"2147483647", "-2147483648", "+7", "007"}) {
        SCOPED_TRACE(seed);
        Workspace s(std::string("SIGNATURE-SEED = ") + seed + "\n", false);
        RunResult r = RunKavrin(s.dir.path, {"index"});
        // Only acceptance is tested: the signatures are not compared, so this does not show which
        // seed a spelling produced.
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

// Choices are the same choice in any case, except the two exact keys, whose
// other spellings are refused above.
TEST(Mistakes, ChoicesIgnoreCaseExceptStemmerAndIndexThreading) {
    // A row names one key with its usual value and a second spelling that differs only in case.
    // STEMMER and INDEX-THREADING are missing because their other spellings are errors. A new key
    // with a list of choices needs a row here if it ignores case, or one in ValuesThatNameNoChoice
    // if it does not.
    const struct {
        const char* mode;
        // Both runs get these alike, so the spelling of the one value is the only difference
        // between them.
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
        // One workspace serves both runs, so they read the same documents and, where needed, the
        // same index.
        Workspace s("", NeedsIndex(c.mode));
        std::string outputs[2];
        // Run 0 uses the usual value and run 1 the other spelling.
        for (int i = 0; i < 2; ++i) {
            // A copy, since the mode and the key are added to it and the row's own list must stay
            // the same for the second run.
            std::vector<std::string> args = c.settings;
            args.insert(args.begin(), c.mode);
            // The key goes last, where it overrides the same key in config.txt. For the SPLIT-TYPE
            // row, run 1 becomes: index -SPLIT-MIN 1 -SPLIT-MAX 2 -SPLIT-TYPE HARD.
            args.insert(args.end(), {std::string("-") + c.key, i ? c.spelled : c.value});
            RunResult r = RunKavrin(s.dir.path, args);
            // A failed run ends the whole test here, because comparing what it left behind would
            // only add a misleading second failure.
            ASSERT_EQ(r.status, 0) << r.err;
            // The file has to be read before the next run, which writes to the same name. For
            // out.sig the number at offset 0 then says how many bytes to cut from the front, so
            // that only the records remain.
            outputs[i] = *c.output ? ReadFile(s.dir.file(c.output)) : r.out;
            // A signature file's header keeps SIGNATURE-METHOD as spelled:
            // the records are compared.
            if (std::string(c.output) == "out.sig")
                outputs[i].erase(0, size_t(ReadLE32(outputs[i], 0)));
        }
        // Two empty results would be equal and prove nothing. This also catches a signature file
        // that has a header but no records after it.
        EXPECT_FALSE(outputs[0].empty());
        EXPECT_EQ(outputs[1], outputs[0]);
    }
}

}  // namespace

namespace {

// The README is where help sends users for the keys: every key of the table
// is described there.
TEST(KeyTable, EveryKeyIsInTheReadme) {
    const std::string readme = ReadFile(std::string(KAVRIN_FIXTURES) + "/../../README.md");
    // With an empty text every key below would be reported as missing, which would hide the real
    // cause.
    ASSERT_FALSE(readme.empty());
    for (const KeyInfo& key : KeyTable()) {
        // The table holds the numbered inputs as one pattern, TARGET-PATH-%d. The README cannot
        // contain that text as a key, so its first real instance is looked up; numbering begins at
        // 2 because the first input is plain TARGET-PATH.
        const std::string name =
            std::string(key.name) == "TARGET-PATH-%d" ? "TARGET-PATH-2" : key.name;
        // The backquotes on both sides demand the exact name. Without them TARGET-PATH would count
        // as described wherever TARGET-PATH-2 is.
        EXPECT_NE(readme.find("`" + name + "`"), std::string::npos) << name;
        // A key of this kind is checked against its list, and messages and help print that list,
        // so an empty one would leave no valid value to offer.
        if (key.kind == KEY_CHOICE) {
            EXPECT_FALSE(key.choices.empty()) << name;
        }
    }
}

// The presets are loaded as they are: they hold no key that nothing reads.
TEST(KeyTable, PresetsHoldOnlyKnownKeys) {
    const std::string configs = std::string(KAVRIN_FIXTURES) + "/../../configs/";
    // The names are listed by hand, so a new preset is checked only once it is added here.
    for (const char* preset : {"english-adhoc.txt", "near-duplicates.txt"}) {
        SCOPED_TRACE(preset);
        // An empty preset would hold no unknown key and pass without having been tested.
        ASSERT_FALSE(ReadFile(configs + preset).empty());
        // The directory has no config.txt, so the settings come from the preset alone. It must
        // therefore bring the signature keys that every mode requires, or the run would end with
        // status 1.
        TempDir dir;
        // This mode stops once the configuration is loaded, so the documents and output paths that
        // a preset names need not exist.
        RunResult r = RunKavrin(dir.path, {"experimental-reranktop", "-config", configs + preset});
        EXPECT_EQ(r.status, 0) << r.err;
        // The notice that config.txt was not found is expected on this stream and does not contain
        // the word searched for.
        EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
    }
}

}  // namespace
