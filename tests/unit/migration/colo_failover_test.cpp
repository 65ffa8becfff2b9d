// Where a COLO failover that was asked for runs.

#include <gtest/gtest.h>

#include <string>

#include "base/async/aio_context.h"
#include "base/async/main_loop.h"
#include "base/util/error.h"
#include "migration/colo.h"
#include "tests/unit/migration/migration_object.h"

namespace zova {
namespace {

/// A vCPU that waits on the main context with the big lock held runs what that context has, and the machine cannot
/// be stopped from inside that wait. A failover must wait for the main loop thread.
TEST(ColoFailover, ARequestWaitsForTheMainLoopThread) {
    if (!zova_get_aio_context()) {
        main_loop_setup(&error_abort);
    }
    migration_object_made();
    failover_init_state();
    failover_request_active(nullptr);
    ASSERT_EQ(failover_get_state(), FAILOVER_STATUS_REQUIRE);

    while (aio_poll(zova_get_aio_context(), false)) {
    }
    EXPECT_EQ(failover_get_state(), FAILOVER_STATUS_REQUIRE);

    // The main loop takes it. Without a COLO migration there is no side to fail over.
    testing::internal::CaptureStderr();
    while (aio_poll(iohandler_get_aio_context(), false)) {
    }
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(failover_get_state(), FAILOVER_STATUS_ACTIVE);
    EXPECT_NE(printed.find("colo_do_failover failed because the colo mode could not be obtained"), std::string::npos)
        << printed;
    failover_init_state();
}

}  // namespace
}  // namespace zova
