// The input core: which handler gets an event, rotation, scaling, the key delay queue and the monitor commands.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/async/timer.h"
#include "machine/runstate/runstate.h"
#include "tests/unit/support/running_machine.h"
#include "tests/unit/ui/console_fixture.h"
#include "ui/console.h"
#include "ui/input.h"
#include "ui/keymaps.h"

namespace zova {
namespace {

// Sends keys, buttons and positions into the input core and logs as text what each handler
// receives, along with how many syncs it got. The fixture puts a test's own handlers ahead of
// others in the process, in the order they were added, so the first one whose mask fits takes an
// event unless a handler is bound to the console. Keys can also pass through a delay queue on the
// guest's clock, which the tests move along by running expired timers by hand. Input needs a
// running machine, which the fixture provides.
struct Sink {
    std::vector<std::string> seen;
    int syncs = 0;
};

void sink_event(void* dev, ZovaConsole*, InputEvent* evt) {
    auto* sink = static_cast<Sink*>(dev);
    switch (evt->type) {
    case INPUT_EVENT_TYPE_KEY: {
        const InputKeyEvent& key = evt->u.get<InputKeyEvent>();
        // The key is read as a code without checking its form: a key sent as a number has been
        // converted before a handler sees it.
        sink->seen.push_back(std::string(key.down ? "down " : "up ") + zapi_enum_name(key.key.u.get<ZKeyCode>()));
        break;
    }
    case INPUT_EVENT_TYPE_BTN:
        sink->seen.push_back(std::string("btn ") + zapi_enum_name(evt->u.get<InputBtnEvent>().button));
        break;
    // Whatever is neither key nor button is read as a movement. That holds because the masks below
    // let in just those two, relative and absolute events.
    default: {
        const InputMoveEvent& move = evt->u.get<InputMoveEvent>();
        sink->seen.push_back(std::string(zapi_enum_name(move.axis)) + " " + std::to_string(move.value));
        break;
    }
    }
}

void sink_sync(void* dev) { static_cast<Sink*>(dev)->syncs++; }

constexpr ZovaInputHandler keyboard{
    .name = "kbd", .mask = INPUT_EVENT_MASK_KEY, .event = sink_event, .sync = sink_sync};
// The tablet and the mouse both take buttons and differ in the kind of movement, so a button goes
// to whichever comes first.
constexpr ZovaInputHandler tablet{
    .name = "tablet", .mask = INPUT_EVENT_MASK_BTN | INPUT_EVENT_MASK_ABS, .event = sink_event, .sync = sink_sync};
constexpr ZovaInputHandler mouse{
    .name = "mouse", .mask = INPUT_EVENT_MASK_BTN | INPUT_EVENT_MASK_REL, .event = sink_event, .sync = sink_sync};

class Input : public ConsoleTest {
protected:
    const RunningMachine running_;
    // Runs before the base class's destructor, so the handlers are gone before the consoles they
    // may be bound to.
    void TearDown() override {
        for (ZovaInputHandlerState* s : added) {
            zova_input_handler_remove(s);
        }
    }
    // Handlers of devices that other cases left in the process may be registered too: this case's own come first,
    // in the order it added them, and so take the events.
    ZovaInputHandlerState* add(Sink* sink, const ZovaInputHandler* handler) {
        added.push_back(zova_input_handler_add(sink, handler));
        // Each call puts a handler at the very front, so going backwards restores the order of
        // adding: for two, the second goes first and then the first goes ahead of it.
        for (auto own = added.rbegin(); own != added.rend(); ++own) {
            zova_input_handler_make_first(*own);
        }
        return added.back();
    }
    std::vector<ZovaInputHandlerState*> added;
};

TEST_F(Input, BoundHandlersWinForTheirConsole) {
    ZovaConsole* c0 = graphic_console_create(nullptr, 0, nullptr, nullptr);
    ZovaConsole* c1 = graphic_console_create(nullptr, 1, nullptr, nullptr);
    Sink a, b;
    ZovaInputHandlerState* sa = add(&a, &keyboard);
    add(&b, &keyboard);
    // From here on the first handler takes events for c1 alone. Events for c0, or for no console,
    // pass it by although it is ahead in the list.
    sa->con = c1;
    zova_input_key_send_zcode(c1, Z_KEY_CODE_A, true);
    zova_input_key_send_zcode(c0, Z_KEY_CODE_B, true);
    zova_input_key_send_number(nullptr, 0x2e, false);
    zova_input_key_send_zcode(nullptr, Z_KEY_CODE_SYSRQ, true);
    EXPECT_EQ(a.seen, (std::vector<std::string>{"down a"}));
    // The number 0x2e arrives as the key c, and sysrq arrives as print.
    EXPECT_EQ(b.seen, (std::vector<std::string>{"down b", "up c", "down print"}));
    // Each key sent brings its own sync, so the counts match the number of keys seen.
    EXPECT_EQ(a.syncs, 1);
    EXPECT_EQ(b.syncs, 3);

    // Stopped machines take no input.
    runstate_set(RUN_STATE_PAUSED);
    zova_input_key_send_zcode(nullptr, Z_KEY_CODE_D, true);
    EXPECT_EQ(b.seen.size(), 3u);
}

TEST_F(Input, RotationAndScaling) {
    Sink t;
    add(&t, &tablet);
    graphic_rotate = 90;
    // At 90 degrees x becomes y unchanged, and y becomes x counted from the far end: 32767 - 100 =
    // 32667. At 270 degrees x becomes y counted from the far end.
    zova_input_send_abs(nullptr, INPUT_AXIS_X, 100, 0, 0x7fff);
    zova_input_send_abs(nullptr, INPUT_AXIS_Y, 100, 0, 0x7fff);
    graphic_rotate = 270;
    zova_input_send_abs(nullptr, INPUT_AXIS_X, 100, 0, 0x7fff);
    // The rotation is a global, so it goes back to 0 for the scaling below and for later tests.
    graphic_rotate = 0;
    // 320 of 640 is 320 * 32767 / 640 = 16383.5, and the fraction is cut off.
    zova_input_send_abs(nullptr, INPUT_AXIS_X, 320, 0, 640);
    EXPECT_EQ(t.seen, (std::vector<std::string>{"y 100", "x 32667", "y 32667", "x 16383"}));
    // An empty input range, 10 to 10, would divide by zero; the middle of the output range is
    // returned instead.
    EXPECT_EQ(zova_input_rescale_axis(5, 10, 10, 0, 0x7fff), 16383);
    // A value outside its range is scaled on and not clamped, so -1 in a range of 0 to 1 gives
    // -32767.
    EXPECT_EQ(zova_input_rescale_axis(-1, 0, 1, 0, 0x7fff), -32767);

    const uint32_t map[INPUT_BUTTON__MAX] = {1, 2, 4};
    t.seen.clear();
    // The map gives each button its bit, and a button is sent where old and new differ. From 001
    // to 110 all three change: left is released, middle and right are pressed.
    zova_input_send_button_changes(nullptr, map, 0b001, 0b110);
    EXPECT_EQ(t.seen, (std::vector<std::string>{"btn left", "btn middle", "btn right"}));
}

TEST_F(Input, DelayQueueHoldsKeysOnGuestTime) {
    Sink k;
    add(&k, &keyboard);
    // Even a delay of 0 goes into the queue, and the keys after it line up behind it until the
    // timer has run.
    zova_input_key_delay(0);
    zova_input_key_send_zcode(nullptr, Z_KEY_CODE_A, true);
    EXPECT_TRUE(k.seen.empty());
    // No timer runs during this loop, so the queue fills up and the keys that find no room are
    // dropped.
    for (int i = 0; i < 1100; i++) {
        zova_input_key_send_zcode(nullptr, Z_KEY_CODE_B, true);
    }
    zova_clock_enable(ZovaClockType::Virtual, true);
    // The queue's timer runs on the guest's clock; run its expiry by hand.
    while (k.seen.empty()) {
        zova_clock_run_all_expired();
    }
    EXPECT_EQ(k.seen.front(), "down a");
    // One delay and 511 pairs of event and sync make 1023 items; the last place takes one more
    // event without its sync, which gives 512 events.
    EXPECT_EQ(k.seen.size(), 512u);  // 1024 items: the delay, then an event and a sync per key
}

TEST_F(Input, SendKeyPressesInOrderAndReleasesInReverse) {
    Sink k;
    add(&k, &keyboard);
    std::vector<KeyValue> keys(3);
    keys[0].type = keys[1].type = KEY_VALUE_TYPE_ZCODE;
    keys[0].u.emplace<ZKeyCode>() = Z_KEY_CODE_CTRL;
    keys[1].u.emplace<ZKeyCode>() = Z_KEY_CODE_ALT;
    keys[2].type = KEY_VALUE_TYPE_NUMBER;
    keys[2].u.emplace<int64_t>() = 0xd3;
    zmp_send_key(keys, std::nullopt, &error_abort);
    // The queue is empty at the first key, so that key goes straight through; the others wait
    // behind its delay.
    EXPECT_EQ(k.seen, (std::vector<std::string>{"down ctrl"}));
    zova_clock_enable(ZovaClockType::Virtual, true);
    while (k.seen.size() < 6) {
        zova_clock_run_all_expired();
    }
    EXPECT_EQ(k.seen,
              (std::vector<std::string>{"down ctrl", "down alt", "down delete", "up delete", "up alt", "up ctrl"}));
    // The last release has its delay too: a key sent meanwhile waits for it, and then the queue is empty.
    zova_input_key_send_zcode(nullptr, Z_KEY_CODE_F1, true);
    // Still 6: the new key is held back by the delay after the last release.
    EXPECT_EQ(k.seen.size(), 6u);
    while (k.seen.size() < 7) {
        zova_clock_run_all_expired();
    }
    EXPECT_EQ(k.seen.back(), "down f1");
}

TEST_F(Input, MonitorCommands) {
    Sink k, p1, p2;
    LocalError err;
    InputEvent btn{.type = INPUT_EVENT_TYPE_BTN};
    btn.u.emplace<InputBtnEvent>() = InputBtnEvent{.button = INPUT_BUTTON_LEFT, .down = true};
    InputEvent key{.type = INPUT_EVENT_TYPE_KEY};
    KeyValue number{.type = KEY_VALUE_TYPE_NUMBER};
    number.u.emplace<int64_t>() = 0x1e;
    key.u.emplace<InputKeyEvent>() = InputKeyEvent{.key = number, .down = true};

    add(&k, &keyboard);
    // Refused as a whole where no handler takes buttons; a pointer that another case left would take them.
    if (!zova_input_handler_lookup(INPUT_EVENT_MASK_BTN, nullptr)) {
        zmp_input_send_event(std::nullopt, std::nullopt, {key, btn}, err.out());
        ASSERT_TRUE(err);
        EXPECT_STREQ(error_message_text(err.get()), "Input handler not found for event type btn");
        // The keyboard could have taken the key, but all the events are checked for a handler
        // before the first is sent.
        EXPECT_TRUE(k.seen.empty());
    }

    // Pointers left by other tests are counted first, so the positions below do not depend on
    // them.
    const size_t others = zmp_query_mice(&error_abort).size();
    ZovaInputHandlerState* s1 = add(&p1, &mouse);
    ZovaInputHandlerState* s2 = add(&p2, &tablet);
    zmp_input_send_event(std::nullopt, std::nullopt, {key, btn}, &error_abort);
    EXPECT_EQ(k.seen, (std::vector<std::string>{"down a"}));
    // Both pointers take buttons, and the mouse was added first, so it gets this one.
    EXPECT_EQ(p1.seen, (std::vector<std::string>{"btn left"}));

    // The list runs from the last handler to the first, and the first pointer is the current one.
    std::vector<MouseInfo> mice = zmp_query_mice(&error_abort);
    ASSERT_EQ(mice.size(), others + 2);
    EXPECT_EQ(mice[others].name, "tablet");
    EXPECT_EQ(mice[others].index, s2->id);
    EXPECT_FALSE(mice[others].current);
    EXPECT_TRUE(mice[others].absolute);
    EXPECT_EQ(mice[others + 1].index, s1->id);
    EXPECT_TRUE(mice[others + 1].current);
    // The answer follows the first pointer in the list: relative for the mouse, absolute once the
    // tablet is moved ahead of it.
    EXPECT_FALSE(zova_input_pointer_is_absolute());
    zova_input_handler_make_first(s2);
    EXPECT_TRUE(zova_input_pointer_is_absolute());
    zova_input_handler_remove(s2);
    // The handler is gone already, so it must leave the list too, or TearDown would remove it
    // again.
    std::erase(added, s2);
    EXPECT_FALSE(zova_input_pointer_is_absolute());

    LocalError missing;
    zmp_input_send_event(std::string("nosuch"), std::nullopt, {key}, missing.out());
    ASSERT_TRUE(missing);
    EXPECT_STREQ(error_message_text(missing.get()), "Device 'nosuch' not found");
    runstate_set(RUN_STATE_PAUSED);
    LocalError stopped;
    zmp_input_send_event(std::nullopt, std::nullopt, {key}, stopped.out());
    ASSERT_TRUE(stopped);
    EXPECT_STREQ(error_message_text(stopped.get()), "VM not running");
}

TEST(Keymaps, NumbersAndZcodes) {
    EXPECT_EQ(zova_input_zcode_to_number(Z_KEY_CODE_A), 0x1e);
    EXPECT_EQ(zova_input_zcode_to_number(Z_KEY_CODE_RIGHT), 0xcd);
    EXPECT_EQ(zova_input_key_number_to_zcode(0x9d), Z_KEY_CODE_CTRL_R);
    // A number that belongs to no key gives the unmapped code.
    EXPECT_EQ(zova_input_key_number_to_zcode(0xff), Z_KEY_CODE_UNMAPPED);
}

}  // namespace
}  // namespace zova
