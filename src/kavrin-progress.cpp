/*
 * Counts processed documents and reports the pace in two independent ways. ProgressTick prints by
 * OUTPUT-PROGRESS, as lines on stdout or a bar on stderr, under sem_progress; the status line on
 * stderr belongs to the ProgressBegin, ProgressAdd or ProgressItem, ProgressEnd sequence and is
 * drawn under status.lock. Each tick also feeds the status line. Progress_InitCfg has to run
 * first, since it reads the settings, starts the clock of the ticks and sets up the semaphore.
 */
#include "kavrin-progress.h"

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "kavrin-config.h"
#include "kavrin-mpi.h"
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

// OUTPUT-PROGRESS as set: unset, the status line of the documents is shown.
bool progress_key_set = false;
bool progress_off = false;  // OUTPUT-PROGRESS none
int32_t status_seconds = 30;
// A terminal is redrawn often enough to look live, seldom enough to cost nothing.
constexpr int64_t TERMINAL_REDRAW_NS = 100000000;
constexpr size_t ITEM_MAX = 40;  // keeps the line within a terminal's width
bool bar_open = false;           // the OUTPUT-PROGRESS-DOCUMENTS bar has no line feed yet

struct StatusLine {
    std::atomic<bool> active{false};
    bool terminal = false;
    const char* label = "";
    const char* unit = "";
    int64_t total = 0;
    std::atomic<int64_t> done{0};
    std::string item;
    std::chrono::steady_clock::time_point started;
    int64_t interval_ns = 0;
    // Doubles as the claim on a turn: the thread that moves it forward is the one that draws.
    std::atomic<int64_t> next_due_ns{0};  // since `started`
    bool drawn = false;                   // a terminal line not yet ended
    size_t drawn_length = 0;
    std::mutex lock;
};
StatusLine status;

int64_t status_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                status.started)
        .count();
}

// With status.lock held.
void draw_status(bool last) {
    const int64_t ns = status_ns();
    const int64_t done = status.done.load(std::memory_order_relaxed);
    char timing[96];
    ProgressTiming(timing, sizeof timing, int32_t(std::min<int64_t>(done, INT32_MAX)),
                   (long double)ns / 1e9L);
    char total[24] = "";
    if (status.total > 0) std::snprintf(total, sizeof total, "/%lld", (long long)status.total);
    const bool item = !last && !status.item.empty();
    char text[256];
    int length = std::snprintf(text, sizeof text, "%s: %lld%s %s%s%s %s", status.label,
                               (long long)done, total, status.unit, item ? ", " : "",
                               item ? status.item.c_str() : "", timing);
    // snprintf returns the length the full text would have had, so a cut line would report more
    // than `text` holds, and an error a negative number.
    length = std::clamp(length, 0, int(sizeof text) - 1);
    if (!status.terminal) {
        std::fprintf(stderr, "%s\n", text);
        return;
    }
    // Blanks over the rest of a longer line drawn before.
    const int pad = std::max(int(status.drawn_length) - length, 0);
    // The carriage return overwrites the line in place. After a line of 60 bytes, one of 52 gets 8
    // blanks, or the old tail would stay visible.
    std::fprintf(stderr, "\r%s%*s%s", text, pad, "", last ? "\n" : "");
    std::fflush(stderr);
    status.drawn = !last;
    status.drawn_length = last ? 0 : size_t(length);
}

// Draws when the interval has passed; one caller wins each turn.
void draw_when_due() {
    int64_t due = status.next_due_ns.load(std::memory_order_relaxed);
    const int64_t now = status_ns();
    if (now < due) return;
    // Threads that read the same due time race here; the first changes it, so the others' exchange
    // fails and they leave. The next turn counts from now, so a long pause is not followed by a
    // burst of lines.
    if (!status.next_due_ns.compare_exchange_strong(due, now + status.interval_ns)) return;
    std::lock_guard<std::mutex> hold(status.lock);
    // ProgressEnd may have run while this thread waited for the lock; the second test keeps a line
    // from appearing after the last one.
    if (status.active) draw_status(false);
}

}  // namespace

void Progress_InitCfg() {
    cfg = ProgressConfig();
    if (ConfigIs("OUTPUT-PROGRESS", "periodic"))
        cfg.mode = PROGRESS_PERIODIC;
    else if (ConfigIs("OUTPUT-PROGRESS", "full"))
        cfg.mode = PROGRESS_FULL;
    cfg.period = ConfigInt("OUTPUT-PERIOD", 1000);
    cfg.documents = ConfigInt("OUTPUT-PROGRESS-DOCUMENTS", 0);
    progress_key_set = Config("OUTPUT-PROGRESS") != nullptr;
    // Holds for any set value other than periodic or full, not just for none.
    progress_off = progress_key_set && cfg.mode == PROGRESS_NONE;
    status_seconds = ConfigInt("OUTPUT-PROGRESS-SECONDS", 30);
    if (status_seconds < 0)
        Fatal("OUTPUT-PROGRESS-SECONDS must be 0 or more seconds, not %s\n",
              Config("OUTPUT-PROGRESS-SECONDS"));
    // Only periodic mode divides by the period.
    if (cfg.mode == PROGRESS_PERIODIC && cfg.period <= 0)
        Fatal("OUTPUT-PERIOD must be a positive number of documents, not %s\n",
              Config("OUTPUT-PERIOD"));
    gettimeofday(&start_time, nullptr);
    tsem_init(&sem_progress, 0, 1);
    if (cfg.documents > 0) std::fputc('\n', stderr);
}

void Progress_Reset() {
    current_docs = 0;
    status.active = false;
    bar_open = false;
}

bool ProgressOnTerminal() { return isatty(STDERR_FILENO) == 1; }

// Keeps the `label` and `unit` pointers without copying the text, so both must outlive the status
// line. A `total` of 0 or less leaves out the "/total" part. When progress is off or the rank is
// not 0, the line stays inactive and later ProgressAdd and ProgressItem calls return at once.
void ProgressBegin(const char* label, const char* unit, int64_t total) {
    std::lock_guard<std::mutex> hold(status.lock);
    status.active = false;
    if (progress_off || MpiRank() != 0) return;
    status.terminal = ProgressOnTerminal();
    status.label = label;
    status.unit = unit;
    status.total = total;
    status.done = 0;
    status.item.clear();
    status.started = std::chrono::steady_clock::now();
    status.interval_ns =
        status.terminal ? TERMINAL_REDRAW_NS : int64_t(status_seconds) * 1000000000;
    // A terminal shows the line at once; a log gets its first line after one interval.
    status.next_due_ns = status.terminal ? 0 : status.interval_ns;
    status.drawn = false;
    status.drawn_length = 0;
    status.active = true;
}

// Any OUTPUT-PROGRESS value replaces the documents' status line, so one still active from an
// earlier step is switched off too.
void ProgressBeginDocuments(const char* label) {
    if (progress_key_set) {
        std::lock_guard<std::mutex> hold(status.lock);
        status.active = false;
        return;
    }
    ProgressBegin(label, "documents", 0);
}

void ProgressAdd(int64_t n) {
    if (!status.active.load(std::memory_order_relaxed)) return;
    status.done.fetch_add(n, std::memory_order_relaxed);
    draw_when_due();
}

// Sets the count outright, where ProgressAdd adds to it. A null `item` shows none; a longer one is
// cut to ITEM_MAX bytes.
void ProgressItem(int64_t done, const char* item) {
    if (!status.active) return;
    {
        std::lock_guard<std::mutex> hold(status.lock);
        status.done = done;
        status.item = item ? std::string(item).substr(0, ITEM_MAX) : "";
    }
    // Called outside the block above because it takes status.lock itself, and a std::mutex must
    // not be locked twice by one thread.
    draw_when_due();
}

// Ends a half-drawn terminal line so that other output starts on a line of its own; the next draw
// then needs no blanks.
void ProgressBreak() {
    std::lock_guard<std::mutex> hold(status.lock);
    if (!status.drawn) return;
    std::fputc('\n', stderr);
    status.drawn = false;
    status.drawn_length = 0;
}

// Closes an open bar first, then the status line. Only a terminal gets a closing line; a log gets
// none.
void ProgressEnd() {
    if (bar_open) {
        tsem_wait(&sem_progress);
        std::fputc('\n', stderr);
        bar_open = false;
        tsem_post(&sem_progress);
    }
    std::lock_guard<std::mutex> hold(status.lock);
    if (!status.active) return;
    if (status.terminal) draw_status(true);
    status.active = false;
}

// 302 documents in 75.5 seconds give "- 1:15.500 (4 per sec)". Minutes run on past 59, as there is
// no hours field.
void ProgressTiming(char* out, size_t size, int32_t n, long double elapsed) {
    if (elapsed < 0) elapsed = 0;  // the wall clock was set back
    int32_t whole = int32_t(elapsed);
    int32_t millis = int32_t((elapsed - whole) * 1000);
    int32_t rate = 0;
    if (elapsed > 0) {
        long double r = n / elapsed;
        // Converting a value beyond the int32_t range is undefined, so a tiny elapsed time is
        // capped here.
        rate = r < 2147483647.0L ? int32_t(r) : 2147483647;
    }
    std::snprintf(out, size, "- %d:%02d.%03d (%d per sec)", whole / 60, whole % 60, millis, rate);
}

void ProgressBar(char out[11], int32_t n, int32_t total) {
    // Adding half the total rounds to the nearest tenth: 38 of 50 gives (25 + 380) / 50 = 8 stars,
    // 37 gives 7. `total` must not be 0; ProgressTick calls this only when it is positive.
    int64_t stars = (int64_t(total / 2) + 10 * int64_t(n)) / total;
    if (stars > 10) stars = 10;
    for (int i = 0; i < 10; ++i) out[i] = i < stars ? '*' : ' ';
    out[10] = '\0';
}

void ProgressTick(const char* docid) {
    // fetch_add returns the old count, so each thread gets its own number and just one of them
    // hits a given multiple of the period.
    int32_t n = current_docs.fetch_add(1, std::memory_order_seq_cst) + 1;
    ProgressAdd(1);
    if (cfg.mode == PROGRESS_NONE) return;
    if (cfg.mode == PROGRESS_PERIODIC && n % cfg.period != 0) return;

    tsem_wait(&sem_progress);
    struct timeval now;
    gettimeofday(&now, nullptr);
    // The microsecond part may be negative and still comes out right: from 10.9 to 12.1 seconds is
    // 2 - 0.8 = 1.2.
    long double elapsed = (long double)(now.tv_sec - start_time.tv_sec) +
                          (long double)(now.tv_usec - start_time.tv_usec) / 1000000.0L;
    char timing[96];
    ProgressTiming(timing, sizeof timing, n, elapsed);
    if (cfg.documents > 0) {
        char bar[11];
        ProgressBar(bar, n, cfg.documents);
        std::fprintf(stderr, "\r[%s] %d/%d %s", bar, n, cfg.documents, timing);
        bar_open = true;
    } else {
        if (cfg.mode == PROGRESS_FULL) std::printf("[%s]  ", docid ? docid : "");
        std::printf("%d %s\n", n, timing);
    }
    tsem_post(&sem_progress);
}
