// Death tests run in a fresh copy of the program. When one process runs every case, it has threads (RCU, thread
// pools, timers) by the time a death test comes, and a plain fork would leave the child with their locks held.

#include <gtest/gtest.h>

#include <cstdlib>

namespace zova {
namespace {

// Set once the flags are parsed, which would otherwise put back the default.
class ThreadsafeDeathTests : public testing::Environment {
    void SetUp() override {
        if (!getenv("GTEST_DEATH_TEST_STYLE")) {
            GTEST_FLAG_SET(death_test_style, "threadsafe");
        }
    }
};

[[maybe_unused]] testing::Environment* const threadsafe_death_tests =
    testing::AddGlobalTestEnvironment(new ThreadsafeDeathTests);

}  // namespace
}  // namespace zova
