// The TSC2102 and TSC2301: command and data words on the serial link, sequential reads, the underrun, a
// conversion on the timer, the DAC rates, register pages of one chip but not the other, and the keypad.

#include <cstdio>
#include <vector>

#include "base/vmstate/registry.h"
#include "hw/audio/i2s_codec.h"
#include "hw/input/mouse_transform.h"
#include "hw/input/tsc210x.h"
#include "hw/ssi/uwire.h"
#include "machine/device/irq.h"
#include "tests/unit/base/util/log_capture.h"
#include "tests/unit/hw/timer/timer_fixture.h"
#include "tests/unit/machine/device/register_sweep.h"
#include "tests/unit/support/running_machine.h"
#include "ui/input.h"

namespace zova {
namespace {

constexpr uint16_t cmd(bool read, int page, int offset) {
    return uint16_t((read ? 0x8000 : 0) | (page << 11) | (offset << 5));
}

class Tsc210xTest : public SocTimerTest {
protected:
    Tsc210xTest() {
        lines = zova_allocate_irqs([this](int n, int l) { level[size_t(n)] = l; }, 3);
    }
    ~Tsc210xTest() override {
        chips.clear();
        for (IRQ* irq : lines) {
            zova_free_irq(irq);
        }
    }
    uint16_t xfer(UWireSlave* chip, uint16_t word) { return uint16_t(tsc210x_txrx(chip, word, 16)); }
    /// A register write over the uWire link, which unlike a full-duplex word reads nothing on the way.
    void put(UWireSlave* chip, uint16_t command, uint16_t value) {
        chip->send(chip->opaque, command);
        chip->send(chip->opaque, value);
    }
    std::vector<IRQ*> lines;  // pen, keypad, data available
    std::vector<TSC210xPtr> chips;
    int level[3] = {};
};

TEST_F(Tsc210xTest, SerialWordsAndConversions) {
    UWireSlave* chip = chips.emplace_back(tsc2102_create(lines[0])).get();
    EXPECT_EQ(level[0], 1);
    // Control register 0: ADC on, BAT1 conversions at 12 bits.
    xfer(chip, cmd(false, 1, 0));
    xfer(chip, 6 << 10);
    xfer(chip, cmd(true, 1, 0));
    EXPECT_EQ(xfer(chip, 0) & 0x4000, 0u);  // busy
    advance(1'000'000);
    xfer(chip, cmd(true, 1, 1));
    EXPECT_EQ(xfer(chip, 0) & 0x0840, 0x0840u);  // BAT1 data available
    xfer(chip, cmd(true, 0, 5));
    const uint16_t bat1 = xfer(chip, 0);
    EXPECT_GE(bat1, 0x866u);  // with the noise in bits 1 and 2
    EXPECT_LE(bat1, 0x866u + 6);

    // Sequential reads move on to the next register; a read without a command word says so.
    xfer(chip, cmd(true, 2, 0x1b));
    EXPECT_EQ(xfer(chip, 0), 0x1004u);
    EXPECT_EQ(xfer(chip, 0), 0u);  // PLL 2
    LogCapture log(LOGMASK_GUEST_ERRORS);
    chip->receive(chip->opaque);  // a read with no command word pending
    EXPECT_EQ(log.take(), "");

    // DAC rates.
    I2SCodec* codec = tsc210x_i2s(chip);
    xfer(chip, cmd(false, 2, 5));
    xfer(chip, 0x2aa0);  // DAC powered
    put(chip, cmd(false, 2, 0), 0x0012);
    EXPECT_EQ(codec->tx_rate, 24000);
    xfer(chip, cmd(false, 2, 6));
    xfer(chip, 1 << 13);
    put(chip, cmd(false, 2, 0), 0x0012);
    EXPECT_EQ(codec->tx_rate, 22050);
    put(chip, cmd(false, 2, 0), 0x0005);
    EXPECT_EQ(log.take(), "tsc2102_audio_register_write: wrong value written into Audio 1\n"
                          "tsc2102_audio_rate_update: unknown sampling rate configured\n");
    EXPECT_EQ(codec->tx_rate, 0);

    xfer(chip, cmd(true, 1, 0x10));
    EXPECT_EQ(xfer(chip, 0), 0xffffu);
    EXPECT_EQ(log.take(), "tsc2102_control_register_read: no such register: 0x10\n");
    EXPECT_EQ(tsc210x_txrx(chip, 0, 8), 0u);
    EXPECT_NE(log.take().find("tsc210x_txrx: bad SPI word width 8\n"), std::string::npos);
}

// A touch on the TSC2102: an X, Y, Z scan at 12 bits, read in sequence, with the noise that each Y reading moves
// on.
TEST_F(Tsc210xTest, TouchReadings) {
    const RunningMachine running;
    UWireSlave* chip = chips.emplace_back(tsc2102_create(lines[0])).get();
    zova_input_send_abs(nullptr, INPUT_AXIS_X, 0x2000, 0, 0x7fff);
    zova_input_send_abs(nullptr, INPUT_AXIS_Y, 0x1000, 0, 0x7fff);
    zova_input_send_btn(nullptr, INPUT_BUTTON_LEFT, true);
    zova_input_batch_end();
    // With the ADC off the pen line stays high, touch or not.
    EXPECT_EQ(level[0], 1);
    std::vector<uint16_t> readings;
    for (int scan = 0; scan < 2; scan++) {
        xfer(chip, cmd(false, 1, 0));
        xfer(chip, 2 << 10);  // ADC on, X, Y and Z
        // The pen line is low while the pen is down and no data waits, high once the scan has data.
        EXPECT_EQ(level[0], 0) << scan;
        advance(1'000'000);
        EXPECT_EQ(level[0], 1) << scan;
        xfer(chip, cmd(true, 0, 0));
        for (int reg = 0; reg < 4; reg++) {
            readings.push_back(xfer(chip, 0));
        }
        EXPECT_EQ(level[0], 0) << scan;
    }
    // Through the uncalibrated transform; the noise moves the low bits of the second scan.
    EXPECT_EQ(readings, (std::vector<uint16_t>{65024, 257, 1359, 3009, 65025, 258, 1358, 3010}));
}

TEST_F(Tsc210xTest, Tsc2301Keypad) {
    UWireSlave* chip = chips.emplace_back(tsc2301_create(lines[0], lines[1], lines[2])).get();
    EXPECT_EQ(level[1], 1);
    put(chip, cmd(false, 1, 0x10), 0);  // no key masked
    xfer(chip, cmd(true, 1, 0x10));
    EXPECT_EQ(xfer(chip, 0), 0u);
    put(chip, cmd(false, 1, 6), 0);  // keypad mode 0
    tsc2301_set_key(chip, 3, 1);
    EXPECT_EQ(level[1], 0);
    tsc2301_set_key(chip, 3, 0);
    EXPECT_EQ(level[1], 1);
    put(chip, cmd(false, 1, 6), 1 << 14);  // mode bit 0: the interrupt stays until read
    tsc2301_set_key(chip, 5, 1);
    tsc2301_set_key(chip, 5, 0);
    EXPECT_EQ(level[1], 0);
}

// A refused calibration keeps the transform; released, the chip leaves the saved state.
TEST_F(Tsc210xTest, CalibrationAndRelease) {
    UWireSlave* chip = chips.emplace_back(tsc2102_create(lines[0])).get();
    const MouseTransformInfo singular{.x = 320, .y = 320, .a = {0, 0, 5, 0, 0, 7, 65536}};
    EXPECT_FALSE(tsc210x_calibrate(chip, &singular));
    const MouseTransformInfo palm{.x = 320, .y = 320, .a = {-5909, 8, 22465308, 104, 7644, -1219972, 65536}};
    EXPECT_TRUE(tsc210x_calibrate(chip, &palm));
    ASSERT_NE(savevm_find_entry("tsc2102", 0), nullptr);
    chips.clear();
    EXPECT_EQ(savevm_find_entry("tsc2102", 0), nullptr);
}

// The three register pages and an empty one of each chip, as offsets page * 64 + register.
TEST_F(Tsc210xTest, EveryRegister) {
    for (const auto& [model, expected] :
         {std::pair{0x2102, 0x2e5a44c688ce7f7cull}, std::pair{0x2301, 0x4bb8ddbe12584183ull}}) {
        UWireSlave* chip =
            chips
                .emplace_back(model == 0x2102 ? tsc2102_create(lines[0]) : tsc2301_create(lines[0], lines[1], lines[2]))
                .get();
        std::string text = register_sweep_transcript({
            .size = 4 * 64,
            .step = 1,
            .access = 2,
            .read =
                [&](hwaddr offset, unsigned) {
                    xfer(chip, cmd(true, int(offset / 64), int(offset % 64)));
                    return uint32_t(xfer(chip, 0));
                },
            .write = [&](hwaddr offset, uint32_t value,
                         unsigned) { put(chip, cmd(false, int(offset / 64), int(offset % 64)), uint16_t(value)); },
            .reset = [&] { put(chip, cmd(false, 1, 4), 0xbb00); },
        });
        text += std::to_string(level[0]) + std::to_string(level[1]) + std::to_string(level[2]);
        EXPECT_EQ(register_sweep_digest(text), expected) << std::hex << model;
        chips.clear();
    }
}

}  // namespace
}  // namespace zova
