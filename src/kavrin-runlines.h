// Run lines other than the default nine columns: a run tag of the user's
// (TOPIC-RUN-TAG), plain six-column TREC lines (TOPIC-OUTPUT-COLUMNS six)
// and a similarity as the score (TOPIC-OUTPUT-SCORE similarity), for pooling
// and fusion tools that read only the classic columns or combine scores.
#pragma once

#include <string>

struct ResultList;

// True when any of the three keys asks for lines other than the default
// "topic Q0 name rank 1000000-index Kavrin distance begin end". A tag that
// is empty or holds white space ends the run.
bool RunLinesCustomised();

// The run lines of one ranked list as those keys ask. The similarity is
// 1 - distance / SIGNATURE-WIDTH, six decimals; where a re-ranked head
// (feedback, the second stage) would make it rise down the list, it is
// held 0.000001 below the line above, so that tools that order a run by its
// scores, as trec_eval does, keep the run's order.
std::string FormatRunLines(const char* topic, const ResultList* list);
