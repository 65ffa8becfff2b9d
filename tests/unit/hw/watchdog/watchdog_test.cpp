// The watchdog action that expiring guest watchdogs carry out.

#include "hw/watchdog/watchdog.h"

#include <gtest/gtest.h>

#include "base/async/big_lock.h"
#include "machine/runstate/actions.h"
#include "machine/runstate/runstate.h"
#include "schema/run_state.h"

namespace zova {
namespace {

// Sets the watchdog action and carries it out directly, with no watchdog device, then checks what
// each one leaves: a line on stderr for debug, nothing for none, a stop request for pause.
class WatchdogTest : public testing::Test {
protected:
    ~WatchdogTest() override { zmp_watchdog_set_action(WATCHDOG_ACTION_RESET, nullptr); }
    // Members are destroyed after the destructor's body, so the action is put back with the lock
    // still held.
    BigLockGuard lock_;
};

TEST_F(WatchdogTest, TheChosenActionIsCarriedOut) {
    EXPECT_EQ(watchdog_get_action(), WATCHDOG_ACTION_RESET);  // from start-up

    zmp_watchdog_set_action(WATCHDOG_ACTION_DEBUG, nullptr);
    testing::internal::CaptureStderr();
    watchdog_perform_action();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "watchdog: timer fired\n");

    zmp_watchdog_set_action(WATCHDOG_ACTION_NONE, nullptr);
    testing::internal::CaptureStderr();
    watchdog_perform_action();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Finding no request here also shows that the debug action before it asked for no stop.
    RunState state;
    EXPECT_FALSE(vmstop_request_take(&state));

    zmp_watchdog_set_action(WATCHDOG_ACTION_PAUSE, nullptr);
    EXPECT_EQ(watchdog_get_action(), WATCHDOG_ACTION_PAUSE);
    watchdog_perform_action();
    ASSERT_TRUE(vmstop_request_take(&state));
    EXPECT_EQ(state, RUN_STATE_WATCHDOG);
}

}  // namespace
}  // namespace zova
