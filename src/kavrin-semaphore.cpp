#include "kavrin-semaphore.h"

#include <cstdio>
#include <cstdlib>

#include "kavrin-thread.h"

// Waiters poll: the relaxed loads only decide whether an atomic attempt is
// worth making; every change of the counter is a fully ordered
// read-modify-write, so a unit is never taken twice.

void tsem_init(tsem* sem, int compat, int32_t value) {
    if (compat != 0) {
        std::fprintf(stderr, "src/kavrin-semaphore: tsem_init: Assertion `compat==0' failed.\n");
        std::abort();
    }
    sem->value.store(value, std::memory_order_seq_cst);
}

void tsem_wait(tsem* sem) {
    for (;;) {
        if (sem->value.load(std::memory_order_relaxed) > 0) {
            if (sem->value.fetch_add(-1, std::memory_order_seq_cst) > 0) return;
            sem->value.fetch_add(1, std::memory_order_seq_cst);
        }
        ThreadYield();
    }
}

int tsem_trywait(tsem* sem) {
    if (sem->value.load(std::memory_order_relaxed) <= 0) return -1;
    if (sem->value.fetch_add(-1, std::memory_order_seq_cst) > 0) return 0;
    sem->value.fetch_add(1, std::memory_order_seq_cst);
    return -1;
}

void tsem_post(tsem* sem) { sem->value.fetch_add(1, std::memory_order_seq_cst); }

void tsem_getvalue(tsem* sem, int32_t* out) {
    int32_t value = sem->value.load(std::memory_order_relaxed);
    *out = value > 0 ? value : 0;
}
