/*
 * Compares settings by running the program itself once per variant and seed, then evaluates the
 * resulting rankings and tabulates them against the first variant, the baseline. RunExperiment
 * reads the experiment file into shared lines and variants, settles the experiment's own options
 * in a Plan, and has make_jobs write a configuration file for every job before the first child
 * process starts. The jobs run one after another: statistics and signature files are named by a
 * digest of the settings that shape them and shared or re-used where these agree, while rankings
 * are made anew. Parsing goes through the global configuration store, which load_settings resets
 * each time, so values needed later are copied out first. The evaluations then yield means over
 * seeds, paired tests over topics, tables and optional plots.
 */
#include "kavrin-experiment.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kavrin-config.h"
#include "kavrin-eval.h"
#include "kavrin-file.h"
#include "kavrin-keys.h"
#include "kavrin-output.h"
#include "kavrin-plot.h"
#include "kavrin-significance.h"

// Handed to posix_spawn, so that the child runs see the same environment as the experiment.
extern char** environ;

namespace {

// The size limit handed to OpenRegularFile for the experiment file.
constexpr uint64_t EXPERIMENT_FILE_MAX = 16 * MiB_BYTES;
// Enough rounds for p-values of about 0.001 to be told apart from 0.01; a
// fixed generator seed makes a table repeat exactly.
constexpr int32_t RANDOMISATION_ROUNDS = 10000;
// Every comparison starts from this same seed, so a p-value does not depend on how many variants
// or measures were tested before it.
constexpr uint64_t RANDOMISATION_SEED = 0x6b617672696eull;

// One setting to compare. The first variant of the file is the baseline that the differences and
// p-values refer to.
struct Variant {
    // Becomes part of file names under configs, runs and logs, hence the narrow set of characters
    // read_experiment_file admits.
    std::string name;
    // Trimmed KEY = VALUE lines in file order, not yet parsed; load_settings parses them after the
    // shared ones.
    std::vector<std::string> lines;
};

// The parsed experiment file; read_experiment_file returns it with at least one variant, which
// RunExperiment relies on when it takes index 0 as the baseline.
struct ExperimentFile {
    std::vector<std::string> shared;  // lines before the first variant
    std::vector<Variant> variants;
};

// What the experiment as a whole is set to.
struct Plan {
    // `test` and `plots` are held in lower case; `dir` has the subdirectories configs, files, runs
    // and logs.
    std::string path, dir, qrels, test, plots;
    std::vector<std::string> seeds;  // empty: each variant's own SIGNATURE-SEED
    // Never empty after make_plan, and free of count measures; the first one is handed to the
    // plots.
    std::vector<std::string> measures;
};

// One variant at one seed: its configuration file and the files it makes or
// re-uses.
struct Job {
    // Index into ExperimentFile::variants, by which RunExperiment groups the evaluations.
    size_t variant = 0;
    std::string seed;   // "" without EXPERIMENT-SEEDS
    std::string label;  // "NAME seed S", for messages
    std::string config;
    std::string stats, stats_settings;  // stats empty: no statistics
    // The settings text is both the source of the digest in the file's name and the exact content
    // of the ".settings" record beside it.
    std::string sig, sig_settings;
    std::string run;
};

// The casts to unsigned char are needed because isspace is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string trimmed(const std::string& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && isspace((unsigned char)text[begin])) ++begin;
    while (end > begin && isspace((unsigned char)text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// Takes its argument by value: the commas are replaced in the copy, and the views SplitFields
// returns point into it, so they are turned into strings before it goes away. "map, P_10" and "map
// P_10" give the same two words.
std::vector<std::string> words_of(std::string text) {
    std::replace(text.begin(), text.end(), ',', ' ');
    std::vector<std::string> words;
    for (const std::string_view word : SplitFields(text)) words.emplace_back(word);
    return words;
}

// Settings lines, then "[NAME]" lines that each start a variant whose lines
// override the settings before them.
ExperimentFile read_experiment_file(const char* path) {
    OutputNoteInput("EXPERIMENT-PATH", path);
    const FilePtr file(OpenRegularFile(path, "EXPERIMENT-PATH", EXPERIMENT_FILE_MAX));
    if (!file) FatalCannotOpen("Failed to open the experiment file.", "EXPERIMENT-PATH", path);
    ExperimentFile experiment;
    std::set<std::string> names;
    std::string line;
    long long number = 0;
    // `c` carries over from the inner loop, so the outer loop ends after the line that ran into
    // the end of the file. A last line without a newline is still handled.
    for (int c = 0; c != EOF;) {
        line.clear();
        while ((c = getc(file.get())) != EOF && c != '\n') line.push_back(char(c));
        // After a final newline there is one more pass that reads nothing; leaving here keeps it
        // from counting as a line.
        if (c == EOF && line.empty()) break;
        ++number;
        const std::string text = trimmed(line);
        // A '#' starts a comment only as the first character of the trimmed line; later in a line
        // it stays part of the text.
        if (text.empty() || text[0] == '#') continue;
        if (text[0] == '[') {
            // A missing closing bracket gives an empty name, which the check below rejects
            // together with "[]". Spaces inside the brackets are dropped: "[ base ]" names the
            // variant base.
            const std::string name =
                text.back() == ']' ? trimmed(text.substr(1, text.size() - 2)) : "";
            const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char ch) {
                return isalnum((unsigned char)ch) || ch == '-' || ch == '_' || ch == '.';
            });
            if (!plain)
                Fatal(
                    "Error: experiment file %s line %lld: \"%s\" is no variant header; write "
                    "[NAME] with letters, digits, '-', '_' or '.'\n",
                    path, number, text.c_str());
            // Names must differ because the configuration, run and log files of a variant are
            // named after it; a second one would overwrite the first.
            if (!names.insert(name).second)
                Fatal(
                    "Error: experiment file %s line %lld: variant %s is named twice; rename one\n",
                    path, number, name.c_str());
            experiment.variants.push_back({name, {}});
            continue;
        }
        // Only the presence of '=' is checked here; the key and value are parsed later by
        // ConfigParseLine in load_settings.
        if (text.find('=') == std::string::npos)
            Fatal(
                "Error: experiment file %s line %lld is \"%s\": neither KEY = VALUE nor a [NAME] "
                "variant header\n",
                path, number, text.substr(0, 80).c_str());
        (experiment.variants.empty() ? experiment.shared : experiment.variants.back().lines)
            .push_back(text);
    }
    // getc returns EOF for a read error as well as at the end, so without this check a partly read
    // file would pass for a shorter experiment.
    if (ferror(file.get())) Fatal("Error reading experiment file %s\n", path);
    if (experiment.variants.empty())
        Fatal(
            "Error: experiment file %s names no variant; add a [NAME] line (followed by the keys "
            "it changes) for each setting to compare\n",
            path);
    return experiment;
}

// stat follows symbolic links, so a link to a regular file counts; a directory or a path that
// cannot be examined does not.
bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Fills the configuration store as a run of `kavrin MODE -config FILE` in
// this directory would fill it from a FILE holding these lines.
void load_settings(const std::vector<const std::vector<std::string>*>& parts) {
    // The store is global: whatever was in it before is gone after this call. config.txt goes in
    // first and the parts follow in the order given, so callers put the lines that should win
    // last.
    ConfigReset();
    if (file_exists("config.txt")) ConfigFile("config.txt");
    for (const auto* part : parts)
        for (const std::string& text : *part) {
            // ConfigParseLine gets a writable copy and hands back pointers to key and value, so
            // the experiment's own lines stay as read; they are needed again for other seeds and
            // for the configuration files.
            std::string line = text;
            char *key = nullptr, *value = nullptr;
            if (ConfigParseLine(line.data(), &key, &value) == 1) configadd(key, value);
        }
}

// The message of a fatal error, without its "Error: " and newline.
std::string reason_of(std::string message) {
    // The 7 characters are "Error: ", which for_variant puts in front again: "Error: bad key\n"
    // for variant a becomes "Error: variant a: bad key".
    if (message.rfind("Error: ", 0) == 0) message.erase(0, 7);
    while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
        message.pop_back();
    return message;
}

// Runs `load` with fatal errors caught, so that one can be told with the
// name of the variant that caused it.
template <class Load>
void for_variant(const std::string& label, Load load) {
    // The previous handler is put back on both ways out, after success and after a caught error.
    const FatalHandler saved = SetFatalHandler(ThrowFatalError);
    try {
        load();
    } catch (const FatalError& error) {
        // Must come before the Fatal below: with the throwing handler still in place, that call
        // would throw again instead of reaching the caller's handler.
        SetFatalHandler(saved);
        Fatal("Error: variant %s: %s\n", label.c_str(), reason_of(error.message).c_str());
    }
    SetFatalHandler(saved);
}

// Keys that change how a ranking is made or where files go, but not what
// termstats or index write; every other key is taken to shape those files,
// so that a key added later is never wrongly left out.
bool ranking_key(const std::string& key) {
    // A key belongs in these lists only if neither termstats nor index output depends on it. A key
    // listed by mistake would drop out of the settings record, and a file made with another value
    // of it would be re-used.
    static const char* const exact[] = {
        "SIGNATURE-PATH",     "SIGNATURE-CACHE-SIZE", "TERMSTATS-PATH", "TERMSTATS-PATH-OUTPUT",
        "TERMSTATS-CHECKSUM", "STOPLIST-CHECKSUM",    "FORWARD-PATH",   "INDEX-THREADING",
        "INDEX-THREADS",      "OUTPUT-PROGRESS",      "OUTPUT-PERIOD",  "OUTPUT-PROGRESS-DOCUMENTS",
        "TERM-CACHE-SIZE",    "DUPLICATES_OK",        "QRELS-PATH",     "RUN-PATH"};
    static const char* const prefixes[] = {
        "SEARCH-", "PSEUDO-FEEDBACK-", "RERANK-",  "BM25-",
        "QUERY-",  "TOPIC-",           "ISL",      "INFO-",
        "EVAL-",   "EXPERIMENT-",      "ANALYSE-", "OUTPUT-PROGRESS"};
    for (const char* name : exact)
        if (key == name) return true;
    // rfind with position 0 can match only at the start, so this is a prefix test: SEARCH-DOC-TOPK
    // matches "SEARCH-", whereas SIGNATURE-SEED matches nothing here and therefore shapes the
    // signature file.
    for (const char* prefix : prefixes)
        if (key.rfind(prefix, 0) == 0) return true;
    return false;
}

// A named input by its size and time of change (a collection is too large
// to read for a checksum on every run); a directory by each of its files.
std::string file_identity(const char* path) {
    struct stat st;
    // An empty result means that the text names nothing that can be examined; file_settings then
    // records the value alone. This is how text values that are no paths pass through.
    if (stat(path, &st) != 0) return "";
    char text[96];
    if (S_ISREG(st.st_mode)) {
        // The nanoseconds are padded to nine digits, so that 5 ns reads .000000005 and cannot be
        // confused with another fraction of a second.
        snprintf(text, sizeof text, "%lld bytes, changed %lld.%09ld", (long long)st.st_size,
                 (long long)st.st_mtim.tv_sec, (long)st.st_mtim.tv_nsec);
        return text;
    }
    if (!S_ISDIR(st.st_mode)) return "";
    std::string listing = "directory";
    std::vector<std::string> names;
    if (DIR* dir = opendir(path)) {
        // Skipping names that start with a dot leaves out "." and ".." as well as hidden files.
        while (const dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') names.push_back(entry->d_name);
        closedir(dir);
    }
    // readdir promises no order; without sorting, an unchanged directory could give a different
    // text and cause needless re-indexing.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string member = std::string(path) + "/" + name;
        // An entry that cannot be examined, for instance one removed since the listing, is left
        // out of the text.
        if (stat(member.c_str(), &st) != 0) continue;
        snprintf(text, sizeof text, "%lld.%09ld:%lld", (long long)st.st_mtim.tv_sec,
                 (long)st.st_mtim.tv_nsec, (long long)st.st_size);
        listing += " " + name + "=" + text;
    }
    return listing;
}

// What decides the statistics file (signatures: false) or the signature
// file (true) in the store as it is now, one "KEY = value" per line.
std::string file_settings(bool signatures) {
    // The text follows the order of KeyTable and not that of the experiment file, so two variants
    // that set the same values in a different order get the same text and share a file.
    std::string text;
    // Appends one key if the store holds it and tells whether it did; the numbered keys below use
    // the answer to find their end. Text values that name a file or directory get a second line
    // with its identity, so a changed input under the same path changes the settings.
    const auto add = [&](const KeyInfo& key, const std::string& name) {
        const char* value = ConfigStored(name.c_str());
        if (!value) return false;
        text += name + " = " + value + "\n";
        if (key.kind == KEY_TEXT) {
            const std::string identity = file_identity(value);
            if (!identity.empty()) text += "# " + name + ": " + identity + "\n";
        }
        return true;
    };
    for (const KeyInfo& key : KeyTable()) {
        const std::string name = key.name;
        if (ranking_key(name)) continue;
        // Leaving these keys out of the statistics settings lets variants or seeds that differ
        // only in, say, SIGNATURE-SEED share one statistics file.
        if (!signatures && (name.rfind("SIGNATURE-", 0) == 0 || name == "MAX-DOCNAME-LENGTH"))
            continue;
        // This table entry is a pattern for numbered keys. They are looked up from TARGET-PATH-2
        // upwards until the first number that is not set.
        if (name == "TARGET-PATH-%d") {
            for (int n = 2; add(key, "TARGET-PATH-" + std::to_string(n)); ++n) {
            }
            continue;
        }
        add(key, name);
    }
    return text;
}

// Folds each byte in by exclusive or and a multiplication that wraps at 64 bits, and prints 16
// hexadecimal digits. The result names files that later experiments look for, so a change to this
// function means that files made earlier are no longer found. The digest only picks the name; for
// a file left by an earlier experiment, reusable compares the full settings.
std::string hex_digest(const std::string& text) {
    uint64_t hash = 1469598103934665603ull;
    for (const unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
    char out[17];
    snprintf(out, sizeof out, "%016llx", (unsigned long long)hash);
    return out;
}

// Makes `path` and the directories above it that are missing.
void make_directory(const std::string& path) {
    // For "a/b/c" this makes "a" and "a/b". The search starts at position 1 so that a leading '/'
    // does not yield an empty path. Failures are ignored here, since most parents exist already; a
    // real obstacle shows in the last mkdir or the check after it.
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0777);
    if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
        Fatal("Error: cannot make directory %s (EXPERIMENT-OUTPUT): %s\n", path.c_str(),
              strerror(errno));
    // mkdir reports EEXIST for a plain file of that name too, so the path still has to be
    // confirmed as a directory.
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        Fatal("Error: %s (EXPERIMENT-OUTPUT) is not a directory; name a directory or a new path\n",
              path.c_str());
}

// The experiment's own working files (configurations, settings records):
// written under a temporary name and renamed, so that a file is whole or
// absent.
void write_whole(const std::string& path, const std::string& text) {
    // The temporary file lies in the same directory as its target, so that the rename stays within
    // one file system and replaces an old file in one step.
    const std::string temp = path + ".tmp";
    FILE* file = fopen(temp.c_str(), "w");
    const bool written = file && fwrite(text.data(), 1, text.size(), file) == text.size();
    // The order matters: fclose runs whenever the file was opened, even after a short write, and
    // reports errors that surface only when buffered data is flushed. The rename is reached only
    // once the text is completely written and closed.
    if (!file || fclose(file) != 0 || !written || rename(temp.c_str(), path.c_str()) != 0) {
        // Saved first because remove may change errno before the message is built.
        const int error = errno;
        remove(temp.c_str());
        Fatal("Error: unable to write %s: %s; check EXPERIMENT-OUTPUT and the free space\n",
              path.c_str(), strerror(error));
    }
}

// A file that cannot be opened reads as empty. For reusable this means a missing record never
// matches, because the settings texts made by make_jobs start with a comment line and are never
// empty.
std::string read_small(const std::string& path) {
    std::string text;
    FILE* file = fopen(path.c_str(), "r");
    if (!file) return text;
    char chunk[4096];
    for (size_t got; (got = fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, got);
    fclose(file);
    return text;
}

// The made file is re-used when it is there with the record of the
// settings it was made with, and those are the settings asked for now.
bool reusable(const std::string& path, const std::string& settings) {
    return file_exists(path) && read_small(path + ".settings") == settings;
}

// Through this link the variants run with the very binary that runs the experiment, whatever PATH
// says. readlink adds no terminating null, hence the string is built from the returned length.
std::string program_path() {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        Fatal("Error: cannot find the kavrin binary to run the variants (/proc/self/exe)\n");
    return std::string(exe, size_t(n));
}

// The last line the run wrote, which is its error message when it failed.
std::string last_line(const std::string& log) {
    // Trailing line ends are dropped first, or the last line would come out empty: "a\nError: b\n"
    // gives "Error: b". A log of a single line is returned whole.
    std::string text = read_small(log);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const size_t newline = text.rfind('\n');
    return newline == std::string::npos ? text : text.substr(newline + 1);
}

// Runs "kavrin MODE -config CONFIG" in this directory with its output in
// `log`; a run that fails ends the experiment naming the variant.
void run_mode(const Job& job, const char* mode, const std::string& log) {
    static const std::string exe = program_path();
    // `argv` below points into these strings, so they must stay alive and unchanged until
    // posix_spawn has returned.
    std::vector<std::string> words = {exe, mode, "-config", job.config};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child gets an empty standard input, so it can neither wait for the terminal nor consume
    // input meant for the experiment.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    // Must follow the redirection of descriptor 1: file actions run in the order added, and before
    // it descriptor 1 would still be the experiment's own standard output.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    // posix_spawn returns the error number itself instead of setting errno, which is why `error`
    // goes to strerror below.
    const int error = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        Fatal("Error: variant %s: cannot start kavrin %s: %s\n", job.label.c_str(), mode,
              strerror(error));
    int status = 0;
    // A signal handled by this process can interrupt the wait; the child is still running then, so
    // the wait is repeated.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        // Warnings (a misspelt key of the variant, say) are worth seeing here.
        const std::string text = read_small(log);
        size_t at = 0;
        while ((at = text.find("Warning:", at)) != std::string::npos) {
            const size_t end = text.find('\n', at);
            fprintf(stderr, "  %s %s: %s\n", job.label.c_str(), mode,
                    text.substr(at, end == std::string::npos ? end : end - at).c_str());
            // Continues at the end of the line just printed, so a line that contains "Warning:"
            // twice is shown once.
            at = end == std::string::npos ? text.size() : end;
        }
        return;
    }
    // A child ended by a signal may have had no chance to write a message, so the signal is named
    // instead of the log's last line.
    const std::string why = WIFSIGNALED(status)
                                ? std::string("ended by signal ") + strsignal(WTERMSIG(status))
                                : last_line(log);
    Fatal("Error: variant %s failed in %s: %s (log %s); the files of finished runs are kept\n",
          job.label.c_str(), mode, why.c_str(), log.c_str());
}

// Drops the directories and the last extension: "exp/grid.txt" gives "grid", and
// "configs/k1.2.txt" gives "k1.2", so dots within a variant's name survive. A dot in first place
// is not taken for an extension.
std::string file_stem(const std::string& path) {
    const size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = base.rfind('.');
    if (dot != std::string::npos && dot > 0) base.erase(dot);
    return base;
}

Plan make_plan(const ExperimentFile& experiment, const char* path) {
    // Settings of the command line (and config.txt) come before those the
    // experiment file's shared lines give, which are read next.
    Plan plan;
    plan.path = path;
    // The first source to give a key wins, since `take` skips keys already present. Values are
    // copied because the store is reset between the two calls.
    std::map<std::string, std::string> given;
    const char* keys[] = {"EXPERIMENT-OUTPUT", "EXPERIMENT-SEEDS", "EXPERIMENT-MEASURES",
                          "EXPERIMENT-TEST",   "EXPERIMENT-PLOTS", "QRELS-PATH"};
    const auto take = [&] {
        for (const char* key : keys)
            if (!given.count(key) && Config(key)) given[key] = Config(key);
    };
    // Has to run before load_settings, which clears the store that holds the command line's
    // values.
    take();
    for_variant("(shared settings)", [&] {
        load_settings({&experiment.shared});
        take();
    });
    const auto value = [&](const char* key, const std::string& absent) {
        return given.count(key) ? given[key] : absent;
    };
    const std::string stem = file_stem(plan.path);
    const size_t slash = plan.path.rfind('/');
    // The default lies beside the experiment file: "exp/grid.txt" leads to "exp/grid-results", and
    // plain "grid.txt" to "grid-results" in the current directory.
    plan.dir = value("EXPERIMENT-OUTPUT",
                     (slash == std::string::npos ? std::string() : plan.path.substr(0, slash + 1)) +
                         stem + "-results");
    plan.qrels = value("QRELS-PATH", "");
    if (plan.qrels.empty())
        Fatal(
            "QRELS-PATH unspecified: the experiment evaluates its runs against it; set it in %s "
            "or on the command line\n",
            path);
    plan.test = value("EXPERIMENT-TEST", "randomisation");
    plan.plots = value("EXPERIMENT-PLOTS", "png");
    // Lower case lets the later comparisons with "t-test" and "none" accept any capitalisation.
    for (char& c : plan.test) c = char(tolower((unsigned char)c));
    for (char& c : plan.plots) c = char(tolower((unsigned char)c));
    std::set<long long> distinct;
    for (const std::string& seed : words_of(value("EXPERIMENT-SEEDS", ""))) {
        char* end = nullptr;
        // strtoll reports an out-of-range number through errno but does not clear it on success,
        // so an old value must be removed first.
        errno = 0;
        const long long number = strtoll(seed.c_str(), &end, 10);
        if (*end != '\0' || errno != 0 || number < INT32_MIN || number > INT32_MAX)
            Fatal("EXPERIMENT-SEEDS holds %s, which is no 32-bit integer; list seeds as in 1 2 3\n",
                  seed.c_str());
        // Seeds are compared as numbers and stored in their plain form, so "7" and "007" count as
        // the same seed; as text they would pass for two and weigh one result double in the means.
        if (!distinct.insert(number).second)
            Fatal("EXPERIMENT-SEEDS lists seed %s twice; list each seed once\n", seed.c_str());
        plan.seeds.push_back(std::to_string(number));
    }
    plan.measures = words_of(value("EXPERIMENT-MEASURES", "map P_10 ndcg_cut_10"));
    // Counts are refused along with unknown names: they are sums over the topics, not means.
    for (const std::string& measure : plan.measures)
        if (EvalMeasureIndex(measure) < 0 || EvalMeasureIsCount(measure))
            Fatal(
                "EXPERIMENT-MEASURES names %s, which is no measure of kavrin eval; use names such "
                "as map P_10 ndcg_cut_10 recall_1000\n",
                measure.c_str());
    // Reached when the value holds nothing but commas and spaces. Later code takes the first
    // measure for the plots without checking.
    if (plan.measures.empty()) Fatal("EXPERIMENT-MEASURES is empty; name at least one measure\n");
    return plan;
}

// Every variant at every seed, its files named by the settings that make
// them. All variants are read before anything runs, so that a mistake in
// the last one does not wait for the first ones' indexing.
std::vector<Job> make_jobs(const ExperimentFile& experiment, const Plan& plan) {
    std::vector<Job> jobs;
    // Without EXPERIMENT-SEEDS a single empty seed keeps the loop below to one pass per variant,
    // with no SIGNATURE-SEED line and no seed in the file names.
    const std::vector<std::string> seeds =
        plan.seeds.empty() ? std::vector<std::string>{""} : plan.seeds;
    // The seeds of a variant stay in the order of plan.seeds. RunExperiment depends on this when
    // it pairs evaluation[v][s] with plan.seeds[s].
    for (size_t v = 0; v < experiment.variants.size(); ++v)
        for (const std::string& seed : seeds) {
            const Variant& variant = experiment.variants[v];
            Job job;
            job.variant = v;
            job.seed = seed;
            job.label = variant.name + (seed.empty() ? "" : " seed " + seed);
            const std::string base = variant.name + (seed.empty() ? "" : "-seed" + seed);
            std::vector<std::string> seed_line;
            if (!seed.empty()) seed_line.push_back("SIGNATURE-SEED = " + seed);
            // The order gives precedence: a variant's lines override the shared ones, and the
            // experiment's seed overrides a SIGNATURE-SEED set in either. The pointers refer to
            // `seed_line` and the experiment, which outlive their use in this pass.
            const std::vector<const std::vector<std::string>*> parts = {&experiment.shared,
                                                                        &variant.lines, &seed_line};
            std::string generated;
            for_variant(job.label, [&] {
                load_settings(parts);
                std::string stats_hash;
                // The path given in the settings serves only as a switch for using statistics; the
                // file actually used is the one named here by its digest.
                if (ConfigStored("TERMSTATS-PATH")) {
                    job.stats_settings =
                        "# made by kavrin termstats for kavrin experiment\n" + file_settings(false);
                    stats_hash = hex_digest(job.stats_settings);
                    job.stats = plan.dir + "/files/stats-" + stats_hash + ".stats";
                }
                const bool forward = ConfigStored("FORWARD-PATH") != nullptr;
                // Since file_settings leaves out TERMSTATS-PATH and FORWARD-PATH as ranking keys,
                // these two lines bring their effect back in: other statistics, or a term file
                // wanted or not, lead to a different signature file.
                job.sig_settings = "# made by kavrin index for kavrin experiment\n" +
                                   file_settings(true) +
                                   "# statistics: " + (stats_hash.empty() ? "none" : stats_hash) +
                                   "\n" + "# term file: " + (forward ? "yes" : "no") + "\n";
                job.sig = plan.dir + "/files/sig-" + hex_digest(job.sig_settings) + ".sig";
                job.run = plan.dir + "/runs/" + base + ".run";
                // Checked here because topic is the last step of a job; otherwise the omission
                // would show only after indexing.
                if (!ConfigStored("TOPIC-PATH"))
                    Fatal("TOPIC-PATH unspecified: set the topic file in the experiment file\n");
                // Both keys name the same file, so that the statistics termstats writes are the
                // ones the later modes of this job are pointed to.
                if (!job.stats.empty())
                    generated += "TERMSTATS-PATH = " + job.stats +
                                 "\nTERMSTATS-PATH-OUTPUT = " + job.stats + "\n";
                generated += "SIGNATURE-PATH = " + job.sig + "\n";
                if (forward) generated += "FORWARD-PATH = " + job.sig + ".terms\n";
                generated += "TOPIC-OUTPUT-PATH = " + job.run + "\n";
            });
            std::string text = "# variant " + variant.name +
                               (seed.empty() ? "" : ", seed " + seed) + " of " + plan.path +
                               " (written by kavrin experiment)\n";
            for (const auto* part : parts)
                for (const std::string& line : *part) text += line + "\n";
            job.config = plan.dir + "/configs/" + base + ".txt";
            // The generated paths come last in the file, so that they override the paths set in
            // the shared or variant lines.
            write_whole(job.config, text + "# files of the experiment\n" + generated);
            jobs.push_back(job);
        }
    return jobs;
}

// Makes (or finds) a file of `mode` at `path` for `job`.
void ensure_file(const Job& job, const char* mode, const std::string& path,
                 const std::string& settings, const std::string& log, std::set<std::string>& made,
                 std::string& note) {
    const std::string name = path.substr(path.rfind('/') + 1);
    // `made` covers files already made or accepted during this experiment, for which the record on
    // disk need not be read again. With three variants that differ only in ranking keys, the first
    // makes the signature file and the other two re-use it.
    if (made.count(path) || reusable(path, settings)) {
        note += std::string(note.empty() ? "" : ", ") + mode + " re-used " + name;
        made.insert(path);
        return;
    }
    // A record of other settings must not outlive the file it described.
    remove((path + ".settings").c_str());
    run_mode(job, mode, log);
    // Written only after the run has succeeded. If the run fails or the experiment is interrupted,
    // no record exists and the next experiment makes the file again.
    write_whole(path + ".settings", settings);
    made.insert(path);
    note += std::string(note.empty() ? "" : ", ") + mode + " made " + name;
}

struct Summary {
    double mean = 0, sd = 0, min = 0, max = 0;
};

// Computes the sample standard deviation, dividing by n - 1: 0.20 and 0.24 have mean 0.22, squared
// deviations adding up to 0.0008, and sd 0.0283. A single value keeps sd 0, which avoids a
// division by zero, and an empty list gives zeros throughout.
Summary summarise(const std::vector<double>& values) {
    Summary s;
    if (values.empty()) return s;
    s.min = *std::min_element(values.begin(), values.end());
    s.max = *std::max_element(values.begin(), values.end());
    for (const double v : values) s.mean += v;
    s.mean /= double(values.size());
    if (values.size() > 1) {
        double squares = 0;
        for (const double v : values) squares += (v - s.mean) * (v - s.mean);
        s.sd = std::sqrt(squares / double(values.size() - 1));
    }
    return s;
}

// The commit comes after the text has been handed over in full; a short write goes to OutputFailed
// with the error instead.
void write_output(const std::string& path, const char* what, const std::string& text) {
    OutputFile* out = OutputOpen("EXPERIMENT-OUTPUT", path.c_str(), what);
    if (fwrite(text.data(), 1, text.size(), out->file) != text.size()) OutputFailed(out, errno);
    OutputCommit(out);
}

// `value` with `decimals` digits after the point, and its sign when
// `sign` is set.
std::string format(int decimals, double value, bool sign = false) {
    // With `sign` set a positive number gets a plus: 0.01234 at 4 decimals reads "+0.0123".
    char text[64];
    snprintf(text, sizeof text, sign ? "%+.*f" : "%.*f", decimals, value);
    return text;
}

}  // namespace

void RunExperiment() {
    const char* path_value = Config("EXPERIMENT-PATH");
    if (!path_value)
        Fatal(
            "EXPERIMENT-PATH unspecified: name the experiment file, as in kavrin experiment "
            "-EXPERIMENT-PATH grid.txt\n");
    // Copied at once, because make_plan and make_jobs reset the configuration store.
    const std::string path = path_value;
    const ExperimentFile experiment = read_experiment_file(path.c_str());
    const Plan plan = make_plan(experiment, path.c_str());
    // Read before any job starts, so that a wrong path or a malformed judgement does not surface
    // only after the indexing.
    const Qrels qrels = ReadQrels("QRELS-PATH", plan.qrels.c_str());
    // The empty entry makes the output directory itself. The directories must exist before
    // make_jobs, which writes the configuration files.
    for (const char* sub : {"", "/configs", "/files", "/runs", "/logs"})
        make_directory(plan.dir + sub);
    const std::vector<Job> jobs = make_jobs(experiment, plan);
    // make_jobs leaves the settings of the last variant in the store; they must not influence what
    // follows.
    ConfigReset();

    const auto start = std::chrono::steady_clock::now();
    // Shared by all jobs, which is what lets variants and seeds with equal file settings use one
    // file.
    std::set<std::string> made;
    for (size_t i = 0; i < jobs.size(); ++i) {
        const Job& job = jobs[i];
        const std::string logs = plan.dir + "/logs/" + file_stem(job.config);
        std::string note;
        // The order follows the data: statistics, then signatures, then the ranking that topic
        // makes from them.
        if (!job.stats.empty())
            ensure_file(job, "termstats", job.stats, job.stats_settings, logs + "-termstats.log",
                        made, note);
        ensure_file(job, "index", job.sig, job.sig_settings, logs + "-index.log", made, note);
        // Runs for every job without a check for an existing run file, since the settings records
        // do not cover ranking keys or the topics.
        run_mode(job, "topic", logs + "-topic.log");
        fprintf(stderr, "Experiment: [%zu/%zu] %s: %s, topic wrote %s (%.1f s)\n", i + 1,
                jobs.size(), job.label.c_str(), note.c_str(), job.run.c_str(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }

    // evaluation[variant][seed]
    const size_t variants = experiment.variants.size();
    std::vector<std::vector<Evaluation>> evaluation(variants);
    // Jobs come grouped by variant with seeds in plan order, so appending puts each evaluation at
    // its seed's index.
    for (const Job& job : jobs)
        evaluation[job.variant].push_back(
            Evaluate(qrels, ReadRun("EXPERIMENT-OUTPUT", job.run.c_str())));
    // The topics that count depend on the judgements alone, so every evaluation has the same
    // topics in the same order, and index t means the same topic throughout. Element [0][0] exists
    // because there is at least one variant and one seed.
    const size_t topics = evaluation[0][0].topics.size();
    if (topics == 0)
        Fatal("Error: qrels file %s judges no document relevant; name the collection's qrels\n",
              plan.qrels.c_str());

    std::vector<int> measures;
    for (const std::string& name : plan.measures) measures.push_back(EvalMeasureIndex(name));
    // Per topic, each variant's value averaged over the seeds: the pairs of
    // the significance test.
    const auto topic_means = [&](size_t v, int m) {
        // With two seeds that score 0.2 and 0.4 on a topic, the topic enters the test once, as
        // 0.3. Treating seeds as separate pairs would count the same topic repeatedly and make
        // differences look more certain than they are.
        std::vector<double> values(topics, 0.0);
        for (const Evaluation& e : evaluation[v])
            for (size_t t = 0; t < topics; ++t) values[t] += e.value[t][size_t(m)];
        for (double& value : values) value /= double(evaluation[v].size());
        return values;
    };
    // p[measure][variant], adjusted over the variants of one measure.
    std::vector<std::vector<double>> p(measures.size()), holm(measures.size());
    // The baseline has no entry, so variant v is found at p[k][v - 1] and holm[k][v - 1]. With a
    // single variant both lists stay empty.
    for (size_t k = 0; k < measures.size(); ++k) {
        const std::vector<double> baseline = topic_means(0, measures[k]);
        for (size_t v = 1; v < variants; ++v) {
            const std::vector<double> other = topic_means(v, measures[k]);
            p[k].push_back(plan.test == "t-test"
                               ? PairedTTest(other, baseline)
                               : PairedRandomisationTest(other, baseline, RANDOMISATION_ROUNDS,
                                                         RANDOMISATION_SEED));
        }
        // The correction counts the variants compared on this measure but not the other measures.
        // Two p-values of 0.01 and 0.04 become 0.02 and 0.04.
        holm[k] = HolmAdjust(p[k]);
    }

    std::string tsv = "variant\tmeasure\tseeds\tmean\tsd\tmin\tmax\tdiff\tp\tp_holm\n";
    std::string md = "| variant | seeds |";
    for (const std::string& name : plan.measures) md += " " + name + " |";
    md += "\n|---|---|";
    for (size_t k = 0; k < measures.size(); ++k) md += "---|";
    md += "\n";
    std::vector<std::vector<Summary>> summary(variants);
    for (size_t v = 0; v < variants; ++v) {
        const std::string& name = experiment.variants[v].name;
        md += "| " + name + " | " + std::to_string(evaluation[v].size()) + " |";
        for (size_t k = 0; k < measures.size(); ++k) {
            std::vector<double> values;
            // `all` already holds the mean over topics of one seed, so the summary describes the
            // spread between seeds and not between topics.
            for (const Evaluation& e : evaluation[v]) values.push_back(e.all[size_t(measures[k])]);
            const Summary s = summarise(values);
            summary[v].push_back(s);
            // Variant 0 is handled first, so its summary is in place for the others to refer to.
            const double diff = s.mean - summary[0][k].mean;
            tsv += name + "\t" + plan.measures[k] + "\t" + std::to_string(values.size()) + "\t" +
                   format(4, s.mean) + "\t" + format(4, s.sd) + "\t" + format(4, s.min) + "\t" +
                   format(4, s.max) + "\t";
            md += " " + format(4, s.mean) + " ± " + format(4, s.sd);
            if (v == 0) {
                // Dashes fill the three comparison columns, so that the baseline's rows have as
                // many fields as the header.
                tsv += "-\t-\t-\n";
            } else {
                tsv += format(4, diff, true) + "\t" + format(4, p[k][v - 1]) + "\t" +
                       format(4, holm[k][v - 1]) + "\n";
                // The star goes by the unrounded value: a Holm p of 0.04996 is printed as 0.050
                // and still gets one.
                md += " (" + format(4, diff, true) + ", p " + format(3, p[k][v - 1]) + ", Holm " +
                      format(3, holm[k][v - 1]) + (holm[k][v - 1] < 0.05 ? " *" : "") + ")";
            }
            md += " |";
        }
        md += "\n";
    }
    const std::string test_name =
        plan.test == "t-test"
            ? std::string("paired t-test")
            : "paired randomisation test (" + std::to_string(RANDOMISATION_ROUNDS) + " rounds)";
    md += "\nMean over seeds ± standard deviation over seeds. In brackets: the difference to " +
          experiment.variants[0].name + " and the two-sided p of a " + test_name + " over " +
          std::to_string(topics) +
          " topics (each topic's value averaged over the seeds), with Holm's correction over "
          "the variants of each measure; * Holm p < 0.05.\n";

    std::string per_topic = "variant\tseed\ttopic\tmeasure\tvalue\n";
    std::string curve = "variant\trecall\tprecision\n";
    const std::vector<std::string> levels = EvalRecallLevels();
    for (size_t v = 0; v < variants; ++v) {
        const std::string& name = experiment.variants[v].name;
        for (size_t s = 0; s < evaluation[v].size(); ++s) {
            // A dash stands for the variant's own seed when no seeds were listed.
            const std::string seed = plan.seeds.empty() ? "-" : plan.seeds[s];
            const Evaluation& e = evaluation[v][s];
            for (size_t t = 0; t < topics; ++t)
                for (size_t k = 0; k < measures.size(); ++k)
                    per_topic += name + "\t" + seed + "\t" + e.topics[t] + "\t" + plan.measures[k] +
                                 "\t" + format(4, e.value[t][size_t(measures[k])]) + "\n";
        }
        for (size_t l = 0; l < levels.size(); ++l) {
            double sum = 0;
            for (const Evaluation& e : evaluation[v])
                sum += e.all[size_t(EvalMeasureIndex(levels[l]))];
            // The recall printed comes from the position in the list, in steps of 0.1: the level
            // at index 3 is written as 0.3. The precision is the mean over the variant's seeds.
            curve += name + "\t" + format(1, double(l) / 10) + "\t" +
                     format(4, sum / double(evaluation[v].size())) + "\n";
        }
    }
    // The tables are written before any drawing starts, so trouble with the plots does not cost
    // the results.
    write_output(plan.dir + "/results.tsv", "experiment table", tsv);
    write_output(plan.dir + "/results.md", "experiment table", md);
    write_output(plan.dir + "/per-topic.tsv", "experiment per-topic table", per_topic);
    write_output(plan.dir + "/precision-recall.tsv", "experiment precision-recall table", curve);
    if (plan.plots != "none") DrawExperimentPlots(plan.dir, plan.plots, plan.measures[0]);
    // Only the Markdown table goes to standard output; progress and the summary go to standard
    // error, so the output can be redirected to a file as it is.
    fputs(md.c_str(), stdout);
    fprintf(stderr, "Experiment summary: %zu variants, %zu runs; tables%s in %s\n", variants,
            jobs.size(), plan.plots == "none" ? "" : " and plots", plan.dir.c_str());
}
