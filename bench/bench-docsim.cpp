// Document-similarity benchmark: exhaustive-docsim against docsim on a
// clustered signature collection (or a given signature file), run through
// the real binary so that peak memory is each mode's own.
//
//   bench-docsim KAVRIN WORKDIR [--records N] [--queries Q] [--signatures FILE]
//                [--settings R:RERANK,...] [--codes] [--order ORDER]
//
// Prints queries per second, recall@10 of docsim against the exhaustive
// neighbours, createisl time and peak memory, and the compute-bound limit of
// the exhaustive search (its kernel on records in L1, no selection), and
// writes the figures to WORKDIR/figures.txt for bench-faiss.sh. --codes also
// writes the bare signature bits, M x W/8 bytes, to WORKDIR/codes.u8;
// --order runs docsim with that SEARCH-DOC-ORDER.
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/sigfile-test-util.h"
#include "kavrin-docsim.h"
#include "kavrin-exhaustive-docsim.h"
#include "kavrin-issl.h"
#include "kavrin-kernel.h"

namespace {

// Both are set once in main, before the first RunMode call. kavrin must be an absolute path
// because the child changes directory before execv, and a relative one would no longer resolve
// there.
std::string kavrin, workdir;

struct Run {
    double wall_s = 0;
    // Stays 0 when no such line is printed; main divides by it only for the two search modes.
    double search_ms = 0;  // from the "search time" line, when there is one
    double peak_mb = 0;
    std::string out;  // path of standard output
};

// Runs kavrin with `args` in the work directory.
Run RunMode(const std::vector<std::string>& args, const std::string& tag) {
    Run run;
    run.out = workdir + "/" + tag + ".out";
    const std::string err = workdir + "/" + tag + ".err";
    // The child inherits a copy of the stdout buffer, and its freopen would flush that copy,
    // printing pending lines a second time.
    fflush(stdout);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        // _exit leaves the parent's buffered output and exit handlers alone in the child, and 127
        // makes the status test below fail.
        if (chdir(workdir.c_str()) != 0) _exit(127);
        if (!freopen(run.out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr))
            _exit(127);
        // execv takes non-const pointers but does not modify the strings. The first entry is the
        // program name and the list must end with a null pointer.
        std::vector<char*> argv{const_cast<char*>(kavrin.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(kavrin.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    // wait4 gives the usage of this one child; getrusage with RUSAGE_CHILDREN would keep the
    // largest peak of all runs so far.
    wait4(pid, &status, 0, &usage);
    run.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Linux reports ru_maxrss in kilobytes.
    run.peak_mb = double(usage.ru_maxrss) / 1024.0;
    std::ifstream in(err);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("search time ", 0) == 0) run.search_ms = atof(line.c_str() + 12);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "kavrin %s failed; see %s\n", args[0].c_str(), err.c_str());
        exit(1);
    }
    return run;
}

uint64_t SplitMix(uint64_t* state) {  // splitmix64
    uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

uint64_t rng_state = 0x9E3779B97F4A7C15ull;
uint64_t next_random() { return SplitMix(&rng_state); }

// Clusters of 1 to 40 members; each member is the cluster's random base
// with each bit flipped with a probability drawn from 5% to 30%. The
// members are written at shuffled positions, so that any range of records
// (the queries of a run) samples the whole collection rather than a few
// neighbouring clusters; the shuffle draws from its own stream, so the
// records are those of the unshuffled generator.
void MakeClustered(const std::string& path, int32_t records, int32_t width) {
    const int32_t names = 16, bytes = width / 8;
    const size_t record_size = SigRecordSize(size_t(names), size_t(width));
    std::vector<int32_t> position(static_cast<size_t>(records));
    std::iota(position.begin(), position.end(), 0);
    uint64_t shuffle_state = 0x2545F4914F6CDD1Dull;
    for (int32_t r = records - 1; r > 0; --r)
        std::swap(position[size_t(r)],
                  position[size_t(SplitMix(&shuffle_state) % uint64_t(r + 1))]);
    std::string file = SignatureHeader(2, names, width, 21);
    const size_t header_size = file.size();
    file.resize(header_size + size_t(records) * record_size);
    std::vector<unsigned char> base(static_cast<size_t>(bytes));
    SigRecord rec{"", 0, 0, 0, std::vector<unsigned char>(size_t(bytes))};
    int32_t left = 0;
    for (int32_t r = 0; r < records; ++r) {
        if (left == 0) {
            for (auto& b : base) b = uint8_t(next_random());
            left = int32_t(1 + next_random() % 40);
        }
        --left;
        const size_t at = size_t(position[size_t(r)]);
        rec.name = "doc" + std::to_string(at);
        std::fill(rec.bits.begin(), rec.bits.end(), 0);
        const uint64_t p = 5 + next_random() % 26;  // percent
        const uint64_t threshold = p * (UINT64_MAX / 100);
        for (int32_t bit = 0; bit < width; ++bit) {
            unsigned char& b = rec.bits[size_t(bit / 8)];
            b = uint8_t(b | (base[size_t(bit / 8)] & (1u << (bit % 8))));
            if (next_random() < threshold) b ^= uint8_t(1u << (bit % 8));
        }
        file.replace(header_size + at * record_size, record_size,
                     SignatureRecord(names, width, rec));
    }
    FILE* f = fopen(path.c_str(), "wb");
    if (!f || fwrite(file.data(), 1, file.size(), f) != file.size() || fclose(f) != 0) {
        fprintf(stderr, "cannot write %s: check the space in its directory\n", path.c_str());
        exit(1);
    }
}

// query -> distances of its result lines (in rank order).
std::map<int, std::vector<int>> ReadResults(const std::string& path) {
    std::map<int, std::vector<int>> results;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        int q, rank, score, dist;
        std::string q0, name, tag;
        f >> q >> q0 >> name >> rank >> score >> tag >> dist;
        results[q].push_back(dist);
    }
    return results;
}

// Share of the exhaustive top 10 found: a result counts when it is no
// farther than the exhaustive 10th neighbour (ties may pick either record).
double Recall(const std::map<int, std::vector<int>>& truth,
              const std::map<int, std::vector<int>>& got) {
    double found = 0, wanted = 0;
    for (const auto& [q, dists] : truth) {
        const int k = int(std::min<size_t>(10, dists.size()));
        if (k == 0) continue;
        // The last of the top k is the farthest only because the lines were read in rank order.
        const int bound = dists[size_t(k - 1)];
        wanted += k;
        auto it = got.find(q);
        // wanted has already grown, so a query docsim returned nothing for counts as ten misses,
        // not as absent.
        if (it == got.end()) continue;
        int hits = 0;
        // Looking at no more than k results keeps the recall from exceeding 1 when ties or longer
        // lists are present.
        for (size_t i = 0; i < it->second.size() && i < size_t(k); ++i)
            if (it->second[i] <= bound) ++hits;
        found += hits;
    }
    return wanted ? found / wanted : 0;
}

// Size in units of 2^20 bytes, or 0 when the file cannot be opened.
double FileMB(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return 0;
    fseeko(f, 0, SEEK_END);
    const double mb = double(ftello(f)) / 1048576.0;
    fclose(f);
    return mb;
}

// Queries per second of the exhaustive job function in-process with the
// kernels of `isa`.
double KernelRate(const SignatureSet& set, int32_t queries, KernelIsa isa) {
    ExhaustiveJob job;
    job.layout = set.layout;
    job.signatures = &set;
    job.first = 0;
    job.end = queries;
    job.k = 10;
    job.isa = isa;
    auto start = std::chrono::steady_clock::now();
    Throughput_Job(static_cast<void*>(&job));
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return queries / s;
}

// Queries per second (over the whole collection) that the chosen block
// kernel reaches when every record is in L1 and none enters a selection:
// one block of queries against the same few records, on `threads` threads
// at once.
double ComputeBound(const SignatureSet& set, int threads) {
    const int32_t width = set.layout.width;
    const HammingKernel kernel = ChooseKernel(width);
    const int32_t stride = KernelQueryStride(width);
    // At W = 1024 the bits of 32 records take 4096 bytes.
    const int64_t records = std::min<int64_t>(set.count, 32);
    // Wider signatures get fewer rounds, so the run time stays roughly level: at W = 1024 the last
    // divisor is 17. The + 1 avoids a division by zero for widths below 64, and max keeps at least
    // one round.
    const int64_t rounds =
        std::max<int64_t>(1, 400000000 / (records * kKernelBlockQueries) / (width / 64 + 1));
    auto run = [&]() {
        // Each thread has its own queries and limits and shares only the records, which are read.
        // Zero filling covers the padding up to the stride and the query slots left over when the
        // collection is smaller than a block.
        std::vector<uint64_t> words(size_t(kKernelBlockQueries) * size_t(stride), 0);
        for (int32_t i = 0; i < kKernelBlockQueries && i < set.count; ++i)
            memcpy(&words[size_t(i) * size_t(stride)], RecordAt(set, i) + set.layout.bits_offset,
                   size_t(width / 32) * 4);
        std::vector<int64_t> limits(size_t(kKernelBlockQueries), 0);  // nothing enters
        const KernelBlock b{
            width / 32, kKernelBlockQueries, stride, words.data(), limits.data(), nullptr, nullptr};
        for (int64_t r = 0; r < rounds; ++r)
            kernel.block(b, set.records + set.layout.bits_offset, size_t(set.layout.record_size), 0,
                         records);
    };
    // The best of a few runs: a limit, not an average.
    double best = 0;
    for (int repeat = 0; repeat < 5; ++repeat) {
        auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) pool.emplace_back(run);
        for (std::thread& t : pool) t.join();
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Every thread does all the rounds, so the work grows with the thread count. A query over
        // the collection costs set.count pairs: 2e10 pairs per second on 200,000 records would be
        // 100,000 queries per second.
        const double pairs = double(rounds) * double(records) * kKernelBlockQueries * threads;
        best = std::max(best, pairs / s / double(set.count));
    }
    return best;
}

// Writes the rows back to back in record order with no header, leaving out the names and other
// record fields. A reader must know W to split the file: 128 bytes a row at W = 1024.
void WriteCodes(const SignatureSet& set, const std::string& path) {
    FILE* f = fopen(path.c_str(), "wb");
    for (int32_t r = 0; r < set.count; ++r)
        fwrite(RecordAt(set, r) + set.layout.bits_offset, 1, size_t(set.layout.width / 8), f);
    fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr,
                "usage: %s KAVRIN WORKDIR [--records N] [--queries Q] [--signatures FILE]\n",
                argv[0]);
        return 2;
    }
    char resolved[PATH_MAX];
    if (!realpath(argv[1], resolved) || access(resolved, X_OK) != 0) {
        fprintf(stderr, "%s: not an executable\n", argv[1]);
        return 1;
    }
    kavrin = resolved;
    workdir = argv[2];
    int32_t records = 200000, queries = 10000;
    std::string given, setting_list = "1:10,2:10,1:100,1:1000,2:100,2:1000,3:100,3:1000";
    bool codes = false;
    std::string order;  // SEARCH-DOC-ORDER of the docsim runs; empty: the default
    for (int i = 3; i < argc; ++i) {
        if (!strcmp(argv[i], "--codes")) {
            codes = true;
            continue;
        }
        if (i + 1 == argc) break;
        if (!strcmp(argv[i], "--records")) records = atoi(argv[i + 1]);
        if (!strcmp(argv[i], "--queries")) queries = atoi(argv[i + 1]);
        if (!strcmp(argv[i], "--signatures")) given = argv[i + 1];
        if (!strcmp(argv[i], "--settings")) setting_list = argv[i + 1];
        if (!strcmp(argv[i], "--order")) order = argv[i + 1];
        ++i;
    }
    const std::string sig = workdir + "/sig.bin";
    if (given.empty()) {
        MakeClustered(sig, records, 1024);
        printf(
            "collection: %d clustered signatures, W = 1024 (clusters of 1-40, 5-30%% of bits "
            "flipped, records in shuffled order)\n",
            records);
    } else if (symlink(given.c_str(), sig.c_str()) != 0 && access(sig.c_str(), R_OK) != 0) {
        perror("symlink");
        return 1;
    }
    SignatureSet set = LoadSignatures(sig.c_str(), INT64_MAX);
    records = set.count;
    queries = std::min(queries, records);
    if (!given.empty())
        printf("collection: %s, %d signatures, W = %d\n", given.c_str(), records, set.layout.width);
    if (codes) WriteCodes(set, workdir + "/codes.u8");
    const SignatureFileLayout layout = set.layout;
    // Not held while the modes run: each loads the file itself, and on large
    // collections two copies would crowd the table out of memory.
    FreeSignatures(&set);
    {
        std::ofstream config(workdir + "/config.txt");
        config
            << "SIGNATURE-WIDTH = " << layout.width << "\nSIGNATURE-DENSITY = 21\n"
            << "MAX-DOCNAME-LENGTH = " << layout.max_name_length
            << "\nSIGNATURE-METHOD = TRADITIONAL\nSIGNATURE-PATH = sig.bin\nISL-PATH = sig.isl\n";
    }
    const std::string last = std::to_string(queries - 1);
    std::map<std::string, double> fig;
    fig["records"] = records;
    fig["queries"] = queries;

    Run build = RunMode({"createisl"}, "createisl");
    const double sig_mb = FileMB(sig), isl_mb = FileMB(workdir + "/sig.isl");
    printf("createisl: %.2f s, peak %.0f MB (signature file %.0f MB, table %.0f MB)\n",
           build.wall_s, build.peak_mb, sig_mb, isl_mb);
    fig["createisl_s"] = build.wall_s;
    fig["createisl_peak_mb"] = build.peak_mb;
    fig["isl_mb"] = isl_mb;
    fig["signatures_mb"] = sig_mb;

    std::map<int, std::map<int, std::vector<int>>> truth;
    std::map<int, double> exhaustive_qps;
    for (int threads : {1, 8}) {
        const std::string t = std::to_string(threads);
        // The faster of two runs, as the limit below is the best of five:
        // on a shared machine one long run meets more of the others' load.
        Run ex;
        for (int repeat = 0; repeat < 2; ++repeat) {
            Run run = RunMode({"exhaustive-docsim", "-search-doc-topk", "10", "-search-doc-last",
                               last, "-search-doc-threads", t},
                              "exhaustive-" + t);
            if (repeat == 0 || run.search_ms < ex.search_ms) ex = run;
        }
        exhaustive_qps[threads] = queries / (ex.search_ms / 1000);
        truth[threads] = ReadResults(ex.out);
        printf(
            "exhaustive-docsim, %d thread%s, faster of two runs: %.0f q/s (search %.0f ms), peak "
            "%.0f MB (signatures %.0f MB)\n",
            threads, threads > 1 ? "s" : "", exhaustive_qps[threads], ex.search_ms, ex.peak_mb,
            sig_mb);
        fig["exhaustive_qps_" + t] = exhaustive_qps[threads];
    }
    set = LoadSignatures(sig.c_str(), INT64_MAX);
    // A fixed budget of record comparisons (the scalar pass is slow on large
    // collections): 1000 queries at 200,000 records, and at least four of the
    // kernel's query blocks, so that the rate is not that of a part-filled one.
    const int32_t kernel_queries =
        std::min(queries, std::max(4 * kKernelBlockQueries,
                                   std::min<int32_t>(1000, int32_t(200000000 / int64_t(records)))));
    const double widest = KernelRate(set, kernel_queries, KernelBestIsa());
    const double portable = KernelRate(set, kernel_queries, KernelIsa::Scalar);
    printf(
        "exhaustive kernel, 1 thread, in-process, %d queries: %s %.0f q/s, scalar %.0f q/s "
        "(%.1fx)\n",
        kernel_queries, KernelIsaName(KernelBestIsa()), widest, portable, widest / portable);
    for (int threads : {1, 8}) {
        const double bound = ComputeBound(set, threads);
        printf(
            "compute-bound limit (%s kernel, records in L1, no selection), %d thread%s: %.0f q/s; "
            "exhaustive-docsim reaches %.2f of it\n",
            KernelIsaName(KernelBestIsa()), threads, threads > 1 ? "s" : "", bound,
            exhaustive_qps[threads] / bound);
        fig["bound_qps_" + std::to_string(threads)] = bound;
    }
    FreeSignatures(&set);

    struct Setting {
        int radius, rerank;
    };
    std::vector<Setting> settings;
    for (size_t at = 0; at < setting_list.size();) {
        size_t end = setting_list.find(',', at);
        if (end == std::string::npos) end = setting_list.size();
        const std::string item = setting_list.substr(at, end - at);
        settings.push_back({atoi(item.c_str()), atoi(item.c_str() + item.find(':') + 1)});
        at = end + 1;
    }
    double best_qps = 0;
    Setting best{0, 0};
    double best_recall = 0;
    for (const Setting& s : settings) {
        for (int threads : {1, 8}) {
            const std::string t = std::to_string(threads), r = std::to_string(s.radius);
            const std::string tag = "docsim-r" + r + "-R" + std::to_string(s.rerank) + "-" + t;
            std::vector<std::string> args = {"docsim",
                                             "-isl-max-dist",
                                             "3",
                                             "-isl-max-dist-nonew",
                                             r,
                                             "-search-doc-rerank",
                                             std::to_string(s.rerank),
                                             "-search-doc-last",
                                             last,
                                             "-search-doc-threads",
                                             t};
            if (!order.empty()) args.insert(args.end(), {"-search-doc-order", order});
            Run ds = RunMode(args, tag);
            const double qps = queries / (ds.search_ms / 1000);
            const double recall = Recall(truth[1], ReadResults(ds.out));
            printf(
                "docsim radius %d, re-rank %d, %d thread%s: %.0f q/s (%.1fx exhaustive), recall@10 "
                "%.3f, "
                "peak %.0f MB (table %.0f MB + signatures %.0f MB)\n",
                s.radius, s.rerank, threads, threads > 1 ? "s" : "", qps,
                qps / exhaustive_qps[threads], recall, ds.peak_mb, isl_mb, sig_mb);
            const std::string key = "r" + r + "_R" + std::to_string(s.rerank) + "_" + t;
            fig["docsim_qps_" + key] = qps;
            fig["docsim_recall_" + key] = recall;
            if (threads == 8 && recall >= 0.9 && qps > best_qps) {
                best_qps = qps;
                best = s;
                best_recall = recall;
            }
        }
    }
    if (best_qps > 0)
        printf(
            "fastest docsim at recall@10 >= 0.9 (8 threads): radius %d, re-rank %d: recall %.3f, "
            "%.1fx "
            "exhaustive-docsim\n",
            best.radius, best.rerank, best_recall, best_qps / exhaustive_qps[8]);
    else
        printf("no docsim setting tried reached recall@10 0.9\n");

    std::ofstream out(workdir + "/figures.txt");
    for (const auto& [k, v] : fig) out << k << " " << v << "\n";
    return 0;
}
