// Input events in a damaged replay log: each field that names a value of an enumeration is checked before the
// event is delivered, and a bad one ends the program with a message.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "control/replay/replay.h"
#include "control/replay/replay_internal.h"
#include "schema/input_fwd.h"

namespace zova {
namespace {

/// A log that holds one input event, as `write_event` writes its fields, opened for replay.
void replay_input_log(const std::function<void()>& write_event) {
    FILE* log = tmpfile();
    replay_cpu_hooks.mode = REPLAY_MODE_RECORD;
    replay_log_open(log, REPLAY_MODE_RECORD);
    {
        ReplayLockGuard locked;
        replay_put_event(EVENT_ASYNC + uint32_t(REPLAY_ASYNC_EVENT_INPUT));
        write_event();
        replay_put_event(EVENT_END);
    }
    fseek(log, 0, SEEK_SET);
    replay_write_u32(REPLAY_VERSION);
    fseek(log, 0, SEEK_SET);
    replay_cpu_hooks.mode = REPLAY_MODE_PLAY;
    replay_log_open(log, REPLAY_MODE_PLAY);
}

TEST(ReplayInputDeathTest, FieldsOutsideTheirEnumerationsEndTheProgram) {
    struct Case {
        const char* message;
        std::function<void()> write_event;
    };
    const auto key = [](uint32_t kind, uint32_t code) {
        return [=] {
            replay_write_u32(uint32_t(INPUT_EVENT_TYPE_KEY));
            replay_write_u32(kind);
            replay_write_u32(code);
            replay_write_u8(1);
        };
    };
    const Case cases[] = {
        {"invalid event type 4 in an input event", [] { replay_write_u32(4); }},
        {"invalid key kind 2 in an input event", key(2, 0)},
        {"invalid key code 150 in an input event", key(uint32_t(KEY_VALUE_TYPE_ZCODE), Z_KEY_CODE__MAX)},
        {"invalid button 9 in an input event",
         [] {
             replay_write_u32(uint32_t(INPUT_EVENT_TYPE_BTN));
             replay_write_u32(INPUT_BUTTON__MAX);
             replay_write_u8(1);
         }},
        {"invalid axis 2 in an input event",
         [] {
             replay_write_u32(uint32_t(INPUT_EVENT_TYPE_ABS));
             replay_write_u32(INPUT_AXIS__MAX);
             replay_write_u64(10);
         }},
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                replay_input_log(c.write_event);
                ReplayLockGuard locked;
                replay_read_events();
            },
            testing::ExitedWithCode(1), c.message)
            << c.message;
    }
}

}  // namespace
}  // namespace zova
