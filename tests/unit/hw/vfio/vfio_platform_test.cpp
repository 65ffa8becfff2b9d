// vfio-platform against the stand-in VFIO kernel: realize and its errors, the compatible strings, the regions as
// MMIO regions, and interrupts injected from the host's eventfds and ended by the guest's next access.

#include "hw/vfio/platform.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/async/aio_context.h"
#include "base/async/big_lock.h"
#include "base/async/main_loop.h"
#include "base/async/rcu.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "machine/device/irq.h"
#include "machine/device/platform_bus.h"
#include "machine/device/properties.h"
#include "machine/fdt/device_tree.h"
#include "machine/memory/address_space.h"
#include "machine/memory/target_page.h"
#include "tests/unit/hw/vfio/fake_vfio_extras.h"

namespace zova {
namespace {

struct VfioPlatform : testing::Test {
    BigLockGuard lock;
    FakeVfioKernel kernel;
    FakeVfioExtras extras{kernel};
    std::vector<int> levels = std::vector<int>(4, 0);
    std::vector<IRQ*> lines;

    VfioPlatform() {
        static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
        (void)memory_ready;
        extras.add_platform_device();
        lines = zova_allocate_irqs({set_level, this}, 4);
    }
    ~VfioPlatform() override { zova_free_irqs(&lines); }
    static void set_level(VfioPlatform* t, int n, int level) { t->levels[size_t(n)] = level; }

    VFIOPlatformDevice* add(const char* type, std::vector<std::pair<const char*, std::string>> props,
                            LocalError* err = nullptr) {
        LocalError local;
        err = err ? err : &local;
        SysBusDevice* dev = sysbus_new(type);
        for (auto& [name, value] : props) {
            EXPECT_TRUE(object_property_parse(dev, name, value.c_str(), &error_abort));
        }
        if (!sysbus_realize_and_unref(dev, err->out())) {
            object_unparent(dev);  // the bus held it
            rcu_drain_callbacks();
            return nullptr;
        }
        return VFIO_PLATFORM_DEVICE(dev);
    }
    void remove(VFIOPlatformDevice* vdev) {
        object_unparent(vdev);
        rcu_drain_callbacks();
    }
    /// Wires the outputs as the platform bus does, which starts the host's signalling.
    void connect(VFIOPlatformDevice* vdev) {
        for (int n = 0; sysbus_has_irq(vdev, n); n++) {
            sysbus_connect_irq(vdev, n, lines[size_t(n)]);
        }
    }
    /// The host raises interrupt `pin`, and the main loop takes it.
    void fire(uint32_t pin) {
        ASSERT_TRUE(extras.platform_irq_fd.count(pin));
        const uint64_t one = 1;
        ASSERT_EQ(write(extras.platform_irq_fd[pin], &one, sizeof(one)), ssize_t(sizeof(one)));
        while (aio_poll(iohandler_get_aio_context(), false)) {
        }
    }
    static bool mapped(VFIOPlatformDevice* vdev) { return vdev->regions[0]->mmaps[0]->mem.enabled; }
};

TEST_F(VfioPlatform, RealizeErrors) {
    const std::string path = "/sys/bus/platform/devices/fff51000.ethernet";
    struct Case {
        const char* type;
        std::vector<std::pair<const char*, std::string>> props;
        const char* message;
    };
    const Case cases[] = {
        {TYPE_VFIO_PLATFORM, {}, "vfio error: wrong host device name"},
        {TYPE_VFIO_CALXEDA_XGMAC, {{"host", "a/b"}}, "vfio a/b: wrong host device name"},
        {TYPE_VFIO_PLATFORM,
         {{"host", "nope"}},
         "vfio nope: failed to get the sysfs host device file status: No such file or directory"},
    };
    for (const Case& c : cases) {
        LocalError err;
        EXPECT_FALSE(add(c.type, c.props, &err));
        EXPECT_STREQ(err.message(), c.message);
    }
    // The iommu_group link is missing.
    extras.platform_group_link = "";
    LocalError err;
    std::string saved = extras.platform_name;
    extras.platform_name = "other";
    EXPECT_FALSE(add(TYPE_VFIO_PLATFORM, {{"host", "other"}}, &err));
    EXPECT_STREQ(err.message(), "vfio other: no iommu_group found: No such file or directory");
    extras.platform_name = saved;
    extras.platform_group_link = "../../../../kernel/iommu_groups/21";

    // A second device for one host device; with both names given, sysfsdev names it.
    VFIOPlatformDevice* vdev = add(TYPE_VFIO_PLATFORM, {{"host", "ignored"}, {"sysfsdev", path}});
    ASSERT_TRUE(vdev);
    EXPECT_EQ(vdev->vbasedev.name, "fff51000.ethernet");
    err.reset();
    EXPECT_FALSE(add(TYPE_VFIO_PLATFORM, {{"host", "fff51000.ethernet"}}, &err));
    EXPECT_STREQ(err.message(), "vfio fff51000.ethernet: device is already attached");
    remove(vdev);
    EXPECT_TRUE(kernel.open_fds.empty());
}

TEST_F(VfioPlatform, CompatibleStringsAndRegions) {
    VFIOPlatformDevice* vdev = add(TYPE_VFIO_PLATFORM, {{"host", "fff51000.ethernet"}});
    ASSERT_TRUE(vdev);
    EXPECT_EQ(vdev->compat, std::string("calxeda,hb-xgmac\0vendor,other\0", 30));
    EXPECT_EQ(vdev->num_compat, 2u);
    EXPECT_EQ(extras.compat_reads, 2);  // the contents, then the end
    // Each region is an MMIO region of the device, in index order, mapped directly.
    ASSERT_EQ(vdev->num_mmio, 2);
    EXPECT_EQ(memory_region_size(vdev->mmio[1].memory), 0x2000u);
    EXPECT_STREQ(memory_region_get_name(vdev->mmio[0].memory), "VFIO fff51000.ethernet region 0\n");
    EXPECT_TRUE(mapped(vdev));
    EXPECT_EQ(vdev->intp_list.size(), 2u);
    EXPECT_EQ(vdev->intp_list.front()->pin, 1);   // newest first
    EXPECT_TRUE(vdev->intp_list.back()->unmask);  // pin 0 is automasked
    EXPECT_FALSE(vdev->intp_list.front()->unmask);
    remove(vdev);

    // The subtypes know their compatible string and never ask the host.
    extras.compat_reads = 0;
    for (const char* type : {TYPE_VFIO_CALXEDA_XGMAC, TYPE_VFIO_AMD_XGBE}) {
        vdev = add(type, {{"host", "fff51000.ethernet"}, {"x-no-mmap", "on"}});
        ASSERT_TRUE(vdev);
        EXPECT_EQ(vdev->num_compat, 1u);
        EXPECT_EQ(vdev->compat.back(), '\0');
        EXPECT_TRUE(vdev->regions[0]->mmaps.empty());
        remove(vdev);
    }
    EXPECT_EQ(extras.compat_reads, 0);
}

TEST_F(VfioPlatform, InterruptsOneAtATimeWithTheSlowPathUntilTheyEnd) {
    VFIOPlatformDevice* vdev = add(TYPE_VFIO_PLATFORM, {{"host", "fff51000.ethernet"}});
    ASSERT_TRUE(vdev);
    connect(vdev);
    ASSERT_EQ(extras.platform_irq_fd.size(), 2u);

    fire(0);
    EXPECT_EQ(levels[0], 1);
    EXPECT_FALSE(mapped(vdev));  // the next access must be seen
    EXPECT_TRUE(timer_pending(&vdev->mmap_timer));
    // The second waits for the end of the first.
    fire(1);
    EXPECT_EQ(levels[1], 0);
    EXPECT_EQ(vdev->intp_list.front()->state, VFIOIRQState::Pending);
    // The guest's access ends the first, which is unmasked on the host, and injects the second.
    vfio_region_read(vdev->regions[0].get(), 0, 4);
    EXPECT_EQ(levels[0], 0);
    EXPECT_EQ(levels[1], 1);
    EXPECT_EQ(extras.platform_unmasks, (std::vector<uint32_t>{0}));
    // While one is active the timer keeps the slow path; once none is, the mappings return.
    vdev->mmap_timer.callback();
    EXPECT_FALSE(mapped(vdev));
    EXPECT_TRUE(timer_pending(&vdev->mmap_timer));
    vfio_region_write(vdev->regions[1].get(), 0, 1, 4);
    EXPECT_EQ(levels[1], 0);
    EXPECT_EQ(extras.platform_unmasks.size(), 1u);  // pin 1 is not automasked
    vdev->mmap_timer.callback();
    EXPECT_TRUE(mapped(vdev));
    remove(vdev);

    // With no timeout the slow path stays.
    vdev = add(TYPE_VFIO_PLATFORM, {{"host", "fff51000.ethernet"}, {"mmap-timeout-ms", "0"}});
    ASSERT_TRUE(vdev);
    connect(vdev);
    fire(1);
    EXPECT_FALSE(timer_pending(&vdev->mmap_timer));
    vfio_region_read(vdev->regions[0].get(), 0, 4);
    EXPECT_EQ(levels[1], 0);
    EXPECT_FALSE(mapped(vdev));
    remove(vdev);
}

/// Unrealized, the device gives the host device back; realized again, it takes it anew, and its regions come back
/// where the board had mapped them and its outputs wired as they were.
TEST_F(VfioPlatform, RealizedAgainComesBackMappedAndWired) {
    VFIOPlatformDevice* vdev = add(TYPE_VFIO_PLATFORM, {{"host", "fff51000.ethernet"}});
    ASSERT_TRUE(vdev);
    sysbus_mmio_map(vdev, 0, 0x10000);
    sysbus_mmio_map(vdev, 1, 0x20000);
    connect(vdev);
    for (int round = 0; round < 3; round++) {
        ASSERT_TRUE(object_property_set_bool(vdev, "realized", false, &error_abort));
        rcu_drain_callbacks();
        EXPECT_TRUE(kernel.open_fds.empty());
        EXPECT_EQ(vdev->num_mmio, 0);
        ASSERT_TRUE(object_property_set_bool(vdev, "realized", true, &error_abort));
    }
    ASSERT_EQ(vdev->num_mmio, 2);
    EXPECT_EQ(vdev->mmio[0].addr, 0x10000u);
    EXPECT_EQ(vdev->mmio[1].memory->container, get_system_memory_root());
    EXPECT_EQ(memory_region_size(vdev->mmio[1].memory), 0x2000u);
    EXPECT_TRUE(mapped(vdev));
    EXPECT_EQ(sysbus_get_connected_irq(vdev, 1), lines[1]);
    fire(1);
    EXPECT_EQ(levels[1], 1);
    remove(vdev);
    EXPECT_TRUE(kernel.open_fds.empty());
}

/// The cells of a property, as numbers.
std::vector<uint32_t> cells(DeviceTree* fdt, const char* node, const char* prop) {
    int length = 0;
    const auto* bytes = static_cast<const uint8_t*>(zova_fdt_getprop(fdt, node, prop, &length, &error_abort));
    std::vector<uint32_t> out;
    for (int i = 0; i + 4 <= length; i += 4) {
        out.push_back(load_be<uint32_t>(bytes + i));
    }
    return out;
}

TEST_F(VfioPlatform, PlatformBusPlacesAndDescribesTheDevice) {
    auto* pbus = zdev_new<PlatformBusDevice>(TYPE_PLATFORM_BUS_DEVICE);
    zdev_prop_set_uint32(pbus, "mmio_size", 0x2000000);
    zdev_prop_set_uint32(pbus, "num_irqs", 8);
    pbus->id = TYPE_PLATFORM_BUS_DEVICE;
    sysbus_realize_and_unref(pbus, &error_abort);
    sysbus_mmio_map(pbus, 0, 0xc000000);
    for (uint32_t i = 0; i < 8; i++) {
        sysbus_connect_irq(pbus, int(i), zova_allocate_irq({}, int(i)));
    }
    SysBusDevice* dev = sysbus_new(TYPE_VFIO_CALXEDA_XGMAC);
    EXPECT_TRUE(object_property_parse(dev, "host", "fff51000.ethernet", &error_abort));
    object_property_add_child(container_get(zdev_get_machine(), "/peripheral-anon"), "xgmac", dev);
    sysbus_realize_and_unref(dev, &error_abort);
    platform_bus_link_device(pbus, dev);
    EXPECT_EQ(extras.platform_irq_fd.size(), 2u);  // linking the outputs started the host's signalling

    DeviceTree fdt = create_device_tree();
    zova_fdt_add_subnode(&fdt, "/intc");
    zova_fdt_setprop_cell(&fdt, "/intc", "phandle", 1);
    platform_bus_add_all_fdt_nodes(&fdt, "/intc", 0xc000000, 0x2000000, 112);
    const char* node = "/platform-bus@c000000/fff51000.ethernet@0";
    int length = 0;
    EXPECT_STREQ(static_cast<const char*>(zova_fdt_getprop(&fdt, node, "compatible", &length, &error_abort)),
                 "calxeda,hb-xgmac");
    zova_fdt_getprop(&fdt, node, "dma-coherent", &length, &error_abort);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(cells(&fdt, node, "reg"), (std::vector<uint32_t>{0, 0x1000, 0x2000, 0x2000}));
    EXPECT_EQ(cells(&fdt, node, "interrupts"), (std::vector<uint32_t>{0, 112, 4, 0, 113, 4}));
    object_unparent(dev);
    object_unparent(pbus);
    rcu_drain_callbacks();
}

}  // namespace
}  // namespace zova
