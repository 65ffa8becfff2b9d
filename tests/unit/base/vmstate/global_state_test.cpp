// The run state that travels with a migration.

#include "base/vmstate/global_state.h"

#include <gtest/gtest.h>

#include "base/vmstate/savevm.h"
#include "base/vmstate/vmstate.h"
#include "schema/run_state.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/support/hook_override.h"

namespace zova {
namespace {

RunState current = RunState::RUN_STATE_PAUSED;

class GlobalStateTest : public testing::Test {
protected:
    GlobalStateTest() {
        global_state_hooks.current_runstate = [] { return current; };
        global_state_hooks.store_global_state = [] { return false; };
        global_state_setup();
        entry = &savevm_entries().back();
    }
    ~GlobalStateTest() override { vmstate_deregister(nullptr, entry->vmsd, entry->opaque); }

    std::vector<uint8_t> save() {
        return saved_bytes([this](ZOVAFile* f) {
            if (vmstate_is_needed(entry->vmsd, entry->opaque)) {
                vmstate_save_state_current(f, entry->vmsd, entry->opaque, nullptr);
            }
        });
    }

    int load(std::vector<uint8_t> bytes) {
        bytes.push_back(0);
        return load_bytes(bytes, [this](ZOVAFile* f) { return vmstate_load_state(f, entry->vmsd, entry->opaque, 1); });
    }

    // The hooks are the migration core's, which fills them once: the case's stand-ins go with it.
    const HookOverride<GlobalStateHooks> hooks{global_state_hooks};
    SaveStateEntry* entry = nullptr;
};

TEST_F(GlobalStateTest, TravelsUnlessRunningOrPaused) {
    current = RunState::RUN_STATE_PAUSED;
    ASSERT_EQ(global_state_store(), 0);
    EXPECT_TRUE(save().empty());

    current = RunState::RUN_STATE_FINISH_MIGRATE;
    ASSERT_EQ(global_state_store(), 0);
    const std::vector<uint8_t> bytes = save();
    ASSERT_EQ(bytes.size(), 104u);
    EXPECT_EQ(bytes[3], 15);  // "finish-migrate" and its terminator.
    EXPECT_EQ(std::string(bytes.begin() + 4, bytes.begin() + 18), "finish-migrate");

    global_state_store_running();
    EXPECT_TRUE(save().empty());
    EXPECT_FALSE(global_state_received());
    EXPECT_EQ(load(bytes), 0);
    EXPECT_TRUE(global_state_received());
    EXPECT_EQ(global_state_get_runstate(), RunState::RUN_STATE_FINISH_MIGRATE);

    std::vector<uint8_t> unknown = bytes;
    unknown[4] = 'x';
    EXPECT_EQ(load(unknown), -EINVAL);
    // A name that fills the buffer is cut at its end, and then refused as unknown.
    std::vector<uint8_t> unterminated = bytes;
    std::fill(unterminated.begin() + 4, unterminated.end(), 'a');
    EXPECT_EQ(load(unterminated), -EINVAL);
}

}  // namespace
}  // namespace zova
