// Ranking scan rate of a resident signature file through the real search
// path (InitSearch, SearchCollection), single- and multi-threaded, beside
// the plain memory-read rate of a buffer of the same size; then the time per
// topic (ranking and run lines) of a small file with a long list, where the
// fixed cost of every query counts.
//
//   bench-search [records [name-length [k [repeats [topic-records [topic-k [width]]]]]]]
//
// Defaults: 1,000,000 random records of W = 1024 bits with 31-byte names,
// k = 100; topics on 140,000 records with k = 1000; best of 5 rounds, each
// taking 1, 2, 4 and 8 threads in turn with a plain read of the same bytes
// beside every timing.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "../tests/sigfile-test-util.h"
#include "kavrin-config.h"
#include "kavrin-search.h"
#include "kavrin-signature.h"
#include "kavrin-topic.h"
#include "kavrin-workers.h"

namespace {

// Signature width, the seventh argument.
int32_t W = 1024;

uint64_t splitmix(uint64_t& s) {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void write_signature_file(const std::string& path, size_t records, int32_t n) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) {
        perror(path.c_str());
        exit(1);
    }
    const std::string header = SignatureHeader(2, n, W);
    fwrite(header.data(), 1, header.size(), f);
    uint64_t seed = 42;
    SigRecord rec;
    rec.offset_begin = 0;
    rec.offset_end = 0;
    rec.bits.resize(W / 8);
    char name[32];
    for (size_t r = 0; r < records; ++r) {
        snprintf(name, sizeof name, "doc%09zu", r);
        rec.name = name;
        rec.quality = int32_t(splitmix(seed) % 100000);
        for (int i = 0; i < W / 64; ++i) {
            const uint64_t word = splitmix(seed);
            memcpy(rec.bits.data() + 8 * i, &word, 8);
        }
        const std::string bytes = SignatureRecord(n, W, rec);
        fwrite(bytes.data(), 1, bytes.size(), f);
    }
    if (fclose(f) != 0) {
        perror(path.c_str());
        exit(1);
    }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Plain read of the buffer as 64-bit words, split evenly over the threads of
// a pool kept for the whole run, as the search keeps its own.
struct PlainRead {
    const unsigned char* buffer;
    size_t bytes;
    int threads;
    std::vector<uint64_t> sums;

    static void part(void* context, int t) {
        auto* r = static_cast<PlainRead*>(context);
        const size_t words = r->bytes / 8, per = words / size_t(r->threads);
        const size_t first = per * size_t(t);
        const size_t last = t + 1 == r->threads ? words : first + per;
        uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        size_t i = first;
        for (; i + 4 <= last; i += 4) {
            uint64_t w[4];
            memcpy(w, r->buffer + 8 * i, 32);
            s0 += w[0];
            s1 += w[1];
            s2 += w[2];
            s3 += w[3];
        }
        for (; i < last; ++i) {
            uint64_t w;
            memcpy(&w, r->buffer + 8 * i, 8);
            s0 += w;
        }
        r->sums[size_t(t) * 8] = s0 + s1 + s2 + s3;
    }
};

// Seconds of one plain read of `bytes` bytes on the pool's threads.
double read_seconds(WorkerPool* pool, int threads, const unsigned char* buffer, size_t bytes) {
    PlainRead r{buffer, bytes, threads, std::vector<uint64_t>(size_t(threads) * 8)};
    const auto start = std::chrono::steady_clock::now();
    RunOnWorkerPool(pool, PlainRead::part, &r);
    const double seconds = seconds_since(start);
    uint64_t total = 0;
    for (uint64_t s : r.sums) total += s;
    if (total == 42) fputs("", stderr);  // keeps the sums alive
    return seconds;
}

// Seconds of one ranking of the whole file; its names into *top.
double scan_seconds(SearchState* state, const Signature* query, int32_t k,
                    std::vector<std::string>* top) {
    const auto start = std::chrono::steady_clock::now();
    ResultList* list = SearchCollection(state, query, k);
    const double seconds = seconds_since(start);
    top->clear();
    for (const Result& r : list->entries) top->push_back(r.name.get());
    FreeResults(list);
    return seconds;
}

// A query with every component non-zero: the full mask, every word counts.
Signature* random_query(uint64_t seed) {
    Signature* query = NewSignature("query");
    for (int32_t& v : query->values) v = splitmix(seed) & 1 ? 1 : -1;
    return query;
}

struct Resident {
    std::string dir, path;
    size_t bytes = 0;
    SearchState* state = nullptr;

    Resident(size_t records, int32_t n) {
        char tmpl[] = "/tmp/kavrin-bench-XXXXXX";
        if (!mkdtemp(tmpl)) {
            perror("mkdtemp");
            exit(1);
        }
        dir = tmpl;
        path = dir + "/signatures";
        write_signature_file(path, records, n);
        bytes = records * SigRecordSize(size_t(n), W);
        ConfigOverride("SIGNATURE-PATH", path.c_str());
        ConfigOverride("SIGNATURE-CACHE-SIZE", std::to_string(bytes / 1048576 + 1).c_str());
        ConfigOverride("SEARCH-THREADING", "single");
        ConfigOverride("DUPLICATES_OK", "0");
        ConfigOverride("PSEUDO-FEEDBACK-SAMPLE", "0");
        state = InitSearch();
        // The first search reads the file into the buffer; it is resident from then on.
        Signature* q = random_query(1);
        FreeResults(SearchCollection(state, q, 1));
        SignatureDestroy(q);
        if (state->buffer_state != BUFFER_RESIDENT) {
            fprintf(stderr, "file not resident\n");
            exit(1);
        }
    }
    ~Resident() {
        FreeSearch(state);
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    // What InitSearch sets for "SEARCH-THREADING" multi and "SEARCH-THREADS"
    // T; set directly so that the resident buffer is reused.
    void threads(int t) {
        state->multi_threaded = t > 1;
        state->search_threads = t;
    }
};

// Mean time of a topic: ranking and writing its run lines, over the
// queries; the run file goes into *run.
double topic_seconds(Resident& file, const std::vector<Signature*>& queries, int32_t k, int threads,
                     std::string* run) {
    file.threads(threads);
    const std::string out_path = file.dir + "/run";
    FILE* out = fopen(out_path.c_str(), "wb");
    if (!out) {
        perror(out_path.c_str());
        exit(1);
    }
    const auto start = std::chrono::steady_clock::now();
    for (size_t t = 0; t < queries.size(); ++t) {
        ResultList* list = SearchCollection(file.state, queries[t], k);
        Writer_trec(out, std::to_string(t).c_str(), list);
        FreeResults(list);
    }
    fflush(out);
    const double seconds = seconds_since(start) / double(queries.size());
    fclose(out);
    FILE* in = fopen(out_path.c_str(), "rb");
    run->clear();
    char chunk[65536];
    for (size_t got; (got = fread(chunk, 1, sizeof chunk, in)) > 0;) run->append(chunk, got);
    fclose(in);
    return seconds;
}

constexpr int kThreadCounts[] = {1, 2, 4, 8};
constexpr size_t kCounts = std::size(kThreadCounts);

const char* threads_word(int threads) { return threads == 1 ? "thread: " : "threads:"; }

// The best seconds of a plain read of the file (into read[i]) and of
// timed(i) (into best[i]) for each thread count i, over rounds that take
// the thread counts in turn with a read beside every timing, so that the
// figures compared see the same machine.
template <class F>
void best_of_rounds(int rounds, WorkerPool* const* read_pools, const Resident& file, F&& timed,
                    double* read, double* best) {
    std::fill(read, read + kCounts, 1e30);
    std::fill(best, best + kCounts, 1e30);
    for (int round = 0; round < rounds; ++round)
        for (size_t i = 0; i < kCounts; ++i) {
            read[i] = std::min(read[i], read_seconds(read_pools[i], kThreadCounts[i],
                                                     file.state->buffer.get(), file.bytes));
            best[i] = std::min(best[i], timed(i));
        }
}

}  // namespace

int main(int argc, char** argv) {
    const size_t records = argc > 1 ? size_t(atoll(argv[1])) : 1000000;
    const int32_t n = argc > 2 ? atoi(argv[2]) : 31;
    const int32_t k = argc > 3 ? atoi(argv[3]) : 100;
    const int repeats = argc > 4 ? atoi(argv[4]) : 5;
    const size_t topic_records = argc > 5 ? size_t(atoll(argv[5])) : 140000;
    const int32_t topic_k = argc > 6 ? atoi(argv[6]) : 1000;
    if (argc > 7) W = atoi(argv[7]);

    // The plain reads' pools, one per thread count, kept for the whole run.
    WorkerPool* read_pools[kCounts];
    for (size_t i = 0; i < kCounts; ++i) read_pools[i] = NewWorkerPool(kThreadCounts[i] - 1);
    {
        Resident file(records, n);
        printf(
            "records %zu, W %d, record %zu bytes, file %.1f MB, k %d, best of %d, %u hardware "
            "threads\n",
            records, W, SigRecordSize(size_t(n), W), double(file.bytes) / 1e6, k, repeats,
            std::thread::hardware_concurrency());
        Signature* query = random_query(7);
        double read[kCounts], scan[kCounts];
        std::vector<std::string> tops[kCounts];
        best_of_rounds(
            repeats, read_pools, file,
            [&](size_t i) {
                file.threads(kThreadCounts[i]);
                return scan_seconds(file.state, query, k, &tops[i]);
            },
            read, scan);
        SignatureDestroy(query);
        printf("threads   plain read   ranking scan   scan/read\n");
        for (size_t i = 0; i < kCounts; ++i) {
            const int t = kThreadCounts[i];
            const double gb_read = double(file.bytes) / read[i] / 1e9;
            const double gb_scan = double(file.bytes) / scan[i] / 1e9;
            printf("%-2d %s %6.2f GB/s   %6.2f GB/s    %5.2f%s%s\n", t, threads_word(t), gb_read,
                   gb_scan, gb_scan / gb_read,
                   t == 1   ? " (target >= 0.7)"
                   : t == 8 ? " (target >= 0.8)"
                            : "",
                   tops[i] == tops[0] ? "" : "  RANKING DIFFERS");
        }
    }

    Resident file(topic_records, n);
    constexpr int topics = 50;
    std::vector<Signature*> queries;
    for (int t = 0; t < topics; ++t) queries.push_back(random_query(uint64_t(1000 + t)));
    printf(
        "\ntopics: records %zu, file %.1f MB, k %d, mean of %d topics (ranking + run lines), "
        "best of %d\n",
        topic_records, double(file.bytes) / 1e6, topic_k, topics, repeats);
    double read[kCounts], topic[kCounts];
    std::string runs[kCounts];
    best_of_rounds(
        repeats, read_pools, file,
        [&](size_t i) { return topic_seconds(file, queries, topic_k, kThreadCounts[i], &runs[i]); },
        read, topic);
    for (Signature* q : queries) SignatureDestroy(q);
    printf("threads   plain read   per topic    speed-up\n");
    for (size_t i = 0; i < kCounts; ++i) {
        const int t = kThreadCounts[i];
        printf("%-2d %s %7.3f ms   %7.3f ms   %5.2f%s%s\n", t, threads_word(t), read[i] * 1e3,
               topic[i] * 1e3, topic[0] / topic[i], t == 8 ? " (target >= 3)" : "",
               runs[i] == runs[0] ? "" : "  RUN FILE DIFFERS");
    }
    for (WorkerPool* pool : read_pools) FreeWorkerPool(pool);
    return 0;
}
