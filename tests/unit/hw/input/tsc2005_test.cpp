// The TSC2005: commands and register transfers over SPI, a conversion that waits for a touch and the timer,
// the status register's reset bit, PINTDAV, read-only registers and the calibration.

#include "hw/input/tsc2005.h"

#include <algorithm>
#include <vector>

#include "base/vmstate/registry.h"
#include "base/vmstate/vmstate.h"
#include "hw/input/mouse_transform.h"
#include "machine/device/irq.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/hw/timer/timer_fixture.h"
#include "tests/unit/machine/device/register_sweep.h"
#include "tests/unit/support/running_machine.h"
#include "ui/input.h"

namespace zova {
namespace {

class Tsc2005Test : public SocTimerTest {
protected:
    Tsc2005Test() {
        pint = zova_allocate_irq([this](int, int l) { level = l; }, 0);
        tsc = tsc2005_create(pint);
    }
    ~Tsc2005Test() override {
        tsc.reset();
        zova_free_irq(pint);
    }
    uint16_t reg_read(int reg) { return uint16_t(tsc2005_txrx(tsc.get(), uint32_t(((reg << 3) | 1) << 16), 24)); }
    void reg_write(int reg, uint16_t value) { tsc2005_txrx(tsc.get(), uint32_t((reg << 3) << 16) | value, 24); }
    IRQ* pint = nullptr;
    int level = -1;
    TSC2005Ptr tsc;
};

TEST_F(Tsc2005Test, ConversionsAndRegisters) {
    EXPECT_EQ(reg_read(12) & 0x4000, 0x4000u);  // not busy; the first byte position returns 0
    EXPECT_EQ(tsc2005_txrx(tsc.get(), 0x610000, 24) >> 16, 0u);
    reg_write(14, 1 << 14);  // PINTDAV is data available
    EXPECT_EQ(level, 1);
    tsc2005_txrx(tsc.get(), 0x80 | (2 << 3) | (1 << 2), 8);  // X at 12 bits: no touch, no conversion
    advance(10'000'000);
    EXPECT_EQ(reg_read(7) & 0x8000, 0u);

    // AUX needs no touch: it completes a 128th of a second later.
    tsc2005_txrx(tsc.get(), 0x80 | (5 << 3) | (1 << 2), 8);
    advance(7'812'499);
    EXPECT_EQ(level, 1);
    advance(1);
    EXPECT_EQ(level, 0);          // data available
    EXPECT_EQ(reg_read(15), 0u);  // no conversion runs
    EXPECT_EQ(reg_read(7) & 0x0800, 0x0800u);
    EXPECT_EQ(reg_read(4), 700u);
    EXPECT_EQ(level, 1);
    EXPECT_EQ(reg_read(7) & 0x80, 0x80u);  // the previous status read set it

    // Either calibration branch takes its own divisors.
    MouseTransformInfo cal{.x = 800, .y = 480, .a = {100, 100, -1000, 50, 20, -300, 65536}};
    tsc2005_calibrate(tsc.get(), &cal);

    log.start(LOGMASK_GUEST_ERRORS);
    reg_write(3, 0);
    reg_write(12, 3 << 11);
    const std::string text = log.take();
    EXPECT_NE(text.find("tsc2005_write: write into read-only register 0x3\n"), std::string::npos);
    EXPECT_NE(text.find("tsc2005_write: illegal conversion clock setting\n"), std::string::npos);
    EXPECT_EQ(tsc2005_txrx(tsc.get(), 0xff, 7), 0u);
}

// A touch: the scan converts X, Y and both pressure plates, with the noise that each Y reading moves on; the pen
// line follows the touch, and releasing it leaves the position where it was.
TEST_F(Tsc2005Test, TouchReadings) {
    const RunningMachine running;
    reg_write(14, 2 << 14);  // PINTDAV is the pen
    zova_input_send_abs(nullptr, INPUT_AXIS_X, 0x2000, 0, 0x7fff);
    zova_input_send_abs(nullptr, INPUT_AXIS_Y, 0x1000, 0, 0x7fff);
    zova_input_send_btn(nullptr, INPUT_BUTTON_LEFT, true);
    zova_input_batch_end();
    EXPECT_EQ(level, 0);
    std::vector<uint16_t> readings;
    for (int scan = 0; scan < 2; scan++) {
        tsc2005_txrx(tsc.get(), 0x80 | (0 << 3) | (1 << 2), 8);  // X, Y, Z scan at 12 bits
        advance(7'812'500);
        for (int reg = 0; reg < 4; reg++) {
            readings.push_back(reg_read(reg));
        }
    }
    // Through the uncalibrated transform; the noise moves the low bits of the second scan.
    EXPECT_EQ(readings, (std::vector<uint16_t>{65024, 257, 1359, 3009, 65025, 258, 1358, 3010}));
    zova_input_send_btn(nullptr, INPUT_BUTTON_LEFT, false);
    zova_input_batch_end();
    EXPECT_EQ(level, 1);
}

// A calibration without its divisors is refused and changes nothing, one whose quotient would overflow is taken, and a
// saved state without divisors is refused on loading.
TEST_F(Tsc2005Test, CalibrationAndSavedStateNeedTheirDivisors) {
    const uint16_t before = reg_read(0);
    const MouseTransformInfo singular[] = {
        {.x = 800, .y = 480, .a = {}},
        {.x = 800, .y = 480, .a = {100, 1, 0, 0, 0, 0, 65536}},
        {.x = 800, .y = 480, .a = {1, 100, 0, 0, 0, 0, 65536}},
    };
    for (const MouseTransformInfo& cal : singular) {
        EXPECT_FALSE(tsc2005_calibrate(tsc.get(), &cal));
        EXPECT_EQ(reg_read(0), before);
    }
    const MouseTransformInfo extreme{.x = 800, .y = 480, .a = {-1, 0, INT32_MIN, 0, -1, INT32_MIN, 65536}};
    EXPECT_TRUE(tsc2005_calibrate(tsc.get(), &extreme));
    reg_read(0);
    reg_read(1);

    SaveStateEntry* entry = savevm_find_entry("tsc2005", 0);
    ASSERT_NE(entry, nullptr);
    std::vector<uint8_t> bytes =
        saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, entry->vmsd, tsc.get(), nullptr); });
    bytes.push_back(0);  // what follows the section
    ASSERT_EQ(load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, entry->vmsd, tsc.get(), 2); }), 0);
    std::fill(bytes.end() - 33, bytes.end() - 1, 0);  // the transform is the last field
    EXPECT_NE(load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, entry->vmsd, tsc.get(), 2); }), 0);

    // Released, it leaves the saved state.
    tsc.reset();
    EXPECT_EQ(savevm_find_entry("tsc2005", 0), nullptr);
}

TEST_F(Tsc2005Test, EveryRegister) {
    std::string text = register_sweep_transcript({
        .size = 16,
        .step = 1,
        .access = 2,
        .read = [this](hwaddr offset, unsigned) { return uint32_t(reg_read(int(offset))); },
        .write = [this](hwaddr offset, uint32_t value, unsigned) { reg_write(int(offset), uint16_t(value)); },
        .reset = [this] { tsc2005_txrx(tsc.get(), 0x82, 8); },
        .traces = {"tsc2005*"},
    });
    text += std::to_string(level);
    EXPECT_EQ(register_sweep_digest(text), 0x75b851e9fc97b881ull);
}

}  // namespace
}  // namespace zova
