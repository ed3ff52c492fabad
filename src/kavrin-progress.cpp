/*
 * Counts processed documents across threads and prints the count, elapsed time and rate to the
 * console. Progress_InitCfg has to run before the first tick, because it sets the mode, the start
 * of the clock and the semaphore. A tick raises the atomic count first, leaves early when no
 * report is due, and otherwise formats and prints while holding the semaphore.
 */
#include "kavrin-progress.h"

#include <sys/time.h>

#include <atomic>
#include <cstdio>

#include "kavrin-config.h"
#include "kavrin-semaphore.h"

namespace {

enum ProgressMode { PROGRESS_NONE, PROGRESS_PERIODIC, PROGRESS_FULL };

struct ProgressConfig {
    ProgressMode mode = PROGRESS_NONE;
    int32_t period = 1000;
    int32_t documents = 0;  // expected total for the bar; 0 or less: no bar
};

std::atomic<int32_t> current_docs{0};
ProgressConfig cfg;
struct timeval start_time;
tsem sem_progress;

}  // namespace

void Progress_InitCfg() {
    cfg = ProgressConfig();
    if (ConfigIs("OUTPUT-PROGRESS", "periodic"))
        cfg.mode = PROGRESS_PERIODIC;
    else if (ConfigIs("OUTPUT-PROGRESS", "full"))
        cfg.mode = PROGRESS_FULL;
    cfg.period = ConfigInt("OUTPUT-PERIOD", 1000);
    cfg.documents = ConfigInt("OUTPUT-PROGRESS-DOCUMENTS", 0);
    // Only periodic mode divides by the period.
    if (cfg.mode == PROGRESS_PERIODIC && cfg.period <= 0)
        Fatal("OUTPUT-PERIOD must be a positive number of documents, not %s\n",
              Config("OUTPUT-PERIOD"));
    gettimeofday(&start_time, nullptr);
    tsem_init(&sem_progress, 0, 1);
    if (cfg.documents > 0) std::fputc('\n', stderr);
}

void Progress_Reset() { current_docs = 0; }

void ProgressTiming(char* out, size_t size, int32_t n, long double elapsed) {
    if (elapsed < 0) elapsed = 0;  // the wall clock was set back
    int32_t whole = int32_t(elapsed);
    // For 301 documents in 75.25 seconds, whole is 75 and millis 250, giving "- 1:15.250 (4 per
    // sec)".
    int32_t millis = int32_t((elapsed - whole) * 1000);
    int32_t rate = 0;
    if (elapsed > 0) {
        long double r = n / elapsed;
        // Converting a value beyond the int32_t range is undefined, so a huge rate from a tiny
        // elapsed time is capped.
        rate = r < 2147483647.0L ? int32_t(r) : 2147483647;
    }
    std::snprintf(out, size, "- %d:%02d.%03d (%d per sec)", whole / 60, whole % 60, millis, rate);
}

void ProgressBar(char out[11], int32_t n, int32_t total) {
    // Adding half the total rounds to the nearest tenth: 1 of 4 gives (2 + 10) / 4 = 3 stars. The
    // total must not be 0.
    int64_t stars = (int64_t(total / 2) + 10 * int64_t(n)) / total;
    if (stars > 10) stars = 10;
    for (int i = 0; i < 10; ++i) out[i] = i < stars ? '*' : ' ';
    out[10] = '\0';
}

void ProgressTick(const char* docid) {
    // Each caller gets its own number, so just one thread sees a given multiple of the period.
    int32_t n = current_docs.fetch_add(1, std::memory_order_seq_cst) + 1;
    if (cfg.mode == PROGRESS_NONE) return;
    if (cfg.mode == PROGRESS_PERIODIC && n % cfg.period != 0) return;

    tsem_wait(&sem_progress);
    struct timeval now;
    gettimeofday(&now, nullptr);
    // The microsecond part may be negative: from 10.9 to 12.1 it is 2 - 0.8 = 1.2 seconds.
    long double elapsed = (long double)(now.tv_sec - start_time.tv_sec) +
                          (long double)(now.tv_usec - start_time.tv_usec) / 1000000.0L;
    char timing[96];
    ProgressTiming(timing, sizeof timing, n, elapsed);
    if (cfg.documents > 0) {
        char bar[11];
        ProgressBar(bar, n, cfg.documents);
        std::fprintf(stderr, "\r[%s] %d/%d %s", bar, n, cfg.documents, timing);
    } else {
        if (cfg.mode == PROGRESS_FULL) std::printf("[%s]  ", docid ? docid : "");
        std::printf("%d %s\n", n, timing);
    }
    tsem_post(&sem_progress);
}
