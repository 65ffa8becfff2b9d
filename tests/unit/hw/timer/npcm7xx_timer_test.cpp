// The NPCM7xx timer module: reset values, one-shot and periodic timers on a 25 MHz clock, freezing and prescaler
// changes, the register refusals, the two watchdog stages and the reset request, and saved state.

#include "base/util/error.h"
#include "machine/device/clock.h"
#include "machine/device/gpio.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

constexpr hwaddr TCSR[] = {0x00, 0x04, 0x20, 0x24, 0x40};
constexpr hwaddr TICR[] = {0x08, 0x0c, 0x28, 0x2c, 0x48};
constexpr hwaddr TDR[] = {0x10, 0x14, 0x30, 0x34, 0x50};
constexpr hwaddr TISR = 0x18, WTCR = 0x1c;
constexpr uint32_t CEN = 1u << 30, IE = 1u << 29, PERIODIC = 1u << 27, CRST = 1u << 26, CACT = 1u << 25;
constexpr uint32_t WTR = 1, WTRE = 2, WTRF = 4, WTIF = 8, WTIE = 0x40, WTE = 0x80;
constexpr int64_t TICK = 40;  // ns a cycle at 25 MHz

class NPCM7xxTimerTest : public SocTimerTest {
protected:
    NPCM7xxTimerTest() {
        clk = clock_new(object_get_root(), "timer-test-clk");
        clock_set_hz(clk, 25'000'000);
        create("npcm7xx-timer", 6, [this](SysBusDevice* d) { zdev_connect_clock_in(d, "clock", clk); });
        reset_line = zova_allocate_irq([this](int, int level) { reset_requests += level; }, 0);
        zdev_connect_gpio_out_named(dev, "npcm7xx-clk-watchdog-reset-gpio-out", 0, reset_line);
    }
    ~NPCM7xxTimerTest() override {
        object_unparent(dev);
        dev = nullptr;
        rcu_drain_callbacks();
        object_unparent(clk);
        zova_free_irq(reset_line);
    }

    Clock* clk = nullptr;
    IRQ* reset_line = nullptr;
    int reset_requests = 0;
};

TEST_F(NPCM7xxTimerTest, ResetValuesAndOneShot) {
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(read(TCSR[i]), 0x00000005u);
        EXPECT_EQ(read(TICR[i]), 0u);
        EXPECT_EQ(read(TDR[i]), 0u);
    }
    EXPECT_EQ(read(TISR), 0u);
    EXPECT_EQ(read(WTCR), 0x400u);

    write(TICR[3], 1000);
    write(TCSR[3], CEN | IE);
    EXPECT_EQ(read(TCSR[3]), CEN | IE | CACT);
    advance(500 * TICK);
    EXPECT_EQ(read(TDR[3]), 500u);
    EXPECT_EQ(levels[3], 0);
    advance(500 * TICK);
    EXPECT_EQ(levels[3], 1);
    EXPECT_EQ(read(TISR), 1u << 3);
    EXPECT_EQ(read(TCSR[3]), IE);
    // The remaining time is not cleared at zero: the count reads where it last started.
    EXPECT_EQ(read(TDR[3]), 1000u);
    write(TISR, 1u << 3);
    EXPECT_EQ(levels[3], 0);
    EXPECT_EQ(read(TISR), 0u);
}

TEST_F(NPCM7xxTimerTest, PeriodicFreezeAndPrescale) {
    write(TICR[0], 1000);
    write(TCSR[0], CEN | IE | PERIODIC);
    advance(1000 * TICK);
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(rises[0], 1);
    // The line stays high until the bit is cleared, then rises at the next zero.
    advance(1000 * TICK);
    EXPECT_EQ(rises[0], 1);
    write(TISR, 1);
    EXPECT_EQ(levels[0], 0);
    advance(1000 * TICK);
    EXPECT_EQ(rises[0], 2);
    write(TISR, 1);

    advance(300 * TICK);
    EXPECT_EQ(read(TDR[0]), 700u);
    write(TCSR[0], IE | PERIODIC);
    advance(100'000);
    EXPECT_EQ(read(TDR[0]), 700u);
    EXPECT_EQ(read(TCSR[0]) & CACT, 0u);
    write(TCSR[0], CEN | IE | PERIODIC);
    advance(200 * TICK);
    EXPECT_EQ(read(TDR[0]), 500u);
    // Prescaler 4 (divide by 5): the count carries over and goes on five times slower.
    write(TCSR[0], CEN | IE | PERIODIC | 4);
    EXPECT_EQ(read(TDR[0]), 500u);
    advance(100 * 5 * TICK);
    EXPECT_EQ(read(TDR[0]), 400u);
    EXPECT_EQ(levels[0], 0);
    advance(400 * 5 * TICK);
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(read(TDR[0]), 1000u);

    // A running timer survives a round trip through the saved state.
    write(TISR, 1);
    advance(250 * 5 * TICK);
    save_reset_load();
    EXPECT_EQ(read(TDR[0]), 750u);
    advance(750 * 5 * TICK);
    EXPECT_EQ(read(TISR), 1u);
}

TEST_F(NPCM7xxTimerTest, PeriodicTimerWithAReloadOfZeroReachesZeroAtEachCycleOrNotAgainWhenTheClockStops) {
    write(TCSR[1], CEN | IE | PERIODIC);
    for (int round = 1; round <= 3; round++) {
        advance(TICK);
        EXPECT_EQ(rises[1], round);
        write(TISR, 1u << 1);
    }
    clock_set_hz(clk, 0);
    clock_propagate(clk);
    write(TCSR[1], IE | PERIODIC);
    write(TCSR[1], CEN | IE | PERIODIC);
    advance(1'000'000);
    write(TISR, 1u << 1);
    const int rises_then = rises[1];
    advance(1'000'000);
    EXPECT_EQ(rises[1], rises_then);
    EXPECT_EQ(read(TCSR[1]) & CEN, CEN);
}

TEST_F(NPCM7xxTimerTest, RefusalsAreLogged) {
    log.start(LOGMASK_GUEST_ERRORS);
    write(TICR[1], 100);
    write(TCSR[1], CEN | 0x100);
    EXPECT_EQ(read(TCSR[1]), CEN | CACT);
    write(TCSR[1], CEN | CACT);
    advance(50 * TICK);
    // Both CRST and CEN: CEN is dropped, so the timer stops where it was; a reload of a stopped timer then
    // starts it over from TICR.
    write(TCSR[1], CRST | CEN);
    EXPECT_EQ(read(TCSR[1]), 0u);
    EXPECT_EQ(read(TDR[1]), 50u);
    write(TCSR[1], CRST);
    EXPECT_EQ(read(TDR[1]), 100u);
    write(TDR[1], 5);
    write(0x38, 1);
    EXPECT_EQ(read(0x54), 0u);
    EXPECT_EQ(log.take(), "npcm7xx_timer_write_tcsr: reserved bits in 0x40000100 ignored\n"
                          "npcm7xx_timer_write_tcsr: read-only bits in 0x42000000 ignored\n"
                          "npcm7xx_timer_write_tcsr: both CRST and CEN set; ignoring CEN.\n"
                          "npcm7xx_timer_write: register @ 0x0014 is read-only\n"
                          "npcm7xx_timer_write: invalid offset 0x0038\n"
                          "npcm7xx_timer_read: invalid offset 0x0054\n");

    // A clock of 0 Hz makes every count 0.
    clock_set_and_propagate(clk, 0);
    EXPECT_EQ(read(TDR[1]), 0u);
}

TEST_F(NPCM7xxTimerTest, WatchdogStagesAndReset) {
    write(WTCR, WTE | WTIE | WTRE | WTR);  // interval 0, prescale 1
    EXPECT_EQ(read(WTCR), WTE | WTIE | WTRE);
    advance((1 << 14) * TICK - 1);
    EXPECT_EQ(levels[5], 0);
    advance(1);
    EXPECT_EQ(levels[5], 1);
    EXPECT_EQ(read(WTCR) & WTIF, WTIF);
    advance(1024 * TICK - 1);
    EXPECT_EQ(reset_requests, 0);
    advance(1);
    EXPECT_EQ(reset_requests, 1);
    EXPECT_EQ(read(WTCR) & WTRF, WTRF);
    advance(1'000'000'000);
    EXPECT_EQ(reset_requests, 1);

    // The reset flag survives a reset; writing 1 clears it.
    device_cold_reset(dev);
    EXPECT_EQ(read(WTCR), 0x404u);
    EXPECT_EQ(levels[5], 0);
    write(WTCR, WTRF | 0x400);
    EXPECT_EQ(read(WTCR), 0x400u);

    // Restarting the count in time keeps the watchdog quiet; the prescaler 256 and interval 1 stretch it.
    write(WTCR, WTE | WTIE | WTR | 0x10 | 0x400);
    advance((int64_t(1) << 16) * 256 * TICK - 1000);
    write(WTCR, WTE | WTIE | WTR | 0x10 | 0x400);
    advance((int64_t(1) << 16) * 256 * TICK - 1000);
    EXPECT_EQ(read(WTCR) & WTIF, 0u);
    save_reset_load();
    advance(1000);
    EXPECT_EQ(read(WTCR) & WTIF, WTIF);
    // Without the reset enable the second stage only ends the count.
    advance(1024 * 256 * TICK);
    EXPECT_EQ(reset_requests, 1);
}

}  // namespace
}  // namespace zova
