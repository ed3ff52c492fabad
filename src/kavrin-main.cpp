/*
 * Turns the command line into one run of one mode. The table `modes` drives it: run() reads the
 * configuration, finds the row whose name equals the first argument, uses the row's flags to
 * choose the set-up and checks, and calls the row's function. Help and version requests are
 * answered before any configuration is read. Failures found on the way end the run through Fatal,
 * and exceptions that reach the top of a thread are turned into the same kind of message. With
 * KAVRIN_LIBRARY defined only the table and the help text are built, which leaves main() to
 * another program.
 */
#include "kavrin-main.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>
#include <vector>

#include "kavrin-analyse.h"
#include "kavrin-analysis.h"
#include "kavrin-config.h"
#include "kavrin-docsim.h"
#include "kavrin-eval.h"
#include "kavrin-exhaustive-docsim.h"
#include "kavrin-experiment.h"
#include "kavrin-experimental-rf.h"
#include "kavrin-help.h"
#include "kavrin-index.h"
#include "kavrin-info.h"
#include "kavrin-issl.h"
#include "kavrin-keys.h"
#include "kavrin-modules.h"
#include "kavrin-mpi.h"
#include "kavrin-output.h"
#include "kavrin-process.h"
#include "kavrin-progress.h"
#include "kavrin-query.h"
#include "kavrin-sigsettings.h"
#include "kavrin-stats.h"
#include "kavrin-stem.h"
#include "kavrin-stop.h"
#include "kavrin-topic.h"
#include "kavrin-topicsigs.h"

// The mode list here is fixed text, not taken from `modes`; PrintHelp prints the whole table after
// it.
void usage(FILE* out) {
    fputs("Usage: ./kavrin [mode] {options}\n", out);
    fputs("Valid options for [mode] are:\n", out);
    fputs("  index\n", out);
    fputs("  query\n", out);
    fputs("  topic\n", out);
    fputs("  termstats\n\n", out);
    fputs("Configuration information is by default read from\n", out);
    fputs("config.txt in the current working directory.\n", out);
    fputs("Additional configuration files can be added through\n", out);
    fputs("the -config [path] option.\n", out);
}

namespace {

// What a mode does with the settings, for the checks made before it runs.
enum ModeUse : unsigned {
    // Each value is a bit of its own, so that a row can combine them with | and the checks can
    // test them with &: index has 1 | 2 | 8 = 11.
    USE_STATS = 1,        // loads the term statistics first
    USE_TERMS = 2,        // extracts terms: CHARMASK must be set
    USE_RANKING = 4,      // ranks with blind feedback
    USE_SIGNATURES = 8,   // writes signatures of SIGNATURE-WIDTH bits
    // Unlike the others this bit takes a step away: run() skips ConfigUpdate() for it, so it does
    // not go together with a flag whose check or set-up needs initialised modules.
    USE_PATHS_ONLY = 16,  // reads only the paths of files: no analysis settings needed
};

// One row describes a mode completely to run(): `uses` selects the set-up steps and `counts` the
// keys check_mode_settings() insists on.
struct Mode {
    const char* name;
    void (*run)();
    unsigned uses;
    std::vector<const char*> counts;  // keys that must be 1 or more
    const char* summary;              // one line of the help text
};

// Row order is the order of the help text. Names are also compared elsewhere:
// check_mode_settings() looks for termstats, and MpiCheckMode() and OutputNoteRunInputs() keep
// lists of their own, so a renamed mode must be changed there too.
const Mode modes[] = {
    {"index",
     RunIndex,
     USE_STATS | USE_TERMS | USE_SIGNATURES,
     {},
     "reads the collection and writes the signature file"},
    {"query",
     RunQuery,
     USE_STATS | USE_TERMS | USE_RANKING,
     {"QUERY-TOP-K", "QUERY-TOP-K-OUTPUT"},
     "ranks the signature file for QUERY-TEXT and prints the lists"},
    {"topic",
     RunTopic,
     USE_STATS | USE_TERMS | USE_RANKING,
     {"TOPIC-OUTPUT-K"},
     "ranks the signature file for every topic and writes a TREC run file"},
    {"termstats",
     RunTermStats,
     USE_TERMS,
     {},
     "reads the collection and writes the term statistics file"},
    {"experimental-rf",
     RunExperimentalRF,
     USE_STATS | USE_TERMS | USE_RANKING,
     {},
     "interactive relevance feedback on standard input and output"},
    {"createisl", RunCreateISL, 0, {}, "builds the ISSL table of the signature file"},
    {"docsim",
     RunSearchISLTurbo,
     0,
     {},
     "nearest neighbours of every document through the ISSL table"},
    {"exhaustive-docsim",
     RunExhaustiveDocsimSearch,
     0,
     {},
     "nearest neighbours of every document by comparing every signature"},
    {"info",
     RunInfo,
     USE_PATHS_ONLY,
     {},
     "describes the signature file, ISSL table and term statistics file it is given"},
    {"eval", RunEval, USE_PATHS_ONLY, {}, "measures a run file against a qrels file"},
    {"experiment",
     RunExperiment,
     USE_PATHS_ONLY,
     {},
     "runs the variants of an experiment file over seeds and compares them"},
    {"analyse",
     RunAnalyse,
     USE_STATS | USE_TERMS | USE_RANKING,
     {},
     "prints the terms a text or a document becomes"},
    {"topicsigs",
     RunTopicSignatures,
     USE_STATS | USE_TERMS | USE_RANKING,
     {},
     "writes the query signatures of every topic as a signature file"},
    {"experimental-reranktop",
     ExperimentalRerankTopFile,
     0,
     {},
     "placeholder; reports that it is not implemented"},
};

}  // namespace

void PrintHelp() {
    usage(stdout);
    fputs("\nEvery mode:\n", stdout);
    // The longest name, experimental-reranktop, has 22 characters, so a width of 23 keeps the
    // summaries in one column.
    for (const Mode& mode : modes) fprintf(stdout, "  %-23s %s\n", mode.name, mode.summary);
    PrintKeyDefaults(stdout);
    fputs(
        "\nEvery configuration key, with its values and default, is listed in README.md\n"
        "(section \"Configuration keys\") beside the sources, and in the man page kavrin(1).\n",
        stdout);
}

#ifndef KAVRIN_LIBRARY
namespace {

// The pointers lead to the string literals of the table, so a name picked from this list stays
// valid after the vector is gone.
std::vector<const char*> mode_names() {
    std::vector<const char*> names;
    for (const Mode& mode : modes) names.push_back(mode.name);
    return names;
}

// "kavrin help WORD": a key, or a mode's line.
void help_on(const char* word) {
    // Keys are tried before modes, so a word that is both gets the help of the key.
    if (PrintKeyHelp(stdout, word)) return;
    for (const Mode& mode : modes) {
        if (strcmp(word, mode.name) != 0) continue;
        printf("%s: %s\n", mode.name, mode.summary);
        return;
    }
    // One leading dash is dropped, so that a key typed as on the command line is still compared by
    // its name. An empty word has no dash and is passed on as it is.
    const char* near = ClosestKey(*word == '-' ? word + 1 : word);
    if (!near) near = ClosestName(word, mode_names());
    if (near) Fatal("kavrin help %s: no key or mode of that name (did you mean %s?)\n", word, near);
    Fatal("kavrin help %s: no key or mode of that name; kavrin help lists them\n", word);
}

// Settings that are each valid but cannot do what was meant in this mode.
void check_mode_settings(const Mode& mode) {
    if ((mode.uses & USE_TERMS) && !Config("CHARMASK"))
        Fatal("CHARMASK unspecified: no byte would be a term character; set alpha, alnum or all\n");
    for (const char* key : mode.counts) {
        const char* value = Config(key);
        // A missing key must end the run here, because the next check converts and prints the
        // value.
        if (!value)
            Fatal("%s unspecified: %s would rank or write nothing; set it to 1 or more\n", key,
                  mode.name);
        if (config_atoi(value) < 1)
            Fatal("%s is %s: %s would rank or write nothing; set it to 1 or more\n", key, value,
                  mode.name);
    }
    // A table of no terms writes an empty statistics file, which weighs nothing.
    if (strcmp(mode.name, "termstats") == 0 && Config("TERMSTATS-SIZE") &&
        config_atoi(Config("TERMSTATS-SIZE")) < 1)
        Fatal(
            "Error: TERMSTATS-SIZE is %s: termstats would write an empty file; set it above the "
            "number of distinct terms of the collection\n",
            Config("TERMSTATS-SIZE"));
    if (mode.uses & USE_RANKING) {
        // An unset key counts as 0. Both at 0 means feedback is off and both above 0 means it is
        // on, neither with a warning; a sample of 10 with a rerank of 0 gets the first warning and
        // the reverse gets the second.
        const int32_t sample = ConfigInt("PSEUDO-FEEDBACK-SAMPLE", 0);
        const int32_t rerank = ConfigInt("PSEUDO-FEEDBACK-RERANK", 0);
        if (sample > 0 && rerank <= 0)
            fprintf(stderr,
                    "Warning: PSEUDO-FEEDBACK-SAMPLE is %d but PSEUDO-FEEDBACK-RERANK is %d: blind "
                    "feedback re-ranks nothing; set PSEUDO-FEEDBACK-RERANK too\n",
                    sample, rerank);
        if (rerank > 0 && sample <= 0)
            fprintf(stderr,
                    "Warning: PSEUDO-FEEDBACK-RERANK is %d but PSEUDO-FEEDBACK-SAMPLE is %d: blind "
                    "feedback is off and nothing is re-ranked; set PSEUDO-FEEDBACK-SAMPLE too\n",
                    rerank, sample);
    }
    if (mode.uses & USE_SIGNATURES) {
        // Distances count whole 32-bit words: bits beyond the last one never count.
        const int32_t width = SignatureSettings().width;
        if (width < 32)
            Fatal(
                "SIGNATURE-WIDTH %d is below 32: distances count whole 32-bit words, so every "
                "pair of signatures would be at distance 0; use 32 or more\n",
                width);
        // A width of 100 holds three whole words, 96 bits, and the warning names the remaining 4.
        // The run goes on.
        if (width % 32 != 0)
            fprintf(stderr,
                    "Warning: SIGNATURE-WIDTH %d is not a multiple of 32: its last %d bits never "
                    "count in a distance\n",
                    width, width % 32);
        // A term's vector has D components among the W: more than W cannot
        // be placed, and past W / 4 the terms' vectors overlap so much that
        // signatures stop telling documents apart.
        const int32_t density = SignatureSettings().density;
        if (density > width)
            Fatal(
                "Error: SIGNATURE-DENSITY %d is above SIGNATURE-WIDTH %d: every signature would "
                "be all zeros; use a density far below the width (21 for 4096 bits)\n",
                density, width);
        // For 4096 bits the limit is 1024: a density of 1024 passes silently, 1025 warns, and 4097
        // has already ended the run above.
        if (density > width / 4)
            fprintf(stderr,
                    "Warning: SIGNATURE-DENSITY %d is above a quarter of SIGNATURE-WIDTH %d: term "
                    "vectors overlap so much that signatures tell documents apart poorly\n",
                    density, width);
        // Every record holds N + 1 name bytes, whatever the name's length:
        // the longest document name index keeps.
        constexpr int32_t kMaxDocnameLength = 4096;
        const int32_t names = SignatureSettings().max_docname_length;
        if (names > kMaxDocnameLength)
            Fatal(
                "Error: MAX-DOCNAME-LENGTH %d is above %d: every record would hold that many "
                "bytes for its name; use the length of the longest document identifier\n",
                names, kMaxDocnameLength);
    }
}

// One line and status 1 for an exception that reached the top of a thread:
// memory or a thread the system could not give, or any other failure a
// library reported by throwing.
[[noreturn]] void fail_with(std::exception_ptr error) {
    // Rethrowing lets the handlers sort the error by its type. The two specific ones must stand
    // before std::exception, their base class, which would otherwise catch them first.
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
        Fatal(
            "Error: out of memory; lower the sizes and counts of the configuration (caches, "
            "top-k, threads) or free memory\n");
    } catch (const std::system_error& e) {
        Fatal("Error: %s; lower the thread counts of the configuration\n", e.what());
    } catch (const std::exception& e) {
        Fatal("Error: %s\n", e.what());
    } catch (...) {
    }
    // Reached when there was no exception at all, as when std::terminate is called directly, or
    // when the thrown object is not a std::exception.
    Fatal("Error: internal failure (an unexpected exception); please report it\n");
}

int run(int argc, char** argv) {
    if (argc < 2) {
        usage();
        return 0;
    }
    // Help and version come before the configuration is read, so that a faulty config.txt cannot
    // keep them from answering.
    if (strcmp(argv[1], "help") == 0 || strcmp(argv[1], "--help") == 0 ||
        strcmp(argv[1], "-h") == 0) {
        if (argc > 2)
            help_on(argv[2]);
        else
            PrintHelp();
        FlushStandardOutput();
        return 0;
    }
    if (strcmp(argv[1], "version") == 0 || strcmp(argv[1], "--version") == 0) {
        PrintVersion(stdout);
        FlushStandardOutput();
        return 0;
    }
    ConfigDefaultFile("config.txt");
    ConfigCLI(argc, argv);
    // Unknown keys are reported once both the default file and the command line have been read, so
    // that keys from either are covered.
    ConfigReportUnknownKeys();
    for (const Mode& mode : modes) {
        if (strcmp(argv[1], mode.name) != 0) continue;
        // Must come before check_mode_settings(), which reads the signature settings that
        // Signature_InitCfg() sets up.
        if (!(mode.uses & USE_PATHS_ONLY)) ConfigUpdate();
        check_mode_settings(mode);
        // A true result means that settings were changed, so the modules are initialised a second
        // time, before the statistics are loaded.
        if (mode.uses & USE_RANKING && CheckAnalysisSettings()) ConfigUpdate();
        if (mode.uses & USE_STATS) Stats_InitCfg();
        // Notes the input files and compares them with the planned outputs, so that a clash ends
        // the run before the mode replaces a file.
        OutputNoteRunInputs(mode.name);
        MpiCheckMode(mode.name);
        mode.run();
        FlushStandardOutput();
        return 0;
    }
    // Case matters for running a mode but not for this guess: INDEX is refused, with index
    // suggested.
    if (const char* near = ClosestName(argv[1], mode_names()))
        fprintf(stderr,
                "Unknown mode %s (did you mean %s? modes are matched exactly; kavrin help lists "
                "them)\n",
                argv[1], near);
    else
        fprintf(stderr, "Unknown mode %s (modes are matched exactly; kavrin help lists them)\n",
                argv[1]);
    usage();
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Worker threads have no caller to pass an exception to.
    std::set_terminate([] { fail_with(std::current_exception()); });
    // An exception skips MpiFinish(), whose barrier would wait for the other ranks; fail_with()
    // ends the run through Fatal instead.
    try {
        MpiStart(&argc, &argv);
        const int status = run(argc, argv);
        MpiFinish();
        return status;
    } catch (...) {
        fail_with(std::current_exception());
    }
}
#endif
