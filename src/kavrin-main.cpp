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
    const char* summary;  // one line of the help text
};

const Mode modes[] = {
    {"index", RunIndex, true, "reads the collection and writes the signature file"},
    {"query", RunQuery, true, "ranks the signature file for QUERY-TEXT and prints the lists"},
    {"topic", RunTopic, true, "ranks the signature file for every topic and writes a TREC run file"},
    {"termstats", RunTermStats, false, "reads the collection and writes the term statistics file"},
    {"experimental-rf", RunExperimentalRF, true,
     "interactive relevance feedback on standard input and output"},
    {"createisl", RunCreateISL, false, "builds the ISSL table of the signature file"},
    {"docsim", RunSearchISLTurbo, false, "nearest neighbours of every document through the ISSL table"},
    {"exhaustive-docsim", RunExhaustiveDocsimSearch, false,
     "nearest neighbours of every document by comparing every signature"},
    {"experimental-reranktop", ExperimentalRerankTopFile, false,
     "placeholder; reports that it is not implemented"},
};

}  // namespace

void PrintHelp() {
    usage();
    fputs("\nEvery mode:\n", stderr);
    for (const Mode& mode : modes) fprintf(stderr, "  %-23s %s\n", mode.name, mode.summary);
    fputs("\nEvery configuration key, with its values and default, is listed in README.md\n"
          "(section \"Configuration keys\") beside the sources.\n",
          stderr);
}

#ifndef KAVRIN_LIBRARY
int main(int argc, char** argv) {
    if (argc < 2) {
        usage();
        return 0;
    }
    if (strcmp(argv[1], "help") == 0 || strcmp(argv[1], "--help") == 0 ||
        strcmp(argv[1], "-h") == 0) {
        PrintHelp();
        return 0;
    }
    ConfigDefaultFile("config.txt");
    ConfigCLI(argc, argv);
    ConfigReportUnknownKeys();
    ConfigUpdate();
    for (const Mode& mode : modes) {
        if (strcmp(argv[1], mode.name) != 0) continue;
        if (mode.load_stats) Stats_InitCfg();
        mode.run();
        FlushStandardOutput();
        return 0;
    }
    fprintf(stderr, "Unknown mode %s (modes are matched exactly; kavrin help lists them)\n", argv[1]);
    usage();
    return 1;
}
#endif
