// The harness of the configuration-mistake tests: a working set-up for every
// mode, a workspace made from it, and one case run and checked.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "test-util.h"

// A complete working set-up for every mode; a case adds lines, and a later
// line of the same key wins.
extern const char* const kWorking;

// The collection of every workspace: three documents, two about boats.
extern const char* const kDocs;

struct Mistake {
    const char* what;
    const char* mode;
    std::string config;  // added after the working set-up
    std::vector<std::string> args;
    int status;
    std::string message;           // a whole line of standard error; "": none needed
    std::string drop = "";         // a key of the working set-up left out
    bool indexed = false;          // index with the working set-up first, whatever the mode
    const char* output = nullptr;  // all of standard output, when it is checked
    std::vector<std::pair<std::string, std::string>> files = {};  // path, contents
    bool quiet = false;                                           // no warning at all
};

// A fresh directory holding the collection, the topics and the working
// configuration plus `extra`; search modes find a signature file made with
// the working configuration.
struct Workspace {
    TempDir dir;
    Workspace(const std::string& extra, bool indexed, const std::string& drop = "");
};

bool NeedsIndex(const std::string& mode);

void Check(const Mistake& m);

// The source tree: a build tree run in place finds its presets there.
std::string SourceDir();
