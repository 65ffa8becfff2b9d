// Quirks of assigned functions against the stand-in VFIO kernel: each is chosen by the function's ids, and its
// trap regions, seen through an address space over the BAR or VGA range as the guest sees them, serve the
// emulated configuration space; the NVIDIA ioeventfds, the Radeon reset, the IGD OpRegion and NVLink2 regions.

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/async/aio_context.h"
#include "base/async/big_lock.h"
#include "base/async/main_loop.h"
#include "base/async/rcu.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/zom/property.h"
#include "hw/nvram/fw_cfg.h"
#include "hw/pci/msi.h"
#include "hw/pci/msix.h"
#include "hw/pci_host/gpex.h"
#include "hw/vfio/pci.h"
#include "machine/device/properties.h"
#include "machine/memory/address_space.h"
#include "machine/memory/target_page.h"
#include "tests/unit/base/util/log_capture.h"
#include "tests/unit/hw/vfio/fake_vfio_extras.h"

namespace zova {
namespace {

struct VfioQuirks : testing::Test {
    BigLockGuard lock;
    FakeVfioKernel kernel;
    FakeVfioExtras extras{kernel};
    GPEXHost* host;
    std::vector<std::unique_ptr<AddressSpace>> views;
    bool saved_msi_nonbroken = msi_nonbroken;

    VfioQuirks() {
        static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
        (void)memory_ready;
        host = GPEX_HOST(sysbus_new(TYPE_GPEX_HOST));
        sysbus_realize_and_unref(host, &error_abort);
        kernel.bar_size = {0, 0, 0, 0, 0, 0};
        for (auto& bar : kernel.bars) {
            bar.clear();
        }
        pci_set_word(&kernel.config[PCI_COMMAND], 0x0007);
        msi_nonbroken = true;  // as a machine with an MSI controller has it
    }
    ~VfioQuirks() override {
        msi_nonbroken = saved_msi_nonbroken;
        drop_views();
        object_unparent(host);
        rcu_drain_callbacks();
    }

    void function(uint16_t vendor, uint16_t device, uint16_t class_code = 0x0200) {
        pci_set_word(&kernel.config[PCI_VENDOR_ID], vendor);
        pci_set_word(&kernel.config[PCI_DEVICE_ID], device);
        pci_set_word(&kernel.config[PCI_CLASS_DEVICE], class_code);
    }
    /// A BAR of `size` bytes whose register has the type bits `type`.
    void bar(int nr, uint64_t size, uint32_t type) {
        kernel.set_bar_size(nr, size);
        pci_set_long(&kernel.config[PCI_BASE_ADDRESS_0 + 4 * nr], type);
    }

    VFIOPCIDevice* add(std::vector<std::pair<const char*, std::string>> props, LocalError* err = nullptr) {
        LocalError local;
        err = err ? err : &local;
        PCIDevice* dev = pci_new(-1, TYPE_VFIO_PCI);
        EXPECT_TRUE(object_property_parse(dev, "host", "0000:01:00.0", &error_abort));
        for (auto& [name, value] : props) {
            EXPECT_TRUE(object_property_parse(dev, name, value.c_str(), &error_abort));
        }
        if (!pci_realize_and_unref(dev, host->bus, err->out())) {
            object_unparent(dev);
            rcu_drain_callbacks();
            return nullptr;
        }
        // The VGA ranges answer only with I/O and memory decoding on.
        vfio_pci_write_config(dev, PCI_COMMAND, pci_get_word(&kernel.config[PCI_COMMAND]), 2);
        return static_cast<VFIOPCIDevice*>(dev);
    }

    /// The guest's view of a region and what lies over it, at the region's own address in its container.
    AddressSpace* view(MemoryRegion* mr) {
        views.push_back(std::make_unique<AddressSpace>());
        address_space_setup(views.back().get(), mr, "test view");
        return views.back().get();
    }
    /// The views hold the device, which goes only once they are gone.
    void drop_views() {
        for (auto& as : views) {
            address_space_teardown(as.get());
        }
        rcu_drain_callbacks();
        views.clear();
    }
    void remove(VFIOPCIDevice* vdev) {
        drop_views();
        object_unparent(vdev);
        rcu_drain_callbacks();
    }
    static uint64_t rd(AddressSpace* as, hwaddr addr, unsigned size) {
        return address_space_load(as, addr, size, std::endian::little, MEMTXATTRS_UNSPECIFIED, nullptr);
    }
    static void wr(AddressSpace* as, hwaddr addr, uint64_t value, unsigned size) {
        address_space_store(as, addr, value, size, std::endian::little, MEMTXATTRS_UNSPECIFIED, nullptr);
    }
    uint32_t device_long(int nr, size_t offset) { return pci_get_long(&kernel.bars[nr][offset]); }
};

TEST_F(VfioQuirks, AtiPortAndWindowAndMirrorServeEmulatedConfig) {
    kernel.config.resize(PCIE_CONFIG_SPACE_SIZE);
    function(0x1002, 0x6798, 0x0300);
    kernel.vga.assign(0xc0000, 0);
    bar(0, 0x1000, 0);
    bar(2, 0x8000, 0x4);  // 64-bit
    bar(4, 0x100, 0x1);   // I/O
    VFIOPCIDevice* vdev = add({{"x-vga", "on"}});
    ASSERT_TRUE(vdev);
    vfio_pci_write_config(vdev, PCI_BASE_ADDRESS_0, 0xfe000000, 4);
    vfio_pci_write_config(vdev, PCI_BASE_ADDRESS_0 + 16, 0xc000, 4);

    // Port 0x3c3 gives the upper byte of the emulated BAR 4; a write there is the guest's mistake.
    AddressSpace* vga = view(&vdev->vga->region[ZOVA_PCI_VGA_IO_HI].mem);
    kernel.vga[0x3c3] = 0x55;
    EXPECT_EQ(rd(vga, 0x3c3, 1), 0xc0u);
    EXPECT_EQ(rd(vga, 0x3c2, 1), 0u);  // the neighbours are the device's
    {
        LogCapture log(LOGMASK_GUEST_ERRORS);
        wr(vga, 0x3c3, 0x12, 1);
        EXPECT_EQ(log.take(), "vfio_ati_3c3_quirk_write: invalid access\n");
    }
    EXPECT_EQ(kernel.vga[0x3c3], 0x55);

    // The BAR 4 window: an address matching 0x4000 under the 4096-byte mask selects configuration offset 0x10.
    AddressSpace* bar4 = view(vdev->bars[4].region.mem);
    pci_set_long(&kernel.bars[4][4], 0x11111111);
    wr(bar4, 0, 0x4010, 4);
    EXPECT_EQ(device_long(4, 0), 0x4010u);  // the device sees the address
    EXPECT_EQ(rd(bar4, 4, 4), 0xfe000000u);
    wr(bar4, 4, 0xfd000000, 4);
    EXPECT_EQ(vfio_pci_read_config(vdev, PCI_BASE_ADDRESS_0, 4), 0xfd000000u);
    EXPECT_EQ(device_long(4, 4), 0x11111111u);  // but not the data
    wr(bar4, 0, 0x10, 4);                       // no match: the window closes
    EXPECT_EQ(rd(bar4, 4, 4), 0x11111111u);

    // The BAR 2 mirror of configuration space at 0x4000.
    AddressSpace* bar2 = view(vdev->bars[2].region.mem);
    EXPECT_EQ(rd(bar2, 0x4000, 4), 0x67981002u);
    EXPECT_EQ(rd(bar2, 0x4010, 4), 0xfd000000u);
    wr(bar2, 0x4004, 0x0003, 2);
    EXPECT_EQ(pci_get_word(&kernel.config[PCI_COMMAND]), 0x0003);
    EXPECT_EQ(pci_get_word(&kernel.bars[2][0x4004]), 0);
}

TEST_F(VfioQuirks, WithoutVgaAnAtiFunctionHasNoQuirks) {
    function(0x1002, 0x6798, 0x0300);
    bar(2, 0x8000, 0x4);
    bar(4, 0x100, 0x1);
    VFIOPCIDevice* vdev = add({});
    ASSERT_TRUE(vdev);
    for (const VFIOBAR& b : vdev->bars) {
        EXPECT_TRUE(b.quirks.empty());
    }
}

TEST_F(VfioQuirks, NvidiaVgaWindowAndBar5Window) {
    function(0x10de, 0x1db4, 0x0300);
    kernel.vga.assign(0xc0000, 0);
    bar(0, 0x100000, 0);
    bar(1, 0x1000, 0);
    bar(5, 0x80, 0x1);
    pci_set_word(&kernel.config[PCI_COMMAND], 0x0407);
    VFIOPCIDevice* vdev = add({{"x-vga", "on"}});
    ASSERT_TRUE(vdev);
    AddressSpace* vga = view(&vdev->vga->region[ZOVA_PCI_VGA_IO_HI].mem);
    constexpr hwaddr P3D4 = 0x3d4, P3D0 = 0x3d0;

    // Select, window at 0x1804, read: the emulated configuration byte at 0x04.
    kernel.vga[0x3d0] = 0x77;
    wr(vga, P3D4, 0x338, 2);
    wr(vga, P3D0, 0x1804, 2);
    wr(vga, P3D4, 0x538, 2);
    EXPECT_EQ(rd(vga, P3D0, 1), 0x07u);
    EXPECT_EQ(pci_get_word(&kernel.vga[0x3d4]), 0x538);  // the port writes reach the device
    // The same outside the 0x1800 page reads the port.
    wr(vga, P3D4, 0x338, 2);
    wr(vga, P3D0, 0x2004, 2);
    wr(vga, P3D4, 0x538, 2);
    kernel.vga[0x3d0] = 0x77;
    EXPECT_EQ(rd(vga, P3D0, 1), 0x77u);
    // A second select right after the first leaves the state machine at rest: the offset goes to the port.
    wr(vga, P3D4, 0x338, 2);
    wr(vga, P3D4, 0x338, 2);
    wr(vga, P3D0, 0x1804, 2);
    EXPECT_EQ(pci_get_word(&kernel.vga[0x3d0]), 0x1804);
    // A write through the window goes to configuration space only.
    wr(vga, P3D4, 0x338, 2);
    wr(vga, P3D0, 0x1804, 2);
    wr(vga, P3D4, 0x738, 2);
    kernel.vga[0x3d0] = 0;
    wr(vga, P3D0, 0x0003, 2);
    EXPECT_EQ(pci_get_word(&kernel.config[PCI_COMMAND]), 0x0003);
    EXPECT_EQ(kernel.vga[0x3d0], 0);
    // The same window at its last bytes: what runs past the configuration space reads all ones, writes nothing.
    wr(vga, P3D4, 0x338, 2);
    wr(vga, P3D0, 0x18fe, 2);
    wr(vga, P3D4, 0x538, 2);
    EXPECT_EQ(rd(vga, P3D0, 4), 0xffffffffu);
    wr(vga, P3D4, 0x338, 2);
    wr(vga, P3D0, 0x18fe, 2);
    wr(vga, P3D4, 0x738, 2);
    wr(vga, P3D0, 0x12345678, 4);

    // BAR 5: the window opens only once master and enable both have bit 0.
    AddressSpace* bar5 = view(vdev->bars[5].region.mem);
    pci_set_long(&kernel.bars[5][0xc], 0xdddddddd);
    wr(bar5, 8, 0x1800, 4);
    EXPECT_EQ(rd(bar5, 0xc, 4), 0xddddddddu);
    wr(bar5, 0, 1, 4);
    EXPECT_EQ(device_long(5, 0), 1u);
    wr(bar5, 8, 0x1800, 4);
    EXPECT_EQ(rd(bar5, 0xc, 4), 0xddddddddu);
    wr(bar5, 4, 3, 4);
    wr(bar5, 8, 0x1800, 4);
    EXPECT_EQ(rd(bar5, 0xc, 4), 0x1db410deu);
    wr(bar5, 8, 0x88000, 4);  // the second match
    EXPECT_EQ(rd(bar5, 0xc, 2), 0x10deu);
    // An access that would run past the 256 bytes of configuration space reads all ones and writes nothing.
    wr(bar5, 8, 0x18fd, 4);
    EXPECT_EQ(rd(bar5, 0xc, 4), 0xffffffffu);
    wr(bar5, 0xc, 0x12345678, 4);
    EXPECT_EQ(rd(bar5, 0xc, 1), uint64_t(kernel.config[0xfd]));
    wr(bar5, 4, 0, 4);  // closed again
    EXPECT_EQ(rd(bar5, 0xc, 4), 0xddddddddu);
}

TEST_F(VfioQuirks, NvidiaMirrorWritesBecomeIoeventfdsUntilReset) {
    kernel.config.resize(PCIE_CONFIG_SPACE_SIZE);
    function(0x10de, 0x1db4, 0x0300);
    bar(0, 0x100000, 0);
    VFIOPCIDevice* vdev = add({});
    ASSERT_TRUE(vdev);
    ASSERT_EQ(vdev->bars[0].quirks.size(), 1u);  // without VGA only the 0x88000 mirror
    VFIOQuirk* quirk = vdev->bars[0].quirks[0].get();
    MemoryRegion* trap = &quirk->mem[0];
    EXPECT_STREQ(memory_region_get_name(trap), "vfio-nvidia-bar0-88000-mirror-quirk");
    AddressSpace* bar0 = view(vdev->bars[0].region.mem);
    EXPECT_EQ(rd(bar0, 0x88000, 4), 0x1db410deu);

    auto hammer = [&](hwaddr at, uint32_t value) {
        for (int i = 0; i < 10; i++) {
            wr(bar0, 0x88000 + at, value, 4);
        }
    };
    hammer(0x704, 0);
    ASSERT_EQ(extras.ioeventfds.size(), 1u);
    const VfioDeviceIoeventfd& first = extras.ioeventfds[0];
    EXPECT_EQ(first.flags, 4u);
    EXPECT_EQ(first.offset, (uint64_t{0} << FakeVfioKernel::REGION_SHIFT) + 0x88704);
    EXPECT_EQ(first.data, 0u);
    ASSERT_EQ(quirk->ioeventfds.size(), 1u);
    EXPECT_EQ(first.fd, event_notifier_fd(&quirk->ioeventfds[0]->e));
    EXPECT_TRUE(quirk->ioeventfds[0]->vfio);
    // Later identical writes only signal the notifier.
    wr(bar0, 0x88704, 0, 4);
    EXPECT_TRUE(event_notifier_drain(&quirk->ioeventfds[0]->e));
    // Writes below the standard header never qualify.
    hammer(0x04, 0x0006);
    EXPECT_EQ(extras.ioeventfds.size(), 1u);

    // Ten in all; the eleventh is refused with one warning, and later ones are not even counted.
    for (uint32_t i = 1; i < 10; i++) {
        hammer(0x800 + 4 * i, i);
    }
    EXPECT_EQ(quirk->ioeventfds.size(), 10u);
    testing::internal::CaptureStderr();
    hammer(0x900, 0xaa);
    hammer(0x904, 0xbb);
    hammer(0x900, 0xaa);
    const std::string warned = testing::internal::GetCapturedStderr();
    EXPECT_NE(warned.find("NVIDIA ioeventfd queue full for 0000:01:00.0, unable to accelerate 0x900, data "
                          "0xaa, size 4\n"),
              std::string::npos)
        << warned;
    EXPECT_EQ(warned.find("0x904"), std::string::npos);
    EXPECT_EQ(quirk->ioeventfds.size(), 10u);

    // A reset removes them, from the kernel too, and counting starts again.
    device_legacy_reset(vdev);
    EXPECT_TRUE(quirk->ioeventfds.empty());
    EXPECT_TRUE(trap->ioeventfds.empty());
    ASSERT_EQ(extras.ioeventfds.size(), 20u);
    EXPECT_EQ(extras.ioeventfds[10].fd, -1);
    hammer(0x704, 0);
    EXPECT_EQ(quirk->ioeventfds.size(), 1u);
}

TEST_F(VfioQuirks, IoeventfdsWithoutTheKernelWriteFromTheMainLoop) {
    kernel.config.resize(PCIE_CONFIG_SPACE_SIZE);
    function(0x10de, 0x1db4, 0x0300);
    bar(0, 0x100000, 0);
    VFIOPCIDevice* vdev = add({{"x-no-vfio-ioeventfd", "on"}});
    ASSERT_TRUE(vdev);
    AddressSpace* bar0 = view(vdev->bars[0].region.mem);
    for (int i = 0; i < 10; i++) {
        wr(bar0, 0x88740, 0x12345678, 4);
    }
    VFIOQuirk* quirk = vdev->bars[0].quirks[0].get();
    ASSERT_EQ(quirk->ioeventfds.size(), 1u);
    EXPECT_FALSE(quirk->ioeventfds[0]->vfio);
    EXPECT_TRUE(extras.ioeventfds.empty());
    wr(bar0, 0x88740, 0x12345678, 4);
    for (int i = 0; i < 1000 && device_long(0, 0x88740) != 0x12345678u; i++) {
        aio_poll(iohandler_get_aio_context(), false);
    }
    EXPECT_EQ(device_long(0, 0x88740), 0x12345678u);
    remove(vdev);

    // Nor with x-no-kvm-ioeventfd at all.
    vdev = add({{"x-no-kvm-ioeventfd", "on"}});
    ASSERT_TRUE(vdev);
    bar0 = view(vdev->bars[0].region.mem);
    for (int i = 0; i < 20; i++) {
        wr(bar0, 0x88740, 1, 4);
    }
    EXPECT_TRUE(vdev->bars[0].quirks[0]->ioeventfds.empty());
    // And no NVIDIA quirk with x-no-geforce-quirks.
    remove(vdev);
    vdev = add({{"x-no-geforce-quirks", "on"}});
    ASSERT_TRUE(vdev);
    EXPECT_TRUE(vdev->bars[0].quirks.empty());
}

TEST_F(VfioQuirks, Rtl8168MsixWindowLatchesAndKeepsWritesFromTheDevice) {
    function(0x10ec, 0x8168);
    bar(2, 0x1000, 0);
    VFIOPCIDevice* vdev = add({});
    ASSERT_TRUE(vdev);
    AddressSpace* bar2 = view(vdev->bars[2].region.mem);
    wr(bar2, 0x70, 0xabcd, 4);
    EXPECT_EQ(device_long(2, 0x70), 0xabcdu);
    wr(bar2, 0x74, 0x8001000c, 4);
    EXPECT_EQ(device_long(2, 0x74), 0u);  // a table write request never reaches the device
    EXPECT_EQ(rd(bar2, 0x74, 4), 0x0001000cu);
    EXPECT_EQ(rd(bar2, 0x70, 4), 0xabcdu);  // without MSI-X the data is the device's
    wr(bar2, 0x74, 0x20, 4);                // another register: passed on, and the latch is off
    EXPECT_EQ(device_long(2, 0x74), 0x20u);
    EXPECT_EQ(rd(bar2, 0x74, 4), 0x20u);
}

TEST_F(VfioQuirks, Rtl8168WindowReachesTheEmulatedMsixTable) {
    function(0x10ec, 0x8168);
    bar(2, 0x1000, 0);
    bar(4, 0x4000, 0);
    kernel.config[PCI_STATUS] = 0x10;
    kernel.config[PCI_CAPABILITY_LIST] = 0x60;
    kernel.config[0x60] = PCI_CAP_ID_MSIX;
    pci_set_word(&kernel.config[0x62], 3);       // four entries
    pci_set_long(&kernel.config[0x64], 0x0004);  // table at 0 of BAR 4
    pci_set_long(&kernel.config[0x68], 0x2004);  // pending bits at 0x2000 of BAR 4
    VFIOPCIDevice* vdev = add({});
    ASSERT_TRUE(vdev);
    ASSERT_TRUE(msix_present(vdev));
    AddressSpace* bar2 = view(vdev->bars[2].region.mem);
    // Vector 0's control word: the stored data goes to the emulated table, nothing to the device.
    wr(bar2, 0x70, 0x0, 4);
    wr(bar2, 0x74, 0x8001000c, 4);
    EXPECT_EQ(pci_get_long(&vdev->msix_table[0xc]), 0u);
    EXPECT_EQ(device_long(2, 0x74), 0u);
    EXPECT_EQ(rd(bar2, 0x74, 4), 0x0001000cu);
    // Vector 1's address, then read back through the window.
    wr(bar2, 0x70, 0xfee01000, 4);
    wr(bar2, 0x74, 0x80010010, 4);
    EXPECT_EQ(pci_get_long(&vdev->msix_table[0x10]), 0xfee01000u);
    wr(bar2, 0x70, 0x12345678, 4);  // the device's data register changes...
    wr(bar2, 0x74, 0x00010010, 4);  // ...and a read request latches the entry
    EXPECT_EQ(device_long(2, 0x74), 0x00010010u);
    EXPECT_EQ(rd(bar2, 0x70, 4), 0xfee01000u);
    // Offsets past the four entries, or between words, read 0 and write nothing.
    for (const uint32_t offset : {0x40u, 0xffcu, 0x12u}) {
        SCOPED_TRACE(offset);
        wr(bar2, 0x70, 0x5a5a5a5a, 4);
        wr(bar2, 0x74, 0x80010000 | offset, 4);
        wr(bar2, 0x74, 0x00010000 | offset, 4);
        EXPECT_EQ(rd(bar2, 0x70, 4), 0u);
    }
    EXPECT_EQ(pci_get_long(&vdev->msix_table[0x10]), 0xfee01000u);
}

TEST_F(VfioQuirks, NvidiaMirrorPassesTheMsiAcknowledgement) {
    kernel.config.resize(PCIE_CONFIG_SPACE_SIZE);
    function(0x10de, 0x1db4, 0x0300);
    bar(0, 0x100000, 0);
    kernel.config[PCI_STATUS] = 0x10;
    kernel.config[PCI_CAPABILITY_LIST] = 0x50;
    kernel.config[0x50] = PCI_CAP_ID_MSI;
    pci_set_word(&kernel.config[0x52], 0x0080);  // 64-bit, one vector
    VFIOPCIDevice* vdev = add({});
    ASSERT_TRUE(vdev);
    ASSERT_TRUE(msi_present(vdev));
    AddressSpace* bar0 = view(vdev->bars[0].region.mem);
    wr(bar0, 0x88050, 0xff, 1);
    EXPECT_EQ(kernel.bars[0][0x88050], 0xff);  // the device sees the acknowledgement
    wr(bar0, 0x88054, 0xfee00000, 4);          // the message address does not reach it this way
    EXPECT_EQ(device_long(0, 0x88054), 0u);
    EXPECT_EQ(vfio_pci_read_config(vdev, 0x54, 4), 0xfee00000u);
}

/// The SMC of a Radeon behind its index and data registers in BAR 5.
struct RadeonSmc {
    std::map<uint32_t, uint32_t> regs{{0x80000004, 0}, {0x80000370, 0x20100}, {0xc00c0000, 0x40}, {0xc0000010, 2}};
    uint32_t index = 0;
    uint32_t busy_reads = 0;  ///< Of 0x5428, which reads all ones while the function is away.
    bool comes_back = false;
    int accesses = 0;

    bool access(int bar, uint64_t offset, uint8_t* buf, size_t count, bool write) {
        if (bar != 5 || count != 4) {
            return false;
        }
        accesses++;
        uint32_t value = 0;
        if (write) {
            std::memcpy(&value, buf, 4);
        }
        if (offset == 0x200) {
            write ? void(index = value) : void(value = index);
        } else if (offset == 0x204) {
            write ? void(regs[index] = value) : void(value = regs[index]);
        } else if (offset == 0x5428 && !write) {
            busy_reads++;
            value = comes_back ? 0 : 0xffffffff;
        }
        if (!write) {
            std::memcpy(buf, &value, 4);
        }
        return true;
    }
};

TEST_F(VfioQuirks, RadeonResetRunsOnlyWhereTheKernelCannotReset) {
    function(0x1002, 0x67b0, 0x0300);  // Hawaii
    bar(5, 0x10000, 0);
    RadeonSmc smc;
    extras.bar_access = [&](int b, uint64_t o, uint8_t* p, size_t n, bool w) { return smc.access(b, o, p, n, w); };
    VFIOPCIDevice* vdev = add({});
    ASSERT_TRUE(vdev);
    ASSERT_TRUE(vdev->resetfn);
    EXPECT_EQ(vdev->resetfn(vdev), -ENODEV);
    EXPECT_EQ(smc.accesses, 0);
    remove(vdev);

    extras.reset_works = false;
    vdev = add({});
    ASSERT_TRUE(vdev);
    // An SMC still in its boot ROM: the normal methods are used, with the command register cleared.
    smc.regs[0x80000370] = 0x20000;
    EXPECT_EQ(vdev->resetfn(vdev), -EINVAL);
    EXPECT_EQ(pci_get_word(&kernel.config[PCI_COMMAND]), 0);
    EXPECT_EQ(pci_get_long(&kernel.config[0x7c]), 0u);

    // A running SMC: graphics-only scope, configuration reset, a wait that times out, then the SMC reset.
    smc.regs[0x80000370] = 0x20100;
    prctl(PR_SET_TIMERSLACK, 1);
    EXPECT_EQ(vdev->resetfn(vdev), 0);
    EXPECT_EQ(smc.busy_reads, 100000u);
    EXPECT_EQ(smc.regs[0xc0000010], 0u);  // misc bit 1 matched fuse bit 6, so it was flipped
    EXPECT_EQ(pci_get_long(&kernel.config[0x7c]), 0x39d5e86bu);
    EXPECT_EQ(smc.regs[0x80000000] & 1, 1u);
    EXPECT_EQ(smc.regs[0x80000004] & 1, 1u);
    EXPECT_EQ(pci_get_word(&kernel.config[PCI_COMMAND]), 0);

    // Other ATI functions get no reset of their own.
    remove(vdev);
    function(0x1002, 0x6798, 0x0300);
    vdev = add({});
    ASSERT_TRUE(vdev);
    EXPECT_FALSE(vdev->resetfn);
}

/// A region capability record of `size` bytes with id `id` and, after its header, `payload`.
template <class T>
std::vector<uint8_t> cap(uint16_t id, T payload) {
    std::vector<uint8_t> bytes(8 + sizeof(T) + (sizeof(T) % 8 ? 8 - sizeof(T) % 8 : 0));
    const VfioInfoCapHeader hdr{id, 1, 0};
    std::memcpy(bytes.data(), &hdr, sizeof(hdr));
    std::memcpy(bytes.data() + 8, &payload, sizeof(T));
    return bytes;
}

TEST_F(VfioQuirks, IgdOpRegionGoesToTheFirmware) {
    LocalError err;
    function(0x8086, 0x3e92, 0x0300);
    EXPECT_FALSE(add({{"x-igd-opregion", "on"}}, &err));
    EXPECT_STREQ(err.message(), "vfio 0000:01:00.0: does not support requested IGD OpRegion feature: No such device");
    FakeVfioExtras::Region& region =
        extras.add_region(9, VFIO_REGION_TYPE_PCI_VENDOR_TYPE | 0x8086, VFIO_REGION_SUBTYPE_INTEL_IGD_OPREGION, 0x2000);
    for (size_t i = 0; i < region.data.size(); i++) {
        region.data[i] = uint8_t(i * 7);
    }
    err.reset();
    EXPECT_FALSE(add({{"x-igd-opregion", "on"}}, &err));
    EXPECT_STREQ(err.message(), "vfio 0000:01:00.0: IGD OpRegion needs a firmware configuration device");

    SysBusDevice* fw = sysbus_new(TYPE_FW_CFG_MEM);
    zdev_prop_set_uint32(fw, "data_width", 8);
    zdev_prop_set_bit(fw, "dma_enabled", false);
    object_property_add_child(object_get_root(), "fw_cfg", fw);
    sysbus_realize_and_unref(fw, &error_abort);
    region.readable = 0x1000;
    err.reset();
    EXPECT_FALSE(add({{"x-igd-opregion", "on"}}, &err));
    EXPECT_STREQ(err.message(), "vfio 0000:01:00.0: failed to read IGD OpRegion");
    region.readable = SIZE_MAX;
    VFIOPCIDevice* vdev = add({{"x-igd-opregion", "on"}});
    ASSERT_TRUE(vdev);
    FwCfg* s = FW_CFG(fw);
    const std::vector<uint8_t>& dir = *s->files;
    const FwCfgEntry* file = nullptr;
    for (uint32_t i = 0; i < load_be<uint32_t>(dir.data()); i++) {
        const uint8_t* entry = dir.data() + 4 + 64 * i;
        if (std::string(reinterpret_cast<const char*>(entry + 8)) == "etc/igd-opregion") {
            file = &s->entries[0][load_be<uint16_t>(entry + 4)];
        }
    }
    ASSERT_TRUE(file);
    ASSERT_EQ(file->length, 0x2000u);
    EXPECT_FALSE(file->writable);
    EXPECT_EQ(std::vector<uint8_t>(file->data, file->data + file->length), region.data);
    // The address register of the copy is the guest firmware's to write.
    pci_set_long(&kernel.config[0xfc], 0xdeadbeef);
    EXPECT_EQ(vfio_pci_read_config(vdev, 0xfc, 4), 0u);
    vfio_pci_write_config(vdev, 0xfc, 0x7e000000, 4);
    EXPECT_EQ(vfio_pci_read_config(vdev, 0xfc, 4), 0x7e000000u);
    remove(vdev);
    object_unparent(fw);
}

TEST_F(VfioQuirks, Nvlink2RegionsArePublishedAsProperties) {
    function(0x10de, 0x1db1, 0x0302);
    bar(0, 0x1000, 0);
    VFIOPCIDevice* vdev = add({});  // no NVLink2 RAM: nothing to say
    ASSERT_TRUE(vdev);
    EXPECT_FALSE(object_property_find(vdev, "nvlink2-tgt"));
    remove(vdev);

    FakeVfioExtras::Region& ram = extras.add_region(9, VFIO_REGION_TYPE_PCI_VENDOR_TYPE | 0x10de,
                                                    VFIO_REGION_SUBTYPE_NVIDIA_NVLINK2_RAM, 0x10000);
    ram.caps.push_back(cap(VFIO_REGION_INFO_CAP_NVLINK2_SSATGT, uint64_t{0x0002000000000000}));
    vdev = add({});
    ASSERT_TRUE(vdev);
    EXPECT_EQ(object_property_get_uint(vdev, "nvlink2-tgt", &error_abort), 0x0002000000000000u);
    ASSERT_EQ(vdev->bars[0].quirks.size(), 1u);
    MemoryRegion* mr = &vdev->bars[0].quirks[0]->mem[0];
    EXPECT_STREQ(memory_region_get_name(mr), "nvlink2-mr");
    EXPECT_FALSE(memory_region_is_mapped(mr));
    EXPECT_EQ(memory_region_get_ram_ptr(mr), ram.data.data());
    remove(vdev);

    // The bridge needs both the target and the link speed.
    extras.regions.clear();
    function(0x1014, 0x04ea, 0x0680);
    FakeVfioExtras::Region& atsd =
        extras.add_region(9, VFIO_REGION_TYPE_PCI_VENDOR_TYPE | 0x1014, VFIO_REGION_SUBTYPE_IBM_NVLINK2_ATSD, 0x1000);
    atsd.caps.push_back(cap(VFIO_REGION_INFO_CAP_NVLINK2_SSATGT, uint64_t{0x0003000000000000}));
    vdev = add({});
    ASSERT_TRUE(vdev);
    EXPECT_FALSE(object_property_find(vdev, "nvlink2-tgt"));
    remove(vdev);
    atsd.caps.push_back(cap(VFIO_REGION_INFO_CAP_NVLINK2_LNKSPD, uint32_t{9}));
    vdev = add({});
    ASSERT_TRUE(vdev);
    EXPECT_EQ(object_property_get_uint(vdev, "nvlink2-tgt", &error_abort), 0x0003000000000000u);
    EXPECT_EQ(object_property_get_uint(vdev, "nvlink2-link-speed", &error_abort), 9u);
    EXPECT_STREQ(memory_region_get_name(&vdev->bars[0].quirks[0]->mem[0]), "nvlink2-atsd-mr");
}

}  // namespace
}  // namespace zova
