/*
 * Parses topic markup in one forward pass and builds query text from the result. ParseTrecTopics
 * walks from tag to tag and appends the text between them to the current field of one
 * PendingTopic. A block's opening or closing tag, or the end of the text, makes finish_topic clean
 * the fields and either store the topic or drop it with a warning. ParseTopicFields turns a
 * setting into a bit mask, by which TrecTopicQuery picks and joins the cleaned fields.
 */
#include "kavrin-trectopics.h"

#include <cstdio>
#include <cstring>

#include "kavrin-config.h"

namespace {

// ASCII only and independent of the locale, like the two helpers below, so the bytes of a
// multi-byte UTF-8 sequence count as neither blanks nor letters.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (lower(text[i]) != lower(prefix[i])) return false;
    return true;
}

// One markup tag: its lower-cased name, whether it closes, and where it ends.
struct Tag {
    std::string name;
    bool closing = false;
    // A view into the caller's text, valid only as long as that text is.
    std::string_view attributes;
    size_t end = 0;  // offset just past '>'
};

// The tag starting at text[at] == '<', or false when the '<' opens no tag
// ("a < b" in a narrative stays text).
bool read_tag(std::string_view text, size_t at, Tag* tag) {
    size_t i = at + 1;
    tag->closing = i < text.size() && text[i] == '/';
    if (tag->closing) ++i;
    if (i >= text.size() || !is_alpha(text[i])) return false;
    const size_t name_start = i;
    while (i < text.size() && (is_alpha(text[i]) || (text[i] >= '0' && text[i] <= '9') ||
                               text[i] == '-' || text[i] == '_'))
        ++i;
    const size_t close = text.find('>', i);
    // A tag left unfinished at the end of the text counts as plain text too.
    if (close == std::string_view::npos) return false;
    tag->name.clear();
    for (size_t k = name_start; k < i; ++k) tag->name.push_back(lower(text[k]));
    tag->attributes = text.substr(i, close - i);
    tag->end = close + 1;
    return true;
}

// The value of attribute `name` (quoted with ' or ", or bare), or "".
std::string attribute(std::string_view attributes, std::string_view name) {
    // Works backwards from each '=': it skips the blanks before it and takes the word there as the
    // key, so number = "7" matches as well as number="7".
    for (size_t at = 0; (at = attributes.find('=', at)) != std::string_view::npos; ++at) {
        size_t key_end = at;
        while (key_end > 0 && is_space(attributes[key_end - 1])) --key_end;
        size_t key_start = key_end;
        while (key_start > 0 && !is_space(attributes[key_start - 1])) --key_start;
        // starts_with_nocase tests a prefix only; the length test makes it a whole-word match, so
        // the key numbers is not taken for number.
        if (key_end - key_start != name.size() ||
            !starts_with_nocase(attributes.substr(key_start), name))
            continue;
        size_t v = at + 1;
        while (v < attributes.size() && is_space(attributes[v])) ++v;
        if (v >= attributes.size()) return "";
        const char quote = attributes[v];
        if (quote == '"' || quote == '\'') {
            const size_t end = attributes.find(quote, v + 1);
            // Without a closing quote the count is npos and the value runs to the end of the
            // attributes.
            return std::string(
                attributes.substr(v + 1, end == std::string_view::npos ? end : end - v - 1));
        }
        size_t end = v;
        // Stopping at '/' keeps the slash of a self-closing tag out of a bare value: number=7/
        // gives 7.
        while (end < attributes.size() && !is_space(attributes[end]) && attributes[end] != '/')
            ++end;
        return std::string(attributes.substr(v, end - v));
    }
    return "";
}

// Character references of XML topic files: the five named ones and numeric
// references below 128; anything else stays as written.
void append_decoded(std::string* out, std::string_view text) {
    static const struct {
        const char* name;
        char c;
    } named[] = {{"amp;", '&'}, {"lt;", '<'}, {"gt;", '>'}, {"quot;", '"'}, {"apos;", '\''}};
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out->push_back(text[i]);
            continue;
        }
        const std::string_view rest = text.substr(i + 1);
        bool done = false;
        for (const auto& n : named)
            if (starts_with_nocase(rest, n.name)) {
                out->push_back(n.c);
                // Skips the name and its semicolon; the loop's own ++i steps over the '&'. Decoded
                // output is not scanned again, so &amp;lt; yields &lt; and no further.
                i += strlen(n.name);
                done = true;
                break;
            }
        if (!done && !rest.empty() && rest[0] == '#') {
            const size_t semi = rest.find(';');
            // Allows one to eight characters between '#' and ';', which also keeps `value` well
            // within a long.
            if (semi != std::string_view::npos && semi > 1 && semi < 10) {
                const bool hex = rest[1] == 'x' || rest[1] == 'X';
                long value = 0;
                bool digits = true;
                for (size_t k = hex ? 2 : 1; k < semi && digits; ++k) {
                    const char c = lower(rest[k]);
                    const int d = (c >= '0' && c <= '9')          ? c - '0'
                                  : (hex && c >= 'a' && c <= 'f') ? c - 'a' + 10
                                                                  : -1;
                    digits = d >= 0;
                    value = value * (hex ? 16 : 10) + d;
                }
                // Refusing zero also rejects a reference without digits such as &#x;, and a value
                // below 128 is a single byte in UTF-8.
                if (digits && value > 0 && value < 128) {
                    out->push_back(char(value));
                    // In &#65; the ';' is at 3 in `rest`, so i moves on by 4 to the ';' and the
                    // loop steps past it.
                    i += semi + 1;
                    done = true;
                }
            }
        }
        // Only the '&' is written; what follows it is copied as ordinary text, so AT&T stays
        // whole.
        if (!done) out->push_back('&');
    }
}

// White space folded to single blanks, trimmed, and a leading label such as
// "Description:" removed.
std::string clean_field(const std::string& raw, std::string_view label) {
    std::string folded;
    for (char c : raw) {
        if (is_space(c)) {
            if (!folded.empty() && folded.back() != ' ') folded.push_back(' ');
        } else {
            folded.push_back(c);
        }
    }
    if (!folded.empty() && folded.back() == ' ') folded.pop_back();
    // The label is matched after folding: " Number:  301" has become "Number: 301", loses 7
    // characters and then the one blank left, giving "301".
    if (!label.empty() && starts_with_nocase(folded, label)) {
        folded.erase(0, label.size());
        if (!folded.empty() && folded[0] == ' ') folded.erase(0, 1);
    }
    return folded;
}

// The raw texts of one topic block while it is being read.
struct PendingTopic {
    bool open = false;
    size_t offset = 0;
    std::string number_attribute;
    std::string num, title, desc, narr;
    // Points into this same object, so a copy made while a field is being read would still point
    // at the original's strings. Assigning a new PendingTopic sets it back to null.
    std::string* field = nullptr;  // where text goes now (null: ignored)
    size_t num_tags = 0;           // <num> tags seen in the block
    size_t second_num = 0;         // offset of the second one, if any
};

// The first word of an identifier field. Topic sets with a <num> of several
// words have been run under that first word, so it stays the identifier.
std::string identifier(const std::string& raw, std::string_view label, const char* what,
                       size_t offset, const char* path) {
    const std::string value = clean_field(raw, label);
    // With no blank, find returns npos and the whole value is taken, so the sizes below differ
    // only when there are more words. An empty field gives an empty identifier and no warning.
    std::string id = value.substr(0, value.find(' '));
    if (id.size() < value.size())
        fprintf(stderr,
                "Warning: %s \"%s\" of the topic at byte offset %zu of %s has more than one "
                "word; the first, %s, is taken as the identifier\n",
                what, clean_field(raw, "").c_str(), offset, path, id.c_str());
    return id;
}

// Ends the pending block and leaves a fresh one. It does nothing when none is open, so the parser
// calls it at block tags and at the end without checking.
void finish_topic(PendingTopic* pending, const char* path, std::vector<TrecTopic>* topics) {
    if (!pending->open) return;
    // Two <num> tags mean a lost <top> between two topics more often than a
    // repeated field; merging them would rank one topic with both texts.
    if (pending->num_tags > 1) {
        fprintf(stderr,
                "Warning: the topic at byte offset %zu of %s has a second <num> at byte offset "
                "%zu (is the <top> before it missing?): skipped\n",
                pending->offset, path, pending->second_num);
        *pending = PendingTopic();
        return;
    }
    TrecTopic topic;
    topic.offset = pending->offset;
    topic.id = identifier(pending->num, "Number:", "the <num>", topic.offset, path);
    // The attribute is consulted only when <num> gave nothing, so a block with both goes by its
    // <num>.
    if (topic.id.empty())
        topic.id =
            identifier(pending->number_attribute, "", "the number attribute", topic.offset, path);
    topic.title = clean_field(pending->title, "Topic:");
    topic.desc = clean_field(pending->desc, "Description:");
    topic.narr = clean_field(pending->narr, "Narrative:");
    if (topic.id.empty())
        fprintf(stderr,
                "Warning: the topic at byte offset %zu of %s has no identifier (<num> or "
                "number=\"...\"): skipped\n",
                topic.offset, path);
    else
        topics->push_back(std::move(topic));
    *pending = PendingTopic();
}

// Exact comparison is enough because read_tag has lowered the name, so <TITLE> finds its field as
// well.
std::string* field_of(PendingTopic* pending, const std::string& tag) {
    if (tag == "num") return &pending->num;
    if (tag == "title" || tag == "query") return &pending->title;
    if (tag == "desc" || tag == "description") return &pending->desc;
    if (tag == "narr" || tag == "narrative") return &pending->narr;
    return nullptr;  // <head>, <dom>, <smry>, <con>, <subtopic>, ...: not a query field
}

}  // namespace

std::vector<TrecTopic> ParseTrecTopics(std::string_view text, const char* path) {
    std::vector<TrecTopic> topics;
    PendingTopic pending;
    size_t text_start = 0;
    // Has to run before a tag changes `pending.field`, since the text up to `end` belongs to the
    // field chosen by the tag before it.
    auto take_text = [&](size_t end) {
        if (pending.open && pending.field)
            append_decoded(pending.field, text.substr(text_start, end - text_start));
    };
    Tag tag;
    for (size_t at = 0; (at = text.find('<', at)) != std::string_view::npos;) {
        if (!read_tag(text, at, &tag)) {
            // Only the search moves on; text_start stays, so this '<' is later taken with the text
            // around it.
            ++at;
            continue;
        }
        take_text(at);
        const bool block = tag.name == "top" || tag.name == "topic";
        if (block && !tag.closing) {
            // A block still open here had no closing tag; it is finished before the new one's
            // values are set, as finishing resets them.
            finish_topic(&pending, path, &topics);
            pending.open = true;
            pending.offset = at;
            pending.number_attribute = attribute(tag.attributes, "number");
        } else if (block) {
            finish_topic(&pending, path, &topics);
        } else if (pending.open) {
            // An opening field tag redirects the text even when the previous field was never
            // closed. After a closing tag or an unknown name, text is ignored until the next field
            // tag.
            pending.field = tag.closing ? nullptr : field_of(&pending, tag.name);
            // A closing tag has just set the field to null, so only opening <num> tags are
            // counted.
            if (pending.field == &pending.num && ++pending.num_tags == 2) pending.second_num = at;
        }
        at = text_start = tag.end;
    }
    // The last block may lack its closing tag, so its remaining text is taken and the block
    // finished here.
    take_text(text.size());
    finish_topic(&pending, path, &topics);
    return topics;
}

unsigned ParseTopicFields(const char* value) {
    if (!value) return TOPIC_TITLE;
    unsigned fields = 0;
    std::string_view rest(value);
    while (true) {
        const size_t plus = rest.find('+');
        // With no '+' left, the count is npos and the whole rest is the name. An empty piece, as
        // in "title+" or an empty setting, matches no name and ends the run; "title+narr" gives 1
        // | 4 = 5.
        const std::string_view name = rest.substr(0, plus);
        if (name == "title")
            fields |= TOPIC_TITLE;
        else if (name == "desc")
            fields |= TOPIC_DESC;
        else if (name == "narr")
            fields |= TOPIC_NARR;
        else
            Fatal(
                "Unknown TOPIC-FIELDS value %s (expected title, desc or narr, joined by +, "
                "e.g. title+desc)\n",
                value);
        if (plus == std::string_view::npos) break;
        rest.remove_prefix(plus + 1);
    }
    return fields;
}

std::string TrecTopicQuery(const TrecTopic& topic, unsigned fields) {
    std::string query;
    for (const auto& [bit, text] :
         {std::pair{TOPIC_TITLE, &topic.title}, std::pair{TOPIC_DESC, &topic.desc},
          std::pair{TOPIC_NARR, &topic.narr}}) {
        // The empty test comes before the blank is added: with `fields` 5 and an empty title, the
        // query is the narr text alone, with no leading blank.
        if (!(fields & bit) || text->empty()) continue;
        if (!query.empty()) query.push_back(' ');
        query += *text;
    }
    return query;
}

bool LooksLikeTrecTopics(std::string_view text) {
    size_t at = 0;
    while (at < text.size() && is_space(text[at])) ++at;
    // For empty or all-blank text `at` equals the size, which substr accepts; the view is then
    // empty and the result false.
    return starts_with_nocase(text.substr(at), "<top");
}
