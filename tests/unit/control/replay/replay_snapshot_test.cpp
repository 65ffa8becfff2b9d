// The replay's own state in a snapshot that is loaded while a log is played: what it says of the log is checked
// before the replay goes on with it, and a load that holds a value the replay cannot play fails with a message.

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <functional>
#include <string>

#include "base/vmstate/description.h"
#include "base/vmstate/registry.h"
#include "control/replay/replay_internal.h"
#include "machine/cpu/cpu.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/control/replay/replay_fixture.h"

namespace zova::test {
namespace {

/// Plays a log of a few instructions, saves the replay's state with `damage` done to it, and loads that back with
/// the instruction count left at none executed; prints the load's result.
void load_damaged_state(const std::string& path, const std::function<void(ReplayState&)>& damage) {
    enable_replay("record", path);
    replay_put_event(EVENT_INSTRUCTION);
    replay_write_u32(10);
    replay_put_event(EVENT_END);
    replay_close_log();
    enable_replay("replay", path);
    forget_log(path.c_str());
    const SaveStateEntry* entry = savevm_find_entry("replay", 0);
    expect(entry && entry->vmsd, "the replay's state is registered");
    ReplayState state = replay_state;
    damage(replay_state);
    std::vector<uint8_t> bytes =
        saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, entry->vmsd, &replay_state); });
    replay_state = state;
    bytes.push_back(0);  // no subsections
    int result = load_bytes(
        bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, entry->vmsd, &replay_state, entry->vmsd->version_id); });
    if (result == 0) {
        // What spans the sections is checked once all are in.
        result = cpu_check_loaded_states();
    }
    fprintf(stderr, "load %s\n", result == 0 ? "accepted" : "refused");
    exit(EXIT_SUCCESS);
}

TEST(ReplaySnapshotDeathTest, StateThatTheLogCannotHaveIsRefused) {
    char path[] = "/tmp/replay-snapshot-test-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    struct Case {
        const char* expected;
        std::function<void(ReplayState&)> damage;
    };
    const Case cases[] = {
        {"load accepted", [](ReplayState&) {}},
        {"the unknown event kind 40.*load refused", [](ReplayState& s) { s.data_kind = EVENT_COUNT; }},
        {"the unknown event kind.*load refused",
         [](ReplayState& s) { s.data_kind = EVENT_SHUTDOWN + SHUTDOWN_CAUSE__MAX; }},
        {"the invalid instruction count -3.*load refused", [](ReplayState& s) { s.instruction_count = -3; }},
        {"the invalid instruction count 5.*load refused",
         [](ReplayState& s) {
             s.data_kind = EVENT_END;
             s.instruction_count = 5;
         }},
        {"the invalid instruction count 5.*load refused",
         [](ReplayState& s) {
             s.has_unread_data = 0;
             s.instruction_count = 5;
         }},
        // The log's place ahead of the instructions executed, however far.
        {"log position 5 does not match its instruction count 0.*load refused",
         [](ReplayState& s) { s.current_icount = 5; }},
        {"log position 18446744073709551615 does not match.*load refused",
         [](ReplayState& s) { s.current_icount = UINT64_MAX; }},
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(load_damaged_state(path, c.damage), testing::ExitedWithCode(0), c.expected) << c.expected;
    }
    unlink(path);
}

}  // namespace
}  // namespace zova::test
