// The Xilinx XPS timer: counting down and up, auto-reload, the interrupt flag and its line, the size of the
// region with one timer, and the refused timer count.

#include "base/util/error.h"
#include "machine/device/properties.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

constexpr hwaddr TCSR = 0x0, TLR = 0x4, TCR = 0x8;
constexpr uint32_t UDT = 1 << 1, ARHT = 1 << 4, ENIT = 1 << 6, ENT = 1 << 7, TINT = 1 << 8;

class XpsTimerTest : public SocTimerTest {
protected:
    void make(uint8_t one_timer_only, uint32_t freq = 62'000'000) {
        create("xlnx.xps-timer", 1, [&](SysBusDevice* d) {
            zdev_prop_set_uint8(d, "one-timer-only", one_timer_only);
            if (freq != 62'000'000) {
                zdev_prop_set_uint32(d, "clock-frequency", freq);
            }
        });
    }
};

TEST_F(XpsTimerTest, DownCounterRaisesAfterItsLoadValue) {
    make(1);
    EXPECT_EQ(memory_region_size(mr), 16u);
    EXPECT_FALSE(memory_region_access_ok(mr, TCSR, 1, true, MEMTXATTRS_UNSPECIFIED));
    write(TLR, 62'000'000);
    write(TCSR, ENT | ENIT | UDT);
    EXPECT_EQ(read(TCSR), ENT | ENIT | UDT);
    advance(999'999'000);
    EXPECT_EQ(levels[0], 0);
    advance(1'000);
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(read(TCSR) & TINT, TINT);
    EXPECT_EQ(read(TCR), 0u);
    write(TCR, 1234);  // stored, but reads show the count
    EXPECT_EQ(read(TCR), 0u);
    write(TCSR, ENIT | UDT);
    EXPECT_EQ(levels[0], 0);
    EXPECT_EQ(read(TCSR), ENIT | UDT);
}

TEST_F(XpsTimerTest, UpCounterPresentsTheComplement) {
    make(0, 50'000'000);  // 20 ns a tick
    EXPECT_EQ(memory_region_size(mr), 32u);
    write(0x10 + TLR, 0xFFFFFF00);
    write(0x10 + TCSR, ENT | ENIT);
    EXPECT_EQ(read(0x10 + TCR), 0xFFFFFF00u);
    advance(100 * 20);
    EXPECT_EQ(read(0x10 + TCR), 0xFFFFFF00u + 100);
    advance(0xFE * 20 - 100 * 20);
    EXPECT_EQ(levels[0], 0);
    advance(20);
    EXPECT_EQ(levels[0], 1);
    // The first timer's registers are its own.
    EXPECT_EQ(read(TCSR), 0u);
}

TEST_F(XpsTimerTest, AutoReloadKeepsFiringUntilSoftwareWrites) {
    make(0);
    write(TLR, 62);  // one microsecond
    write(TCSR, ENT | ENIT | UDT | ARHT);
    advance(1000);
    EXPECT_EQ(levels[0], 1);
    write(TCSR, ENIT | UDT | ARHT);  // clears the flag; the timer goes on without the enable bit
    EXPECT_EQ(levels[0], 0);
    advance(1000);
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(read(TCSR) & TINT, TINT);
    // Without the interrupt enable the flag is set but the line stays low.
    write(TCSR, UDT | ARHT);
    advance(1000);
    EXPECT_EQ(read(TCSR) & TINT, TINT);
    EXPECT_EQ(levels[0], 0);
}

TEST_F(XpsTimerTest, BadTimerCountOrFrequencyIsRefused) {
    SysBusDevice* d = sysbus_new("xlnx.xps-timer");
    zdev_prop_set_uint8(d, "one-timer-only", 2);
    LocalError err;
    EXPECT_FALSE(sysbus_realize_and_unref(d, err.out()));
    ASSERT_TRUE(err);
    EXPECT_STREQ(error_message_text(err.get()), "xlnx.xps-timer: one-timer-only must be 0 or 1, not 2");
    object_unparent(d);

    d = sysbus_new("xlnx.xps-timer");
    zdev_prop_set_uint32(d, "clock-frequency", 0);
    err.reset();
    EXPECT_FALSE(sysbus_realize_and_unref(d, err.out()));
    EXPECT_STREQ(error_message_text(err.get()), "xlnx.xps-timer: clock-frequency must not be 0");
    object_unparent(d);
}

}  // namespace
}  // namespace zova
