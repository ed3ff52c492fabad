#include "kavrin-runreport.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {

// Warnings named one by one; later drops are only counted, so that a
// collection with many broken records does not bury the rest of the log.
constexpr uint64_t NAMED_DROPS = 10;

std::atomic<uint64_t> dropped[SKIP_REASONS];
std::atomic<uint64_t> dropped_total{0};

void write_warning(const char* format, va_list args) {
    fputs("Warning: ", stderr);
    vfprintf(stderr, format, args);
}

}  // namespace

void ReportStart() {
    for (auto& count : dropped) count = 0;
    dropped_total = 0;
}

void ReportDropped(SkipReason reason, const char* format, ...) {
    dropped[reason].fetch_add(1, std::memory_order_relaxed);
    if (dropped_total.fetch_add(1, std::memory_order_relaxed) >= NAMED_DROPS) return;
    va_list args;
    va_start(args, format);
    write_warning(format, args);
    va_end(args);
}

void ReportWarning(const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_warning(format, args);
    va_end(args);
}

void ReportDroppedTotal() {
    const uint64_t total = dropped_total.load();
    if (total > NAMED_DROPS)
        fprintf(stderr,
                "Warning: %llu documents were dropped in all (the first %llu are named above); "
                "the collection was not read whole\n",
                (unsigned long long)total, (unsigned long long)NAMED_DROPS);
}
