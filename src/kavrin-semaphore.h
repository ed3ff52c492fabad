// Counting semaphore of a bare atomic counter whose waiters spin and yield.
#pragma once

#include <atomic>
#include <cstdint>

struct tsem {
    std::atomic<int32_t> value{0};
};

void tsem_init(tsem* sem, int compat, int32_t value);  // compat must be 0
void tsem_wait(tsem* sem);
int tsem_trywait(tsem* sem);  // 0 when a unit was taken, -1 otherwise
void tsem_post(tsem* sem);
void tsem_getvalue(tsem* sem, int32_t* out);  // negative counts read as 0
