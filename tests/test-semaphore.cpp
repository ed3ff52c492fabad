/*
 * Checks a counting semaphore from simple to contended use: exact counts on one thread, a wait
 * released by another thread's post, then twelve threads sharing three units. Counts are read
 * through Value, or straight from the atomic value field where a negative count must stay visible.
 * Threads are joined before the closing reads, so the final counts are settled.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kavrin-semaphore.h"

namespace {

// Starting from -1 exposes a tsem_getvalue that stores nothing, since the expected readings are 0
// or more.
int32_t Value(tsem* sem) {
    int32_t v = -1;
    tsem_getvalue(sem, &v);
    return v;
}

TEST(Semaphore, TryWaitTakesOnlyAvailableUnits) {
    tsem sem;
    tsem_init(&sem, 0, 1);
    EXPECT_EQ(Value(&sem), 1);
    EXPECT_EQ(tsem_trywait(&sem), 0);
    EXPECT_EQ(tsem_trywait(&sem), -1);
    EXPECT_EQ(Value(&sem), 0);
    tsem_post(&sem);
    EXPECT_EQ(tsem_trywait(&sem), 0);

    tsem_init(&sem, 0, 3);
    tsem_wait(&sem);
    tsem_wait(&sem);
    EXPECT_EQ(Value(&sem), 1);

    // A count below zero (a waiter undoing an attempt) reads as 0 and
    // yields no unit.
    tsem_init(&sem, 0, -2);
    EXPECT_EQ(Value(&sem), 0);
    EXPECT_EQ(tsem_trywait(&sem), -1);
    EXPECT_EQ(sem.value.load(), -2);
}

TEST(Semaphore, WaitReturnsAfterPostFromAnotherThread) {
    tsem sem;
    tsem_init(&sem, 0, 0);
    EXPECT_EQ(Value(&sem), 0);
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        tsem_wait(&sem);
        returned = true;
    });
    // The waiter cannot pass before the post; after it, it must.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(returned.load());
    tsem_post(&sem);
    waiter.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(Value(&sem), 0);
}

TEST(Semaphore, NeverMoreHoldersThanUnits) {
    constexpr int units = 3, threads = 12, rounds = 2000;
    tsem sem;
    tsem_init(&sem, 0, units);
    std::atomic<int> inside{0}, most{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                // Half the threads mix in non-blocking attempts.
                if (!(t % 2 && tsem_trywait(&sem) == 0)) tsem_wait(&sem);
                int now = ++inside;
                // Raises most to now unless another thread already stored more; a failed exchange
                // reloads seen, so the comparison is repeated with the fresh value.
                for (int seen = most.load();
                     now > seen && !most.compare_exchange_weak(seen, now);) {
                }
                --inside;
                tsem_post(&sem);
            }
        });
    }
    for (std::thread& th : pool) th.join();
    EXPECT_LE(most.load(), units);
    EXPECT_GE(most.load(), 1);
    EXPECT_EQ(sem.value.load(), units);  // every unit taken was given back
}

TEST(Semaphore, NonZeroCompatIsAProgrammingError) {
    tsem sem;
    EXPECT_DEATH(tsem_init(&sem, 1, 0), "src/kavrin-semaphore.*compat==0");
}

}  // namespace
