#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kavrin-config.h"
#include "kavrin-document.h"
#include "kavrin-process.h"
#include "kavrin-sigsettings.h"
#include "kavrin-sigwriter.h"
#include "kavrin-stats.h"
#include "kavrin-stem.h"
#include "kavrin-stop.h"
#include "superfasthash.h"
#include "test-util.h"

namespace {

struct Settings {
    const char* charmask = "alpha";
    const char* split = "none";
    const char* split_max = "0";
    const char* split_min = "0";
    const char* filter = "none";
    const char* stemmer = "none";
};

void Apply(const Settings& s) {
    ConfigOverride("CHARMASK", s.charmask);
    ConfigOverride("SPLIT-TYPE", s.split);
    ConfigOverride("SPLIT-MAX", s.split_max);
    ConfigOverride("SPLIT-MIN", s.split_min);
    ConfigOverride("TARGET-FORMAT-FILTER", s.filter);
    ConfigOverride("STEMMER", s.stemmer);
    Process_InitCfg();
    Stem_InitCfg();
}

// Segments as "term:count@begin-end ..." joined by " | ".
void Describe(void* context, const TermEntry* entries, size_t count) {
    std::string& out = *static_cast<std::string*>(context);
    if (!out.empty()) out += " | ";
    for (size_t i = 0; i < count; ++i) {
        if (i) out += ' ';
        out += std::string(entries[i].term) + ":" + std::to_string(entries[i].count) + "@" +
               std::to_string(entries[i].offset_begin) + "-" +
               std::to_string(entries[i].offset_end);
    }
}

// The text sits in a buffer of exactly its length, so that a read past its
// end is caught under AddressSanitizer.
std::string Extract(const std::string& text, bool segmented = true) {
    const std::vector<char> exact(text.begin(), text.end());
    std::string out;
    ExtractTerms(exact.data(), exact.size(), segmented, Describe, &out);
    return out;
}

Document* MakeDocument(const char* docid, const std::string& text) {
    Document* doc = NewDocument(docid);
    doc->text = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(doc->text, text.c_str(), text.size() + 1);
    doc->text_length = int32_t(text.size());
    return doc;
}

class Process : public ::testing::Test {
protected:
    void TearDown() override { Apply(Settings{}); }
};

TEST_F(Process, TermsOffsetsAndCharacterClasses) {
    struct Case {
        Settings settings;
        const char* text;
        const char* terms;
    } cases[] = {
        {{}, "Hello wo", "hello:1@0-5 wo:1@6-8"},
        {{}, "", ""},
        {{}, " \t.,;", ""},
        {{"ALNUM"}, "x86 box", "x86:1@0-3 box:1@4-7"},
        {{"alpha"}, "x86 box", "x:1@0-1 box:1@4-7"},
        // DEL and bytes above 0x7e separate even under "all"
        {{"all"}, "a.b, c:2 \177d\200\377e", "a.b,:1@0-4 c:2:1@5-8 d:1@10-11 e:1@13-14"},
        {{"alpha"}, "\xc3\xa9t\xc3\xa9", "t:1@2-3"},
        // repeated terms: smallest begin, largest end of the raw run
        {{.stemmer = "s"}, "Cats abcd Cats", "cat:2@0-14 abcd:1@5-9"},
        {{.stemmer = "s"}, "cat cats CAT", "cat:3@0-12"},
        {{.stemmer = "porter"}, "Running runs ran", "run:2@0-12 ran:1@13-16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.settings.charmask) + ": " + c.text);
        Apply(c.settings);
        EXPECT_EQ(Extract(c.text), c.terms);
    }
}

TEST_F(Process, RunsOfMoreThan127CharactersDropped) {
    Apply({});
    std::string x127(127, 'x'), y128(128, 'y');
    EXPECT_EQ(Extract("ab " + x127 + " " + y128 + " cd"),
              "ab:1@0-2 " + x127 + ":1@3-130 cd:1@260-262");
    EXPECT_EQ(Extract(y128), "");
    EXPECT_EQ(Extract(std::string(100000, 'z') + " q"), "q:1@100001-100002");
    EXPECT_EQ(Extract("q " + x127), "q:1@0-1 " + x127 + ":1@2-129");
    EXPECT_EQ(Extract(std::string(300, '.') + x127), x127 + ":1@300-427");
    EXPECT_EQ(Extract(std::string(300, '.') + x127 + "."), x127 + ":1@300-427");
}

// Without markup or splits the scan takes its faster path: every text gives
// the terms of the general scan, however its runs fall against the end of
// the buffer (texts here sit in buffers of exactly their length).
TEST_F(Process, PlainScanGivesTheTermsOfTheGeneralScan) {
    const char* words[] = {"a",       "of",       "river",     "Rivers",
                           "abcdefg", "abcdefgh", "abcdefghi", "internationalisation",
                           "the",     "x1y2",     "OF"};
    unsigned state = 7;
    for (const char* stemmer : {"none", "porter"}) {
        for (int round = 0; round < 200; ++round) {
            // Every fourth text spans several blocks of 64 bytes.
            const char* charmask = round % 3 == 0 ? "alnum" : round % 3 == 1 ? "alpha" : "all";
            std::string text;
            const int count = 1 + round % 9 + (round % 4 == 0 ? 40 : 0);
            for (int w = 0; w < count; ++w) {
                state = state * 1103515245u + 12345u;
                if (w || (state >> 20) % 2) text += (state >> 24) % 3 ? " " : ".,\n";
                text += words[(state >> 8) % (sizeof words / sizeof words[0])];
            }
            const std::vector<char> exact(text.begin(), text.end());
            std::string plain, general;
            Apply({.charmask = charmask, .stemmer = stemmer});
            ExtractTerms(exact.data(), exact.size(), true, Describe, &plain);
            Apply({.charmask = charmask,
                   .split = "hard",
                   .split_max = "100000",
                   .split_min = "1",
                   .stemmer = stemmer});
            ExtractTerms(exact.data(), exact.size(), true, Describe, &general);
            ASSERT_EQ(plain, general) << stemmer << " " << charmask << " \"" << text << "\"";
        }
    }
}

TEST_F(Process, MarkupFilter) {
    struct Case {
        const char* charmask;
        const char* text;
        const char* terms;
    } cases[] = {
        {"alpha", "<b>bold</b> AT&amp;T", "bold:1@3-7 at:1@12-14 t:1@19-20"},
        // an unterminated reference swallows text up to the next tag
        {"alpha", "a &b c <d> e", "a:1@0-1 e:1@11-12"},
        {"alpha", "a &b c; d", "a:1@0-1 d:1@8-9"},
        // "&" inside a tag starts no reference; ";" outside one is ordinary
        {"alpha", "<p&>q;r", "q:1@4-5 r:1@6-7"},
        {"all", "a>b x<y>z p;q", "a>b:1@0-3 x:1@4-5 z:1@8-9 p;q:1@10-13"},
        {"all", "<a href=\"x\">link</a>&lt;", "link:1@12-16"},
        // a tag opened inside a reference ends the reference
        {"alpha", "&x<y>z", "z:1@5-6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Apply({.charmask = c.charmask, .filter = "XML"});
        EXPECT_EQ(Extract(c.text), c.terms);
    }
    // Without the filter markup is text.
    Apply({});
    EXPECT_EQ(Extract("<b>x</b>&amp;"), "b:2@1-7 x:1@3-4 amp:1@9-12");
}

// "markup" skips only what can be markup: a "<" before a letter, "/", "!" or
// "?", and a whole "&name;", "&#123;" or "&#x1F;". Any other "<" or "&" is
// text, a term character or not by CHARMASK, and the text after it counts.
TEST_F(Process, MarkupFilterKeepsTextThatIsNoMarkup) {
    struct Case {
        const char* charmask;
        const char* text;
        const char* terms;
    } cases[] = {
        {"alnum", "AT&T", "at:1@0-2 t:1@3-4"},
        {"alnum", "Procter & Gamble", "procter:1@0-7 gamble:1@10-16"},
        {"alnum", "a < b", "a:1@0-1 b:1@4-5"},
        {"alnum", "1<2 a<", "1:1@0-1 2:1@2-3 a:1@4-5"},
        {"alnum", "x&amp;y", "x:1@0-1 y:1@6-7"},
        {"alnum", "x&#123;y", "x:1@0-1 y:1@7-8"},
        {"alnum", "x&#x1F;y &#X1f;z", "x:1@0-1 y:1@7-8 z:1@15-16"},
        {"alnum", "&unterminated text", "unterminated:1@1-13 text:1@14-18"},
        {"alnum", "<b>bold</b>", "bold:1@3-7"},
        {"alnum", "a<!-- c -->b", "a:1@0-1 b:1@11-12"},
        {"alnum", "<?xml ?>q", "q:1@8-9"},
        // references that do not close, or hold what none can, are text
        {"alnum", "&#; &#x; &#12a; &1a; &a-b;",
         "x:1@6-7 12a:1@11-14 1a:1@17-19 a:1@22-23 b:1@24-25"},
        {"alnum", "x&#12", "x:1@0-1 12:1@3-5"},
        // the look for a reference stops at the next "&"
        {"alnum", "&a&b;c", "a:1@1-2 c:1@5-6"},
        // "&" inside a tag is the tag's
        {"alnum", "<p &x>q", "q:1@6-7"},
        {"all", "AT&T x < y &lt;z", "at&t:1@0-4 x:1@5-6 <:1@7-8 y:1@9-10 z:1@15-16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Apply({.charmask = c.charmask, .filter = "Markup"});
        EXPECT_EQ(Extract(c.text), c.terms);
    }
    // The same text under "xml" loses everything after the bare "&".
    Apply({.charmask = "alnum", .filter = "xml"});
    EXPECT_EQ(Extract("AT&T and Procter & Gamble"), "at:1@0-2");
}

TEST_F(Process, Segmentation) {
    struct Case {
        Settings settings;
        const char* text;
        const char* segments;
    } cases[] = {
        // hard: the repeated a does not count towards the limit
        {{.split = "hard", .split_max = "3"}, "a b a c d", "a:2@0-5 b:1@2-3 c:1@6-7 | d:1@8-9"},
        {{.split = "HARD", .split_max = "1"}, "a a b", "a:1@0-1 | a:1@2-3 | b:1@4-5"},
        {{.split = "hard", .split_max = "0", .split_min = "5"},
         "a b a",
         "a:1@0-1 | b:1@2-3 | a:1@4-5"},
        {{.split = "hard", .split_max = "2", .split_min = "1"},
         "a. b. c. d",
         "a:1@0-1 b:1@3-4 | c:1@6-7 d:1@9-10"},
        // sentence: a full stop ends a segment once it has split_min terms
        {{.split = "sentence", .split_max = "100", .split_min = "2"},
         "One. Two three. Four.",
         "one:1@0-3 two:1@5-8 three:1@9-14 | four:1@16-20"},
        {{.split = "sentence", .split_max = "2", .split_min = "1"},
         "a b c. d",
         "a:1@0-1 b:1@2-3 | c:1@4-5 | d:1@7-8"},
        {{.split = "sentence", .split_max = "100", .split_min = "0"},
         ". . a. . b",
         "a:1@4-5 | b:1@9-10"},
        // negative settings are huge when compared unsigned: never reached
        {{.split = "hard", .split_max = "-1"}, "a b c", "a:1@0-1 b:1@2-3 c:1@4-5"},
        {{.split = "sentence", .split_max = "-1", .split_min = "-1"},
         "a. b. c.",
         "a:1@0-1 b:1@3-4 c:1@6-7"},
        // a run open at a boundary belongs to the next segment
        {{.charmask = "all", .split = "sentence", .split_max = "100", .split_min = "1"},
         "x y.z w",
         "x:1@0-1 | y.z:1@2-5 w:1@6-7"},
        // full stops inside markup count too
        {{.split = "sentence", .split_max = "100", .split_min = "1", .filter = "xml"},
         "a <b.> c &x.; d",
         "a:1@0-1 | c:1@7-8 | d:1@14-15"},
        {{.split = "NONE", .split_max = "1"}, "a b", "a:1@0-1 b:1@2-3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.settings.split) + " max " + c.settings.split_max + " min " +
                     c.settings.split_min + ": " + c.text);
        Apply(c.settings);
        EXPECT_EQ(Extract(c.text), c.segments);
        // Termstats mode never segments.
        Settings whole = c.settings;
        whole.split = "none";
        Apply(whole);
        std::string unsegmented = Extract(c.text);
        Apply(c.settings);
        EXPECT_EQ(Extract(c.text, false), unsegmented);
    }
}

TEST_F(Process, StopWordsDropped) {
    TempDir dir;
    WriteFile(dir.file("stop.txt"), "procstopword\n");
    ConfigOverride("STOPLIST", dir.file("stop.txt").c_str());
    Apply({.stemmer = "s"});
    Stop_InitCfg();
    ConfigOverride("unset", "STOPLIST");
    EXPECT_EQ(Extract("ProcStopWords keep procstopword kept"), "keep:1@14-18 kept:1@32-36");
    char term[] = "PROCSTOPWORDS";
    EXPECT_FALSE(NormaliseTerm(term));
    EXPECT_STREQ(term, "procstopword");
    char kept[] = "Ponies";
    EXPECT_TRUE(NormaliseTerm(kept));
    EXPECT_STREQ(kept, "pony");
}

TEST_F(Process, ThreadsExtractIndependently) {
    Apply({.charmask = "alnum",
           .split = "sentence",
           .split_max = "5",
           .split_min = "2",
           .filter = "xml",
           .stemmer = "porter"});
    std::string text;
    for (int i = 0; i < 200; ++i)
        text += "<p>Generalizations of relational x" + std::to_string(i) + " hopping. &amp; ";
    const std::string expected = Extract(text);
    std::vector<std::thread> pool;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 6; ++t)
        pool.emplace_back([&] {
            for (int i = 0; i < 5; ++i) mismatches += Extract(text) != expected;
        });
    for (std::thread& th : pool) th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(Process, CharmaskTable) {
    int32_t table[256];
    FillCharmask("Alpha", table);
    EXPECT_TRUE(table[int('a')] && table[int('Z')] && !table[int('0')] && !table[int('_')] &&
                !table[0xe9]);
    FillCharmask("alnum", table);
    EXPECT_TRUE(table[int('a')] && table[int('9')] && !table[int('-')]);
    FillCharmask("all", table);
    int count = 0;
    for (int c = 0; c < 256; ++c) count += table[c] != 0;
    EXPECT_EQ(count, 0x7e - 0x21 + 1);
    EXPECT_TRUE(!table[int(' ')] && !table[0x7f] && table[int('!')] && table[int('~')]);
    FillCharmask(nullptr, table);
    for (int c = 0; c < 256; ++c) EXPECT_EQ(table[c], 0);
}

TEST_F(Process, SegmentationLimitsCheckedAtStartUp) {
    TempDir dir;
    WriteFile(dir.file("config.txt"), "");
    RunResult r = RunKavrin(dir.path, {"index", "-SPLIT-TYPE", "hard", "-SPLIT-MIN", "2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "SPLIT-MAX is required when SPLIT-TYPE is hard\n");
}

TEST_F(Process, SegmentationNeedsBothLimits) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh store without the keys
    EXPECT_EXIT(
        {
            ConfigOverride("SPLIT-TYPE", "hard");
            ConfigOverride("SPLIT-MIN", "1");
            Process_InitCfg();
        },
        ::testing::ExitedWithCode(1), "SPLIT-MAX is required when SPLIT-TYPE is hard");
    EXPECT_EXIT(
        {
            ConfigOverride("SPLIT-TYPE", "Sentence");
            ConfigOverride("SPLIT-MAX", "10");
            Process_InitCfg();
        },
        ::testing::ExitedWithCode(1), "SPLIT-MIN is required when SPLIT-TYPE is Sentence");
}

// The write ring and the statistics table serve one run per process, so the
// runs through ProcessFile below each start in a fresh process; a mismatch
// is reported on stderr and fails the exit status.
bool Check(bool ok, const std::string& what) {
    if (!ok) std::fprintf(stderr, "mismatch: %s\n", what.c_str());
    return ok;
}

bool IndexRun(const std::string& path) {
    ConfigOverride("SIGNATURE-WIDTH", "64");
    ConfigOverride("SIGNATURE-DENSITY", "4");
    ConfigOverride("MAX-DOCNAME-LENGTH", "7");
    ConfigOverride("SIGNATURE-METHOD", "TRADITIONAL");
    ConfigOverride("SIGNATURE-PATH", path.c_str());
    Signature_InitCfg();
    Apply({.split = "hard", .split_max = "2"});
    SignatureCache* cache = NewSignatureCache(CACHE_OWNER, WITH_TERM_CACHE);
    ProcessFile(cache, MakeDocument("doc-1", "A b a c. d e f"));
    ProcessFile(cache, MakeDocument("empty", ".;, "));
    ProcessFile(cache, MakeDocument("doc-2", "b a"));
    SignatureClose();
    DestroySignatureCache(cache);

    const std::string file = ReadFile(path);
    const size_t record = 7 + 33 + 8;
    if (!Check(file.size() == 88 + 5 * record, "file size " + std::to_string(file.size())))
        return false;
    // unique, text_length, total, quality, offset_begin, offset_end
    struct Expected {
        const char* name;
        int32_t fields[6];
    } expected[] = {
        {"doc-1", {2, 14, 2, 14, 0, 3}},    // A b
        {"doc-1", {2, 14, 2, 14, 4, 7}},    // a c
        {"doc-1", {2, 14, 2, 14, 9, 12}},   // d e
        {"doc-1", {1, 14, 1, 14, 13, 14}},  // f
        {"doc-2", {2, 3, 2, 3, 0, 3}},      // b a
    };
    bool ok = true;
    for (size_t k = 0; k < 5; ++k) {
        const size_t at = 88 + k * record;
        std::string name = expected[k].name;
        name.resize(8, '\0');
        ok &= Check(file.compare(at, 8, name) == 0, "name of record " + std::to_string(k));
        for (int f = 0; f < 8; ++f) {
            int32_t want = f < 6 ? expected[k].fields[f] : 0;
            int32_t got = ReadLE32(file, at + 8 + 4 * size_t(f));
            ok &=
                Check(got == want, "record " + std::to_string(k) + " field " + std::to_string(f) +
                                       ": " + std::to_string(got) + " != " + std::to_string(want));
        }
    }
    // The segment "A b" has the terms, counts and length of the document "b a".
    ok &= Check(file.compare(88 + 40, 8, file, 88 + 4 * record + 40, 8) == 0, "segment bits");
    return ok;
}

bool TermstatsRun(const std::string& path) {
    ConfigOverride("TERMSTATS-SIZE", "100");
    ConfigOverride("TERMSTATS-PATH-OUTPUT", path.c_str());
    Apply({.split = "hard", .split_max = "1"});  // ignored without a cache
    ProcessFile(nullptr, MakeDocument("d1", "a b a c"));
    ProcessFile(nullptr, MakeDocument("d2", ""));
    ProcessFile(nullptr, MakeDocument("d3", "c C d a"));
    WriteStats();
    // Only terms of more than one document are written, in order of first
    // occurrence: a (2 documents, 3 times), c (2, 3).
    std::string a = "a", c = "c";
    std::string expected = LE32(int32_t(SuperFastHash(a.data(), 1))) + LE32(2) + LE32(3) +
                           LE32(int32_t(SuperFastHash(c.data(), 1))) + LE32(2) + LE32(3);
    return Check(ReadFile(path) == expected, "termstats file");
}

TEST_F(Process, IndexModeWritesOneSignaturePerSegment) {
    TempDir dir;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(IndexRun(dir.file("sigs")) ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST_F(Process, TermstatsModeCountsEachDocumentOnceUnsegmented) {
    TempDir dir;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(TermstatsRun(dir.file("stats")) ? 0 : 1), ::testing::ExitedWithCode(0),
                "");
}

}  // namespace

namespace {

// Extraction on a thread of its own, whose word memory starts empty.
std::string ExtractOnFreshThread(const std::string& text) {
    std::string out;
    std::thread([&] { out = Extract(text); }).join();
    return out;
}

}  // namespace

// Words are normalised once per thread and remembered across documents;
// what is remembered must follow a change of stemmer or stop list.
TEST_F(Process, RememberedWordsFollowTheRules) {
    const std::string text = "Running cats ponies RUNNING cats zqxstopwords";
    for (const char* stemmer : {"none", "s", "porter", "none"}) {
        SCOPED_TRACE(stemmer);
        Apply({.stemmer = stemmer});
        EXPECT_EQ(Extract(text), ExtractOnFreshThread(text));
    }
    TempDir dir;
    WriteFile(dir.file("stop.txt"), "zqxstopword\n");
    ConfigOverride("STOPLIST", dir.file("stop.txt").c_str());
    Apply({.stemmer = "s"});
    const std::string before = Extract(text);
    Stop_InitCfg();
    ConfigOverride("unset", "STOPLIST");
    EXPECT_NE(Extract(text), before);
    EXPECT_EQ(Extract(text), "running:2@0-27 cat:2@8-32 pony:1@13-19");
}

// A document with more distinct words than the word memory keeps between
// documents, then more documents: every count and offset as a fresh
// thread finds them, also for the common words the memory keeps (here
// "Cats", "running" and the stop word "the", met in every stretch of text).
TEST_F(Process, ManyDistinctWords) {
    TempDir dir;
    WriteFile(dir.file("stop.txt"), "the\n");
    ConfigOverride("STOPLIST", dir.file("stop.txt").c_str());
    Stop_InitCfg();
    Apply({.charmask = "alnum", .stemmer = "porter"});
    std::string big, mixed;
    for (int w = 0; w < 90000; ++w) big.append("w").append(std::to_string(w % 70000)).append(" ");
    for (int w = 0; w < 90000; ++w)
        mixed.append(w % 3 ? "x" : "the Cats running x").append(std::to_string(w)).append(" ");
    const std::string small = "w1 w69999 fresh words w12345 w1";
    const std::string common = "running x3 x89999 The cats Running x90000 w1 the";
    const std::string* texts[] = {&big, &small, &big, &mixed, &common, &mixed, &small, &common};
    for (const std::string* text : texts) {
        EXPECT_TRUE(Extract(*text) == ExtractOnFreshThread(*text));
    }
    ConfigOverride("unset", "STOPLIST");
    Stop_Reset();
}
