#include "kavrin-semaphore.h"

#include <cstdio>
#include <cstdlib>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

// Every change of the counter is a fully ordered read-modify-write, so a
// unit is never taken twice; the relaxed loads only decide whether an
// atomic attempt is worth making. A waiter that finds no unit spins for a
// short while (a post usually follows soon between busy threads), then
// registers as a sleeper and sleeps on the counter. A post wakes a sleeper
// only when one is registered, so the uncontended path makes no system
// call. The sleeper count is raised before the counter is re-read and read
// after the counter is raised, both fully ordered: either the waiter sees
// the new unit or the poster sees the sleeper.

namespace {

constexpr int SPINS = 200;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Takes one unit if the counter shows one; undoes the attempt when another
// thread took the last unit in between.
inline bool try_take(tsem* sem) {
    if (sem->value.load(std::memory_order_relaxed) <= 0) return false;
    if (sem->value.fetch_add(-1, std::memory_order_seq_cst) > 0) return true;
    sem->value.fetch_add(1, std::memory_order_seq_cst);
    return false;
}

}  // namespace

void tsem_init(tsem* sem, int compat, int32_t value) {
    if (compat != 0) {
        std::fprintf(stderr, "src/kavrin-semaphore: tsem_init: Assertion `compat==0' failed.\n");
        std::abort();
    }
    sem->value.store(value, std::memory_order_seq_cst);
    sem->sleepers.store(0, std::memory_order_seq_cst);
}

void tsem_wait(tsem* sem) {
    for (int spin = 0;; ++spin) {
        if (try_take(sem)) return;
        if (spin < SPINS) {
            cpu_relax();
            continue;
        }
        sem->sleepers.fetch_add(1, std::memory_order_seq_cst);
        const int32_t seen = sem->value.load(std::memory_order_seq_cst);
        if (seen <= 0) sem->value.wait(seen, std::memory_order_seq_cst);
        sem->sleepers.fetch_sub(1, std::memory_order_seq_cst);
    }
}

int tsem_trywait(tsem* sem) { return try_take(sem) ? 0 : -1; }

void tsem_post(tsem* sem) {
    sem->value.fetch_add(1, std::memory_order_seq_cst);
    if (sem->sleepers.load(std::memory_order_seq_cst) > 0) sem->value.notify_one();
}

void tsem_getvalue(tsem* sem, int32_t* out) {
    int32_t value = sem->value.load(std::memory_order_relaxed);
    *out = value > 0 ? value : 0;
}
