// The STM32F2xx timer: the update interrupt every ARR periods, what arms and what does not, the counter past
// ARR, a prescaler change while counting, a refused clock, bad offsets, and saved state.

#include "base/util/error.h"
#include "machine/device/properties.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

constexpr hwaddr CR1 = 0x00, DIER = 0x0c, SR = 0x10, EGR = 0x14, CNT = 0x24, PSC = 0x28, ARR = 0x2c, CCR1 = 0x34,
                 OR = 0x50;

class Stm32f2xxTimerTest : public SocTimerTest {
protected:
    Stm32f2xxTimerTest() {
        timer_test_now = 0;
        create("stm32f2xx-timer", 1);
    }
    /// 1 MHz counting, an update every millisecond.
    void start_millisecond_updates() {
        write(PSC, 999);
        write(ARR, 1000);
        write(DIER, 1);
        write(CR1, 1);
    }
};

TEST_F(Stm32f2xxTimerTest, UpdateInterruptEveryMillisecond) {
    start_millisecond_updates();
    EXPECT_EQ(rises[0], 0);  // no counter write yet
    write(CNT, 0);
    advance(999'999);
    EXPECT_EQ(rises[0], 0);
    advance(1);
    EXPECT_EQ(rises[0], 1);
    EXPECT_EQ(levels[0], 0);  // a pulse
    EXPECT_EQ(read(SR), 1u);
    advance(1'000'000);
    EXPECT_EQ(rises[0], 2);
    EXPECT_EQ(read(SR), 1u);
    write(SR, 0);
    EXPECT_EQ(read(SR), 0u);
    // The counter runs on past ARR.
    EXPECT_EQ(read(CNT), 2000u);
}

// Started ten seconds into the run, the first update still comes a millisecond later, and one every millisecond
// after; a counter set past ARR updates at its next multiple.
TEST_F(Stm32f2xxTimerTest, UpdatesFollowTheCounterWhenEverItStarted) {
    advance(10'000'000'000);
    start_millisecond_updates();
    write(CNT, 0);
    advance(999'999);
    EXPECT_EQ(rises[0], 0);
    advance(1);
    EXPECT_EQ(rises[0], 1);
    advance(3'000'000);
    EXPECT_EQ(rises[0], 4);
    write(CNT, 2'500);
    advance(499'999);
    EXPECT_EQ(rises[0], 4);
    advance(1);
    EXPECT_EQ(rises[0], 5);
}

TEST_F(Stm32f2xxTimerTest, OnlyCounterWritesArm) {
    write(DIER, 1);
    write(CR1, 1);
    write(ARR, 0);  // never arms
    write(CNT, 0);
    advance(10'000'000'000);
    EXPECT_EQ(rises[0], 0);
    // An update generation arms it, as a counter write of 0 does.
    write(ARR, 1'000);
    advance(1'000);
    write(EGR, 1);
    advance(999);
    EXPECT_EQ(rises[0], 1);  // from the ARR write
    // With the interrupt disabled the pulses stop until the next counter write.
    write(DIER, 0);
    advance(100'000);
    EXPECT_EQ(rises[0], 1);
    write(DIER, 1);
    advance(100'000);
    EXPECT_EQ(rises[0], 1);
}

TEST_F(Stm32f2xxTimerTest, ResetDropsTheAlarm) {
    start_millisecond_updates();
    write(CNT, 0);
    advance(500'000);
    device_cold_reset(dev);
    // Enabling the counter and its interrupt arms nothing, so no update may come from the alarm set before.
    write(DIER, 1);
    write(CR1, 1);
    advance(10'000'000);
    EXPECT_EQ(rises[0], 0);
    EXPECT_EQ(read(SR), 0u);
}

TEST_F(Stm32f2xxTimerTest, PrescalerChangeKeepsTheCount) {
    write(CNT, 0);
    advance(5'000);
    EXPECT_EQ(read(CNT), 5'000u);
    write(PSC, 9);
    EXPECT_EQ(read(CNT), 5'000u);
    advance(5'000);
    EXPECT_EQ(read(CNT), 5'500u);
    EXPECT_EQ(read(PSC), 9u);
    write(PSC, 0x12345);
    EXPECT_EQ(read(PSC), 0x2345u);
}

TEST_F(Stm32f2xxTimerTest, StoredRegistersAndBadOffsets) {
    write(CCR1, 0x77);
    write(OR, 0x3);
    EXPECT_EQ(read(CCR1), 0x77u);
    EXPECT_EQ(read(OR), 0x3u);
    log.start(LOGMASK_GUEST_ERRORS);
    EXPECT_EQ(read(0x30), 0u);
    write(0x44, 1);
    EXPECT_EQ(log.take(), "stm32f2xx_timer_read: Bad offset 0x30\n"
                          "stm32f2xx_timer_write: Bad offset 0x44\n");
}

TEST_F(Stm32f2xxTimerTest, SavedStateKeepsTheCounter) {
    write(PSC, 99);
    write(CNT, 40);
    advance(1'000'000);
    save_reset_load();
    EXPECT_EQ(read(PSC), 99u);
    EXPECT_EQ(read(CNT), 10'040u);
}

TEST_F(Stm32f2xxTimerTest, ZeroClockIsRefused) {
    SysBusDevice* d = sysbus_new("stm32f2xx-timer");
    zdev_prop_set_uint64(d, "clock-frequency", uint64_t{1} << 32);  // only the low 32 bits count
    LocalError err;
    EXPECT_FALSE(sysbus_realize_and_unref(d, err.out()));
    ASSERT_TRUE(err);
    EXPECT_STREQ(error_message_text(err.get()), "stm32f2xx-timer: clock-frequency must not be 0");
    object_unparent(d);
}

}  // namespace
}  // namespace zova
