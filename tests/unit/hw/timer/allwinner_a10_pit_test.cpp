// The Allwinner A10 interval timers: clock sources and prescalers, periodic and single mode, the shared
// interrupt registers, the counter latch, bad offsets and clocks, and saved state.

#include "machine/device/properties.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

constexpr hwaddr IRQ_ENABLE = 0x00, IRQ_STATUS = 0x04, WDOG_CONTROL = 0x90, WDOG_MODE = 0x94, COUNT_CTL = 0xa0,
                 COUNT_LO = 0xa4, COUNT_HI = 0xa8;
// Each timer owns a block of 16 bytes starting at 0x10, so timer 2 has its control at 0x30,
// interval at 0x34 and count at 0x38.
constexpr hwaddr control(int i) { return 0x10 + 0x10 * hwaddr(i); }
constexpr hwaddr interval(int i) { return 0x14 + 0x10 * hwaddr(i); }
constexpr hwaddr count(int i) { return 0x18 + 0x10 * hwaddr(i); }

// The clock source is a field starting at bit 2 and the prescaler one starting at bit 4; SOURCE1
// picks the clock set by clk1-freq.
constexpr uint32_t ENABLE = 1, RELOAD = 2, SINGLE = 0x80, SOURCE1 = 1 << 2;

// The device is created in the constructor, so each test starts with the timers present and clk1
// ticking once per 1000 ns of advance().
class A10PitTest : public SocTimerTest {
protected:
    A10PitTest() {
        create("allwinner-A10-timer", 6, [](SysBusDevice* d) {
            zdev_prop_set_uint32(d, "clk0-freq", 32768);
            zdev_prop_set_uint32(d, "clk1-freq", 1'000'000);  // 1 us a tick
        });
    }
};

TEST_F(A10PitTest, PeriodicTimerRaisesItsOwnLine) {
    write(IRQ_ENABLE, 0x3f);
    write(interval(2), 100);
    write(count(2), 5);  // no visible effect
    // While the timer is stopped, the count reads as the interval, not as the 5 just written.
    EXPECT_EQ(read(count(2)), 100u);
    write(control(2), SOURCE1 | RELOAD | ENABLE);
    advance(40'000);
    // 40,000 ns are 40 ticks, so 100 - 40 = 60 remain.
    EXPECT_EQ(read(count(2)), 60u);
    advance(60'000);
    EXPECT_EQ(read(IRQ_STATUS), 1u << 2);
    EXPECT_EQ(levels, (std::vector<int>{0, 0, 1, 0, 0, 0}));
    write(IRQ_STATUS, 1u << 2);
    EXPECT_EQ(levels[2], 0);
    advance(100'000);  // periodic: a second expiry
    EXPECT_EQ(levels[2], 1);
    // Masked, the status stays but the line falls.
    write(IRQ_ENABLE, 0);
    EXPECT_EQ(levels[2], 0);
    EXPECT_EQ(read(IRQ_STATUS), 1u << 2);
}

TEST_F(A10PitTest, PrescalerDividesTheSelectedClock) {
    write(interval(0), 10);
    // Prescaler 3 divides by 2^3: a tick lasts 8 us, 40 us make 5 ticks, and 10 - 5 leaves 5.
    write(control(0), SOURCE1 | (3u << 4) | RELOAD | ENABLE);  // 1 MHz / 8
    advance(40'000);
    EXPECT_EQ(read(count(0)), 5u);
}

TEST_F(A10PitTest, SingleModeFiresOnceAndClearsEnable) {
    write(IRQ_ENABLE, 1);
    write(interval(0), 50);
    write(control(0), SOURCE1 | SINGLE | RELOAD | ENABLE);
    advance(50'000);
    EXPECT_EQ(levels[0], 1);
    // Expiry in single mode clears only the enable bit; the rest of the control value survives.
    EXPECT_EQ(read(control(0)), SOURCE1 | SINGLE | RELOAD);
    write(IRQ_STATUS, 1);
    // Ten more intervals pass, which would set the status again if the timer were still running.
    advance(500'000);
    EXPECT_EQ(read(IRQ_STATUS), 0u);
}

TEST_F(A10PitTest, ZeroIntervalOnARunningTimerFiresOnceAndStops) {
    write(interval(1), 100);
    write(control(1), SOURCE1 | RELOAD | ENABLE);
    advance(10'000);
    write(interval(1), 0);
    // One nanosecond is enough: the zero interval expires at once instead of finishing the old 100
    // ticks.
    advance(1);
    EXPECT_EQ(read(IRQ_STATUS), 2u);
    write(IRQ_STATUS, 2);
    advance(1'000'000);
    EXPECT_EQ(read(IRQ_STATUS), 0u);
    // Unlike single mode, the enable bit stays set although the timer no longer fires.
    EXPECT_EQ(read(control(1)) & ENABLE, ENABLE);
}

TEST_F(A10PitTest, CounterLatchAndWatchdogRegisters) {
    // Bit 1 latches the clock into the two count registers and reads back as 0 afterwards.
    write(COUNT_CTL, 2);
    EXPECT_EQ(read(COUNT_LO), uint32_t(START));
    EXPECT_EQ(read(COUNT_HI), 0u);
    EXPECT_EQ(read(COUNT_CTL), 0u);
    write(COUNT_HI, 7);
    EXPECT_EQ(read(COUNT_HI), 7u);
    // With bit 0 set as well, both halves end at 0, which also wipes the 7 written above.
    write(COUNT_CTL, 3);
    EXPECT_EQ(read(COUNT_LO), 0u);
    EXPECT_EQ(read(COUNT_HI), 0u);
    EXPECT_EQ(read(COUNT_CTL), 0u);
    write(WDOG_CONTROL, 0x55);
    write(WDOG_MODE, 0x66);
    EXPECT_EQ(read(WDOG_CONTROL), 0u);
    EXPECT_EQ(read(WDOG_MODE), 0u);
}

TEST_F(A10PitTest, BadOffsetsAndClockSourcesAreLogged) {
    log.start(LOGMASK_GUEST_ERRORS);
    EXPECT_EQ(read(0x1c), 0u);
    write(0x08, 1);
    write(0x200, 1);
    write(control(3), (2u << 2) | ENABLE);  // clk2 is 0
    device_cold_reset(dev);                 // every timer back on clk1: nothing to say
    // The whole log is compared, so an extra message, such as one from the reset, would fail the
    // test.
    EXPECT_EQ(log.take(), "a10_pit_read: Bad offset 0x1c\n"
                          "a10_pit_write: Bad offset 0x8\n"
                          "a10_pit_write: Bad offset 0x200\n"
                          "a10_pit_set_freq: Invalid clock source 2\n");
}

TEST_F(A10PitTest, SavedStateKeepsCountersRunning) {
    write(IRQ_ENABLE, 0x10);
    write(interval(4), 1000);
    write(control(4), SOURCE1 | RELOAD | ENABLE);
    advance(300'000);
    save_reset_load();
    EXPECT_EQ(read(IRQ_ENABLE), 0x10u);
    // 300 of the 1000 ticks had passed before the save, so the remaining 700 must expire exactly
    // at the end of the next advance.
    EXPECT_EQ(read(count(4)), 700u);
    advance(700'000);
    EXPECT_EQ(read(IRQ_STATUS), 0x10u);
}

// A separate fixture, because the A10PitTest constructor would already have set the clocks.
class A10PitNoClockTest : public SocTimerTest {};

TEST_F(A10PitNoClockTest, ResetWithoutClocksLogsEveryTimer) {
    // Logging has to start before create(), which is when the messages appear.
    log.start(LOGMASK_GUEST_ERRORS);
    create("allwinner-A10-timer", 6);
    std::string expected;
    for (int i = 0; i < 6; i++) {
        expected += "a10_pit_set_freq: Invalid clock source 1\n";
    }
    EXPECT_EQ(log.take(), expected);
}

}  // namespace
}  // namespace zova
