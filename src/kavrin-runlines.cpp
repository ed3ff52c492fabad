/*
 * Checks the run-line settings and formats a ranked list by them. RunLinesCustomised validates the
 * tag, which FormatRunLines uses unchecked, so it has to run first.
 */
#include "kavrin-runlines.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "kavrin-config.h"
#include "kavrin-docname.h"
#include "kavrin-search.h"

bool RunLinesCustomised() {
    const char* tag = Config("TOPIC-RUN-TAG");
    if (tag) {
        bool blank = !*tag;
        // The casts matter: isspace and iscntrl are undefined for negative char values.
        for (const char* c = tag; *c; ++c)
            blank |= isspace((unsigned char)*c) || iscntrl((unsigned char)*c);
        if (blank)
            Fatal(
                "TOPIC-RUN-TAG \"%s\" is empty or holds white space: a run tag is the sixth "
                "column of every run line, one word such as kavrin-w4096\n",
                tag);
    }
    // Setting the tag to the default word changes nothing and does not count as customised.
    return (tag && strcmp(tag, "Kavrin") != 0) || ConfigIs("TOPIC-OUTPUT-COLUMNS", "six") ||
           ConfigIs("TOPIC-OUTPUT-SCORE", "similarity");
}

std::string FormatRunLines(const char* topic, const ResultList* list) {
    const char* tag = Config("TOPIC-RUN-TAG") ? Config("TOPIC-RUN-TAG") : "Kavrin";
    const bool six = ConfigIs("TOPIC-OUTPUT-COLUMNS", "six");
    const bool similarity = ConfigIs("TOPIC-OUTPUT-SCORE", "similarity");
    const double width = ConfigInt("SIGNATURE-WIDTH", 0);
    std::string lines, scratch;
    // Scores are compared in the units they are printed in, millionths.
    long long previous = 0;
    char buffer[64];
    for (int32_t i = 0; i < list->count(); ++i) {
        const Result& r = list->entries[size_t(i)];
        lines += topic;
        lines += " Q0 ";
        lines += PrintableName(r.name.get(), scratch);
        if (similarity) {
            // Rounds to the nearest millionth: distance 1000 at width 4096 gives 755859, printed
            // 0.755859. Without a width every score starts from 0.
            long long score =
                width > 0 ? (long long)((1.0 - double(r.distance) / width) * 1e6 + 0.5) : 0;
            // Equal scores are lowered too, so a second line at distance 1000 prints 0.755858.
            // Long runs of ties can go below 0.
            if (i > 0 && score >= previous) score = previous - 1;
            previous = score;
            // The sign is printed apart because -1 / 1000000 is 0 and would lose it; -1 prints as
            // -0.000001.
            snprintf(buffer, sizeof buffer, " %d %s%lld.%06lld ", i + 1, score < 0 ? "-" : "",
                     (score < 0 ? -score : score) / 1000000,
                     (score < 0 ? -score : score) % 1000000);
        } else {
            snprintf(buffer, sizeof buffer, " %d %d ", i + 1, 1000000 - i);
        }
        lines += buffer;
        lines += tag;
        if (!six) {
            snprintf(buffer, sizeof buffer, " %d %d %d", r.distance, r.offset_begin, r.offset_end);
            lines += buffer;
        }
        lines += '\n';
    }
    return lines;
}
