// The TSC2005: commands and register transfers over SPI, a conversion that waits for a touch and the timer,
// the status register's reset bit, PINTDAV, read-only registers and the calibration.

#include "hw/input/tsc2005.h"
#include "hw/input/mouse_transform.h"
#include "machine/device/irq.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

class Tsc2005Test : public SocTimerTest {
protected:
    Tsc2005Test() {
        pint = zova_allocate_irq([this](int, int l) { level = l; }, 0);
        tsc = tsc2005_create(pint);
    }
    ~Tsc2005Test() override {
        tsc2005_txrx(tsc, 0x82, 8);  // reset: no conversion outlives the test
        zova_free_irq(pint);
    }
    uint16_t reg_read(int reg) { return uint16_t(tsc2005_txrx(tsc, uint32_t(((reg << 3) | 1) << 16), 24)); }
    void reg_write(int reg, uint16_t value) { tsc2005_txrx(tsc, uint32_t((reg << 3) << 16) | value, 24); }
    IRQ* pint = nullptr;
    int level = -1;
    TSC2005State* tsc = nullptr;
};

TEST_F(Tsc2005Test, ConversionsAndRegisters) {
    EXPECT_EQ(reg_read(12) & 0x4000, 0x4000u);  // not busy; the first byte position returns 0
    EXPECT_EQ(tsc2005_txrx(tsc, 0x610000, 24) >> 16, 0u);
    reg_write(14, 1 << 14);  // PINTDAV is data available
    EXPECT_EQ(level, 1);
    tsc2005_txrx(tsc, 0x80 | (2 << 3) | (1 << 2), 8);  // X at 12 bits: no touch, no conversion
    advance(10'000'000);
    EXPECT_EQ(reg_read(7) & 0x8000, 0u);

    // AUX needs no touch: it completes a 128th of a second later.
    tsc2005_txrx(tsc, 0x80 | (5 << 3) | (1 << 2), 8);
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
    tsc2005_calibrate(tsc, &cal);

    log.start(LOG_GUEST_ERROR);
    reg_write(3, 0);
    reg_write(12, 3 << 11);
    const std::string text = log.take();
    EXPECT_NE(text.find("tsc2005_write: write into read-only register 0x3\n"), std::string::npos);
    EXPECT_NE(text.find("tsc2005_write: illegal conversion clock setting\n"), std::string::npos);
    EXPECT_EQ(tsc2005_txrx(tsc, 0xff, 7), 0u);
}

}  // namespace
}  // namespace zova
