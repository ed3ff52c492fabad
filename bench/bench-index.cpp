// Indexing throughput: generates a TREC-style collection of real words and
// indexes it single-threaded and through the pipeline with several worker
// counts, printing documents/s, MB/s and the speed-up over one thread.
//
//   bench-index [documents=100000] [threads...=1 2 4 8]
//
// Each run is a forked child that starts like the program does (config
// file, module initialisation, RunIndex), so every run gets fresh module
// state; the parent times it from fork to exit.
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kavrin-config.h"
#include "kavrin-index.h"
#include "kavrin-modules.h"
#include "kavrin-stats.h"

namespace fs = std::filesystem;

namespace {

// Words of the licence and copyright texts every Debian system carries, in
// text order, so that sampling them keeps their natural frequencies.
std::vector<std::string> RealWords() {
    std::vector<fs::path> sources;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/usr/share/common-licenses", ec))
        if (e.is_regular_file()) sources.push_back(e.path());
    for (const auto& e : fs::directory_iterator("/usr/share/doc", ec))
        if (fs::is_regular_file(e.path() / "copyright")) sources.push_back(e.path() / "copyright");
    std::vector<std::string> words;
    for (const fs::path& p : sources) {
        std::ifstream in(p);
        std::string w;
        while (in >> w) {
            std::string clean;
            for (char c : w)
                if (isalnum((unsigned char)c)) clean += c;
            if (!clean.empty()) words.push_back(clean);
        }
    }
    return words;
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

double Now() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return double(tv.tv_sec) + double(tv.tv_usec) / 1e6;
}

// Runs "index" in a child process inside `dir`; returns the wall time.
double TimedIndex(const std::string& dir, int threads) {
    fflush(stdout);  // or the child's exit prints our buffered lines again
    double start = Now();
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        ConfigFile("config.txt");
        if (threads > 0) {
            ConfigOverride("INDEX-THREADING", "multi");
            ConfigOverride("INDEX-THREADS", std::to_string(threads).c_str());
        }
        ConfigUpdate();
        Stats_InitCfg();
        RunIndex();
        exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    double elapsed = Now() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "index run with %d threads failed\n", threads);
        exit(1);
    }
    return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    long documents = argc > 1 ? atol(argv[1]) : 100000;
    std::vector<int> thread_counts;
    for (int i = 2; i < argc; ++i) thread_counts.push_back(atoi(argv[i]));
    if (thread_counts.empty()) thread_counts = {1, 2, 4, 8};

    std::vector<std::string> words = RealWords();
    if (words.size() < 1000) {
        fprintf(stderr, "too few words found under /usr/share\n");
        return 1;
    }
    std::string tmpl = (fs::temp_directory_path() / "kavrin-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 1;
    std::string dir = tmpl;

    // Documents of 50 to 300 words, taken as runs of consecutive words from
    // random places of the texts, ten words a line.
    std::mt19937_64 rng(12345);
    std::ofstream out(dir + "/collection.trec", std::ios::binary);
    size_t bytes = 0;
    for (long d = 0; d < documents; ++d) {
        std::ostringstream doc;
        doc << "<DOC>\n<DOCNO> BENCH-" << d << " </DOCNO>\n<TEXT>\n";
        size_t length = 50 + rng() % 251;
        size_t at = rng() % (words.size() - length);
        for (size_t i = 0; i < length; ++i) doc << words[at + i] << ((i % 10 == 9) ? '\n' : ' ');
        doc << "\n</TEXT>\n</DOC>\n";
        std::string s = doc.str();
        bytes += s.size();
        out << s;
    }
    out.close();
    std::ofstream config(dir + "/config.txt");
    config << "TARGET-FORMAT = wsj\nTARGET-PATH = collection.trec\nCHARMASK = alnum\nSTEMMER = "
              "porter\n"
              "SIGNATURE-PATH = bench.sig\nSIGNATURE-WIDTH = 1024\nSIGNATURE-DENSITY = 21\n"
              "SIGNATURE-METHOD = TRADITIONAL\nMAX-DOCNAME-LENGTH = 32\nTERM-CACHE-SIZE = 10000\n";
    config.close();

    double mb = double(bytes) / 1e6;
    unsigned cores = std::thread::hardware_concurrency();
    printf(
        "collection: %ld documents, %.1f MB (%zu source words); %u cores; W=1024 D=21 porter, "
        "TERM-CACHE-SIZE 10000\n",
        documents, mb, words.size(), cores);
    printf("%-22s %9s %12s %9s %9s %8s\n", "run", "seconds", "documents/s", "MB/s", "speed-up",
           "target");
    double single = TimedIndex(dir, 0);
    const std::string single_file = Slurp(dir + "/bench.sig");
    printf("%-22s %9.2f %12.0f %9.1f %9s %8s\n", "single-threaded", single, documents / single,
           mb / single, "1.00x", "");
    for (int t : thread_counts) {
        double elapsed = TimedIndex(dir, t);
        const bool same = Slurp(dir + "/bench.sig") == single_file;
        char name[64], speedup[32], target[32];
        snprintf(name, sizeof name, "INDEX-THREADS %d", t);
        snprintf(speedup, sizeof speedup, "%.2fx", single / elapsed);
        if (unsigned(t) <= cores - 1)
            snprintf(target, sizeof target, "%.2fx", 0.7 * t);
        else
            snprintf(target, sizeof target, "-");
        printf("%-22s %9.2f %12.0f %9.1f %9s %8s%s\n", name, elapsed, documents / elapsed,
               mb / elapsed, speedup, target, same ? "" : "  (file differs from single-threaded!)");
    }
    fs::remove_all(dir);
    return 0;
}
