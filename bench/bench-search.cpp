// Ranking scan rate of a resident signature file through the real search
// path (InitSearch, SearchCollection), single- and multi-threaded, beside
// the plain memory-read rate of a buffer of the same size; then the time per
// topic (ranking and run lines) of a small file with a long list, where the
// fixed cost of every query counts.
//
//   bench-search [records [name-length [k [repeats [topic-records [topic-k]]]]]]
//
// Defaults: 1,000,000 random records of W = 1024 bits with 31-byte names,
// k = 100, best of 5 timed searches; topics on 140,000 records with k = 1000.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kavrin-config.h"
#include "kavrin-search.h"
#include "kavrin-signature.h"
#include "kavrin-topic.h"
#include "../tests/sigfile-test-util.h"

namespace {

constexpr int32_t W = 1024;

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

// Plain read of the buffer as 64-bit words on `threads` threads.
double read_rate(const unsigned char* buffer, size_t bytes, int threads, int repeats) {
    double best = 1e30;
    std::vector<uint64_t> sums(size_t(threads) * 8);
    for (int rep = 0; rep < repeats; ++rep) {
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> pool;
        const size_t words = bytes / 8, per = words / size_t(threads);
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                const size_t first = per * size_t(t);
                const size_t last = t + 1 == threads ? words : first + per;
                uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
                size_t i = first;
                for (; i + 4 <= last; i += 4) {
                    uint64_t w[4];
                    memcpy(w, buffer + 8 * i, 32);
                    s0 += w[0];
                    s1 += w[1];
                    s2 += w[2];
                    s3 += w[3];
                }
                for (; i < last; ++i) {
                    uint64_t w;
                    memcpy(&w, buffer + 8 * i, 8);
                    s0 += w;
                }
                sums[size_t(t) * 8] = s0 + s1 + s2 + s3;
            });
        for (std::thread& th : pool) th.join();
        best = std::min(best, seconds_since(start));
    }
    uint64_t total = 0;
    for (uint64_t s : sums) total += s;
    if (total == 42) fputs("", stderr);  // keeps the sums alive
    return double(bytes) / best / 1e9;
}

struct ScanFigures {
    double rate;  // GB/s of record bytes
    std::vector<std::string> top;
};

ScanFigures scan_rate(SearchState* state, const Signature* query, int32_t k, size_t bytes,
                      int repeats) {
    double best = 1e30;
    ScanFigures fig;
    for (int rep = 0; rep < repeats; ++rep) {
        const auto start = std::chrono::steady_clock::now();
        ResultList* list = SearchCollection(state, query, k);
        best = std::min(best, seconds_since(start));
        fig.top.clear();
        for (const Result& r : list->entries) fig.top.push_back(r.name.get());
        FreeResults(list);
    }
    fig.rate = double(bytes) / best / 1e9;
    return fig;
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

// Mean time of a topic: ranking and writing its run lines, over `topics`
// queries (after one untimed round); the run file is checked identical.
double topic_seconds(Resident& file, int32_t k, int topics, int threads, std::string* run) {
    file.threads(threads);
    std::vector<Signature*> queries;
    for (int t = 0; t < topics; ++t) queries.push_back(random_query(uint64_t(1000 + t)));
    const std::string out_path = file.dir + "/run";
    double best = 1e30;
    for (int round = 0; round < 3; ++round) {
        FILE* out = fopen(out_path.c_str(), "wb");
        if (!out) {
            perror(out_path.c_str());
            exit(1);
        }
        const auto start = std::chrono::steady_clock::now();
        for (int t = 0; t < topics; ++t) {
            ResultList* list = SearchCollection(file.state, queries[size_t(t)], k);
            Writer_trec(out, std::to_string(t).c_str(), list);
            FreeResults(list);
        }
        fflush(out);
        best = std::min(best, seconds_since(start) / topics);
        fclose(out);
    }
    for (Signature* q : queries) SignatureDestroy(q);
    FILE* in = fopen(out_path.c_str(), "rb");
    run->clear();
    char chunk[65536];
    for (size_t got; (got = fread(chunk, 1, sizeof chunk, in)) > 0;) run->append(chunk, got);
    fclose(in);
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t records = argc > 1 ? size_t(atoll(argv[1])) : 1000000;
    const int32_t n = argc > 2 ? atoi(argv[2]) : 31;
    const int32_t k = argc > 3 ? atoi(argv[3]) : 100;
    const int repeats = argc > 4 ? atoi(argv[4]) : 5;
    const size_t topic_records = argc > 5 ? size_t(atoll(argv[5])) : 140000;
    const int32_t topic_k = argc > 6 ? atoi(argv[6]) : 1000;

    {
        Resident file(records, n);
        const size_t record_size = SigRecordSize(size_t(n), W);
        printf(
            "records %zu, W %d, record %zu bytes, file %.1f MB, k %d, best of %d, %u hardware "
            "threads\n",
            records, W, record_size, double(file.bytes) / 1e6, k, repeats,
            std::thread::hardware_concurrency());
        Signature* query = random_query(7);
        const double read1 = read_rate(file.state->buffer.get(), file.bytes, 1, repeats);
        file.threads(1);
        const ScanFigures single = scan_rate(file.state, query, k, file.bytes, repeats);
        printf("plain memory read, 1 thread:  %6.2f GB/s\n", read1);
        printf("ranking scan, 1 thread:       %6.2f GB/s  scan/read %.2f (target >= 0.7)\n",
               single.rate, single.rate / read1);
        for (int threads : {2, 4, 8}) {
            file.threads(threads);
            const ScanFigures multi = scan_rate(file.state, query, k, file.bytes, repeats);
            const double readt = read_rate(file.state->buffer.get(), file.bytes, threads, repeats);
            printf(
                "ranking scan, %d threads:      %6.2f GB/s  plain read, %d threads: %6.2f GB/s  "
                "scan/read %.2f%s  speed-up %.2f;  %s\n",
                threads, multi.rate, threads, readt, multi.rate / readt,
                threads == 8 ? " (target >= 0.8)" : "", multi.rate / single.rate,
                multi.top == single.top ? "same ranking" : "RANKING DIFFERS");
        }
        SignatureDestroy(query);
    }

    Resident file(topic_records, n);
    constexpr int topics = 50;
    printf("\ntopics: records %zu, file %.1f MB, k %d, mean of %d topics (ranking + run lines)\n",
           topic_records, double(file.bytes) / 1e6, topic_k, topics);
    std::string run1, run;
    const double one = topic_seconds(file, topic_k, topics, 1, &run1);
    printf("1 thread:   %8.3f ms per topic\n", one * 1e3);
    for (int threads : {2, 4, 8}) {
        const double t = topic_seconds(file, topic_k, topics, threads, &run);
        printf("%d threads: %8.3f ms per topic  speed-up %.2f%s;  %s\n", threads, t * 1e3, one / t,
               threads == 8 ? " (target >= 3)" : "",
               run == run1 ? "same run file" : "RUN FILE DIFFERS");
    }
    return 0;
}
