#include "kavrin-experimental-rf.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "kavrin-config.h"
#include "kavrin-docname.h"
#include "kavrin-search.h"

namespace {

constexpr int32_t TOPIC_K = 1000;  // entries ranked per topic, one turn each
constexpr int32_t RERANK_K = 50;   // head of the remaining list re-ranked by feedback

void message(const char* text) {
    fputs(text, stderr);
    fflush(stderr);
}

// The answer of a turn, read as "%d%c". An answer that is not a number
// counts as 0 and its line is dropped, so that the next turn reads afresh.
// False at the end of input.
bool read_count(int* count) {
    char after;
    const int got = scanf("%d%c", count, &after);
    if (got == EOF) return false;
    if (got == 0) {
        *count = 0;
        for (int c; (c = getchar()) != '\n';)
            if (c == EOF) return false;
    }
    return true;
}

// The next topic line, without its newline, in `topic`; false at the end of
// input. A line longer than 127 characters is read in pieces of 127, each
// piece the next topic line: the answers after the line belong to its first
// piece, and the dialogue stays in step with the driver.
bool read_topic(char (&topic)[128], std::deque<std::string>& pieces) {
    if (!pieces.empty()) {
        snprintf(topic, sizeof topic, "%s", pieces.front().c_str());
        pieces.pop_front();
        return true;
    }
    if (!fgets(topic, sizeof topic, stdin)) return false;
    const size_t length = strlen(topic);
    if (length > 0 && topic[length - 1] == '\n') {
        topic[length - 1] = '\0';
        return true;
    }
    if (length < sizeof topic - 1) return true;  // the input ends without a newline
    size_t total = length;
    for (char piece[128]; fgets(piece, sizeof piece, stdin);) {
        size_t n = strlen(piece);
        const bool line_ends = n > 0 && piece[n - 1] == '\n';
        if (line_ends) piece[--n] = '\0';
        if (n > 0) pieces.emplace_back(piece);
        total += n;
        if (line_ends) break;
        // Capped like the feedback text: a line that never ends is not a topic.
        if (total > QUERY_TEXT_MAX)
            Fatal(
                "A topic line is longer than %zu MiB: give topics of at most 127 characters, "
                "one a line\n",
                QUERY_TEXT_MAX >> 20);
    }
    if (!pieces.empty())
        fprintf(stderr,
                "Warning: a topic line of %zu characters is read as %zu topics of at most 127\n",
                total, pieces.size() + 1);
    return true;
}

}  // namespace

void RunExperimentalRF() {
    message("KavRin experimental relevance feedback mode\n");
    const SearchPtr owner(InitSearch());
    SearchState* state = owner.get();
    char topic[128];
    std::deque<std::string> pieces;  // the rest of a topic line cut into topic lines
    std::vector<char> line(1048576);
    // Input may end anywhere; the dialogue then ends as after the line EOF.
    for (;;) {
        if (!read_topic(topic, pieces)) break;
        if (strcmp(topic, "EOF") == 0) break;
        fprintf(stderr, "Topic: %s\n", topic);
        fflush(stderr);

        ResultList* list = SearchCollectionQuery(state, topic, TOPIC_K);
        bool input_ended = false;
        for (int turn = 0; turn < TOPIC_K && !input_ended; ++turn) {
            // Every topic keeps its TOPIC_K turns, so that a driver stays in
            // step; a turn after the last document shows "_".
            std::string scratch;
            const std::string_view name = list->count() > 0
                                              ? PrintableName(GetResult(list, 0), scratch)
                                              : std::string_view("_");
            printf("%.*s\n", int(name.size()), name.data());
            fflush(stdout);
            if (list->count() > 0) RemoveResult(list, 0);
            int count = 0;
            if (!read_count(&count)) {
                input_ended = true;
                break;
            }
            if (count <= 0) continue;
            // Only this turn's lines join the topic: earlier feedback acts
            // through the order it left in the list.
            std::string feedback = topic;
            for (int i = 0; i < count; ++i) {
                if (!fgets(line.data(), int(line.size()), stdin)) {
                    input_ended = true;
                    break;
                }
                feedback += ' ';
                feedback += line.data();
                if (feedback.size() > QUERY_TEXT_MAX)
                    Fatal(
                        "Relevance feedback for topic %s is longer than %zu MiB: give fewer or "
                        "shorter lines\n",
                        topic, QUERY_TEXT_MAX >> 20);
            }
            if (!input_ended) ApplyFeedback(state, list, feedback.c_str(), RERANK_K);
        }
        FreeResults(list);
        if (input_ended) break;
        printf("EOF\n");
        fflush(stdout);
    }
    message("End of input\n");
}
