// Counting semaphore of a bare atomic counter. Waiters spin briefly, then
// sleep until a post, so that an idle thread costs no processor time.
#pragma once

#include <atomic>
#include <cstdint>

// Free units, and the waiters a post has to wake.
struct tsem {
    std::atomic<int32_t> value{0};
    std::atomic<int32_t> sleepers{0};  // waiters asleep or about to sleep
};

void tsem_init(tsem* sem, int compat, int32_t value);  // compat must be 0
// Takes one unit, waiting for a post while there is none.
void tsem_wait(tsem* sem);
int tsem_trywait(tsem* sem);  // 0 when a unit was taken, -1 otherwise
// Adds one unit and wakes a sleeping waiter, when there is one.
void tsem_post(tsem* sem);
void tsem_getvalue(tsem* sem, int32_t* out);  // negative counts read as 0
