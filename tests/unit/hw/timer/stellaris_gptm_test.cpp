// The Stellaris timer module: the periodic and one-shot 32-bit timer on its clock, the ADC trigger, the RTC
// mode, the 16-bit modes that only log, the load register in each width, the clock check, and saved state.

#include "base/util/error.h"
#include "machine/device/clock.h"
#include "machine/device/gpio.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

// Drives the timer purely through register reads and writes while the test moves virtual time,
// with the device counting a 12 MHz clock. TAMR picks one-shot (1) or periodic (2) and TAILR gives
// the period in clock ticks, so both are written before bit 0 of CTL starts the count. Results
// show in RIS before masking, in MIS and levels[0] after it, and in the count of trigger pulses.
constexpr hwaddr CONFIG = 0x00, TAMR = 0x04, CTL = 0x0c, IMR = 0x18, RIS = 0x1c, MIS = 0x20, ICR = 0x24, TAILR = 0x28,
                 TAMATCHR = 0x30, TAR = 0x48, TBR = 0x4c;

class StellarisGptmTest : public SocTimerTest {
protected:
    StellarisGptmTest() {
        clk = clock_new(object_get_root(), "gptm-test-clk");
        clock_set_hz(clk, 12'000'000);
        // The clock is connected in the configure step because realizing the device without one
        // fails, as ClockMustBeConnected checks.
        create("stellaris-gptm", 1, [this](SysBusDevice* d) { zdev_connect_clock_in(d, "clk", clk); });
        // Adding the level counts only calls that drive the line high; a call with 0 adds nothing.
        trigger = zova_allocate_irq([this](int, int l) { triggers += l; }, 0);
        zdev_connect_gpio_out(dev, 0, trigger);
    }
    ~StellarisGptmTest() override {
        object_unparent(dev);
        // The base destructor still calls drop_device(), so it must not find the pointer to the
        // removed device.
        dev = nullptr;
        rcu_drain_callbacks();
        object_unparent(clk);
        zova_free_irq(trigger);
    }

    Clock* clk = nullptr;
    IRQ* trigger = nullptr;
    int triggers = 0;
};

TEST_F(StellarisGptmTest, PeriodicTimerInterruptsEverySecondAndTriggers) {
    write(TAMR, 2);
    write(TAILR, 12'000'000);
    write(IMR, 0xff);
    // Bits 3 and 7 do not stick: 0xff reads back as 0x77.
    EXPECT_EQ(read(IMR), 0x77u);
    write(CTL, 1 | 0x20);
    advance(999'999'000);  // the clock's period is a third of a nanosecond off 83
    EXPECT_EQ(levels[0], 0);
    advance(1'000);
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(triggers, 1);
    write(ICR, 1);
    EXPECT_EQ(levels[0], 0);
    EXPECT_EQ(read(RIS), 0u);
    advance(1'000'000'000);
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(read(MIS), 1u);
    EXPECT_EQ(triggers, 2);
    // Disabling cancels the timer.
    write(ICR, 1);
    write(CTL, 0);
    advance(5'000'000'000);
    EXPECT_EQ(read(RIS), 0u);
}

TEST_F(StellarisGptmTest, OneShotTimesOutOnce) {
    write(TAMR, 1);
    write(TAILR, 1200);  // 100 us
    write(CTL, 1);
    advance(100'000);
    EXPECT_EQ(read(RIS), 1u);
    EXPECT_EQ(read(CTL), 0u);
    // Bit 0x20 of CTL was not set, so the timeout raises no trigger.
    EXPECT_EQ(triggers, 0);
    write(ICR, 1);
    advance(1'000'000);
    EXPECT_EQ(read(RIS), 0u);
}

TEST_F(StellarisGptmTest, PeriodicTimerWithALoadOfZeroTimesOutAtEachTickOrNotAtAllWhenTheClockStops) {
    write(TAMR, 2);
    write(TAILR, 0);
    write(CTL, 1 | 0x20);
    advance(1'000);  // twelve ticks of the clock
    EXPECT_EQ(read(RIS), 1u);
    // A tick lasts about 83 ns, so 1000 ns holds twelve; the range allows one either way for
    // rounding.
    EXPECT_GE(triggers, 11);
    EXPECT_LE(triggers, 13);
    write(ICR, 1);
    clock_set_hz(clk, 0);
    clock_propagate(clk);
    // Stopping and starting again makes the timer arm itself from the stopped clock.
    write(CTL, 0);
    write(CTL, 1 | 0x20);
    triggers = 0;
    advance(1'000'000);
    EXPECT_EQ(read(RIS), 0u);
    EXPECT_EQ(triggers, 0);
}

TEST_F(StellarisGptmTest, RtcModeCountsSecondsUpToTheMatch) {
    write(CONFIG, 1);
    write(TAMATCHR, 2);
    write(IMR, 8);
    EXPECT_EQ(read(IMR), 0u);  // the match interrupt has no writable mask bit
    write(CTL, 1);
    // The count stays at the match value 2 for a full second, then wraps to 0, and that wrap sets
    // bit 3 of RIS.
    const uint32_t expected[] = {1, 2, 0, 1};
    for (uint32_t value : expected) {
        advance(1'000'000'000);
        EXPECT_EQ(read(TAR), value);
        EXPECT_EQ(read(RIS), value == 0 ? 8u : 0u);
        write(ICR, 8);
    }
}

TEST_F(StellarisGptmTest, SixteenBitModesOnlyLog) {
    write(TAILR, 0x12345678);
    EXPECT_EQ(read(TAILR), 0x12345678u);
    write(CONFIG, 4);
    write(TAILR, 0x12345678);
    EXPECT_EQ(read(TAILR), 0x5678u);
    log.start(LOGMASK_UNIMP | LOGMASK_GUEST_ERRORS);
    write(TAMR, 1);
    write(CTL, 1);
    write(CTL, 0);
    write(TAMR, 0xa);
    // Starting in mode 0xa logs nothing; the single mode message expected below comes from the
    // start with TAMR 1.
    write(CTL, 1);
    EXPECT_EQ(read(TAR), 0u);
    EXPECT_EQ(read(TBR), 0u);
    EXPECT_EQ(read(0x50), 0u);
    write(RIS, 1);
    EXPECT_EQ(log.take(), "GPTM: 16-bit timer mode unimplemented: 0x1\n"
                          "GPTM: read of TAR but timer read not supported\n"
                          "GPTM: read of TBR but timer read not supported\n"
                          "GPTM: read at bad offset 0x0250\n"
                          "GPTM: write at bad offset 0x021c\n");
}

TEST_F(StellarisGptmTest, SavedStateKeepsTheDeadline) {
    write(TAMR, 2);
    write(TAILR, 12'000);  // 1 ms
    write(IMR, 1);
    write(CTL, 1);
    advance(500'000);
    save_reset_load();
    // Half the period passed before the save, so a load that restarted the full 1 ms would leave
    // the line low here.
    advance(500'000);
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(read(TAILR), 12'000u);
}

class StellarisGptmClockTest : public SocTimerTest {};

TEST_F(StellarisGptmClockTest, ClockMustBeConnected) {
    SysBusDevice* d = sysbus_new("stellaris-gptm");
    LocalError err;
    EXPECT_FALSE(sysbus_realize_and_unref(d, err.out()));
    ASSERT_TRUE(err);
    EXPECT_STREQ(error_message_text(err.get()), "stellaris-gptm: clk must be connected");
    object_unparent(d);
}

}  // namespace
}  // namespace zova
