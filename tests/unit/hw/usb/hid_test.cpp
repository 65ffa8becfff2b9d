// The HID state: reports built from host input, as the USB keyboard, mouse and tablet return them.

#include <gtest/gtest.h>

#include <vector>

#include "base/vmstate/description.h"
#include "hw/input/hid.h"
#include "machine/runstate/runstate.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/support/running_machine.h"
#include "ui/input.h"

namespace zova {
namespace {

// Feeds synthetic host input to a HID state and checks the bytes it would hand to the guest. Key,
// motion and button events go through the input layer into the state's queue, and the report
// helpers of the fixture then drain it, so the number and order of report calls matter as much as
// the input. LED reports travel the other way, from the guest to a watcher whose state starts at
// -1 to show that no call has come yet. The last test skips the input layer and puts queue
// positions straight into a saved stream.
struct LedWatcher {
    static void seen(LedWatcher* self, void* data) { self->state = *static_cast<int*>(data); }
    Notifier notifier;
    int state = -1;
};

class HidTest : public ::testing::Test {
protected:
    // Input reaches the devices only while the machine runs.
    const RunningMachine running_;
    void TearDown() override { hid_state_free(&hs); }

    // Activation comes last, so input is only directed at a state that is already initialised and
    // reset. The callback gets the fixture itself, which is how events counts the notifications.
    void make(int kind) {
        hid_state_init(&hs, kind, {count_event, this});
        hid_state_reset(&hs);
        hid_activate(&hs);
    }

    static void count_event(HidTest* self) { self->events++; }

    // Each call takes at most one queued key byte, so a key with a prefix needs several calls. The
    // vector shrinks to the returned length, so a comparison checks the length too.
    std::vector<uint8_t> keyboard_report() {
        std::vector<uint8_t> report(8);
        report.resize(size_t(hid_keyboard_build_report(&hs, report.data(), 8)));
        return report;
    }

    // The requested length is part of the test: mouse reports are read with 3 or 4 bytes, tablet
    // reports with 6.
    std::vector<uint8_t> pointer_report(int length) {
        std::vector<uint8_t> report(static_cast<size_t>(length));
        report.resize(size_t(hid_pointer_build_report(&hs, report.data(), length)));
        return report;
    }

    void press(ZKeyCode key, bool down = true) { zova_input_key_send_zcode(nullptr, key, down); }

    HIDState hs;
    int events = 0;
};

TEST_F(HidTest, SevenKeysRollOverAndOneReleaseListsTheRest) {
    make(HID_KEYBOARD);
    const ZKeyCode keys[] = {Z_KEY_CODE_A, Z_KEY_CODE_B, Z_KEY_CODE_C, Z_KEY_CODE_D,
                             Z_KEY_CODE_E, Z_KEY_CODE_F, Z_KEY_CODE_G};
    for (ZKeyCode key : keys) {
        press(key);
        // Draining after each press leaves the queue empty, so the report after the loop shows the
        // keys held and no pending byte.
        keyboard_report();
    }
    // Seven held keys do not fit the six slots, so each slot carries usage 1, the HID roll-over
    // error.
    EXPECT_EQ(keyboard_report(), std::vector<uint8_t>({0, 0, 1, 1, 1, 1, 1, 1}));
    press(Z_KEY_CODE_A, false);
    // 'a' is usage 4; the last pressed moves into its place.
    EXPECT_EQ(keyboard_report(), std::vector<uint8_t>({0, 0, 0x0a, 0x05, 0x06, 0x07, 0x08, 0x09}));
    // Seven presses and one release each notify at least once.
    EXPECT_GE(events, 8);
}

TEST_F(HidTest, PrefixedKeysTakeOneReportPerByte) {
    make(HID_KEYBOARD);
    press(Z_KEY_CODE_CTRL_R);
    EXPECT_EQ(keyboard_report()[0], 0);
    EXPECT_EQ(keyboard_report()[0], 1 << 4);  // right ctrl, after its 0xe0 prefix
    // Pause: e1 1d 45 on press, and the third byte names usage 0x48.
    press(Z_KEY_CODE_PAUSE);
    keyboard_report();
    keyboard_report();
    // Right ctrl is still held, hence bit 4. The 1d inside the sequence must not show up as left
    // ctrl, which would be bit 0.
    EXPECT_EQ(keyboard_report(), std::vector<uint8_t>({1 << 4, 0, 0x48, 0, 0, 0, 0, 0}));
    press(Z_KEY_CODE_PAUSE, false);
    for (int i = 0; i < 3; i++) {
        keyboard_report();
    }
    EXPECT_EQ(hs.kbd.keys, 0);
    // Bits 8 and 9 do not fit the report's modifier byte, so they are checked in the state: none
    // may stay set once a sequence is complete.
    EXPECT_EQ(hs.kbd.modifiers & 0x300, 0);
    EXPECT_EQ(keyboard_report(), std::vector<uint8_t>({1 << 4, 0, 0, 0, 0, 0, 0, 0}));
    // A buffer under two bytes gets nothing and consumes nothing.
    uint8_t one;
    EXPECT_EQ(hid_keyboard_build_report(&hs, &one, 1), 0);
}

TEST_F(HidTest, LargeMouseMotionIsSpreadOverReports) {
    make(HID_MOUSE);
    zova_input_send_rel(nullptr, INPUT_AXIS_X, 300);
    zova_input_batch_end();
    // A motion byte is signed and carries at most 127, so 300 goes out as 127 + 127 + 46, and
    // nothing is pending after the third report.
    EXPECT_EQ(pointer_report(4), std::vector<uint8_t>({0, 127, 0, 0}));
    EXPECT_EQ(pointer_report(4), std::vector<uint8_t>({0, 127, 0, 0}));
    EXPECT_EQ(pointer_report(4), std::vector<uint8_t>({0, 46, 0, 0}));
    EXPECT_FALSE(hid_pointer_events_pending(&hs));
    // One step of the wheel up reports +1; a 3-byte request leaves the wheel out.
    zova_input_send_btn(nullptr, INPUT_BUTTON_WHEEL_UP, true);
    zova_input_batch_end();
    EXPECT_EQ(pointer_report(4), std::vector<uint8_t>({0, 0, 0, 1}));
    zova_input_send_btn(nullptr, INPUT_BUTTON_LEFT, true);
    zova_input_batch_end();
    EXPECT_EQ(pointer_report(3), std::vector<uint8_t>({1, 0, 0}));
}

TEST_F(HidTest, TabletRepeatsItsLastPosition) {
    make(HID_TABLET);
    zova_input_send_abs(nullptr, INPUT_AXIS_X, 0x1234, INPUT_EVENT_ABS_MIN, INPUT_EVENT_ABS_MAX);
    zova_input_send_abs(nullptr, INPUT_AXIS_Y, 0x0567, INPUT_EVENT_ABS_MIN, INPUT_EVENT_ABS_MAX);
    // Both axes are sent before the one batch end and arrive in a single report, each low byte
    // first: 0x1234 becomes 0x34, 0x12.
    zova_input_batch_end();
    const std::vector<uint8_t> expected = {0, 0x34, 0x12, 0x67, 0x05, 0};
    EXPECT_EQ(pointer_report(6), expected);
    EXPECT_FALSE(hid_pointer_events_pending(&hs));
    // With nothing pending the position is repeated, since it is absolute; a mouse would report no
    // motion.
    EXPECT_EQ(pointer_report(6), expected);
}

TEST_F(HidTest, LedReportReachesTheWatchers) {
    make(HID_KEYBOARD);
    LedWatcher watcher;
    watcher.notifier.bind<LedWatcher::seen>(&watcher);
    zova_led_watch_add(&watcher.notifier);
    const uint8_t num_lock = 0x01;
    EXPECT_EQ(hid_keyboard_set_leds(&hs, &num_lock, 1), 0);
    // The watcher lives on the stack, so it has to leave the list before the test returns.
    zova_led_watch_remove(&watcher.notifier);
    EXPECT_EQ(watcher.state, ZOVA_NUM_LOCK_LED);
    EXPECT_EQ(hs.kbd.leds, 1);
}

// A stream whose queue position or count, or keyboard key count, lies outside the 16-entry arrays is refused;
// the same state at the edges loads.
TEST_F(HidTest, LoadRefusesPositionsOutsideTheQueues) {
    struct Case {
        int kind;
        uint32_t head, n;
        int32_t keys;
        bool loads;
    };
    // Position 15 is the last index and 16 the first one outside, while a count of 16 means a full
    // queue and is still valid. Mouse and tablet share one description, so keys only matters in
    // the keyboard rows.
    const Case cases[] = {
        {HID_KEYBOARD, 15, 16, 16, true}, {HID_KEYBOARD, 16, 0, 0, false}, {HID_KEYBOARD, 0, 17, 0, false},
        {HID_KEYBOARD, 0, 0, -1, false},  {HID_KEYBOARD, 0, 0, 17, false}, {HID_MOUSE, 15, 16, 0, true},
        {HID_MOUSE, 16, 0, 0, false},     {HID_MOUSE, 0, 17, 0, false},    {HID_TABLET, 0, 100, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kind << " " << c.head << " " << c.n << " " << c.keys);
        HIDState state;
        hid_state_init(&state, c.kind, {count_event, this});
        const VMStateDescription* vmsd =
            c.kind == HID_KEYBOARD ? &vmstate_hid_keyboard_device : &vmstate_hid_ptr_device;
        state.head = c.head;
        state.n = c.n;
        state.kbd.keys = c.keys;
        std::vector<uint8_t> bytes =
            saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, &state, nullptr); });
        bytes.push_back(0);  // the end of the subsections
        // The reset clears the values just saved, so the load does not start from the state it is
        // meant to restore.
        hid_state_reset(&state);
        const int result =
            load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, &state, vmsd->version_id); });
        EXPECT_EQ(result == 0, c.loads) << result;
        hid_state_free(&state);
    }
}

}  // namespace
}  // namespace zova
