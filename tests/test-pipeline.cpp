#include <gtest/gtest.h>

#include "kavrin-thread.h"

// The pipeline itself is exercised end to end (test-index-e2e.cpp); its
// state lives for the whole process, so only the writer's guard is tested
// here.
TEST(Pipeline, WriterWithoutCacheIsAProgrammingError) {
    EXPECT_DEATH(start_work_writer(nullptr), "src/kavrin-thread.*Assertion `sigcache_ptr' failed");
}
