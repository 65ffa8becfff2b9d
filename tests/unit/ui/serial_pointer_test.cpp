// The serial mouse and the serial pen tablet, as a guest UART sees them: modem-line power, identification,
// reports from the input core and the tablet's commands, with their traces.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/chardev/char.h"
#include "host/chardev/char_fe.h"
#include "machine/runstate/runstate.h"
#include "schema/char.h"
#include "tests/unit/support/running_machine.h"
#include "tests/unit/support/trace_capture.h"
#include "ui/input.h"

namespace zova {
namespace {

using Bytes = std::vector<uint8_t>;

class SerialPointer : public testing::Test {
protected:
    const RunningMachine running_;
    void TearDown() override {
        if (fe.chr) {
            zova_chr_fe_deinit(&fe, true);
        }
    }

    void open(const char* id, ChardevBackendKind kind) {
        ChardevBackend backend{.type = kind, .u = ChardevCommon{}};
        const char* type = kind == CHARDEV_BACKEND_KIND_MSMOUSE ? "chardev-msmouse" : "chardev-wctablet";
        Chardev* chr = zova_chardev_new(id, type, &backend, nullptr, &error_abort);
        ASSERT_TRUE(chr);
        ASSERT_TRUE(zova_chr_fe_init(&fe, chr, &error_abort));
        zova_chr_fe_set_handlers(
            &fe, [this] { return room; },
            [this](const uint8_t* buf, int size) { got.insert(got.end(), buf, buf + size); }, nullptr, nullptr, nullptr,
            true);
    }

    Bytes take() { return std::exchange(got, {}); }
    void set_tiocm(int lines) { EXPECT_EQ(zova_chr_fe_ioctl(&fe, CHAR_IOCTL_SERIAL_SET_TIOCM, &lines), 0); }
    void set_speed(int speed) {
        SerialSetParams ssp{.speed = speed, .parity = 'N', .data_bits = 8, .stop_bits = 1};
        EXPECT_EQ(zova_chr_fe_ioctl(&fe, CHAR_IOCTL_SERIAL_SET_PARAMS, &ssp), 0);
    }
    void write(const std::string& text) {
        EXPECT_EQ(zova_chr_fe_write(&fe, reinterpret_cast<const uint8_t*>(text.data()), int(text.size())),
                  int(text.size()));
    }
    static void move(int dx, int dy) {
        zova_input_send_rel(nullptr, INPUT_AXIS_X, dx);
        zova_input_send_rel(nullptr, INPUT_AXIS_Y, dy);
        zova_input_batch_end();
    }
    static void button(InputButton btn, bool down) {
        zova_input_send_btn(nullptr, btn, down);
        zova_input_batch_end();
    }
    static void point(int x, int y) {
        zova_input_send_abs(nullptr, INPUT_AXIS_X, x, INPUT_EVENT_ABS_MIN, INPUT_EVENT_ABS_MAX);
        zova_input_send_abs(nullptr, INPUT_AXIS_Y, y, INPUT_EVENT_ABS_MIN, INPUT_EVENT_ABS_MAX);
        zova_input_batch_end();
    }

    CharFrontEnd fe;
    Bytes got;
    int room = 4096;
};

// "M3", then the Plug and Play identification "(" 1.00 "ZOV0001\\MOUSE\\" with the handler's name, the
// checksum 0xAE as two digits and ")", all in the 6-bit form.
const Bytes mouse_identification = {
    0x4d, 0x33, 0x08, 0x01, 0x24, 0x3a, 0x2f, 0x36, 0x10, 0x10, 0x10, 0x11, 0x3c, 0x3c, 0x2d,
    0x2f, 0x35, 0x33, 0x25, 0x3c, 0x3c, 0x3a, 0x2f, 0x36, 0x21, 0x00, 0x2d, 0x49, 0x43, 0x52,
    0x4f, 0x53, 0x4f, 0x46, 0x54, 0x00, 0x2d, 0x4f, 0x55, 0x53, 0x45, 0x21, 0x25, 0x09,
};

TEST_F(SerialPointer, MouseIsPoweredByTheModemLines) {
    open("mouse-power", CHARDEV_BACKEND_KIND_MSMOUSE);
    move(5, 5);
    button(INPUT_BUTTON_LEFT, true);
    EXPECT_TRUE(take().empty());

    set_tiocm(CHAR_TIOCM_DTR);
    EXPECT_EQ(take(), mouse_identification);
    set_tiocm(CHAR_TIOCM_DTR | CHAR_TIOCM_RTS);
    EXPECT_TRUE(take().empty());
    int lines = 0;
    EXPECT_EQ(zova_chr_fe_ioctl(&fe, CHAR_IOCTL_SERIAL_GET_TIOCM, &lines), 0);
    EXPECT_EQ(lines, CHAR_TIOCM_DTR | CHAR_TIOCM_RTS);
    EXPECT_EQ(zova_chr_fe_ioctl(&fe, CHAR_IOCTL_SERIAL_SET_BREAK, &lines), -ENOTSUP);

    // The left button pressed while it was off was forgotten with power.
    move(0, 0);
    EXPECT_EQ(take(), (Bytes{0x40, 0x00, 0x00}));

    // Switching off drops what is still queued.
    room = 0;
    move(1, 1);
    set_tiocm(0);
    room = 4096;
    zova_chr_fe_accept_input(&fe);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(zova_chr_fe_write(&fe, reinterpret_cast<const uint8_t*>("xyz"), 3), 3);
}

TEST_F(SerialPointer, MouseReports) {
    open("mouse-reports", CHARDEV_BACKEND_KIND_MSMOUSE);
    set_tiocm(CHAR_TIOCM_RTS);
    take();

    button(INPUT_BUTTON_RIGHT, true);
    EXPECT_EQ(take(), (Bytes{0x50, 0x00, 0x00}));
    button(INPUT_BUTTON_RIGHT, false);
    EXPECT_EQ(take(), (Bytes{0x40, 0x00, 0x00}));

    button(INPUT_BUTTON_MIDDLE, true);
    EXPECT_EQ(take(), (Bytes{0x40, 0x00, 0x00, 0x20}));
    button(INPUT_BUTTON_MIDDLE, false);
    EXPECT_EQ(take(), (Bytes{0x40, 0x00, 0x00, 0x00}));
    move(0, 0);
    EXPECT_EQ(take(), (Bytes{0x40, 0x00, 0x00}));

    // Negative and large deltas: only the low eight bits travel, the top two in byte 0.
    move(-1, 0);
    EXPECT_EQ(take(), (Bytes{0x43, 0x3f, 0x00}));
    move(2, 3);
    move(1, 0x40);
    EXPECT_EQ(take(), (Bytes{0x40, 0x02, 0x03, 0x44, 0x01, 0x00}));
    button(INPUT_BUTTON_LEFT, true);
    move(0x1ff, -0x80);
    EXPECT_EQ(take(), (Bytes{0x60, 0x00, 0x00, 0x6b, 0x3f, 0x00}));
}

TEST_F(SerialPointer, MouseDropsWholeReportsWhenTheGuestDoesNotRead) {
    open("mouse-full", CHARDEV_BACKEND_KIND_MSMOUSE);
    room = 0;
    set_tiocm(CHAR_TIOCM_DTR);
    // 44 bytes of identification leave room for six three-byte reports of the 64; the seventh is dropped.
    for (int i = 1; i <= 8; i++) {
        move(i, 0);
    }
    room = 4096;
    zova_chr_fe_accept_input(&fe);
    Bytes out = take();
    ASSERT_EQ(out.size(), 44u + 18u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 44), mouse_identification);
    EXPECT_EQ(Bytes(out.end() - 3, out.end()), (Bytes{0x40, 0x06, 0x00}));
}

TEST_F(SerialPointer, TabletOnlyTalksAt9600) {
    room = 0;
    open("tablet-speed", CHARDEV_BACKEND_KIND_WCTABLET);
    write("~#");
    set_speed(4800);
    room = 4096;
    zova_chr_fe_accept_input(&fe);
    EXPECT_TRUE(take().empty());  // the speed change emptied the queued configuration string
    write("~#");
    EXPECT_TRUE(take().empty());

    set_speed(9600);
    write("~#");
    EXPECT_EQ(take(),
              (Bytes{'~', '#', 'C', 'T', '-', '0', '0', '4', '5', 'R', ',', 'V', '1', '.', '3', '-', '5', ','}));
    // The same speed again keeps what is queued.
    room = 0;
    write("RE\r");
    set_speed(9600);
    room = 4096;
    zova_chr_fe_accept_input(&fe);
    EXPECT_EQ(take(), (Bytes{'9', '6', ',', 'N', ',', '8', ',', '0'}));
    EXPECT_EQ(zova_chr_fe_ioctl(&fe, CHAR_IOCTL_SERIAL_SET_TIOCM, &room), -ENOTSUP);
}

TEST_F(SerialPointer, TabletSendsItsConfigurationWhenAskedForInput) {
    open("tablet-config", CHARDEV_BACKEND_KIND_WCTABLET);
    zova_chr_fe_accept_input(&fe);
    const Bytes out = take();
    ASSERT_EQ(out.size(), 61u);
    EXPECT_EQ(std::string(out.begin() + 41, out.end()), "CT-0045R,V1.3-5\r\nE7)");
}

TEST_F(SerialPointer, TabletCommands) {
    open("tablet-commands", CHARDEV_BACKEND_KIND_WCTABLET);
    set_speed(9600);
    take();

    write("@\r\nTS\x12\r");
    EXPECT_EQ(take(), (Bytes{0xa3, 0x7e, 0x45, 0x03, 0x7f, 0x7f, 0x00}));
    write("TS\x92\r");
    EXPECT_EQ(take(), (Bytes{0xa3, 0x7f, 0x45, 0x03, 0x7f, 0x7f, 0x00}));

    // A command without its carriage return waits; an unknown one is consumed.
    write("XY");
    write("Z\n");
    EXPECT_TRUE(take().empty());

    // One command a write: ST waits in the buffer until the next one.
    write("RE\rST\r");
    EXPECT_EQ(take(), (Bytes{'9', '6', ',', 'N', ',', '8', ',', '0'}));
    point(INPUT_EVENT_ABS_MAX, INPUT_EVENT_ABS_MAX);
    EXPECT_TRUE(take().empty());
    write("\n");
    EXPECT_EQ(take(), (Bytes{0xe0, 0x27, 0x2c, 0x00, 0x1d, 0x3e, 0x00}));

    // Streaming: a report at each sync, 0xa0 while the pen's button is down.
    button(INPUT_BUTTON_LEFT, true);
    EXPECT_EQ(take(), (Bytes{0xa0, 0x27, 0x2c, 0x00, 0x1d, 0x3e, 0x00}));
    point(0, 0);
    EXPECT_EQ(take(), (Bytes{0xa0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    write("SP\r");
    point(100, 100);
    EXPECT_TRUE(take().empty());
}

TEST_F(SerialPointer, TabletTracesItsCommandsAndSpeed) {
    TraceCapture traces("wct_*");
    open("tablet-traces", CHARDEV_BACKEND_KIND_WCTABLET);
    set_speed(9600);
    set_speed(9600);  // no change: no trace
    write("~#");
    write("TS\x92\r");
    write("RE\r");
    write("ST\r");
    write("SP\r");
    write("XYZ\n");
    EXPECT_EQ(traces.take(), "wct_speed 9600\n"
                             "wct_init\n"
                             "wct_cmd_ts 0x92\n"
                             "wct_cmd_re\n"
                             "wct_cmd_st\n"
                             "wct_cmd_sp\n"
                             "wct_cmd_other XYZ\n");
}

}  // namespace
}  // namespace zova
