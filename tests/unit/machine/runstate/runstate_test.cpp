// The run state's name, a forbidden transition, and the order in which the state change handlers are told.

#include "machine/runstate/runstate.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/zapi/enum.h"
#include "schema/run_state.h"

namespace zova {
namespace {

TEST(RunState, TheNameIsCopiedOnlyWithItsTerminatingZero) {
    const std::string name = zapi_enum_name(runstate_get());
    std::vector<char> buffer(name.size() + 1, 'x');
    EXPECT_TRUE(runstate_name_copy(buffer));
    EXPECT_EQ(std::string(buffer.data()), name);
    buffer.assign(buffer.size(), 'x');
    EXPECT_FALSE(runstate_name_copy(std::span(buffer).first(name.size())));
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_FALSE(runstate_name_copy({}));
}

TEST(RunStateDeathTest, AForbiddenTransitionAborts) {
    ASSERT_TRUE(runstate_is(RUN_STATE_PRELAUNCH));
    runstate_set(RUN_STATE_PRELAUNCH);  // the state it is in: nothing changes
    EXPECT_DEATH(runstate_set(RUN_STATE_PAUSED), "invalid runstate transition: 'prelaunch' -> 'paused'");
    EXPECT_TRUE(runstate_is(RUN_STATE_PRELAUNCH));
}

struct Told {
    std::vector<std::string>* log;
    const char* name;
    VMStateChangeEntry* entry = nullptr;
    bool leaves = false;  ///< Removes itself the first time it is told.
};

void record_change(Told* told, bool running, RunState state) {
    told->log->push_back(std::string(told->name) + (running ? "+" : "-") + zapi_enum_name(state));
    if (told->leaves) {
        vm_state_change_handler_remove(std::exchange(told->entry, nullptr));
    }
}

// Ascending priority when the machine starts, descending when it stops; equal priorities in the order they were
// added, either way round. One that removes itself while it is told does not keep the rest from being told.
TEST(RunState, HandlersAreToldInTheOrderOfTheirPriority) {
    std::vector<std::string> log;
    Told told[] = {{&log, "a"}, {&log, "b"}, {&log, "c"}, {&log, "d"}};
    const int priorities[] = {0, 10, -5, 0};
    for (size_t i = 0; i < std::size(told); i++) {
        told[i].entry = vm_state_change_handler_add_prio({record_change, &told[i]}, priorities[i]);
    }
    vm_state_notify(true, RUN_STATE_RUNNING);
    EXPECT_EQ(log, (std::vector<std::string>{"c+running", "a+running", "d+running", "b+running"}));

    log.clear();
    told[3].leaves = true;
    vm_state_notify(false, RUN_STATE_PAUSED);
    EXPECT_EQ(log, (std::vector<std::string>{"b-paused", "d-paused", "a-paused", "c-paused"}));
    EXPECT_EQ(told[3].entry, nullptr);

    log.clear();
    told[2].leaves = true;
    vm_state_notify(true, RUN_STATE_RUNNING);
    EXPECT_EQ(log, (std::vector<std::string>{"c+running", "a+running", "b+running"}));
    for (Told& t : told) {
        if (t.entry) {
            vm_state_change_handler_remove(t.entry);
        }
    }
}

}  // namespace
}  // namespace zova
