// TREC-style topic files: the <top> blocks of the ad hoc tracks (closing tags
// optional, "Number:", "Topic:", "Description:" and "Narrative:" labels), the
// <topic number="..."> XML of the web tracks and the upper-case NTCIR form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// One topic of a topic file: its identifier and the text of each field.
struct TrecTopic {
    std::string id;
    std::string title;  // <title> or the web tracks' <query>
    std::string desc;   // <desc> or <description>
    std::string narr;   // <narr> or <narrative>
    size_t offset = 0;  // byte offset of the topic's opening tag, for messages
};

// Field choices of "TOPIC-FIELDS", one bit each.
enum TopicField : unsigned { TOPIC_TITLE = 1, TOPIC_DESC = 2, TOPIC_NARR = 4 };

// The topics of a whole topic file, in file order. Field texts have their
// labels removed, character references decoded and white space folded to
// single blanks. A block without an identifier, or with two <num> tags, is
// reported with `path` and its offset and left out; an identifier of several
// words is reported and its first word taken.
std::vector<TrecTopic> ParseTrecTopics(std::string_view text, const char* path);

// The fields named by a "TOPIC-FIELDS" value ("title", "desc", "narr" joined
// by '+'); a null value means "title". Anything else ends the run.
unsigned ParseTopicFields(const char* value);

// The query text of a topic: the chosen fields in title, desc, narr order,
// joined by one blank; empty when every chosen field is empty.
std::string TrecTopicQuery(const TrecTopic& topic, unsigned fields);

// True when the first non-blank line of `text` opens a TREC topic block
// ("<top" or "<topic", any case): such a file is not a wsj topic file.
bool LooksLikeTrecTopics(std::string_view text);
