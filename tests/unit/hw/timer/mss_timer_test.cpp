// The SmartFusion2 system timer: periodic and one-shot counting, the background load, the enable bit that
// freezes and restarts the count, and saved state.

#include "machine/device/properties.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

enum : hwaddr { VAL = 0x00, LOADVAL = 0x04, BGLOADVAL = 0x08, CTRL = 0x0c, RIS = 0x10, MIS = 0x14, TIMER1 = 0x18 };
constexpr uint32_t ENBL = 1, ONESHOT = 2, INTR = 4;
constexpr int64_t SECOND = 1'000'000'000;

class MssTimerTest : public SocTimerTest {
protected:
    void SetUp() override { create("mss-timer", 2); }
};

TEST_F(MssTimerTest, PeriodicInterruptsEverySecond) {
    write(LOADVAL, 100000000);
    write(CTRL, ENBL | INTR);
    advance(SECOND - 1);
    EXPECT_EQ(levels[0], 0);
    advance(1);
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(read(MIS), 1u);
    write(RIS, 1);
    EXPECT_EQ(levels[0], 0);
    advance(SECOND);
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(rises[0], 2);
    EXPECT_EQ(rises[1], 0);

    // The background load is taken at the next reload, which then counts from it.
    write(RIS, 1);
    advance(SECOND / 2);
    write(BGLOADVAL, 50000000);
    EXPECT_EQ(read(LOADVAL), 50000000u);
    advance(SECOND / 2);
    EXPECT_EQ(rises[0], 3);
    write(RIS, 1);
    advance(SECOND / 2);
    EXPECT_EQ(rises[0], 4);
}

TEST_F(MssTimerTest, OneShotStopsAtZeroAndEnableRestartsFromTheLoad) {
    write(TIMER1 + LOADVAL, 1000);
    write(TIMER1 + CTRL, ENBL | ONESHOT | INTR);
    advance(10'000);
    EXPECT_EQ(levels[1], 1);
    EXPECT_EQ(read(TIMER1 + VAL), 0u);
    advance(100'000);
    EXPECT_EQ(rises[1], 1);
    EXPECT_EQ(levels[1], 1);  // up until the status is cleared
    write(TIMER1 + RIS, 0);
    EXPECT_EQ(levels[1], 1);
    write(TIMER1 + RIS, 1);
    EXPECT_EQ(levels[1], 0);

    write(LOADVAL, 1000);
    write(CTRL, ENBL);
    advance(4'000);
    write(CTRL, 0);
    const uint32_t frozen = read(VAL);
    EXPECT_EQ(frozen, 600u);
    advance(100'000);
    EXPECT_EQ(read(VAL), frozen);
    write(CTRL, ENBL);
    EXPECT_EQ(read(VAL), 1000u);
    EXPECT_EQ(read(RIS), 0u);  // no interrupt enable: the status is set, the line stays low
    advance(10'000);
    EXPECT_EQ(read(RIS), 1u);
    EXPECT_EQ(read(MIS), 0u);
    EXPECT_EQ(levels[0], 0);
    write(VAL, 5);
    write(MIS, 5);
}

TEST_F(MssTimerTest, SavedStateKeepsTheCountAndRegisters) {
    write(LOADVAL, 100000000);
    write(CTRL, ENBL | INTR);
    advance(SECOND / 4);
    save_reset_load();
    EXPECT_EQ(read(CTRL), ENBL | INTR);
    EXPECT_EQ(read(VAL), 75000000u);
    advance(3 * SECOND / 4);
    EXPECT_EQ(levels[0], 1);
}

class MssTimerFrequencyTest : public SocTimerTest {};

TEST_F(MssTimerFrequencyTest, CountsAtTheRealizedFrequency) {
    create("mss-timer", 2, [](SysBusDevice* d) { zdev_prop_set_uint32(d, "clock-frequency", 1000); });
    write(LOADVAL, 10);
    write(CTRL, ENBL | INTR);
    advance(SECOND / 200);
    EXPECT_EQ(read(VAL), 5u);
    advance(SECOND / 200 - 1);
    EXPECT_EQ(levels[0], 0);
    advance(1);
    EXPECT_EQ(levels[0], 1);
}

}  // namespace
}  // namespace zova
