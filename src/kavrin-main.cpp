#include "kavrin-main.h"

#include <cstdio>
#include <cstring>

#include "kavrin-config.h"
#include "kavrin-exhaustive-docsim.h"
#include "kavrin-experimental-rf.h"
#include "kavrin-index.h"
#include "kavrin-issl.h"
#include "kavrin-process.h"
#include "kavrin-progress.h"
#include "kavrin-query.h"
#include "kavrin-signature.h"
#include "kavrin-stats.h"
#include "kavrin-stem.h"
#include "kavrin-stop.h"
#include "kavrin-topic.h"

void usage() {
    fputs("Usage: ./kavrin [mode] {options}\n", stderr);
    fputs("Valid options for [mode] are:\n", stderr);
    fputs("  index\n", stderr);
    fputs("  query\n", stderr);
    fputs("  topic\n", stderr);
    fputs("  termstats\n\n", stderr);
    fputs("Configuration information is by default read from\n", stderr);
    fputs("config.txt in the current working directory.\n", stderr);
    fputs("Additional configuration files can be added through\n", stderr);
    fputs("the -config [path] option.\n", stderr);
}

void ConfigUpdate() {
    Process_InitCfg();
    Stem_InitCfg();
    Stop_InitCfg();
    Signature_InitCfg();
    Progress_InitCfg();
    Index_InitCfg();
}

void FlushStandardOutput() {
    if (fflush(stdout) != 0 || ferror(stdout)) Fatal("Error: unable to write standard output\n");
}

namespace {

struct Mode {
    const char* name;
    void (*run)();
    bool load_stats;
};

const Mode modes[] = {
    {"index", RunIndex, true},
    {"query", RunQuery, true},
    {"topic", RunTopic, true},
    {"termstats", RunTermStats, false},
    {"experimental-rf", RunExperimentalRF, true},
    {"createisl", RunCreateISL, false},
    {"docsim", RunSearchISLTurbo, false},
    {"exhaustive-docsim", RunExhaustiveDocsimSearch, false},
    {"experimental-reranktop", ExperimentalRerankTopFile, false},
};

}  // namespace

#ifndef KAVRIN_LIBRARY
int main(int argc, char** argv) {
    if (argc < 2) {
        usage();
        return 0;
    }
    ConfigFile("config.txt");
    ConfigCLI(argc, argv);
    ConfigUpdate();
    for (const Mode& mode : modes) {
        if (strcmp(argv[1], mode.name) != 0) continue;
        if (mode.load_stats) Stats_InitCfg();
        mode.run();
        FlushStandardOutput();
        return 0;
    }
    usage();
    return 0;
}
#endif
