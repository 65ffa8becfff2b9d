// The platform bus: where dynamic devices' regions and interrupt outputs end up.

#include "machine/device/platform_bus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>

#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/fdt/device_tree.h"
#include "machine/memory/address_space.h"
#include "tests/unit/base/async/loop_fixture.h"

namespace zova {
namespace {

// Builds a platform bus with its window at 0xc000000, links gadgets of chosen region sizes and
// output counts to it, and checks the offsets and line numbers they receive. Sizes and counts are
// properties, set before realize because realize creates the regions and outputs from them;
// linking follows on the realized gadget. Running out of lines or window space ends the process,
// so those cases run in a child process. The last test has the bus described in a device tree and
// reads the node back.
struct Gadget : SysBusDevice {
    MemoryRegion regions[2];
    IRQ* irqs[3] = {};
    uint64_t size0 = 0x1000;
    uint64_t size1 = 0;
    uint32_t outputs = 1;
};

void gadget_realize(Gadget* s, Error**) {
    const uint64_t sizes[] = {s->size0, s->size1};
    // Stops at the first size of 0, so the default size1 gives a gadget one region, and a size0 of
    // 0 gives none whatever size1 says.
    for (int i = 0; i < 2 && sizes[i]; i++) {
        memory_region_init_with_ops(&s->regions[i], s, nullptr, s, "gadget", sizes[i]);
        sysbus_init_mmio(s, &s->regions[i]);
    }
    // `outputs` must not exceed 3, the number of slots in `irqs`.
    for (uint32_t i = 0; i < s->outputs; i++) {
        sysbus_init_irq(s, &s->irqs[i]);
    }
}

constexpr Property gadget_properties[] = {
    PROPERTY(Gadget, size0, "size0"),
    PROPERTY(Gadget, size1, "size1"),
    PROPERTY(Gadget, outputs, "outputs"),
};

void gadget_class_init(DeviceClass* dc, void*) {
    dc->realize = hook<gadget_realize>;
    device_class_set_props(dc, gadget_properties);
}

const TypeRegistration<Gadget> gadget_type{{
    .name = "test-gadget",
    .parent = TYPE_SYS_BUS_DEVICE,
    .class_init = hook<gadget_class_init>,
}};

// Returns a bus that is realized, mapped and connected. The creation reference is dropped on the
// way, so the caller ends the bus with object_unparent, not object_unref.
PlatformBusDevice* make_bus(uint32_t mmio_size, uint32_t num_irqs) {
    auto* pbus = zdev_new<PlatformBusDevice>(TYPE_PLATFORM_BUS_DEVICE);
    zdev_prop_set_uint32(pbus, "mmio_size", mmio_size);
    zdev_prop_set_uint32(pbus, "num_irqs", num_irqs);
    sysbus_realize_and_unref(pbus, &error_abort);
    // As a board does: the window in system memory, the lines to an interrupt controller.
    sysbus_mmio_map(pbus, 0, 0xc000000);
    for (uint32_t i = 0; i < num_irqs; i++) {
        // The lines have no handler: they give each output of the bus something to connect to, and
        // raising one has no effect.
        sysbus_connect_irq(pbus, int(i), zova_allocate_irq({}, int(i)));
    }
    return pbus;
}

// Leaves linking to the caller, which lets a test map or connect the gadget by hand first.
Gadget* make_gadget(uint64_t size0, uint64_t size1 = 0, uint32_t outputs = 1) {
    auto* s = zdev_new<Gadget>("test-gadget");
    zdev_prop_set_uint64(s, "size0", size0);
    zdev_prop_set_uint64(s, "size1", size1);
    zdev_prop_set_uint32(s, "outputs", outputs);
    sysbus_realize_and_unref(s, &error_abort);
    return s;
}

class PlatformBusTest : public MainLoopTest {
protected:
    PlatformBusTest() {
        static const bool created = (memory_map_create(), true);
        (void)created;
    }
};
using PlatformBusDeathTest = PlatformBusTest;

TEST_F(PlatformBusTest, RegionsAreAlignedAndLinesHandedOutInOrder) {
    PlatformBusDevice* pbus = make_bus(0x2000000, 4);
    Gadget* first = make_gadget(0x1000);
    Gadget* second = make_gadget(0x3000, 0x1000, 2);
    platform_bus_link_device(pbus, first);
    platform_bus_link_device(pbus, second);

    EXPECT_EQ(platform_bus_get_mmio_addr(pbus, first, 0), 0u);
    // 0x3000 is no power of two, and the region goes to a multiple of the next one, 0x4000. Offset
    // 0 is taken by the first gadget.
    EXPECT_EQ(platform_bus_get_mmio_addr(pbus, second, 0), 0x4000u);
    // The smaller region fills the gap that alignment left between 0x1000 and 0x4000.
    EXPECT_EQ(platform_bus_get_mmio_addr(pbus, second, 1), 0x1000u);
    EXPECT_EQ(platform_bus_get_irqn(pbus, first, 0), 0);
    EXPECT_EQ(platform_bus_get_irqn(pbus, second, 1), 2);

    // What is mapped or connected already keeps its place.
    Gadget* third = make_gadget(0x1000);
    sysbus_connect_irq(third, 0, pbus->irqs[3]);
    // Offset 0x2000 is still free and lower, so finding 0x10000 afterwards shows that linking did
    // not move the region.
    memory_region_attach_subregion(&pbus->mmio, 0x10000, &third->regions[0]);
    platform_bus_link_device(pbus, third);
    EXPECT_EQ(platform_bus_get_mmio_addr(pbus, third, 0), 0x10000u);
    EXPECT_EQ(platform_bus_get_irqn(pbus, third, 0), 3);
    // The gadgets go before the bus, whose container their regions lie in.
    for (Device* dev : std::initializer_list<Device*>{third, second, first, pbus}) {
        object_unparent(dev);
    }
}

// A device that goes takes its region out of system memory, where it would answer its addresses for good.
TEST_F(PlatformBusTest, AMappedDeviceThatGoesLeavesSystemMemory) {
    Gadget* gadget = make_gadget(0x1000);
    sysbus_mmio_map(gadget, 0, 0xd000000);
    const auto mapped = [&] { return std::ranges::count(get_system_memory_root()->subregions, &gadget->regions[0]); };
    EXPECT_EQ(mapped(), 1);
    // Keeps the gadget's memory valid past the unparent, since the second count still compares
    // against the address of its region.
    object_ref(gadget);
    object_unparent(gadget);
    EXPECT_EQ(mapped(), 0);
    object_unref(gadget);
}

// Each block makes its own bus because the statement runs in a child process; nothing is left to
// unparent here. The first asks for 3 lines of 2.
TEST_F(PlatformBusDeathTest, RunningOutEndsTheProgram) {
    EXPECT_EXIT(
        {
            PlatformBusDevice* pbus = make_bus(0x10000, 2);
            platform_bus_link_device(pbus, make_gadget(0x1000, 0, 3));
        },
        testing::ExitedWithCode(1), "Platform Bus: Can not fit IRQ line");
    // A region must fit in the window as a whole.
    EXPECT_EXIT(
        {
            PlatformBusDevice* pbus = make_bus(0x3000, 2);
            platform_bus_link_device(pbus, make_gadget(0x4000));
        },
        testing::ExitedWithCode(1), "Platform Bus: Can not fit MMIO region of size 4000");
    // 0x5000 bytes remain free after the first gadget, but not at a usable place: offset 0 is
    // taken, and a region of 0x3000 at 0x4000 would end at 0x7000, beyond the window's 0x6000.
    EXPECT_EXIT(
        {
            PlatformBusDevice* pbus = make_bus(0x6000, 2);
            platform_bus_link_device(pbus, make_gadget(0x1000));
            platform_bus_link_device(pbus, make_gadget(0x3000));
        },
        testing::ExitedWithCode(1), "Platform Bus: Can not fit MMIO region of size 3000");
}

TEST_F(PlatformBusDeathTest, DeviceTreeNodes) {
    PlatformBusDevice* pbus = make_bus(0x2000000, 4);
    pbus->id = TYPE_PLATFORM_BUS_DEVICE;
    DeviceTree fdt = create_device_tree();
    zova_fdt_add_subnode(&fdt, "/intc");
    // The bus node names its interrupt parent by phandle, so the controller's node needs one
    // before the bus is described.
    zova_fdt_setprop_cell(&fdt, "/intc", "phandle", 1);
    platform_bus_add_all_fdt_nodes(&fdt, "/intc", 0xc000000, 0x2000000, 112);

    int length = 0;
    const auto* ranges =
        static_cast<const uint8_t*>(zova_fdt_getprop(&fdt, "/platform-bus@c000000", "ranges", &length, &error_abort));
    // Four 32-bit cells: the child address 0, the parent address as a high and a low word, and the
    // window's size.
    ASSERT_EQ(length, 16);
    EXPECT_EQ(load_be<uint32_t>(ranges), 0u);
    EXPECT_EQ(load_be<uint32_t>(ranges + 4), 0u);
    EXPECT_EQ(load_be<uint32_t>(ranges + 8), 0xc000000u);
    EXPECT_EQ(load_be<uint32_t>(ranges + 12), 0x2000000u);
    zova_fdt_getprop(&fdt, "/platform-bus@c000000", "compatible", &length, &error_abort);
    EXPECT_EQ(length, 25);
    EXPECT_EQ(zova_fdt_getprop_cell(&fdt, "/platform-bus@c000000", "#address-cells", nullptr, &error_abort), 1u);
    EXPECT_NE(zova_fdt_getprop_cell(&fdt, "/platform-bus@c000000", "interrupt-parent", nullptr, &error_abort), 0u);

    // A user's device of a type that has no node builder cannot be described.
    EXPECT_EXIT(
        {
            auto* gadget = zdev_new<Gadget>("test-gadget");
            object_property_add_child(container_get(zdev_get_machine(), "/peripheral-anon"), "gadget", gadget);
            sysbus_realize_and_unref(gadget, &error_abort);
            DeviceTree other = create_device_tree();
            zova_fdt_add_subnode(&other, "/intc");
            zova_fdt_setprop_cell(&other, "/intc", "phandle", 1);
            platform_bus_add_all_fdt_nodes(&other, "/intc", 0xc000000, 0x2000000, 112);
        },
        testing::ExitedWithCode(1), "Device test-gadget can not be dynamically instantiated");
    // The gadget of the exit case lived in the child process, so the bus is all there is to
    // remove.
    object_unparent(pbus);
}

}  // namespace
}  // namespace zova
