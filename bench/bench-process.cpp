// Term-extraction throughput on real text: the licence texts and package
// copyright files every Debian system carries, repeated to some tens of MB,
// one document per file. Prints MB/s for a bare tokenise-and-lower-case pass
// and for term extraction with each stemmer (the scan with its term tables
// alone, and ProcessFile in termstats mode), with the ratios to the bare pass.
//
// Usage: bench-process [megabytes]   (default 40)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kavrin-config.h"
#include "kavrin-document.h"
#include "kavrin-process.h"
#include "kavrin-progress.h"
#include "kavrin-stem.h"

namespace {

std::vector<std::string> LoadCorpus(size_t want) {
    std::vector<std::string> files;
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/usr/share/common-licenses", ec))
        if (e.is_regular_file()) files.push_back(e.path());
    for (const auto& e : fs::directory_iterator("/usr/share/doc", ec))
        if (fs::is_regular_file(e.path() / "copyright")) files.push_back(e.path() / "copyright");
    std::vector<std::string> originals;
    for (const std::string& f : files) {
        std::ifstream in(f, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        std::string text = s.str();
        text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
        if (!text.empty()) originals.push_back(std::move(text));
    }
    std::vector<std::string> docs;
    size_t total = 0;
    while (total < want && !originals.empty())
        for (const std::string& t : originals) {
            docs.push_back(t);
            total += t.size();
        }
    return docs;
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Keeps the compiler from dropping work whose result is otherwise unused.
volatile uint64_t sink;

// The floor: classify each byte, lower-case term characters into a buffer,
// and fold each finished term into a checksum. No stemming, no tables.
double BarePass(const std::vector<std::string>& docs) {
    int32_t mask[256];
    FillCharmask("alnum", mask);
    auto t0 = std::chrono::steady_clock::now();
    uint64_t sum = 0;
    for (const std::string& d : docs) {
        char buf[128];
        size_t len = 0;
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(d.c_str());; ++p) {
            unsigned char c = *p;
            if (c && mask[c]) {
                if (len < sizeof buf) buf[len++] = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
                continue;
            }
            if (len) sum += len * 31 + uint8_t(buf[0]) + uint8_t(buf[len - 1]);
            len = 0;
            if (!c) break;
        }
    }
    sink = sum;
    return Seconds(t0);
}

void CountTerms(void* context, const TermEntry* entries, size_t count) {
    uint64_t& sum = *static_cast<uint64_t*>(context);
    for (size_t i = 0; i < count; ++i) sum += uint64_t(entries[i].count);
}

double ScanPass(const std::vector<std::string>& docs) {
    uint64_t sum = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (const std::string& d : docs) ExtractTerms(d.data(), d.size(), false, CountTerms, &sum);
    sink = sum;
    return Seconds(t0);
}

double ProcessFilePass(const std::vector<std::string>& docs) {
    std::vector<Document*> batch;
    batch.reserve(docs.size());
    for (const std::string& d : docs) {
        Document* doc = NewDocument("bench");
        doc->text = static_cast<char*>(std::malloc(d.size() + 1));
        std::memcpy(doc->text, d.c_str(), d.size() + 1);
        doc->text_length = int32_t(d.size());
        batch.push_back(doc);
    }
    auto t0 = std::chrono::steady_clock::now();
    for (Document* doc : batch) ProcessFile(nullptr, doc);
    return Seconds(t0);
}

}  // namespace

int main(int argc, char** argv) {
    size_t megabytes = argc > 1 ? size_t(std::atol(argv[1])) : 40;
    std::vector<std::string> docs = LoadCorpus(megabytes * 1000000);
    size_t bytes = 0;
    for (const std::string& d : docs) bytes += d.size();
    if (bytes == 0) {
        std::fprintf(stderr, "no text found under /usr/share/common-licenses or /usr/share/doc\n");
        return 1;
    }
    double mb = double(bytes) / 1e6;
    std::printf("corpus: %zu documents, %.1f MB (licence and copyright texts, repeated)\n",
                docs.size(), mb);

    ConfigOverride("OUTPUT-PROGRESS", "none");
    ConfigOverride("CHARMASK", "alnum");
    ConfigOverride("TERMSTATS-SIZE", "4000000");
    Process_InitCfg();
    Progress_InitCfg();

    // Rounds interleave the variants, and each keeps its best time, so that
    // load from other processes skews no variant more than another.
    const char* stemmers[] = {"none", "s", "porter"};
    double bare = 1e30, scan[3] = {1e30, 1e30, 1e30}, full[3] = {1e30, 1e30, 1e30};
    for (int round = 0; round < 5; ++round) {
        bare = std::min(bare, BarePass(docs));
        for (int k = 0; k < 3; ++k) {
            ConfigOverride("STEMMER", stemmers[k]);
            Stem_InitCfg();
            scan[k] = std::min(scan[k], ScanPass(docs));
            full[k] = std::min(full[k], ProcessFilePass(docs));
        }
    }
    std::printf("%-36s %8.1f MB/s\n", "bare tokenise + lower-case", mb / bare);
    for (int k = 0; k < 3; ++k) {
        char label[64];
        std::snprintf(label, sizeof label, "terms, stemmer %s", stemmers[k]);
        std::printf("%-36s %8.1f MB/s   %.2f x the bare time\n", label, mb / scan[k],
                    scan[k] / bare);
        std::snprintf(label, sizeof label, "ProcessFile termstats, stemmer %s", stemmers[k]);
        std::printf("%-36s %8.1f MB/s   %.2f x the bare time\n", label, mb / full[k],
                    full[k] / bare);
    }
    return 0;
}
