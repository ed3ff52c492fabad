// Term-vector generations and signature accumulations per second, for
// W = 1024 and 4096 with D = 21, with and without the term-vector cache;
// beside them the dense rule (W multiply-adds per term) for comparison.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "kavrin-config.h"
#include "kavrin-signature.h"
#include "kavrin-sigsettings.h"
#include "kavrin-sigwriter.h"
#include "kavrin-termvector.h"

namespace {

constexpr int DENSITY = 21;
constexpr int CACHE_SIZE = 4096;
constexpr int HOT_TERMS = 2048;      // all fit the cache: every lookup hits
constexpr int COLD_TERMS = 1 << 18;  // distinct terms for the uncached runs
constexpr double MIN_SECONDS = 0.5;

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Calls `step(i)` for i = 0, 1, ... until MIN_SECONDS have passed; returns
// calls per second.
template <class Step>
double Rate(Step step) {
    const double start = Now();
    long calls = 0;
    double elapsed = 0;
    do {
        for (int k = 0; k < 1024; ++k, ++calls) step(calls);
        elapsed = Now() - start;
    } while (elapsed < MIN_SECONDS);
    return double(calls) / elapsed;
}

void Configure(int width) {
    ConfigOverride("SIGNATURE-WIDTH", std::to_string(width).c_str());
    ConfigOverride("SIGNATURE-DENSITY", std::to_string(DENSITY).c_str());
    ConfigOverride("MAX-DOCNAME-LENGTH", "32");
    ConfigOverride("SIGNATURE-METHOD", "TRADITIONAL");
    ConfigOverride("TERM-CACHE-SIZE", std::to_string(CACHE_SIZE).c_str());
    Signature_InitCfg();
}

}  // namespace

int main() {
    std::vector<std::string> terms;
    for (int i = 0; i < COLD_TERMS; ++i) terms.push_back("term" + std::to_string(i * 7919));
    uint64_t checksum = 0;

    for (int width : {1024, 4096}) {
        Configure(width);
        SignatureCache* plain = NewSignatureCache(CACHE_NOT_OWNER, NO_TERM_CACHE);
        SignatureCache* cached = NewSignatureCache(CACHE_NOT_OWNER, WITH_TERM_CACHE);
        for (int i = 0; i < HOT_TERMS; ++i) TermVector(cached, terms[size_t(i)].c_str());

        const double gen_plain = Rate([&](long i) {
            checksum += TermVector(plain, terms[size_t(i % COLD_TERMS)].c_str()).size();
        });
        const double gen_cached = Rate([&](long i) {
            checksum += TermVector(cached, terms[size_t(i % HOT_TERMS)].c_str()).size();
        });

        Signature* sig = NewSignature("bench");
        const double acc_plain = Rate([&](long i) {
            SignatureAddWeighted(plain, sig, terms[size_t(i % COLD_TERMS)].c_str(), 1, 100, 1.0);
        });
        const double acc_cached = Rate([&](long i) {
            SignatureAddWeighted(cached, sig, terms[size_t(i % HOT_TERMS)].c_str(), 1, 100, 1.0);
        });

        // The dense rule for comparison: the same cache lookup, then W
        // multiply-adds of the dense vector (64 terms, so its vectors stay
        // in the processor caches).
        std::vector<std::vector<int32_t>> dense(64, std::vector<int32_t>(size_t(width), 0));
        for (size_t t = 0; t < dense.size(); ++t)
            for (uint32_t e : TermVector(cached, terms[t].c_str()))
                dense[t][size_t(TermEntryPosition(e))] = TermEntrySign(e);
        std::vector<uint32_t> sums(size_t(width), 0);
        const double acc_dense = Rate([&](long i) {
            checksum += TermVector(cached, terms[size_t(i % 64)].c_str()).size();
            const std::vector<int32_t>& v = dense[size_t(i % 64)];
            const uint32_t m = uint32_t(1000 + (i & 7));
            for (int k = 0; k < width; ++k) sums[size_t(k)] += uint32_t(v[size_t(k)]) * m;
        });
        for (int32_t v : sig->values) checksum += uint32_t(v);
        for (uint32_t v : sums) checksum += v;

        printf("W=%d D=%d term-vector generations/s: %.0f without cache, %.0f with cache (x%.1f)\n",
               width, DENSITY, gen_plain, gen_cached, gen_cached / gen_plain);
        printf(
            "W=%d D=%d accumulations/s: %.0f without cache, %.0f with cache (x%.1f); "
            "dense rule with cache %.0f (sparse x%.1f faster)\n",
            width, DENSITY, acc_plain, acc_cached, acc_cached / acc_plain, acc_dense,
            acc_cached / acc_dense);
        SignatureDestroy(sig);
        DestroySignatureCache(plain);
        DestroySignatureCache(cached);
    }
    printf("(checksum %llu)\n", (unsigned long long)checksum);
    return 0;
}
