// A reset of the timers that are otherwise left alone by one: each is set running with its line raised, and after
// the reset the lines are low, nothing is armed any more, and the registers read as they did at power-on.

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "machine/device/clock.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

using Writes = std::vector<std::pair<hwaddr, uint32_t>>;

struct ResetCase {
    const char* type;
    int lines;
    bool clocked;                      ///< has a clock input, connected to the 25 MHz source
    Writes start;                      ///< register writes that set a timer running with its interrupt enabled
    std::vector<int> up;               ///< the lines that are raised 1.5 s after the start
    Writes power_on;                   ///< registers and what they read at power-on
    hwaddr free_running = ~hwaddr{0};  ///< a counter that runs from power-on, so reads 0 only at the reset
};

void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.type; }

const ResetCase reset_cases[] = {
    // Periodic 32-bit timer A of one second, with a second register set beside it.
    {.type = "stellaris-gptm",
     .lines = 1,
     .clocked = true,
     .start = {{0x04, 2}, {0x08, 1}, {0x28, 25'000'000}, {0x30, 7}, {0x38, 3}, {0x18, 1}, {0x0c, 1}},
     .up = {0},
     .power_on = {{0x00, 0},
                  {0x04, 0},
                  {0x08, 0},
                  {0x0c, 0},
                  {0x18, 0},
                  {0x1c, 0},
                  {0x20, 0},
                  {0x28, 0},
                  {0x30, 0},
                  {0x38, 0}}},
    // Timer 0 down-counting with auto-reload at one second; timer 1 only loaded.
    {.type = "xlnx.xps-timer",
     .lines = 1,
     .start = {{0x04, 62'000'000}, {0x00, 0xd2}, {0x14, 5}, {0x1c, 9}},
     .up = {0},
     .power_on =
         {{0x00, 0}, {0x04, 0}, {0x08, 0xffffffff}, {0x0c, 0}, {0x10, 0}, {0x14, 0}, {0x18, 0xffffffff}, {0x1c, 0}}},
    // Both counters periodic at one second.
    {.type = "mss-timer",
     .lines = 2,
     .start = {{0x04, 100'000'000}, {0x0c, 5}, {0x1c, 100'000'000}, {0x24, 5}},
     .up = {0, 1},
     .power_on = {{0x00, 0},
                  {0x04, 0},
                  {0x08, 0},
                  {0x0c, 0},
                  {0x10, 0},
                  {0x14, 0},
                  {0x18, 0},
                  {0x1c, 0},
                  {0x24, 0},
                  {0x28, 0}}},
    // Counter 0 in interval mode, its interval interrupt enabled; counter 1 given a prescaler and a match.
    {.type = "cadence_ttc",
     .lines = 3,
     .start = {{0x24, 100}, {0x60, 1}, {0x0c, 2}, {0x04, 1}, {0x34, 5}, {0x70, 3}},
     .up = {0},
     .power_on = {{0x00, 0},
                  {0x04, 0},
                  {0x0c, 0x21},
                  {0x10, 0x21},
                  {0x18, 0},
                  {0x24, 0},
                  {0x34, 0},
                  {0x54, 0},
                  {0x58, 0},
                  {0x60, 0},
                  {0x70, 0}}},
    // The main counter from zero, its matches 0 and 1 near, match 2 and the watchdog far ahead.
    {.type = "pxa25x-timer",
     .lines = 4,
     .start =
         {{0x10, 0}, {0x1c, 0xf}, {0x00, 1000}, {0x04, 3'686'400}, {0x08, 0x7fffffff}, {0x0c, 0x7fffffff}, {0x18, 1}},
     .up = {0, 1},
     .power_on = {{0x00, 0}, {0x04, 0}, {0x08, 0}, {0x0c, 0}, {0x10, 0}, {0x14, 0}, {0x18, 0}, {0x1c, 0}, {0x20, 0}},
     .free_running = 0x10},
    // Channel 4 periodic at 32768 Hz, restarting at its match once a second, on the shared line.
    {.type = "pxa27x-timer",
     .lines = 5,
     .start = {{0x1c, 0x10}, {0xc0, 0x49}, {0x40, 0}, {0x80, 32768}},
     .up = {4},
     .power_on = {{0x10, 0}, {0x14, 0}, {0x1c, 0}, {0x40, 0}, {0x80, 0}, {0xc0, 0}},
     .free_running = 0x10},
    // Unit 0 periodic, 32-bit, at one second; unit 1 only loaded.
    {.type = "sp804",
     .lines = 1,
     .start = {{0x00, 1'000'000}, {0x08, 0xe2}, {0x20, 7}},
     .up = {0},
     .power_on = {{0x00, 0},
                  {0x04, 0},
                  {0x08, 0x20},
                  {0x10, 0},
                  {0x14, 0},
                  {0x20, 0},
                  {0x24, 0},
                  {0x28, 0x20},
                  {0x30, 0},
                  {0x34, 0}}},
    // Unit 1 periodic, 32-bit, at one second; unit 0 only loaded.
    {.type = "integrator_pit",
     .lines = 3,
     .start = {{0x000, 9}, {0x100, 1'000'000}, {0x108, 0xe2}},
     .up = {1},
     .power_on = {{0x000, 0}, {0x008, 0x20}, {0x100, 0}, {0x104, 0}, {0x108, 0x20}, {0x110, 0}, {0x208, 0x20}}},
};

class TimerResetTest : public ClockedSocTimerTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(TimerResetTest, StopsTheTimersLowersTheLinesAndRestoresTheRegisters) {
    const ResetCase& c = GetParam();
    create(c.type, c.lines, [&](SysBusDevice* d) {
        if (c.clocked) {
            zdev_connect_clock_in(d, "clk", clk);
        }
    });
    for (const auto& [offset, value] : c.start) {
        write(offset, value);
    }
    advance(1'500'000'000);
    std::vector<int> raised(size_t(c.lines), 0);
    for (int n : c.up) {
        raised[size_t(n)] = 1;
    }
    ASSERT_EQ(levels, raised);

    device_cold_reset(dev);
    EXPECT_EQ(levels, std::vector<int>(size_t(c.lines), 0));
    EXPECT_LT(zova_clock_deadline_all_ns(ZovaClockType::Virtual, TIMER_ATTR_ALL), 0) << "a timer is still armed";
    for (const auto& [offset, value] : c.power_on) {
        EXPECT_EQ(read(offset), value) << "offset 0x" << std::hex << offset;
    }
    const std::vector<int> before = rises;
    advance(10'000'000'000);
    EXPECT_EQ(levels, std::vector<int>(size_t(c.lines), 0));
    EXPECT_EQ(rises, before);
    for (const auto& [offset, value] : c.power_on) {
        if (offset != c.free_running) {
            EXPECT_EQ(read(offset), value) << "offset 0x" << std::hex << offset << " later";
        }
    }

    // The timer runs again as before once the guest sets it up.
    for (const auto& [offset, value] : c.start) {
        write(offset, value);
    }
    advance(1'500'000'000);
    EXPECT_EQ(levels, raised);
}

INSTANTIATE_TEST_SUITE_P(Devices, TimerResetTest, ::testing::ValuesIn(reset_cases), NameByDeviceType{});

}  // namespace
}  // namespace zova
