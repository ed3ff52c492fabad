// TREC topic files: the ad hoc, web track and NTCIR forms, field choices,
// and topic runs over them through the real binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kavrin-trectopics.h"
#include "test-util.h"

namespace {

// "id|title|desc|narr" for every topic, to compare whole parses at once.
std::string Summary(const std::string& text) {
    // One line per topic in parse order, so a missing, extra or reordered topic changes the string
    // as much as a wrong field does. A field the topic lacks leaves its place between the bars
    // empty, as in "152|lighthouse keeper||", and a text with no usable topic gives "".
    std::string out;
    for (const TrecTopic& t : ParseTrecTopics(text, "topics"))
        out += t.id + "|" + t.title + "|" + t.desc + "|" + t.narr + "\n";
    return out;
}

// Each case compares the Summary of a whole text. An empty `expected` means the parse must yield
// no topic at all; elsewhere a faulty block must drop out without disturbing its neighbours: of
// three unclosed blocks numbered 1, not at all and 3, just 1 and 3 come out.
TEST(TrecTopics, EveryForm) {
    struct Case {
        const char* form;
        const char* text;
        const char* expected;
    } cases[] = {
        {"early ad hoc: head, domain, Topic: label, unclosed tags, extra sections",
         "<top>\n<head> Tipster Topic Description\n<num> Number: 051\n<dom> Domain: Travel\n\n"
         "<title> Topic: Night Trains\n\n<desc> Description:\nDocument describes a night\n"
         "train route.\n\n<smry> Summary:\nShort.\n\n<narr> Narrative:\nA relevant document "
         "names the route.\n\n<con> Concept(s):\n1. sleeper\n</top>\n",
         "051|Night Trains|Document describes a night train route.|A relevant document names "
         "the route.\n"},
        {"robust: labels, trailing blanks, several topics, blank lines between",
         "<top>\n<num> Number: 301 \n<title> Tea Gardens \n\n<desc> Description: \nWhere "
         "is tea grown?\n\n<narr> Narrative: \nAny region.\n</top>\n\n\n<top>\n\n<num> "
         "Number: 302\n<title> Kite Festivals\n\n<desc> Description:\nKites.\n\n<narr> "
         "Narrative:\nAll kites.\n\n</top>\n",
         "301|Tea Gardens|Where is tea grown?|Any region.\n302|Kite Festivals|Kites.|All "
         "kites.\n"},
        {"closing tags present, CR LF line ends",
         "<top>\r\n<num>Number: 7</num>\r\n<title>harbour cranes</title>\r\n<desc>\r\n"
         "Description: cranes at a harbour</desc>\r\n</top>\r\n",
         "7|harbour cranes|cranes at a harbour|\n"},
        {"web track XML: number attribute, query, description, subtopics, references",
         "<webtrack2012>\n<topic number=\"151\" type=\"faceted\">\n  <query>tide &amp; "
         "moon</query>\n  <description>How does the moon move the tides?\n  </description>\n"
         "  <subtopic number=\"1\" type=\"inf\">spring tides</subtopic>\n</topic>\n"
         "<topic number='152'><query>lighthouse keeper</query></topic>\n</webtrack2012>\n",
         "151|tide & moon|How does the moon move the tides?|\n152|lighthouse keeper||\n"},
        {"NTCIR: upper-case tags with attributes",
         "<TOPIC>\n<NUM>0003</NUM>\n<TITLE CASE=\"b\">paper cranes</TITLE>\n<DESC>Folding "
         "paper cranes.</DESC>\n<NARR>Instructions count.</NARR>\n</TOPIC>\n",
         "0003|paper cranes|Folding paper cranes.|Instructions count.\n"},
        {"a '<' that opens no tag stays text; no closing </top> at the end",
         "<top>\n<num> Number: 9\n<title> a < b and 3<4\n", "9|a < b and 3<4||\n"},
        {"a block without an identifier is left out, the next one is read",
         "<top>\n<title> lost\n</top>\n<top><num>10<title>kept</top>\n", "10|kept||\n"},
        {"text outside topic blocks is ignored", "intro <title> no </title>\n", ""},
        {"unclosed blocks: the one between two numbered ones takes neither <num>",
         "<top><num>1<title>a\n<top><title>b\n<top><num>3<title>c\n", "1|a||\n3|c||\n"},
        {"unclosed blocks: a <num> after the title is still its own block's",
         "<top><title>a<num>2\n<top><title>b\n", "2|a||\n"},
        {"a <num> between closed blocks belongs to neither",
         "<top><title>a</top>\n<num>2\n<top><title>b</top>\n", ""},
        {"two <num> in one block (a lost <top>) are not merged: left out",
         "<top><num>1<title>a\n<num>2<title>b\n</top><top><num>3<title>c</top>", "3|c||\n"},
        {"an identifier of several words: its first word",
         "<top><num> Number: 7 8\n<title>a</top><topic number=\" 9  x\"><query>b</topic>",
         "7|a||\n9|b||\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form);
        EXPECT_EQ(Summary(c.text), c.expected);
    }
}

// ParseTopicFields turns the setting into flags, and TrecTopicQuery joins the chosen texts with
// one blank. The order in the setting does not count: "desc+title" gives "t d", just as
// "title+desc" does. A null setting acts as "title".
TEST(TrecTopics, FieldChoicesMakeTheQuery) {
    // The tags are unclosed, so each field ends at the next tag, and the labels "Description:" and
    // "Narrative:" must be gone for "d" and "n" to match. Taking [0] needs the parse to return at
    // least one topic.
    const TrecTopic topic = ParseTrecTopics(
        "<top><num>1<title>t<desc>Description: d<narr>Narrative: n</top>", "topics")[0];
    const struct {
        const char* fields;
        const char* query;
    } cases[] = {{nullptr, "t"},
                 {"title", "t"},
                 {"desc", "d"},
                 {"narr", "n"},
                 {"title+desc", "t d"},
                 {"desc+title", "t d"},
                 {"title+desc+narr", "t d n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields ? c.fields : "(absent)");
        EXPECT_EQ(TrecTopicQuery(topic, ParseTopicFields(c.fields)), c.query);
    }
    // A chosen field without text adds nothing, not even the joining blank: title and description
    // give "t" rather than "t ". With the description alone the query is empty, the case for which
    // TopicRunsEndToEnd expects a warning.
    TrecTopic no_desc = topic;
    no_desc.desc.clear();
    EXPECT_EQ(TrecTopicQuery(no_desc, TOPIC_TITLE | TOPIC_DESC), "t");
    EXPECT_EQ(TrecTopicQuery(no_desc, TOPIC_DESC), "");
}

// Leading blanks and line feeds are skipped, and an upper-case tag with attributes counts too, but
// the tag must come first: "101 <top>" is refused although it contains one.
TEST(TrecTopics, RecognisesTopicFiles) {
    EXPECT_TRUE(LooksLikeTrecTopics("\n\n  <top>\n<num> 1"));
    EXPECT_TRUE(LooksLikeTrecTopics("<TOPIC number=\"2\">"));
    EXPECT_FALSE(LooksLikeTrecTopics("101 <top> is a word here\n"));
    EXPECT_FALSE(LooksLikeTrecTopics(""));
}

// A small indexed collection in a temporary directory.
struct TopicRunFixture {
    TempDir dir;
    // Builds the index on construction, so a test only has to write `topics` and start a `topic`
    // run. The relative paths in config.txt resolve because RunKavrin starts the binary inside
    // `dir`.
    TopicRunFixture() {
        WriteFile(dir.file("c.trec"),
                  "<DOC><DOCNO>d1</DOCNO>tea gardens grow tea on hills</DOC>\n"
                  "<DOC><DOCNO>d2</DOCNO>kite festivals fly kites in wind</DOC>\n"
                  "<DOC><DOCNO>d3</DOCNO>harbour cranes lift boxes</DOC>\n");
        // TOPIC-OUTPUT-K = 1 leaves one line per ranked topic, so a test can tell the best
        // document from the start of that line. TOPIC-FORMAT is not set here; the runs pass it as
        // an argument.
        WriteFile(dir.file("config.txt"),
                  "TARGET-FORMAT = wsj\nTARGET-PATH = c.trec\nCHARMASK = alnum\n"
                  "SIGNATURE-PATH = c.sig\nSIGNATURE-WIDTH = 256\nSIGNATURE-DENSITY = 7\n"
                  "SIGNATURE-METHOD = TRADITIONAL\nMAX-DOCNAME-LENGTH = 16\n"
                  "SIGNATURE-CACHE-SIZE = 1\nTOPIC-PATH = topics\nTOPIC-OUTPUT-PATH = run\n"
                  "TOPIC-OUTPUT-K = 1\n");
        // ASSERT_EQ returns from its function and cannot be used in a constructor, so a failed
        // index is recorded here and the test body still runs.
        EXPECT_EQ(RunKavrin(dir.path, {"index"}).status, 0);
    }
};

TEST(TrecTopics, TopicRunsEndToEnd) {
    TopicRunFixture f;
    // Topic 301 has a title that fits d1 and a description that fits d2, so the first document
    // shows which field was used. Topic 302 has no description, which leaves it without a query in
    // the second run.
    WriteFile(f.dir.file("topics"),
              "<top>\n<num> Number: 301\n<title> tea gardens\n<desc> Description:\nkites\n"
              "</top>\n<top>\n<num> Number: 302\n<title> harbour cranes\n</top>\n");
    RunResult r = RunKavrin(f.dir.path, {"topic", "-TOPIC-FORMAT", "trec"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string run = ReadFile(f.dir.file("run"));
    // The trailing blank is part of the comparison, so a longer name such as d10 would not pass
    // for d1.
    EXPECT_EQ(run.substr(0, run.find('\n')).substr(0, 10), "301 Q0 d1 ");
    EXPECT_NE(run.find("\n302 Q0 d3 "), std::string::npos) << run;

    // The description alone ranks the kite document first.
    r = RunKavrin(f.dir.path, {"topic", "-TOPIC-FORMAT", "trec", "-TOPIC-FIELDS", "desc"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(f.dir.file("run")).substr(0, 10), "301 Q0 d2 ");
    EXPECT_NE(r.err.find("Warning: topic 302 of topics has no text in TOPIC-FIELDS desc"),
              std::string::npos)
        << r.err;
}

// A malformed block gets one warning naming the file and its own offset;
// the run holds the one topic left (TOPIC-OUTPUT-K is 1).
TEST(TrecTopics, MalformedBlocksAreReported) {
    TopicRunFixture f;
    const struct {
        const char* topics;
        const char* warning;
        const char* run;  // the start of the run's one line: "id Q0 docno "
    } cases[] = {
        {"<top>\n<title> tea\n<top>\n<num> 302\n<title> harbour cranes\n</top>\n",
         "Warning: the topic at byte offset 0 of topics has no identifier", "302 Q0 d3 "},
        {"<top>\n<num> 301\n<title> tea\n<top>\n<title> harbour cranes\n</top>\n",
         "Warning: the topic at byte offset 28 of topics has no identifier", "301 Q0 d1 "},
        {"<top>\n<num> 301\n<title> tea\n<num> 302\n<title> cranes\n</top>\n"
         "<top>\n<num> 303\n<title> kites\n</top>\n",
         "Warning: the topic at byte offset 0 of topics has a second <num> at byte offset 28 "
         "(is the <top> before it missing?): skipped",
         "303 Q0 d2 "},
        {"<top>\n<num> Number: 7 8\n<title> tea\n</top>\n",
         "Warning: the <num> \"Number: 7 8\" of the topic at byte offset 0 of topics has more "
         "than one word; the first, 7, is taken as the identifier",
         "7 Q0 d1 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.topics);
        WriteFile(f.dir.file("topics"), c.topics);
        const RunResult r = RunKavrin(f.dir.path, {"topic", "-TOPIC-FORMAT", "trec"});
        ASSERT_EQ(r.status, 0) << r.err;
        const size_t warning = r.err.find(c.warning);
        EXPECT_NE(warning, std::string::npos) << r.err;
        // Searching on from one past the match rules out a later warning, and the next check, that
        // the first "Warning:" is the match itself, rules out an earlier one. If the text was not
        // found, npos + 1 wraps to 0 and the search covers the whole output.
        EXPECT_EQ(r.err.find("Warning:", warning + 1), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Warning:"), warning) << r.err;
        const std::string run = ReadFile(f.dir.file("run"));
        EXPECT_TRUE(run.starts_with(c.run)) << run;
        // One topic is left and K is 1, so a second line would mean the malformed block had been
        // run as well.
        EXPECT_EQ(std::count(run.begin(), run.end(), '\n'), 1) << run;
    }
}

TEST(TrecTopics, Mistakes) {
    TopicRunFixture f;
    WriteFile(f.dir.file("topics"), "<top>\n<num> Number: 301\n<title> tea\n</top>\n");
    RunResult r = RunKavrin(f.dir.path, {"topic", "-TOPIC-FORMAT", "wsj"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("set TOPIC-FORMAT trec"), std::string::npos) << r.err;

    // One known name does not save the value: the unknown part fails the whole setting, and the
    // message repeats it in full.
    r = RunKavrin(f.dir.path, {"topic", "-TOPIC-FORMAT", "trec", "-TOPIC-FIELDS", "title+body"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Unknown TOPIC-FIELDS value title+body"), std::string::npos) << r.err;
}

}  // namespace
