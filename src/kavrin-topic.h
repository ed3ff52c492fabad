// The "topic" mode: topic files in, TREC run files out.
#pragma once

#include <cstdio>
#include <functional>

struct SearchState;
struct ResultList;

// Reads TOPIC-PATH with the reader TOPIC-FORMAT names, ranks every topic
// against SIGNATURE-PATH and writes the run file TOPIC-OUTPUT-PATH, put in
// place only when whole; a topic file that yields no ranked topic ends the
// run with the likely reason.
void RunTopic();

// Reads TOPIC-PATH as RunTopic does (TOPIC-FORMAT, TOPIC-FIELDS, the same
// warnings, skips and refusals) and hands `take` each topic's identifier and
// the text it would be ranked by, in file order; returns how many. A file
// that yields none ends the run with the likely reason.
long long ForEachTopic(SearchState* state,
                       const std::function<void(const char* topic, const char* text)>& take);

// Topic readers, one per "TOPIC-FORMAT"; each reads the topic file to its end
// and runs every topic it finds.
void reader_wsj(SearchState* state, FILE* topics, FILE* run);
void reader_filelist_rf(SearchState* state, FILE* topics, FILE* run);
void reader_plagdet(SearchState* state, FILE* topics, FILE* run);
// TREC topic files (<top> blocks, web track and NTCIR XML); "TOPIC-FIELDS"
// picks the fields that make each query.
void reader_trec(SearchState* state, FILE* topics, FILE* run);

// Ranks one topic by its first text (by the second with "TOPIC-REFINE-INVERT"
// true, which then must be present), refines the head with the other text
// when there is one, and writes the list. `second` may be null.
void run_topic(SearchState* state, const char* topic, const char* first, const char* second,
               FILE* run);

// One TREC run line per entry: "%s Q0 %s %d %d Kavrin %d %d %d\n" with
// topic, name, rank, score, distance and offsets.
void Writer_trec(FILE* run, const char* topic, const ResultList* list);

// The next character of a UTF-8 stream, a multi-byte sequence collapsed to
// '?'; -1 at end of file.
int readutf8char(FILE* file);
