/*
 * Measures elapsed wall-clock milliseconds by subtracting stored second and microsecond pairs, so
 * timer_start must fill a Timer before the other calls read it.
 */
#include "kavrin-timer.h"

#include <sys/time.h>

static double elapsed_ms(int32_t from_sec, int32_t from_usec, int32_t to_sec, int32_t to_usec) {
    // The microsecond difference may be negative: from 1 s 900000 us to 2 s 100000 us gives 1000 -
    // 800 = 200 ms.
    return double(to_sec - from_sec) * 1000.0 + double(to_usec - from_usec) / 1000.0;
}

void timer_start(Timer* timer) {
    timeval now;
    gettimeofday(&now, nullptr);
    timer->start_sec = timer->last_sec = int32_t(now.tv_sec);
    timer->start_usec = timer->last_usec = int32_t(now.tv_usec);
}

double timer_tick(Timer* timer) {
    timeval now;
    gettimeofday(&now, nullptr);
    double ms =
        elapsed_ms(timer->last_sec, timer->last_usec, int32_t(now.tv_sec), int32_t(now.tv_usec));
    // Reusing the same reading leaves no gap between ticks, so they add up to the total.
    timer->last_sec = int32_t(now.tv_sec);
    timer->last_usec = int32_t(now.tv_usec);
    return ms;
}

double get_total_time(const Timer* timer) {
    // Gives 0 until the first timer_tick, as timer_start makes both readings equal.
    return elapsed_ms(timer->start_sec, timer->start_usec, timer->last_sec, timer->last_usec);
}
