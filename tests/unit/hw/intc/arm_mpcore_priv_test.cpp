// The Cortex-A9 and Cortex-A15 private peripheral regions: the CPU check, the layout of the region and the
// forwarding of the shared interrupt inputs to the interrupt controller.

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/util/error.h"
#include "hw/intc/arm_gic.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "tests/unit/base/async/loop_fixture.h"

namespace zova {
namespace {

using MpcorePrivTest = MainLoopTest;

TEST_F(MpcorePrivTest, A9ClusterNeedsCortexA9) {
    // No CPU at all here, so none that is a Cortex-A9.
    SysBusDevice* dev = sysbus_new("a9mpcore_priv");
    LocalError err;
    EXPECT_FALSE(sysbus_realize_and_unref(dev, err.out()));
    EXPECT_STREQ(err.message(), "Cortex-A9MPCore peripheral can only use Cortex-A9 CPU");
}

TEST_F(MpcorePrivTest, A15LayoutWithoutVirtualizationAndInputForwarding) {
    SysBusDevice* dev = sysbus_new("a15mpcore_priv");
    zdev_prop_set_uint32(dev, "num-cpu", 2);
    sysbus_realize_and_unref(dev, &error_abort);
    MemoryRegion* container = sysbus_mmio_get_region(dev, 0);
    auto* gic = static_cast<GICState*>(object_resolve_path_component(dev, "gic"));
    ASSERT_NE(gic, nullptr);
    EXPECT_EQ(memory_region_size(container), 0x8000u);
    // Without EL2 on the CPU there are no virtual interface regions: the distributor and the CPU interface only.
    std::vector<std::pair<hwaddr, MemoryRegion*>> layout;
    for (MemoryRegion* sub : container->subregions) {
        layout.emplace_back(sub->addr, sub);
    }
    std::sort(layout.begin(), layout.end());
    const std::vector<std::pair<hwaddr, MemoryRegion*>> expected = {
        {0x1000, sysbus_mmio_get_region(gic, 0)},
        {0x2000, sysbus_mmio_get_region(gic, 1)},
    };
    EXPECT_EQ(layout, expected);

    EXPECT_EQ(gic->revision, 2);
    EXPECT_EQ(gic->num_irq, 160u);
    EXPECT_EQ(gic->num_cpu, 2u);
    zova_set_irq(zdev_get_gpio_in(dev, 5), 1);  // interrupt ID 37
    EXPECT_NE(gic->irq_state[37].level, 0);
    zova_set_irq(zdev_get_gpio_in(dev, 5), 0);
    EXPECT_EQ(gic->irq_state[37].level, 0);
    object_unparent(dev);
}

}  // namespace
}  // namespace zova
