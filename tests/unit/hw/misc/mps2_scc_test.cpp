// The MPS2 serial communication controller: the remap line that swaps the boot memories follows CFG0 bit 0, also
// in a state loaded from a stream.

#include <gtest/gtest.h>

#include "base/util/error.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/sysbus.h"
#include "tests/unit/machine/device/sysbus_fixture.h"

namespace zova {
namespace {

constexpr hwaddr CFG0 = 0x000;

class Mps2SccTest : public SysBusDeviceTest {
protected:
    Mps2SccTest() {
        dev = sysbus_new("mps2-scc");
        sysbus_realize_and_unref(dev, &error_abort);
        IRQ* line = zova_allocate_irq([this](int, int level) { remap = level; }, 0);
        irqs.push_back(line);
        zdev_connect_gpio_out_named(dev, "remap", 0, line);
        device_cold_reset(dev);
        mr = sysbus_mmio_get_region(dev, 0);
    }
    int remap = -1;  ///< The last level of the remap line; -1 until it is driven.
};

TEST_F(Mps2SccTest, RemapFollowsCfg0WrittenAndLoaded) {
    write(CFG0, 1);
    EXPECT_EQ(read(CFG0), 1u);
    EXPECT_EQ(remap, 1);
    // A load drives the line from the state loaded, whatever reset left.
    remap = -1;
    save_reset_load();
    EXPECT_EQ(read(CFG0), 1u);
    EXPECT_EQ(remap, 1);
    write(CFG0, 0);
    EXPECT_EQ(remap, 0);
    remap = -1;
    save_reset_load();
    EXPECT_EQ(remap, 0);
}

}  // namespace
}  // namespace zova
