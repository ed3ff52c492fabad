// Helpers of the fault tests: a collection that grows every output well
// beyond a few kilobytes, the settings that run it, and the check of a
// failed run.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "test-util.h"

// Letters only, so that CHARMASK alpha takes the whole word.
inline std::string Word(int i) {
    std::string w;
    for (++i; i > 0; i /= 26) w.push_back(char('a' + i % 26));
    return w;
}

// A "newline" collection whose words each occur in several documents, so
// that the term statistics file, the signature file, the run file and the
// ISSL table all grow well beyond a few kilobytes.
inline std::string Collection(int documents, int vocabulary) {
    std::string text = "header\n";
    for (int d = 0; d < documents; ++d) {
        for (int k = 0; k < 4; ++k) {
            if (k) text += ' ';
            text += Word((d * (7 * k + 1) + 13 * k) % vocabulary);
        }
        text += '\n';
    }
    return text;
}

inline const char* const kConfig =
    "TARGET-FORMAT = newline\nTARGET-PATH = docs.txt\nCHARMASK = alpha\nSTEMMER = none\n"
    "SIGNATURE-PATH = sigs\nSIGNATURE-WIDTH = 64\nSIGNATURE-DENSITY = 4\n"
    "SIGNATURE-METHOD = TRADITIONAL\nMAX-DOCNAME-LENGTH = 15\nTERM-CACHE-SIZE = 1000\n"
    "TERMSTATS-SIZE = 10000\nTERMSTATS-PATH-OUTPUT = stats\nSIGNATURE-CACHE-SIZE = 1\n"
    "TOPIC-PATH = topics\nTOPIC-FORMAT = wsj\nTOPIC-OUTPUT-PATH = run\nTOPIC-OUTPUT-K = 10\n"
    "ISL-PATH = table\nQUERY-TEXT = bca dba\nQUERY-TOP-K = 50\nQUERY-TOP-K-OUTPUT = 50\n"
    "SEARCH-DOC-TOPK = 5\nSEARCH-DOC-LAST = 99\n";

inline void ExpectFailure(const RunResult& r, const std::string& message) {
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
}
