// The virtio PCI transport behind the generic host bridge: the identity and capabilities that each form shows,
// the common configuration and legacy registers, the ISR, vectors and the configuration-space window.

#include <gtest/gtest.h>

#include "tests/unit/base/async/loop_fixture.h"

#include <map>
#include <optional>

#include "base/async/big_lock.h"
#include "base/util/error.h"
#include "hw/pci/msix.h"
#include "hw/pci/pci_bridge.h"
#include "hw/pci_host/gpex.h"
#include "hw/virtio/virtio_pci.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/memory/mmio.h"
#include "machine/memory/target_page.h"

namespace zova {
namespace {

constexpr uint8_t PCI_CAP_ID_VNDR = 0x09;

// Common configuration offsets.
enum : hwaddr {
    DFSELECT = 0x00,
    DF = 0x04,
    GFSELECT = 0x08,
    GF = 0x0c,
    MSIX = 0x10,
    NUMQ = 0x12,
    STATUS = 0x14,
    Q_SELECT = 0x16,
    Q_SIZE = 0x18,
    Q_MSIX = 0x1a,
    Q_ENABLE = 0x1c,
    Q_DESCLO = 0x20,
};

class VirtioPciTest : public MainLoopTest {
protected:
    VirtioPciTest() {
        static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
        (void)memory_ready;
        msi_nonbroken = true;
        host = GPEX_HOST(sysbus_new(TYPE_GPEX_HOST));
        sysbus_realize_and_unref(host, &error_abort);
    }
    ~VirtioPciTest() override { object_unparent(host); }

    /// A virtio-rng proxy on the root bus, or behind a root port when `on_port`.
    VirtioPCI* add(const std::map<std::string, std::string>& props = {}, bool on_port = false,
                   Error** errp = &error_abort) {
        PCIBus* bus = host->bus;
        if (on_port) {
            PCIDevice* port = pci_new(PCI_DEVFN(2, 0), "pcie-root-port");
            zdev_prop_set_uint8(port, "chassis", 1);
            pci_realize_and_unref(port, bus, &error_abort);
            bus = pci_bridge_get_sec_bus(static_cast<PCIBridge*>(port));
        }
        PCIDevice* dev = pci_new(on_port ? PCI_DEVFN(0, 0) : PCI_DEVFN(1, 0), "virtio-rng-pci");
        for (const auto& [name, value] : props) {
            object_property_parse(dev, name, value, &error_abort);
        }
        return pci_realize_and_unref(dev, bus, errp) ? static_cast<VirtioPCI*>(dev) : nullptr;
    }

    static uint64_t rd(MemoryRegion* mr, hwaddr offset, MemOp op) {
        uint64_t value = 0;
        memory_region_io_read(mr, offset, &value, op, MEMTXATTRS_UNSPECIFIED);
        return value;
    }
    static void wr(MemoryRegion* mr, hwaddr offset, uint64_t value, MemOp op) {
        memory_region_io_write(mr, offset, value, op, MEMTXATTRS_UNSPECIFIED);
    }
    static MemoryRegion* common(VirtioPCI* p) { return &p->regs[VIRTIO_PCI_REGION_COMMON].mr; }
    static VirtIODevice* vdev(VirtioPCI* p) { return virtio_bus_get_device(&p->bus); }

    /// cfg_type of each vendor capability, in list order.
    static std::vector<uint8_t> vendor_caps(VirtioPCI* p) {
        std::vector<uint8_t> types;
        for (uint8_t pos = p->config[PCI_CAPABILITY_LIST]; pos; pos = p->config[pos + 1]) {
            if (p->config[pos] == PCI_CAP_ID_VNDR) {
                types.push_back(p->config[pos + 3]);
            }
        }
        return types;
    }

    GPEXHost* host = nullptr;
};

TEST_F(VirtioPciTest, IdentityOfEachForm) {
    // On the root bus: transitional, with the legacy id, the subsystem id and an I/O BAR 0.
    VirtioPCI* t = add();
    EXPECT_EQ(pci_get_word(&t->config[PCI_DEVICE_ID]), 0x1005);
    EXPECT_EQ(t->config[PCI_REVISION_ID], 0);
    EXPECT_EQ(pci_get_word(&t->config[PCI_SUBSYSTEM_ID]), 4);
    EXPECT_EQ(t->config[PCI_INTERRUPT_PIN], 1);
    EXPECT_EQ(t->io_regions[0].type & PCI_BASE_ADDRESS_SPACE_IO, PCI_BASE_ADDRESS_SPACE_IO);
    EXPECT_FALSE(pci_is_express(t));
    EXPECT_EQ(t->io_regions[4].size, 0x4000u);
    EXPECT_EQ(vendor_caps(t),
              (std::vector<uint8_t>{VIRTIO_PCI_CAP_PCI_CFG, VIRTIO_PCI_CAP_NOTIFY_CFG, VIRTIO_PCI_CAP_DEVICE_CFG,
                                    VIRTIO_PCI_CAP_ISR_CFG, VIRTIO_PCI_CAP_COMMON_CFG}));
    EXPECT_TRUE(virtio_host_has_feature(vdev(t), VIRTIO_F_VERSION_1));
    object_unparent(t);

    // Behind a root port "auto" turns legacy off: modern only, PCI Express, no I/O BAR.
    VirtioPCI* m = add({{"page-per-vq", "on"}}, true);
    EXPECT_EQ(pci_get_word(&m->config[PCI_DEVICE_ID]), 0x1040 + 4);
    EXPECT_EQ(m->config[PCI_REVISION_ID], 1);
    EXPECT_TRUE(pci_is_express(m));
    EXPECT_EQ(m->io_regions[0].size, 0u);
    // With a page per queue the notification region is 4 MiB and the BAR 8 MiB.
    EXPECT_EQ(m->io_regions[4].size, 0x800000u);
    EXPECT_EQ(memory_region_size(&m->regs[VIRTIO_PCI_REGION_NOTIFY].mr), 0x400000u);
}

TEST_F(VirtioPciTest, FormsThatCannotWorkAreRefused) {
    LocalError err;
    EXPECT_EQ(add({{"disable-modern", "on"}, {"disable-legacy", "on"}}, false, err.out()), nullptr);
    EXPECT_STREQ(err.message(), "device cannot work as neither modern nor legacy mode is enabled");
}

TEST_F(VirtioPciTest, CommonConfiguration) {
    VirtioPCI* p = add();
    MemoryRegion* c = common(p);
    VirtIODevice* v = vdev(p);
    // Device features in two halves; other selects read 0.
    wr(c, DFSELECT, 1, MO_32);
    EXPECT_EQ(rd(c, DF, MO_32), v->host_features >> 32);
    wr(c, DFSELECT, 2, MO_32);
    EXPECT_EQ(rd(c, DF, MO_32), 0u);
    wr(c, GFSELECT, 2, MO_32);
    wr(c, GF, 0xffffffff, MO_32);
    EXPECT_EQ(v->guest_features, 0u);
    EXPECT_EQ(rd(c, NUMQ, MO_16), 1u);
    // A selector past the last slot is ignored.
    wr(c, Q_SELECT, 0, MO_16);
    wr(c, Q_SELECT, 1024, MO_16);
    EXPECT_EQ(rd(c, Q_SELECT, MO_16), 0u);
    EXPECT_EQ(rd(c, Q_SIZE, MO_16), 8u);
    // A 4-byte read at the status byte reads the status byte alone.
    wr(c, STATUS, VIRTIO_CONFIG_S_ACKNOWLEDGE, MO_8);
    EXPECT_EQ(rd(c, STATUS, MO_32), VIRTIO_CONFIG_S_ACKNOWLEDGE);
    // Enabling with anything but 1 is the driver's error: the device then needs a reset.
    wr(c, GFSELECT, 1, MO_32);
    wr(c, GF, 1, MO_32);
    wr(c, Q_ENABLE, 0, MO_16);
    EXPECT_EQ(rd(c, Q_ENABLE, MO_16), 0u);
    EXPECT_TRUE(v->status & VIRTIO_CONFIG_S_NEEDS_RESET);
    // Status 0 resets the queues of the transport.
    wr(c, Q_DESCLO, 0x1000, MO_32);
    wr(c, STATUS, 0, MO_8);
    EXPECT_EQ(rd(c, Q_DESCLO, MO_32), 0u);
    EXPECT_EQ(v->status, 0);
}

TEST_F(VirtioPciTest, DriverFeaturesReadBackAsTheDeviceTookThem) {
    VirtioPCI* p = add();
    MemoryRegion* c = common(p);
    VirtIODevice* v = vdev(p);
    const auto driver_feature = [&](uint32_t select) {
        wr(c, GFSELECT, select, MO_32);
        return rd(c, GF, MO_32);
    };
    wr(c, STATUS, VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER, MO_8);
    // Bits that the device does not offer are not taken.
    wr(c, GFSELECT, 0, MO_32);
    wr(c, GF, 0xffffffff, MO_32);
    EXPECT_EQ(driver_feature(0), uint32_t(v->host_features));
    wr(c, GFSELECT, 1, MO_32);
    wr(c, GF, 1, MO_32);
    EXPECT_EQ(driver_feature(1), 1u);
    const uint64_t taken = v->guest_features;
    EXPECT_EQ(taken, v->host_features & (1ull << 32 | 0xffffffff));
    // Once the features are accepted the words are refused, and read back as the device goes by them.
    wr(c, STATUS, VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER | VIRTIO_CONFIG_S_FEATURES_OK, MO_8);
    ASSERT_TRUE(v->status & VIRTIO_CONFIG_S_FEATURES_OK);
    for (const uint32_t select : {0u, 1u}) {
        wr(c, GFSELECT, select, MO_32);
        wr(c, GF, 0, MO_32);
        EXPECT_EQ(driver_feature(select), uint32_t(taken >> (32 * select))) << select;
    }
    EXPECT_EQ(v->guest_features, taken);
    // A reset ends the negotiation: the next driver's low word alone does not take the old high one with it.
    wr(c, STATUS, 0, MO_8);
    EXPECT_EQ(driver_feature(0), 0u);
    EXPECT_EQ(driver_feature(1), 0u);
    wr(c, GFSELECT, 0, MO_32);
    wr(c, GF, 1, MO_32);
    EXPECT_EQ(v->guest_features, v->host_features & 1);
}

TEST_F(VirtioPciTest, VectorsAndIsr) {
    VirtioPCI* p = add({{"vectors", "2"}});
    MemoryRegion* c = common(p);
    // MSI-X is off until the guest enables it: a vector number past the table reads back as none.
    wr(c, MSIX, 1, MO_16);
    EXPECT_EQ(rd(c, MSIX, MO_16), 1u);
    wr(c, Q_MSIX, 2, MO_16);
    EXPECT_EQ(rd(c, Q_MSIX, MO_16), VIRTIO_NO_VECTOR);
    // The ISR reads once.
    virtio_set_isr(vdev(p), 1);
    MemoryRegion* isr = &p->regs[VIRTIO_PCI_REGION_ISR].mr;
    EXPECT_EQ(rd(isr, 0, MO_8), 1u);
    EXPECT_EQ(rd(isr, 0, MO_8), 0u);
    object_unparent(p);

    // Without MSI-X the legacy device configuration starts at 20, and there is no capability.
    VirtioPCI* nv = add({{"vectors", "0"}});
    EXPECT_FALSE(msix_present(nv));
    EXPECT_EQ(memory_region_size(&nv->bar), 32u);
    // The legacy queue selector ignores values past the last slot too.
    wr(&nv->bar, 14, 1024, MO_16);
    EXPECT_EQ(rd(&nv->bar, 14, MO_16), 0u);
    EXPECT_EQ(rd(&nv->bar, 12, MO_16), 8u);
}

std::vector<std::pair<int, bool>> notifier_masks;
void record_notifier_mask(VirtIODevice*, int n, bool mask) { notifier_masks.emplace_back(n, mask); }

TEST_F(VirtioPciTest, VectorMaskingUsesTheDevicesNotifierMaskOnlyWhereUnmaskingDoes) {
    VirtioPCI* p = add({{"vectors", "2"}});
    VirtIODevice* v = vdev(p);
    auto* k = const_cast<VirtioDeviceClass*>(VIRTIO_DEVICE_GET_CLASS(v));
    auto* saved = k->guest_notifier_mask;
    k->guest_notifier_mask = record_notifier_mask;
    notifier_masks.clear();
    wr(common(p), Q_SELECT, 0, MO_16);
    wr(common(p), Q_MSIX, 0, MO_16);
    p->config_write(p, p->msix_cap + 2, 0x8000, 2);  // MSI-X enabled.
    auto* bus = VIRTIO_BUS_GET_CLASS(&p->bus);
    for (bool uses_mask : {false, true}) {
        v->use_guest_notifier_mask = uses_mask;
        ASSERT_EQ(bus->set_guest_notifiers(p, 1, true), 0);
        msix_set_mask(p, 0, false);
        msix_set_mask(p, 0, true);
        ASSERT_EQ(bus->set_guest_notifiers(p, 1, false), 0);
        if (uses_mask) {
            EXPECT_EQ(notifier_masks, (std::vector<std::pair<int, bool>>{{0, false}, {0, true}}));
        } else {
            // A device that does not mask in its notifier (a vhost-user NIC) is never asked to.
            EXPECT_TRUE(notifier_masks.empty());
        }
        notifier_masks.clear();
    }
    k->guest_notifier_mask = saved;
}

TEST_F(VirtioPciTest, ConfigurationWindowReachesTheModernRegions) {
    VirtioPCI* p = add();
    const uint32_t cap = uint32_t(p->config_cap);
    ASSERT_NE(cap, 0u);
    // BAR 4, offset 0x12, 2 bytes: num_queues of the common configuration.
    p->config_write(p, cap + 4, 4, 1);
    p->config_write(p, cap + 8, 0x12, 4);
    p->config_write(p, cap + 12, 2, 4);
    EXPECT_EQ(p->config_read(p, cap + 16, 4), 1u);
    // A length the device cannot take leaves the data as it was.
    p->config_write(p, cap + 16, 0xdeadbeef, 4);
    p->config_write(p, cap + 12, 3, 4);
    EXPECT_EQ(p->config_read(p, cap + 16, 4), 0xdeadbeefu);
    // A write through the window: the device status.
    p->config_write(p, cap + 8, 0x14, 4);
    p->config_write(p, cap + 12, 1, 4);
    p->config_write(p, cap + 16, VIRTIO_CONFIG_S_ACKNOWLEDGE, 4);
    EXPECT_EQ(vdev(p)->status, VIRTIO_CONFIG_S_ACKNOWLEDGE);
}

// The window reaches the BAR that its capability names: the notify-PIO register at offset 0 of BAR 2 is not the common
// configuration at offset 0 of BAR 4, and a BAR that holds no region, or an offset past the BAR's end, reaches nothing.
TEST_F(VirtioPciTest, ConfigurationWindowReachesOnlyTheBarThatItNames) {
    VirtioPCI* p = add({{"modern-pio-notify", "on"}});
    const uint32_t cap = uint32_t(p->config_cap);
    ASSERT_NE(cap, 0u);
    wr(common(p), DFSELECT, 1, MO_32);
    const auto through_window = [&](uint8_t bar, uint32_t offset, uint32_t length, std::optional<uint32_t> write) {
        p->config_write(p, cap + 4, bar, 1);
        p->config_write(p, cap + 8, offset, 4);
        p->config_write(p, cap + 12, length, 4);
        if (write) {
            p->config_write(p, cap + 16, *write, 4);
        }
        return p->config_read(p, cap + 16, 4);
    };
    // Queue 0's notification through BAR 2 leaves the feature select alone, and the register reads 0.
    EXPECT_EQ(through_window(2, 0, 2, 0), 0u);
    EXPECT_EQ(rd(common(p), DFSELECT, MO_32), 1u);
    EXPECT_EQ(through_window(4, DFSELECT, 4, std::nullopt), 1u);
    struct Case {
        uint8_t bar;
        uint32_t offset;
        const char* what;
    } nowhere[] = {
        {0, DFSELECT, "the legacy block, which no capability names"},
        {1, DFSELECT, "the MSI-X table's BAR"},
        {3, DFSELECT, "a BAR that is not there"},
        {5, DFSELECT, "the last BAR, not there"},
        {6, DFSELECT, "the ROM's slot"},
        {0xff, DFSELECT, "no BAR at all"},
        {4, 0x4000, "past BAR 4's end"},
        {2, 4, "past BAR 2's end"},
    };
    for (const Case& c : nowhere) {
        // A write reaches nothing, and a read leaves 0 in the data.
        EXPECT_EQ(through_window(c.bar, c.offset, 4, 7), 0u) << c.what;
        EXPECT_EQ(rd(common(p), DFSELECT, MO_32), 1u) << c.what;
    }
}

TEST_F(VirtioPciTest, HostNotifierRegionsMustFitTheirSlot) {
    VirtioPCI* p = add({{"page-per-vq", "on"}});
    MemoryRegion small;
    memory_region_init_container(&small, nullptr, "doorbell", 4);
    EXPECT_EQ(virtio_pci_set_host_notifier_mr(p, 0, &small, true), -1);
    EXPECT_EQ(virtio_pci_set_host_notifier_mr(p, 1024, &small, true), -1);
    EXPECT_EQ(virtio_pci_optimal_num_queues(0), 1u);
    object_unparent(&small);
}

TEST_F(VirtioPciTest, TheStopTakesOffTheNotifiersThatTheStartPutOnQueueByQueue) {
    // A device can add and delete queues while its kicks go through notifiers: virtio-net does when a guest that
    // has not yet set FEATURES_OK turns multiqueue on after DRIVER_OK.
    VirtioPCI* p = add();
    VirtIODevice* v = vdev(p);
    MemoryRegion* notify = &p->regs[VIRTIO_PCI_REGION_NOTIFY].mr;
    wr(common(p), STATUS, VIRTIO_CONFIG_S_DRIVER_OK, MO_8);
    ASSERT_TRUE(p->bus.ioeventfd_started);
    ASSERT_EQ(notify->ioeventfds.size(), 1u);
    ASSERT_EQ(p->bar.ioeventfds.size(), 1u);
    VirtQueue* added = virtio_add_queue(v, 8, [](VirtIODevice*, VirtQueue*) {});
    ASSERT_EQ(virtio_get_queue_index(added), 1);
    virtio_del_queue(v, 0);
    // The deleted queue's notifier comes off, and the added one, which never had one, is left alone.
    wr(common(p), STATUS, 0, MO_8);
    EXPECT_FALSE(p->bus.ioeventfd_started);
    EXPECT_TRUE(notify->ioeventfds.empty());
    EXPECT_TRUE(p->bar.ioeventfds.empty());
    EXPECT_FALSE(virtio_get_queue(v, 0)->host_notifier_active);
    // The next start finds the queues as they are now.
    wr(common(p), STATUS, VIRTIO_CONFIG_S_DRIVER_OK, MO_8);
    ASSERT_EQ(notify->ioeventfds.size(), 1u);
    EXPECT_EQ(notify->ioeventfds[0].notifier, &added->host_notifier);
    EXPECT_EQ(p->bar.ioeventfds[0].data, 1u);
    wr(common(p), STATUS, 0, MO_8);
    EXPECT_TRUE(notify->ioeventfds.empty());
    EXPECT_FALSE(added->host_notifier_active);
}

}  // namespace
}  // namespace zova
