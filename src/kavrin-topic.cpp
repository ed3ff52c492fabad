#include "kavrin-topic.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kavrin-config.h"
#include "kavrin-docname.h"
#include "kavrin-file.h"
#include "kavrin-output.h"
#include "kavrin-process.h"
#include "kavrin-progress.h"
#include "kavrin-runlines.h"
#include "kavrin-search.h"
#include "kavrin-trectopics.h"

namespace {

// The run file being written, named in write-error messages.
OutputFile* run_output = nullptr;

// Topic files list topics (or hold one plagdet text): large, never endless.
constexpr uint64_t TOPIC_FILE_MAX = 1024 * MiB_BYTES;
// For the summary line.
long long topics_run = 0, lines_written = 0;

// Named in messages about the topic file.
std::string topic_path;

// Set while ForEachTopic reads: each topic goes there instead of being ranked.
const std::function<void(const char* topic, const char* text)>* topic_take = nullptr;

// Topics passed over, for the message of a run that ranks none.
long long topics_without_text = 0, topics_without_terms = 0;
// Where in the topic file the topic being read stands ("line 3"), and where
// each topic ranked so far stood: trec_eval refuses a run that lists a
// topic twice.
std::string topic_place;
std::unordered_map<std::string, std::string> topic_places;

// Run lines whose names fill the stored length: they may have been cut at
// indexing, and records whose cut names are equal are ranked as one.
long long names_at_limit = 0;
std::string name_at_limit;

// Each topic file is a list of its own.
void begin_topic_file() {
    topic_place.clear();
    topic_places.clear();
}

// False when no term is left of the text once analysed (only stop words,
// or no term character): its ranking would put every document at
// distance 0.
bool has_query_term(SearchState* state, const char* text) {
    bool any = false;
    ForEachQueryTerm(text, state->charmask, [&](char*, size_t) { any = true; });
    return any;
}

// One line without its line feed; false at the end of the file. A topic
// line is a query text and has its bound.
bool read_line(FILE* file, std::string& line) {
    line.clear();
    int c;
    while ((c = getc(file)) != EOF && c != '\n') {
        if (line.size() == QUERY_TEXT_MAX)
            Fatal("A line of topic file %s is longer than %zu MiB; split the topic\n",
                  topic_path.c_str(), QUERY_TEXT_MAX >> 20);
        line.push_back(char(c));
    }
    if (ferror(file)) Fatal("Error reading topic file %s\n", topic_path.c_str());
    return c == '\n' || !line.empty();
}

// Reads what is left of `file` (named `path`), at most `max_bytes` bytes.
std::string read_whole_file(FILE* file, const char* path, size_t max_bytes) {
    std::string text;
    char chunk[65536];
    for (size_t got; (got = fread(chunk, 1, sizeof chunk, file)) > 0;) {
        // The size was checked at opening; this holds for a file still growing.
        if (text.size() + got > max_bytes)
            Fatal("Topic file %s grew beyond %zu MiB while it was read\n", path, max_bytes >> 20);
        text.append(chunk, got);
    }
    if (ferror(file)) Fatal("Error reading topic text file %s\n", path);
    return text;
}

// True when the topic file opens like a TREC topic file; leaves the file
// at its start.
bool starts_like_trec_topics(FILE* topics) {
    char head[4096];
    const size_t got = fread(head, 1, sizeof head, topics);
    rewind(topics);
    return LooksLikeTrecTopics(std::string_view(head, got));
}

char* put_int(char* out, int32_t v) { return std::to_chars(out, out + 11, v).ptr; }

char* put_text(char* out, const char* text, size_t length) {
    memcpy(out, text, length);
    return out + length;
}

}  // namespace

// The lines of a topic are formatted into one buffer and written at once:
// a formatted print per line would cost a list of 1000 entries more than
// ranking a small collection.
void Writer_trec(FILE* run, const char* topic, const ResultList* list) {
    const size_t topic_length = strlen(topic);
    std::string lines, scratch;
    size_t used = 0;
    const bool custom = RunLinesCustomised();
    if (custom) {
        lines = FormatRunLines(topic, list);
        used = lines.size();
    }
    for (int32_t i = 0; !custom && i < list->count(); ++i) {
        const Result& r = list->entries[size_t(i)];
        const std::string_view name = PrintableName(r.name.get(), scratch);
        // Five numbers of at most 11 characters and the fixed text.
        lines.resize(used + topic_length + name.size() + 5 * 11 + 16);
        char* out = lines.data() + used;
        out = put_text(out, topic, topic_length);
        out = put_text(out, " Q0 ", 4);
        out = put_text(out, name.data(), name.size());
        *out++ = ' ';
        out = put_int(out, i + 1);
        *out++ = ' ';
        out = put_int(out, 1000000 - i);
        out = put_text(out, " Kavrin ", 8);
        out = put_int(out, r.distance);
        *out++ = ' ';
        out = put_int(out, r.offset_begin);
        *out++ = ' ';
        out = put_int(out, r.offset_end);
        *out++ = '\n';
        used = size_t(out - lines.data());
    }
    if (used > 0 && fwrite(lines.data(), 1, used, run) != used) {
        if (run_output) OutputFailed(run_output, errno);
        Fatal("Error: unable to write a run file: %s\n", strerror(errno));
    }
    lines_written += list->count();
}

void run_topic(SearchState* state, const char* topic, const char* first, const char* second,
               FILE* run) {
    const int32_t k = RankedEntries(state, ConfigInt("TOPIC-OUTPUT-K", 0));
    const int32_t refine_k = ConfigInt("TOPIC-REFINE-K", 0);
    const bool invert = ConfigIs("TOPIC-REFINE-INVERT", "true");
    const char* rank_by = invert ? second : first;
    const char* refine_by = invert ? first : second;
    if (!has_query_term(state, rank_by)) {
        ++topics_without_terms;
        ProgressBreak();
        fprintf(stderr,
                "Warning: topic %s of %s has no term left after analysis (only stop words or no "
                "CHARMASK characters): skipped\n",
                topic, topic_path.c_str());
        return;
    }
    const auto [first_place, is_new] = topic_places.emplace(topic, topic_place);
    if (!is_new)
        Fatal("Topic %s appears twice in %s (%s and %s): give each topic its own identifier\n",
              topic, topic_path.c_str(), first_place->second.c_str(), topic_place.c_str());
    if (topic_take) {
        ++topics_run;
        (*topic_take)(topic, rank_by);
        return;
    }
    ProgressItem(topics_run, ("ranking " + std::string(topic)).c_str());
    ++topics_run;
    ResultList* list = SearchCollectionQuery(state, rank_by, k);
    if (refine_by && refine_k > 0) ApplyFeedback(state, list, refine_by, refine_k);
    const size_t stored = size_t(std::max(state->layout.max_name_length, 0));
    for (const Result& r : list->entries) {
        if (stored == 0 || strnlen(r.name.get(), stored) < stored) continue;
        if (names_at_limit++ == 0) name_at_limit = r.name.get();
    }
    Writer_trec(run, topic, list);
    FreeResults(list);
}

// One topic per line: its identifier, white space, then the topic text up
// to the end of the line. Lines holding only white space are passed over; a
// line holding only an identifier is reported and skipped.
void reader_wsj(SearchState* state, FILE* topics, FILE* run) {
    begin_topic_file();
    std::string line;
    for (long long number = 1; read_line(topics, line); ++number) {
        topic_place = "line " + std::to_string(number);
        const auto blank = [](char c) { return isspace((unsigned char)c) != 0; };
        const auto id_begin = std::find_if_not(line.begin(), line.end(), blank);
        if (id_begin == line.end()) continue;
        const auto id_end = std::find_if(id_begin, line.end(), blank);
        const auto text_begin = std::find_if_not(id_end, line.end(), blank);
        const std::string topic(id_begin, id_end);
        if (text_begin == line.end()) {
            ProgressBreak();
            fprintf(stderr, "Warning: topic %s on line %lld of %s has no text; skipped\n",
                    topic.c_str(), number, topic_path.c_str());
            ++topics_without_text;
            continue;
        }
        run_topic(state, topic.c_str(), std::string(text_begin, line.end()).c_str(), nullptr, run);
    }
}

// "identifier path" records, read as "%127s %511[^\n]\n" would read them,
// except that a path is never cut and the rest of a cut identifier is
// dropped with a warning instead of being taken for the path.
void reader_filelist_rf(SearchState* state, FILE* topics, FILE* run) {
    begin_topic_file();
    char topic[128];
    for (long long number = 1; fscanf(topics, "%127s", topic) == 1; ++number) {
        topic_place = "record " + std::to_string(number);
        int c = getc(topics);
        if (c != EOF && !isspace(c)) {
            while (c != EOF && !isspace(c)) c = getc(topics);
            fprintf(stderr,
                    "Warning: topic identifier %s... is longer than 127 characters; the topic is "
                    "named by its first 127\n",
                    topic);
        }
        while (c != EOF && isspace(c)) c = getc(topics);
        std::string path;
        for (; c != EOF && c != '\n'; c = getc(topics)) path.push_back(char(c));
        if (path.empty()) break;
        OutputNoteInput("topic text file", path.c_str());
        const FilePtr file(OpenRegularFile(path.c_str(), "Topic text file", QUERY_TEXT_MAX));
        if (!file) Fatal("Failed to open topic text file %s (topic %s)\n", path.c_str(), topic);
        const std::string whole = read_whole_file(file.get(), path.c_str(), QUERY_TEXT_MAX);
        // The first line, as a "%2047[^\n]" conversion takes it (empty when
        // the file starts with a newline).
        const size_t line_end = std::min(whole.find('\n'), whole.size());
        if (line_end > 2047)
            fprintf(stderr,
                    "Warning: topic %s: the first line of %s has %zu characters; the first 2047 "
                    "are its first text\n",
                    topic, path.c_str(), line_end);
        const std::string first = whole.substr(0, std::min(line_end, size_t(2047)));
        run_topic(state, topic, first.c_str(), whole.c_str(), run);
    }
}

void reader_trec(SearchState* state, FILE* topics, FILE* run) {
    const unsigned fields = ParseTopicFields(Config("TOPIC-FIELDS"));
    const char* path = Config("TOPIC-PATH");
    const std::string text = read_whole_file(topics, path, TOPIC_FILE_MAX);
    begin_topic_file();
    for (const TrecTopic& topic : ParseTrecTopics(text, path)) {
        const std::string query = TrecTopicQuery(topic, fields);
        topic_place = "byte " + std::to_string(topic.offset);
        if (query.empty()) {
            ++topics_without_text;
            ProgressBreak();
            fprintf(stderr, "Warning: topic %s of %s has no text in TOPIC-FIELDS %s: skipped\n",
                    topic.id.c_str(), path,
                    Config("TOPIC-FIELDS") ? Config("TOPIC-FIELDS") : "title");
            continue;
        }
        run_topic(state, topic.id.c_str(), query.c_str(), nullptr, run);
    }
}

int readutf8char(FILE* file) {
    const int c = fgetc(file);
    if (c == EOF) return -1;
    if (c < 0xC0) return c;
    const int length = 2 + (c > 0xDF) + (c > 0xEF) + (c > 0xF7) + (c > 0xFB);
    for (int i = 1; i < length; ++i)
        if (fgetc(file) == EOF) break;
    return '?';
}

void reader_plagdet(SearchState* state, FILE* topics, FILE* run) {
    // The offset counts characters of the collapsed text, so a query's offset
    // is where it starts in the original text counted in characters.
    int64_t offset = 0;
    begin_topic_file();
    std::string sentence, pending;
    for (int c; (c = readutf8char(topics)) != -1;) {
        sentence.push_back(char(c));
        if (c != '.') continue;
        pending += sentence;
        sentence.clear();
        // Sentences of up to 4 bytes wait to be joined by the next one.
        if (pending.size() <= 4) continue;
        const std::string topic = std::to_string(offset);
        printf("%s [%s]\n", topic.c_str(), pending.c_str());
        offset += int64_t(pending.size());
        run_topic(state, topic.c_str(), pending.c_str(), nullptr, run);
        pending.clear();
    }
}

namespace {

// Why a topic run ranked nothing, and what to change.
std::string no_topic_reason(const char* format) {
    const std::string file = "TOPIC-PATH " + topic_path;
    if (topics_without_text + topics_without_terms == 0) {
        if (text_iequal(format, "trec"))
            return file +
                   " holds no <top>, <topic> or <TOPIC> block with an identifier for TOPIC-FORMAT "
                   "trec; for \"id text\" lines set TOPIC-FORMAT wsj";
        if (text_iequal(format, "filelist_rf"))
            return file + " holds no \"id path\" line for TOPIC-FORMAT filelist_rf";
        if (text_iequal(format, "plagdet"))
            return file + " holds no sentence for TOPIC-FORMAT plagdet";
        return file + " holds no \"id text\" line for TOPIC-FORMAT wsj";
    }
    const char* fields = Config("TOPIC-FIELDS") ? Config("TOPIC-FIELDS") : "title";
    return "of the " + std::to_string(topics_without_text + topics_without_terms) + " topics of " +
           file + ", " + std::to_string(topics_without_text) + " have no text" +
           (text_iequal(format, "trec") ? std::string(" in TOPIC-FIELDS ") + fields : "") +
           " and " + std::to_string(topics_without_terms) +
           " no term left after analysis; check TOPIC-FIELDS, STOPLIST and CHARMASK";
}

}  // namespace

namespace {

using TopicReader = void (*)(SearchState*, FILE*, FILE*);

// The reader of TOPIC-FORMAT, once the settings that go with it are found good.
TopicReader topic_reader(const char* format) {
    if (!format) Fatal("TOPIC-FORMAT unspecified\n");
    TopicReader reader = nullptr;
    if (text_iequal(format, "wsj"))
        reader = reader_wsj;
    else if (text_iequal(format, "filelist_rf"))
        reader = reader_filelist_rf;
    else if (text_iequal(format, "plagdet"))
        reader = reader_plagdet;
    else if (text_iequal(format, "trec"))
        reader = reader_trec;
    else
        Fatal("Internal error: TOPIC-FORMAT %s has no topic reader\n", format);
    if (reader != reader_filelist_rf && ConfigIs("TOPIC-REFINE-INVERT", "true"))
        Fatal(
            "TOPIC-REFINE-INVERT true needs a second topic text, which only TOPIC-FORMAT "
            "filelist_rf has (TOPIC-FORMAT is %s)\n",
            format);
    return reader;
}

// TOPIC-PATH, open for `reader`.
FilePtr open_topics(TopicReader reader) {
    const char* topic_path_value = Config("TOPIC-PATH");
    FilePtr topics_file(topic_path_value
                            ? OpenRegularFile(topic_path_value, "TOPIC-PATH", TOPIC_FILE_MAX)
                            : nullptr);
    if (!topics_file) FatalCannotOpen("Failed to open topic file.", "TOPIC-PATH", topic_path_value);
    topic_path = topic_path_value;
    if (reader == reader_wsj && starts_like_trec_topics(topics_file.get()))
        Fatal(
            "Topic file %s holds TREC <top> or <topic> blocks, not wsj \"id text\" lines: set "
            "TOPIC-FORMAT trec (TOPIC-FIELDS picks title, desc, narr)\n",
            topic_path_value);
    return topics_file;
}

void reset_topic_counts() {
    // Also after an earlier run in this process ended in a fatal error.
    run_output = nullptr;
    topics_run = lines_written = 0;
    topics_without_text = topics_without_terms = 0;
    names_at_limit = 0;
}

}  // namespace

long long ForEachTopic(SearchState* state,
                       const std::function<void(const char* topic, const char* text)>& take) {
    reset_topic_counts();
    const char* format = Config("TOPIC-FORMAT");
    const TopicReader reader = topic_reader(format);
    const FilePtr topics_file = open_topics(reader);
    topic_take = &take;
    reader(state, topics_file.get(), nullptr);
    topic_take = nullptr;
    if (topics_run == 0) Fatal("No topic was read: %s\n", no_topic_reason(format).c_str());
    return topics_run;
}

void RunTopic() {
    reset_topic_counts();
    const char* format = Config("TOPIC-FORMAT");
    const char* output_path = Config("TOPIC-OUTPUT-PATH");
    const TopicReader reader = topic_reader(format);
    if (!output_path) Fatal("TOPIC-OUTPUT-PATH unspecified\n");
    const FilePtr topics_file = open_topics(reader);
    FILE* topics = topics_file.get();

    // The run file is started only once its inputs are found good; the old
    // one stays in place until the new one is complete.
    const auto start = std::chrono::steady_clock::now();
    const SearchPtr state(InitSearch());
    if (ServeRanking(state.get())) return;
    run_output = OutputOpen("TOPIC-OUTPUT-PATH", output_path, "run file");
    ProgressBegin("topic", "topics ranked", 0);
    reader(state.get(), topics, run_output->file);
    ProgressItem(topics_run, nullptr);
    ProgressEnd();
    EndRanking();
    if (topics_run == 0) Fatal("No topic was ranked: %s\n", no_topic_reason(format).c_str());
    if (names_at_limit > 0) {
        std::string scratch;
        fprintf(stderr,
                "Warning: %lld run lines name documents by names that fill MAX-DOCNAME-LENGTH %d "
                "of %s (such as %s): they may have been cut by index, and records whose cut names "
                "are equal ranked as one; index again with a larger MAX-DOCNAME-LENGTH\n",
                names_at_limit, int(state->layout.max_name_length), state->path.c_str(),
                std::string(PrintableName(name_at_limit, scratch)).c_str());
    }
    OutputCommit(run_output);
    run_output = nullptr;
    fprintf(stderr, "Topic summary: %lld topics, %lld lines written to %s in %.2f s\n", topics_run,
            lines_written, output_path,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}
