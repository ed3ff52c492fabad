// Wall-clock timing in milliseconds for the similarity modes.
#pragma once

#include <cstdint>

// The start and the last tick, in seconds and microseconds of the wall clock.
struct Timer {
    int32_t start_sec;
    int32_t start_usec;
    int32_t last_sec;
    int32_t last_usec;
};

// Sets both the start and the last tick to now.
void timer_start(Timer* timer);
// Milliseconds since the last tick; the last tick becomes now.
double timer_tick(Timer* timer);
// Milliseconds from the start to the last tick (does not read the clock).
double get_total_time(const Timer* timer);
