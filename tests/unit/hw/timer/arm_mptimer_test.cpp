// The MPCore private timer: its counting modes at a 10 ns tick, the zero-load cases, the interrupt and the
// per-CPU windows.

#include "base/util/error.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

enum : hwaddr { LOAD = 0x00, COUNTER = 0x04, CONTROL = 0x08, INTSTAT = 0x0c };
constexpr uint32_t ENABLE = 1, AUTO = 2, IT = 4;

using ArmMptimerTest = SocTimerTest;

TEST_F(ArmMptimerTest, NumCpuIsChecked) {
    for (uint32_t n : {0u, 5u}) {
        SysBusDevice* d = sysbus_new("arm_mptimer");
        zdev_prop_set_uint32(d, "num-cpu", n);
        LocalError err;
        EXPECT_FALSE(sysbus_realize_and_unref(d, err.out()));
        EXPECT_STREQ(err.message(), "num-cpu must be between 1 and 4");
    }
}

TEST_F(ArmMptimerTest, AutoReloadPeriodsAndInterrupt) {
    // Periods are long enough for the countdown's lower bound on periodic events.
    create_for_cpus("arm_mptimer", 2);
    write(LOAD, 2000);
    write(CONTROL, ENABLE | AUTO | IT);
    advance(5);  // reads round up within a tick
    EXPECT_EQ(read(COUNTER), 2000u);
    advance(10);
    EXPECT_EQ(read(COUNTER), 1999u);
    advance(19980);  // the first period lasts 2000 ticks
    EXPECT_NE(levels[0], 1);
    advance(10);
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(read(INTSTAT), 1u);
    EXPECT_EQ(read(COUNTER), 0u);  // later periods read 0 for a tick, then 2000 down to 1
    advance(10);
    EXPECT_EQ(read(COUNTER), 2000u);
    write(INTSTAT, 0);  // writing 0 clears nothing
    EXPECT_EQ(levels[0], 1);
    write(INTSTAT, 1);
    EXPECT_EQ(levels[0], 0);
    advance(19990);
    EXPECT_EQ(levels[0], 0);
    advance(10);  // 2001 ticks after the first expiry
    EXPECT_EQ(levels[0], 1);

    // Clearing only the interrupt enable neither restarts the count nor lowers the line.
    advance(500);
    const uint32_t before = read(COUNTER);
    write(CONTROL, ENABLE | AUTO);
    EXPECT_EQ(read(COUNTER), before);
    EXPECT_EQ(levels[0], 1);
    write(INTSTAT, 1);
    EXPECT_EQ(levels[0], 0);

    // The second CPU's bank through its own window is separate.
    EXPECT_EQ(read_region(2, CONTROL), 0u);
    EXPECT_NE(levels[1], 1);
}

TEST_F(ArmMptimerTest, ResetLowersTheLine) {
    create_for_cpus("arm_mptimer", 1);
    write(LOAD, 10);
    write(CONTROL, ENABLE | IT);
    advance(1000);
    ASSERT_EQ(levels[0], 1);
    device_cold_reset(dev);
    EXPECT_EQ(read(INTSTAT), 0u);
    EXPECT_EQ(levels[0], 0);
}

TEST_F(ArmMptimerTest, ZeroLoadDependsOnThePrescaler) {
    create_for_cpus("arm_mptimer", 1);
    write(LOAD, 100);
    write(CONTROL, ENABLE | AUTO | IT);
    advance(20);
    write(LOAD, 0);  // no prescaler: stops, no interrupt
    advance(10000);
    EXPECT_EQ(read(INTSTAT), 0u);
    EXPECT_EQ(read(COUNTER), 0u);

    // With a prescaler of 9 (100 ns ticks), a zero auto-reload load interrupts every tick.
    write(CONTROL, ENABLE | AUTO | IT | 9 << 8);
    write(LOAD, 0);
    advance(20000);
    EXPECT_EQ(read(INTSTAT), 1u);
    write(INTSTAT, 1);
    advance(20000);
    EXPECT_EQ(read(INTSTAT), 1u);
}

TEST_F(ArmMptimerTest, OneShotAndPrescaledCounting) {
    create_for_cpus("arm_mptimer", 1);
    write(CONTROL, 4 << 8);  // 50 ns ticks, stopped
    write(LOAD, 10);
    write(CONTROL, ENABLE | IT | 4 << 8);
    advance(260);  // reads round up within a tick
    EXPECT_EQ(read(COUNTER), 5u);
    advance(250);
    EXPECT_EQ(levels[0], 1);
    advance(5000);
    EXPECT_EQ(read(COUNTER), 0u);  // one-shot stays at 0
    device_cold_reset(dev);
    EXPECT_EQ(read(CONTROL), 0u);
    EXPECT_EQ(read(LOAD), 0u);
}

}  // namespace
}  // namespace zova
