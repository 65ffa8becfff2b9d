// The CMSDK APB timer and dual timer and the SSE system timer: their interrupt lines across a reset.

#include "base/util/error.h"
#include "base/zom/property.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

using CmsdkApbTimersTest = ClockedSocTimerTest;

TEST_F(CmsdkApbTimersTest, TimerResetLowersItsLine) {
    constexpr hwaddr CTRL = 0x00, VALUE = 0x04, RELOAD = 0x08, INTSTATUS = 0x0c;
    constexpr uint32_t EN = 1, IRQEN = 8;
    create("cmsdk-apb-timer", 1, [this](SysBusDevice* d) { zdev_connect_clock_in(d, "pclk", clk); });
    write(RELOAD, 1000);  // 40 us at 25 MHz
    write(VALUE, 1000);
    write(CTRL, EN | IRQEN);
    advance(100'000);
    ASSERT_EQ(read(INTSTATUS), 1u);
    ASSERT_EQ(levels[0], 1);
    device_cold_reset(dev);
    EXPECT_EQ(read(INTSTATUS), 0u);
    EXPECT_EQ(levels[0], 0);
}

TEST_F(CmsdkApbTimersTest, DualTimerResetLowersItsLines) {
    constexpr hwaddr TIMERITCR = 0xf00, TIMERITOP = 0xf04;
    create("cmsdk-apb-dualtimer", 3, [this](SysBusDevice* d) { zdev_connect_clock_in(d, "TIMCLK", clk); });
    // The integration test mode drives both modules' lines and with them the combined one.
    write(TIMERITCR, 1);
    write(TIMERITOP, 3);
    ASSERT_EQ(levels, (std::vector<int>{1, 1, 1}));
    device_cold_reset(dev);
    EXPECT_EQ(levels, (std::vector<int>{0, 0, 0}));
}

TEST_F(CmsdkApbTimersTest, SseTimerResetLowersItsLine) {
    constexpr hwaddr CNTP_CTL = 0x02c;
    constexpr uint32_t ENABLE = 1;
    SysBusDevice* counter = sysbus_new("sse-counter");
    zdev_connect_clock_in(counter, "CLK", clk);
    ASSERT_TRUE(sysbus_realize_and_unref(counter, &error_abort));
    create("sse-timer", 1,
           [counter](SysBusDevice* d) { object_property_set_link(d, "counter", counter, &error_abort); });
    write(CNTP_CTL, ENABLE);  // the compare value 0 is reached at once
    ASSERT_EQ(levels[0], 1);
    device_cold_reset(dev);
    EXPECT_EQ(levels[0], 0);
    drop_device();
    object_unparent(counter);
}

}  // namespace
}  // namespace zova
