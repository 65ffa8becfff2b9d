// The PL050 with a PS/2 keyboard or mouse behind it: registers, the interrupt, scan codes, both command sets,
// the queue's limits and saved state.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "hw/input/ps2.h"
#include "machine/device/sysbus.h"
#include "machine/memory/mmio.h"
#include "machine/runstate/runstate.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/support/running_machine.h"
#include "ui/input.h"

namespace zova {
namespace {

// Drives a PL050 through its registers as a guest would and checks the bytes that the keyboard or
// mouse behind it hands back. The base fixture builds the device and wires its interrupt; the two
// derived fixtures pick the child, and the mouse one also turns reporting on. Command bytes go in
// through the data register, host events come in through the input layer, and both put bytes in
// one queue that drain() empties while the status shows data. Several tests also reach into the
// child's fields and its saved-state description, so they depend on the queue's layout as well as
// on the registers.
constexpr hwaddr KMICR = 0x00, KMISTAT = 0x04, KMIDATA = 0x08, KMICLKDIV = 0x0c, KMIIR = 0x10;
// RXINTREN and RXFULL have the same value but belong to different registers: the first is written
// to KMICR, the second is tested in KMISTAT.
constexpr uint32_t RXINTREN = 0x10, TXINTREN = 0x08, TXEMPTY = 0x40, RXFULL = 0x10, RXPARITY = 0x04;
using Bytes = std::vector<uint8_t>;

class PL050Test : public ::testing::Test {
protected:
    // As a member it is built before SetUp() and destroyed after TearDown(), so the machine counts
    // as running for the whole test and host input is delivered.
    const RunningMachine running_;
    // Returns void because the ASSERT macros leave the function with a plain return. The child is
    // looked up by name after realize, and the reset gives each test the same starting state.
    void make(const char* type, const char* child) {
        dev = sysbus_new(type);
        ASSERT_TRUE(sysbus_realize_and_unref(dev, &error_abort));
        irqs = zova_allocate_irqs({record, this}, 1);
        sysbus_connect_irq(dev, 0, irqs[0]);
        mr = sysbus_mmio_get_region(dev, 0);
        ps2 = PS2_DEVICE(object_resolve_path_component(dev, child));
        ASSERT_NE(ps2, nullptr);
        device_cold_reset(ps2);  // As the machine's reset does.
    }
    // The device goes first, since its output is still connected to the interrupt line that is
    // freed next. The lookup then checks, after each test, that no key or relative-motion handler
    // is left for the next one to find.
    void TearDown() override {
        if (dev) {
            object_unparent(dev);
            zova_free_irqs(&irqs);
            // Taking the interface away takes its device's input handler with it.
            EXPECT_EQ(zova_input_handler_lookup(INPUT_EVENT_MASK_KEY | INPUT_EVENT_MASK_REL, nullptr), nullptr);
        }
    }
    // Keeps the latest level and does not count edges, so tests see the state of the line and not
    // how often it was driven.
    static void record(PL050Test* self, int, int level) { self->level = level; }
    // Not a passive look: reading KMIDATA takes a byte from the queue, which can change the status
    // and drop the interrupt.
    uint32_t read(hwaddr offset, MemOp size = MO_32) {
        uint64_t value = 0;
        memory_region_io_read(mr, offset, &value, size, MEMTXATTRS_UNSPECIFIED);
        return uint32_t(value);
    }
    void write(hwaddr offset, uint32_t value) {
        memory_region_io_write(mr, offset, value, MO_32, MEMTXATTRS_UNSPECIFIED);
    }
    // Nothing is read between the bytes. On the keyboard an unread reply is discarded when the
    // next command answers, while the mouse's replies pile up, so tests that want each keyboard
    // reply must drain after each byte.
    void send(std::initializer_list<uint8_t> bytes) {
        for (uint8_t b : bytes) {
            write(KMIDATA, b);
        }
    }
    // Everything queued, read through the data register while the status says a byte waits.
    Bytes drain() {
        Bytes out;
        while (read(KMISTAT) & RXFULL) {
            out.push_back(uint8_t(read(KMIDATA)));
        }
        return out;
    }
    void key(ZKeyCode zcode, bool down) { zova_input_key_send_zcode(nullptr, zcode, down); }
    // Returns whatever the queue holds, including bytes left from earlier calls. Use key() where
    // the scan code should stay queued.
    Bytes press(ZKeyCode zcode) {
        key(zcode, true);
        return drain();
    }
    Bytes release(ZKeyCode zcode) {
        key(zcode, false);
        return drain();
    }

    SysBusDevice* dev = nullptr;
    MemoryRegion* mr = nullptr;
    PS2State* ps2 = nullptr;
    std::vector<IRQ*> irqs;
    int level = 0;
};

class KeyboardTest : public PL050Test {
protected:
    void SetUp() override { make("pl050_keyboard", "kbd"); }
    PS2KbdState* kbd() { return PS2_KBD_DEVICE(ps2); }
};

class MouseTest : public PL050Test {
protected:
    void SetUp() override {
        make("pl050_mouse", "mouse");
        // Motion and buttons are dropped until 0xf4 enables reporting. Its ACK is drained so that
        // tests start with an empty queue.
        send({0xf4});
        EXPECT_EQ(drain(), Bytes{0xfa});
    }
    PS2MouseState* mouse() { return PS2_MOUSE_DEVICE(ps2); }
    // Both axes are sent before the one batch end, so they share a packet. Positive dy means down
    // the screen.
    Bytes move(int dx, int dy) {
        zova_input_send_rel(nullptr, INPUT_AXIS_X, dx);
        zova_input_send_rel(nullptr, INPUT_AXIS_Y, dy);
        zova_input_batch_end();
        return drain();
    }
    Bytes button(InputButton btn, bool down) {
        zova_input_send_btn(nullptr, btn, down);
        zova_input_batch_end();
        return drain();
    }
};

TEST_F(KeyboardTest, RegistersAndTheInterrupt) {
    EXPECT_EQ((std::vector<uint32_t>{read(0xfe0), read(0xfe4), read(0xfe8), read(0xfec), read(0xff0), read(0xff4),
                                     read(0xff8), read(0xffc)}),
              (std::vector<uint32_t>{0x50, 0x10, 0x04, 0x00, 0x0d, 0xf0, 0x05, 0xb1}));
    EXPECT_EQ(read(KMISTAT), TXEMPTY);
    // KMIIR shows its conditions even with no enable bit set in KMICR: bit 1 for the transmit side
    // here, and bit 0 joins it once a byte waits, giving 0x03 below.
    EXPECT_EQ(read(KMIIR), 0x02u);
    write(KMICLKDIV, 8);
    EXPECT_EQ(read(KMICLKDIV), 8u);

    write(KMICR, RXINTREN);
    EXPECT_EQ(level, 0);
    // A release gives two bytes, which lets the test see the line stay up after the first read and
    // fall after the second.
    key(Z_KEY_CODE_A, false);  // f0 1c
    EXPECT_EQ(level, 1);
    EXPECT_EQ(read(KMIIR), 0x03u);
    EXPECT_EQ(read(KMIDATA), 0xf0u);  // Four 1 bits: even.
    // The parity bit describes the byte last read, not the one waiting: 0x1c is next and has an
    // odd count, yet the bit stays clear until it has been read.
    EXPECT_EQ(read(KMISTAT), TXEMPTY | RXFULL);
    EXPECT_EQ(level, 1);
    EXPECT_EQ(read(KMIDATA), 0x1cu);  // Three: odd.
    EXPECT_EQ(read(KMISTAT), TXEMPTY | RXPARITY);
    EXPECT_EQ(level, 0);
    // An empty queue gives the last byte again and changes nothing.
    EXPECT_EQ(read(KMIDATA), 0x1cu);
    EXPECT_EQ(read(KMIDATA + 1, MO_8), 0x1cu);  // Any byte of the word.
    EXPECT_EQ(level, 0);

    // The transmit side is always empty.
    write(KMICR, TXINTREN);
    EXPECT_EQ(level, 1);
    write(KMICR, 0);
    EXPECT_EQ(level, 0);

    // Bad offsets are ignored.
    write(KMIIR, 0xff);
    write(0xfe0, 0xff);
    EXPECT_EQ(read(0x14), 0u);
    EXPECT_EQ(read(0xfe0), 0x50u);
}

TEST_F(KeyboardTest, Commands) {
    struct Case {
        std::initializer_list<uint8_t> written;
        Bytes reply;
    };
    // The cases share one keyboard and their order matters. The set reads back as 2, set 4 is
    // refused with 0xfe, set 3 is accepted, and the same query then gives 3. The last case leaves
    // the LED value 5 that is checked after the loop.
    const Case cases[] = {
        {{0xff}, {0xfa, 0xaa}},
        {{0xf2}, {0xfa, 0xab, 0x83}},
        {{0xee}, {0xee}},
        {{0x00}, {0xfa}},
        {{0x01}, {0xfe}},
        {{0xf0, 0x00}, {0xfa, 0xfa, 0x02}},
        {{0xf0, 0x04}, {0xfa, 0xfe}},
        {{0xf0, 0x03}, {0xfa, 0xfa}},
        {{0xf0, 0x00}, {0xfa, 0xfa, 0x03}},
        {{0xf3, 0x20, 0xfc, 0x01, 0xfa}, {0xfa, 0xfa, 0xfa, 0xfa, 0xfa}},
        {{0xed, 0x05}, {0xfa, 0xfa}},
    };
    for (const Case& c : cases) {
        Bytes got;
        for (uint8_t b : c.written) {
            write(KMIDATA, b);
            // Drained after each byte, because the next reply would push out an ACK still unread.
            Bytes part = drain();
            got.insert(got.end(), part.begin(), part.end());
        }
        EXPECT_EQ(got, c.reply) << "first byte 0x" << std::hex << int(*c.written.begin());
    }
    EXPECT_EQ(kbd()->ledstate, 5);

    // Resets put set 2 back and the LEDs out; translation stays.
    ps2_keyboard_set_translation(kbd(), 1);
    send({0xff});
    EXPECT_EQ(drain(), (Bytes{0xfa, 0xaa}));
    EXPECT_EQ(kbd()->scancode_set, 2);
    EXPECT_EQ(kbd()->ledstate, 0);
    // With translation on, the identity's last byte 0x83 comes back as 0x41, the same mapping that
    // F7's scan code gets.
    send({0xf2});
    EXPECT_EQ(drain(), (Bytes{0xfa, 0xab, 0x41}));
    send({0xf0, 0x00});
    EXPECT_EQ(drain(), (Bytes{0xfa, 0x41}));  // Only the second command's replies: the first ACK was dropped.

    // Disabled scanning sends nothing until enabled again.
    send({0xf5});
    EXPECT_EQ(drain(), Bytes{0xfa});
    // A key pressed while scanning is off is lost, not held back: after 0xf4 just the new press
    // arrives, as 0x1e because translation is still on.
    EXPECT_EQ(press(Z_KEY_CODE_A), Bytes{});
    send({0xf4});
    EXPECT_EQ(drain(), Bytes{0xfa});
    EXPECT_EQ(press(Z_KEY_CODE_A), Bytes{0x1e});
}

TEST_F(KeyboardTest, UnreadRepliesGiveWayButScanCodesStay) {
    press(Z_KEY_CODE_A);
    key(Z_KEY_CODE_B, true);  // 0x32 stays queued.
    // 0xf2 puts three reply bytes ahead of 0x32. 0xee then replaces those three with its own
    // single byte and leaves the scan code alone. Once no reply is unread, cwptr is -1.
    send({0xf2});
    send({0xee});
    EXPECT_EQ(drain(), (Bytes{0xee, 0x32}));
    EXPECT_EQ(ps2->queue.cwptr, -1);
}

TEST_F(KeyboardTest, ScanCodes) {
    struct Case {
        int set;
        int modifiers;
        ZKeyCode zcode;
        Bytes down, up;
    };
    // Modifiers change the sequence and not just the state: Print in set 2 is normally wrapped in
    // e0 12, but with 0x02 (shift) already held that part is left out. Pause sends its whole
    // sequence on the press and nothing on release.
    const Case cases[] = {
        {2, 0, Z_KEY_CODE_A, {0x1c}, {0xf0, 0x1c}},
        {1, 0, Z_KEY_CODE_A, {0x1e}, {0x9e}},
        {3, 0, Z_KEY_CODE_A, {0x1c}, {0xf0, 0x1c}},
        {1, 0, Z_KEY_CODE_ALT_R, {0xe0, 0x38}, {0xe0, 0xb8}},
        {2, 0, Z_KEY_CODE_ALT_R, {0xe0, 0x11}, {0xe0, 0xf0, 0x11}},
        {3, 0, Z_KEY_CODE_ALT_R, {0x39}, {0xf0, 0x39}},
        {2, 0, Z_KEY_CODE_PAUSE, {0xe1, 0x14, 0x77, 0xe1, 0xf0, 0x14, 0xf0, 0x77}, {}},
        {1, 0, Z_KEY_CODE_PAUSE, {0xe1, 0x1d, 0x45, 0xe1, 0x9d, 0xc5}, {}},
        {1, 0, Z_KEY_CODE_PRINT, {0xe0, 0x2a, 0xe0, 0x37}, {0xe0, 0xb7, 0xe0, 0xaa}},
        {2, 0, Z_KEY_CODE_PRINT, {0xe0, 0x12, 0xe0, 0x7c}, {0xe0, 0xf0, 0x7c, 0xe0, 0xf0, 0x12}},
        {2, 0x02, Z_KEY_CODE_PRINT, {0xe0, 0x7c}, {0xe0, 0xf0, 0x7c}},
        {2, 0x04, Z_KEY_CODE_PRINT, {0xf0, 0x11, 0x11, 0x84}, {0xf0, 0x84, 0xf0, 0x11, 0x11}},
        {1, 0x20, Z_KEY_CODE_PRINT, {0xe0, 0xb8, 0xe0, 0x38, 0x54}, {0xd4, 0xe0, 0xb8, 0xe0, 0x38}},
        {2, 0x01, Z_KEY_CODE_PAUSE, {0xe0, 0x7e, 0xe0, 0xf0, 0x7e}, {}},
        {1, 0x08, Z_KEY_CODE_PAUSE, {0xe0, 0x46, 0xe0, 0xc6}, {}},
        {3, 0, Z_KEY_CODE_FRONT, {}, {}},  // No code in set 3.
        {2, 0, Z_KEY_CODE_LANG1, {}, {}},
    };
    for (const Case& c : cases) {
        // Written straight into the device, because both fields outlive a case and key events
        // update the modifiers.
        kbd()->scancode_set = c.set;
        kbd()->modifiers = c.modifiers;
        EXPECT_EQ(press(c.zcode), c.down) << zapi_enum_name(c.zcode) << " set " << c.set;
        EXPECT_EQ(release(c.zcode), c.up) << zapi_enum_name(c.zcode) << " set " << c.set;
    }

    // The modifier keys are tracked.
    kbd()->modifiers = 0;
    kbd()->scancode_set = 2;
    press(Z_KEY_CODE_CTRL_R);
    press(Z_KEY_CODE_SHIFT);
    // Right Ctrl is 0x08 and Shift is 0x02, so both held give 0x0a, and releasing Ctrl leaves
    // 0x02.
    EXPECT_EQ(kbd()->modifiers, 0x0a);
    release(Z_KEY_CODE_CTRL_R);
    EXPECT_EQ(kbd()->modifiers, 0x02);
}

TEST_F(KeyboardTest, TranslationToSetOne) {
    ps2_keyboard_set_translation(kbd(), 1);
    EXPECT_EQ(press(Z_KEY_CODE_A), Bytes{0x1e});
    // A translated release is the set 1 code with bit 7 set and no 0xf0: 0x1e becomes 0x9e, and
    // 0x38 becomes 0xb8 after its 0xe0.
    EXPECT_EQ(release(Z_KEY_CODE_A), Bytes{0x9e});
    EXPECT_EQ(release(Z_KEY_CODE_ALT_R), (Bytes{0xe0, 0xb8}));
    EXPECT_EQ(press(Z_KEY_CODE_F7), Bytes{0x41});  // Set 2's 0x83.
}

TEST_F(KeyboardTest, TheQueueHoldsSixteenDeviceBytesButEveryReply) {
    // Ten presses would be 20 bytes, so the last two presses find no room and are lost. The three
    // reply bytes then bring the count to 19.
    for (int i = 0; i < 10; i++) {
        key(Z_KEY_CODE_UP, true);  // e0 75, two bytes each
    }
    EXPECT_EQ(ps2->queue.count, 16);
    send({0xf2});  // Replies go in front, past the limit.
    EXPECT_EQ(ps2->queue.count, 19);
    Bytes got = drain();
    ASSERT_EQ(got.size(), 19u);
    EXPECT_EQ((Bytes{got.begin(), got.begin() + 5}), (Bytes{0xfa, 0xab, 0x83, 0xe0, 0x75}));
    // A long sequence is cut where the queue fills.
    for (int i = 0; i < 3; i++) {
        key(Z_KEY_CODE_A, true);
    }
    // Three bytes of A and eight of the first Pause leave room for five, so the second Pause ends
    // after e1 14 77 e1 f0.
    key(Z_KEY_CODE_PAUSE, true);
    key(Z_KEY_CODE_PAUSE, true);
    EXPECT_EQ(drain(),
              (Bytes{0x1c, 0x1c, 0x1c, 0xe1, 0x14, 0x77, 0xe1, 0xf0, 0x14, 0xf0, 0x77, 0xe1, 0x14, 0x77, 0xe1, 0xf0}));
}

TEST_F(KeyboardTest, SavedStateRoundTripsAndIsRepaired) {
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(ps2)->vmsd;
    ps2_keyboard_set_translation(kbd(), 1);
    send({0xed, 0x04, 0xf0, 0x01});  // LEDs, then set 1: one unread reply.
    key(Z_KEY_CODE_B, false);
    kbd()->need_high_bit = true;
    Bytes saved = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, kbd(), nullptr); });
    saved.push_back(0);  // End of the subsections.

    // Wipes the live state, so that what is checked after the load has to come from the stream.
    // Unlike the 0xff command, this reset also turns translation off.
    device_cold_reset(ps2);
    EXPECT_EQ(kbd()->translate, 0);
    ASSERT_EQ(load_bytes(saved, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, kbd(), 3); }), 0);
    EXPECT_EQ(kbd()->translate, 1);
    EXPECT_EQ(kbd()->scancode_set, 1);
    EXPECT_EQ(kbd()->ledstate, 4);
    EXPECT_TRUE(kbd()->need_high_bit);
    // cwptr marks the slot just after the last unread reply, here one ACK past rptr, and wraps at
    // the 256-byte buffer.
    EXPECT_EQ(ps2->queue.cwptr, (ps2->queue.rptr + 1) % 256);
    send({0xee});  // The unread ACK gives way.
    EXPECT_EQ(drain(), (Bytes{0xee, 0xb0}));

    // Hostile pointers are brought back into range, never used as they stand.
    ps2->queue.rptr = 1000;
    ps2->queue.count = 500;
    ps2->queue.cwptr = (1000 + 40) % 256;
    ASSERT_EQ(vmsd->post_load(kbd(), 3), 0);
    EXPECT_EQ(ps2->queue.rptr, 1000 % 256);
    EXPECT_EQ(ps2->queue.count, 8 + 16);
    EXPECT_EQ(ps2->queue.cwptr, (1000 + 8) % 256);
    EXPECT_EQ(ps2->queue.wptr, (1000 + 24) % 256);
    ps2->queue.count = -5;
    ps2->queue.cwptr = -1;
    ASSERT_EQ(vmsd->post_load(kbd(), 2), 0);
    EXPECT_EQ(ps2->queue.count, 0);
    EXPECT_EQ(kbd()->scancode_set, 2);  // Not in version 2 streams.

    // A scan code set the keyboard does not take is refused: its number picked a byte of the translation table.
    for (const int32_t set : {4, -1, 0x7fffffff}) {
        kbd()->scancode_set = set;
        EXPECT_LT(vmsd->post_load(kbd(), 3), 0) << set;
    }
}

TEST_F(MouseTest, Commands) {
    struct Case {
        std::initializer_list<uint8_t> written;
        Bytes reply;
    };
    // State carries from case to case. 0xe9 answers with status, resolution and sample rate: 0x30
    // is reporting on (0x20) plus the scaling set by 0xe7 (0x10). 0xe6 clears the scaling and 0xf0
    // adds remote mode, giving 0x60. After 0xee bytes are echoed until 0xec, and 0xf6 restores
    // resolution 2 and rate 100 with reporting off.
    const Case cases[] = {
        {{0xf3, 0x28, 0xe8, 0x03, 0xe7}, {0xfa, 0xfa, 0xfa, 0xfa, 0xfa}},
        {{0xe9}, {0xfa, 0x30, 0x03, 0x28}},
        {{0xe6, 0xf0, 0xe9}, {0xfa, 0xfa, 0xfa, 0x60, 0x03, 0x28}},
        {{0xea, 0xf2}, {0xfa, 0xfa, 0x00}},
        {{0x12}, {}},
        {{0xee, 0x12, 0x34, 0xec}, {0xfa, 0x12, 0x34, 0xfa}},
        {{0xf6, 0xe9}, {0xfa, 0xfa, 0x00, 0x02, 0x64}},
        {{0xff}, {0xfa, 0xaa, 0x00}},
    };
    for (const Case& c : cases) {
        Bytes got;
        for (uint8_t b : c.written) {
            write(KMIDATA, b);
            Bytes part = drain();
            got.insert(got.end(), part.begin(), part.end());
        }
        EXPECT_EQ(got, c.reply) << "first byte 0x" << std::hex << int(*c.written.begin());
    }
}

TEST_F(MouseTest, DetectionSelectsTheWheelProtocols) {
    // Three rates in a row act as a knock: 200, 100, 80 turns the identity to 3, and 200, 200, 80
    // below turns it to 4. Packets then have a fourth byte, for the wheel and, with identity 4,
    // the extra buttons.
    send({0xf3, 200, 0xf3, 100, 0xf3, 80, 0xf2});
    EXPECT_EQ(drain(), (Bytes{0xfa, 0xfa, 0xfa, 0xfa, 0xfa, 0xfa, 0xfa, 0x03}));
    EXPECT_EQ(button(INPUT_BUTTON_WHEEL_UP, true), (Bytes{0x08, 0x00, 0x00, 0xff}));
    button(INPUT_BUTTON_WHEEL_UP, false);
    EXPECT_EQ(button(INPUT_BUTTON_WHEEL_DOWN, true), (Bytes{0x08, 0x00, 0x00, 0x01}));

    send({0xf3, 200, 0xf3, 200, 0xf3, 80, 0xf2});
    EXPECT_EQ(drain(), (Bytes{0xfa, 0xfa, 0xfa, 0xfa, 0xfa, 0xfa, 0xfa, 0x04}));
    EXPECT_EQ(button(INPUT_BUTTON_SIDE, true), (Bytes{0x08, 0x00, 0x00, 0x10}));
    // The side button is still down, yet its 0x10 is absent: a sideways wheel step takes over the
    // fourth byte.
    EXPECT_EQ(button(INPUT_BUTTON_WHEEL_LEFT, true), (Bytes{0x08, 0x00, 0x00, 0x41}));
}

TEST_F(MouseTest, MotionAndButtons) {
    // A packet carries at most 127 per axis, so 300 goes out as 127, 127 and 46.
    EXPECT_EQ(move(300, 0), (Bytes{0x08, 127, 0, 0x08, 127, 0, 0x08, 46, 0}));
    // 0x38 is the fixed 0x08 plus the sign bits 0x10 for X and 0x20 for Y; the bytes are -1 and
    // -2.
    EXPECT_EQ(move(-1, 2), (Bytes{0x38, 0xff, 0xfe}));  // Screen y down is PS/2 y negative.
    EXPECT_EQ(button(INPUT_BUTTON_LEFT, true), (Bytes{0x09, 0, 0}));
    EXPECT_EQ(button(INPUT_BUTTON_RIGHT, true), (Bytes{0x0b, 0, 0}));
    EXPECT_EQ(button(INPUT_BUTTON_LEFT, false), (Bytes{0x0a, 0, 0}));

    // Remote mode sends only when asked.
    send({0xf0});
    drain();
    EXPECT_EQ(move(5, 0), Bytes{});
    send({0xeb});
    // The motion made in remote mode was kept and goes out on request, after the ACK. 0x0a shows
    // the right button still held.
    EXPECT_EQ(drain(), (Bytes{0xfa, 0x0a, 5, 0}));
}

TEST_F(MouseTest, MotionTotalsStopAtTheirBounds) {
    // Motion piles up while the guest asks for no report; enough of it must not wrap a total round to the other
    // side, whichever way it goes and however large a single step from the host is.
    send({0xf0});
    drain();
    struct Case {
        InputAxis axis;
        int64_t step;
        Bytes report;
    };
    // The last two steps do not fit in 32 bits: the low half of 2^32 is zero, so cutting it short
    // would lose the motion, and INT64_MIN has no positive counterpart for the flip of the Y axis.
    const Case cases[] = {
        {INPUT_AXIS_X, 1 << 30, {0x08, 127, 0}},          {INPUT_AXIS_X, -(1 << 30), {0x18, 0x81, 0}},
        {INPUT_AXIS_Y, 1 << 30, {0x28, 0, 0x81}},         {INPUT_AXIS_Y, -(1 << 30), {0x08, 0, 127}},
        {INPUT_AXIS_X, int64_t{1} << 32, {0x08, 127, 0}}, {INPUT_AXIS_Y, INT64_MIN, {0x08, 0, 127}},
    };
    for (const Case& c : cases) {
        // Three steps of 2^30 add up to 3221225472, past the 32-bit signed maximum of 2147483647.
        for (int i = 0; i < 3; i++) {
            InputEvent evt{.type = INPUT_EVENT_TYPE_REL};
            evt.u.emplace<InputMoveEvent>() = InputMoveEvent{.axis = c.axis, .value = c.step};
            zova_input_event_send(nullptr, &evt);
        }
        zova_input_batch_end();
        send({0xeb});
        EXPECT_EQ(drain(), (Bytes{0xfa, c.report[0], c.report[1], c.report[2]})) << c.step;
        // A report takes off no more than 127, so the rest has to be cleared or it would count
        // towards the next case.
        mouse()->mouse_dx = mouse()->mouse_dy = 0;
    }
}

TEST_F(MouseTest, AFullQueueStopsPackets) {
    for (int i = 0; i < 7; i++) {
        send({0xe6});  // Seven ACKs
    }
    send({0xf2});  // ... and two more make 16: the reply that does not fit is dropped whole.
    // Seven ACKs plus the ACK and identity of 0xf2 make 9, and five more ACKs make 14. That leaves
    // two places, too few for a three-byte packet, so the 500 stays in the total.
    EXPECT_EQ(ps2->queue.count, 9);
    for (int i = 0; i < 5; i++) {
        send({0xe6});
    }
    EXPECT_EQ(ps2->queue.count, 14);
    zova_input_send_rel(nullptr, INPUT_AXIS_X, 500);
    zova_input_batch_end();
    EXPECT_EQ(ps2->queue.count, 14);
    EXPECT_EQ(mouse()->mouse_dx, 500);  // Kept for later.
    send({0xe9});                       // Four bytes: no room.
    EXPECT_EQ(ps2->queue.count, 14);
}

TEST_F(MouseTest, DisabledReportingDropsEvents) {
    send({0xf5});
    drain();
    zova_input_send_rel(nullptr, INPUT_AXIS_X, 40);
    zova_input_send_btn(nullptr, INPUT_BUTTON_LEFT, true);
    zova_input_batch_end();
    EXPECT_EQ(mouse()->mouse_dx, 0);
    EXPECT_EQ(mouse()->mouse_buttons, 0);
    send({0xf4});
    drain();
    // One unit and no button bit: neither the 40 nor the left press made while reporting was off
    // turns up later.
    EXPECT_EQ(move(1, 0), (Bytes{0x08, 1, 0}));
}

TEST_F(MouseTest, ResetAndSavedState) {
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(ps2)->vmsd;
    // The rates alone switch the type to 3; no 0xf2 is needed for that, as the check after the
    // load shows.
    send({0xf3, 200, 0xf3, 100, 0xf3, 80});
    drain();
    // A negative total shows that the sign survives the stream.
    mouse()->mouse_dx = -9;
    Bytes saved = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, mouse(), nullptr); });
    saved.push_back(0);
    device_cold_reset(ps2);
    EXPECT_EQ(mouse()->mouse_status, 0);
    EXPECT_EQ(mouse()->mouse_sample_rate, 0);  // The reset command sets 100; a device reset 0.
    EXPECT_EQ(mouse()->mouse_type, 0);
    ASSERT_EQ(load_bytes(saved, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, mouse(), 2); }), 0);
    // 0x20 is the reporting that SetUp() enabled, which the cold reset had cleared.
    EXPECT_EQ(mouse()->mouse_status, 0x20);
    EXPECT_EQ(mouse()->mouse_sample_rate, 80);
    EXPECT_EQ(mouse()->mouse_type, 3);
    EXPECT_EQ(mouse()->mouse_dx, -9);
    EXPECT_EQ(ps2->queue.cwptr, -1);
}

}  // namespace
}  // namespace zova
