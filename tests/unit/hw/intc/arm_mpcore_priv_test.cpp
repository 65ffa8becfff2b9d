// The Cortex-A9 and Cortex-A15 private peripheral regions: the CPU check, the layout of the region and the
// forwarding of the shared interrupt inputs to the interrupt controller.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/async/rcu.h"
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
    // It goes, and its controller's saved state with it, which a full save of a later case would hold.
    object_unparent(dev);
    rcu_drain_callbacks();
}

}  // namespace
}  // namespace zova

namespace zova {
namespace {

std::vector<std::pair<hwaddr, MemoryRegion*>> layout_of(MemoryRegion* container) {
    std::vector<std::pair<hwaddr, MemoryRegion*>> layout;
    for (MemoryRegion* sub : container->subregions) {
        layout.emplace_back(sub->addr, sub);
    }
    std::sort(layout.begin(), layout.end());
    return layout;
}

// Its interrupt controller, timers and SCU are members of its record and children on the system bus, which lets
// go of them only after a grace period: the region's memory must last until then.
TEST_F(MpcorePrivTest, ARegionWithMembersOnTheSystemBusCanBeRemoved) {
    for (int round = 0; round < 2; round++) {
        SysBusDevice* dev = sysbus_new("arm11mpcore_priv");
        zdev_prop_set_uint32(dev, "num-cpu", 2);
        sysbus_realize_and_unref(dev, &error_abort);
        object_unparent(dev);
        rcu_drain_callbacks();
    }
}

TEST_F(MpcorePrivTest, Arm11PrivateRegionWithFourCpus) {
    SysBusDevice* dev = sysbus_new("arm11mpcore_priv");
    zdev_prop_set_uint32(dev, "num-cpu", 4);
    sysbus_realize_and_unref(dev, &error_abort);
    auto* gic = static_cast<GICState*>(object_resolve_path_component(dev, "gic"));
    auto* timer = static_cast<SysBusDevice*>(object_resolve_path_component(dev, "mptimer"));
    auto* wdt = static_cast<SysBusDevice*>(object_resolve_path_component(dev, "wdtimer"));
    auto* scu = static_cast<SysBusDevice*>(object_resolve_path_component(dev, "scu"));
    ASSERT_TRUE(gic && timer && wdt && scu);
    EXPECT_EQ(gic->revision, 0);
    EXPECT_EQ(gic->num_priority_bits, 4u);
    std::vector<std::pair<hwaddr, MemoryRegion*>> expected = {{0x0, sysbus_mmio_get_region(scu, 0)}};
    for (int i = 0; i <= 4; i++) {
        expected.emplace_back(0x100 + 0x100 * i, sysbus_mmio_get_region(gic, i + 1));
        expected.emplace_back(0x600 + 0x100 * i, sysbus_mmio_get_region(timer, i));
        expected.emplace_back(0x620 + 0x100 * i, sysbus_mmio_get_region(wdt, i));
    }
    expected.emplace_back(0x1000, sysbus_mmio_get_region(gic, 0));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(layout_of(sysbus_mmio_get_region(dev, 0)), expected);
    // CPU 2's private timer drives its PPI 29: input 32 + 2 * 32 + 29 after the 32 shared ones.
    EXPECT_EQ(sysbus_get_connected_irq(timer, 2), zdev_get_gpio_in(gic, 32 + 64 + 29));
    EXPECT_EQ(sysbus_get_connected_irq(wdt, 2), zdev_get_gpio_in(gic, 32 + 64 + 30));
    object_unparent(dev);
    rcu_drain_callbacks();
}

TEST_F(MpcorePrivTest, RealViewMpcoreRoutesTheBoardInterrupts) {
    SysBusDevice* dev = sysbus_new("realview_mpcore");
    sysbus_realize_and_unref(dev, &error_abort);
    auto* priv = static_cast<SysBusDevice*>(object_resolve_path_component(dev, "a11priv"));
    ASSERT_NE(priv, nullptr);
    auto* priv_gic = static_cast<GICState*>(object_resolve_path_component(priv, "gic"));
    std::vector<GICState*> gics;
    for (int n = 0; n < 4; n++) {
        auto* rv = static_cast<SysBusDevice*>(object_resolve_path_component(dev, "gic[" + std::to_string(n) + "]"));
        ASSERT_NE(rv, nullptr);
        gics.push_back(static_cast<GICState*>(object_resolve_path_component(rv, "gic")));
        EXPECT_EQ(gics.back()->num_irq, 96u);
        // Each controller's output goes to an input of the MPCore's own.
        EXPECT_EQ(sysbus_get_connected_irq(rv, 0), zdev_get_gpio_in(priv, 10 + n));
    }
    zova_set_irq(zdev_get_gpio_in(dev, 19), 1);
    for (GICState* g : gics) {
        EXPECT_NE(g->irq_state[32 + 19].level, 0);
    }
    EXPECT_NE(priv_gic->irq_state[32 + 0].level, 0);
    zova_set_irq(zdev_get_gpio_in(dev, 19), 0);
    zova_set_irq(zdev_get_gpio_in(dev, 40), 1);
    for (GICState* g : gics) {
        EXPECT_NE(g->irq_state[32 + 40].level, 0);
    }
    for (int i = 32; i < 64; i++) {
        EXPECT_EQ(priv_gic->irq_state[i].level, 0) << i;
    }
    // It goes, and takes the controllers that it mapped out of system memory.
    object_unparent(dev);
    rcu_drain_callbacks();
}

}  // namespace
}  // namespace zova
