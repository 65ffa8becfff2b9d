// Simple keyboard handlers and LED watchers: scancode bytes one at a time until the handler is removed, and
// watchers called in order.

#include <gtest/gtest.h>

#include <vector>

#include "machine/runstate/runstate.h"
#include "tests/unit/support/running_machine.h"
#include "ui/input.h"

namespace zova {
namespace {

TEST(LegacyInput, KeyboardGetsScancodeBytes) {
    const RunningMachine running;
    static std::vector<int> bytes;
    bytes.clear();
    LegacyKbdEntry* entry = zova_legacy_kbd_handler_add([](int keycode) { bytes.push_back(keycode); });
    zova_input_key_send_zcode(nullptr, Z_KEY_CODE_CTRL_R, true);
    zova_input_key_send_zcode(nullptr, Z_KEY_CODE_PAUSE, false);
    zova_input_key_send_zcode(nullptr, Z_KEY_CODE_A, false);
    EXPECT_EQ(bytes, (std::vector<int>{0xe0, 0x1d, 0xe1, 0x9d, 0xc5, 0x9e}));
    // Once removed it gets nothing.
    zova_legacy_kbd_handler_remove(entry);
    zova_input_key_send_zcode(nullptr, Z_KEY_CODE_B, true);
    EXPECT_EQ(bytes.size(), 6u);
    zova_legacy_kbd_handler_remove(nullptr);
    runstate_set(RUN_STATE_PAUSED);
}

TEST(LegacyInput, LedWatchersInOrder) {
    static std::vector<int> calls;
    calls.clear();
    LedWatcher* first = zova_led_handler_add([](int led) { calls.push_back(led); });
    LedWatcher* second = zova_led_handler_add([](int led) { calls.push_back(led + 100); });
    zova_led_state_notify(ZOVA_NUM_LOCK_LED);
    zova_led_handler_remove(first);
    zova_led_state_notify(ZOVA_CAPS_LOCK_LED);
    zova_led_handler_remove(second);
    zova_led_handler_remove(nullptr);
    EXPECT_EQ(calls, (std::vector<int>{2, 102, 104}));
}

}  // namespace
}  // namespace zova
