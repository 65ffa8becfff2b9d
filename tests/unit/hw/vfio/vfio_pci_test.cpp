// The vfio-pci device against the stand-in VFIO kernel, on a PCI Express host bridge: realize and its errors,
// the configuration space that merges emulated bits with the function's own, notifiers and removal.

#include "hw/vfio/pci.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/zobject/zdict.h"
#include "tests/unit/hw/vfio/vfio_pci_fixture.h"

namespace zova {
namespace {

TEST_F(VfioPci, ConfigurationSpaceMergesEmulatedAndDeviceBits) {
    LocalError err;
    VFIOPCIDevice* vdev = add({{"host", "0000:01:00.0"}, {"x-pci-sub-vendor-id", "0xabcd"}}, &err);
    ASSERT_TRUE(vdev) << err.message();
    EXPECT_EQ(vdev->vbasedev.name, "0000:01:00.0");
    EXPECT_TRUE(pci_is_express(vdev));
    EXPECT_EQ(vdev->config_size, 4096u);
    EXPECT_EQ(vfio_pci_read_config(vdev, PCI_VENDOR_ID, 4), 0x56781234u);
    // BARs and the ROM register are emulated, and empty; the device's own values stay hidden.
    EXPECT_EQ(vfio_pci_read_config(vdev, PCI_BASE_ADDRESS_0, 4), 0u);
    EXPECT_EQ(vfio_pci_read_config(vdev, PCI_ROM_ADDRESS, 4), 0u);
    // Header type: bit 7 from the emulated copy (not multi-function), the rest from the device.
    kernel.config[PCI_HEADER_TYPE] = 0x81;
    EXPECT_EQ(vfio_pci_read_config(vdev, PCI_HEADER_TYPE, 1), 0x01u);
    // A register without emulated bits is read from the device each time.
    pci_set_word(&kernel.config[PCI_COMMAND], 0x0407);
    EXPECT_EQ(vfio_pci_read_config(vdev, PCI_COMMAND, 2), 0x0407u);
    // An emulated identity word is fixed for the guest.
    EXPECT_EQ(vfio_pci_read_config(vdev, PCI_SUBSYSTEM_VENDOR_ID, 2), 0xabcdu);
    vfio_pci_write_config(vdev, PCI_SUBSYSTEM_VENDOR_ID, 0x1111, 2);
    EXPECT_EQ(vfio_pci_read_config(vdev, PCI_SUBSYSTEM_VENDOR_ID, 2), 0xabcdu);
    // Writes reach the device and the emulated copy.
    vfio_pci_write_config(vdev, PCI_COMMAND, 0x0002, 2);
    EXPECT_EQ(pci_get_word(&kernel.config[PCI_COMMAND]), 0x0002);
    EXPECT_EQ(vdev->config[PCI_COMMAND] & 0x02, 0x02);
    // A failed device read is reported, and what the device did not give reads as all ones; emulated bits keep
    // their values.
    kernel.config.resize(256);
    testing::internal::CaptureStderr();
    EXPECT_EQ(vfio_pci_read_config(vdev, 0xfe, 4), 0xffffffffu);
    kernel.config.clear();
    EXPECT_EQ(vfio_pci_read_config(vdev, PCI_HEADER_TYPE, 1), 0x7fu);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("vfio_pci_read_config(0000:01:00.0, 0xfe, 0x4) failed"),
              std::string::npos);
}

TEST_F(VfioPci, RealizeErrors) {
    struct Case {
        std::vector<std::pair<const char*, std::string>> props;
        const char* message;
        const char* hint;
    };
    const Case cases[] = {
        {{},
         "No provided host device",
         "Use -device vfio-pci,host=DDDD:BB:DD.F or -device vfio-pci,sysfsdev=PATH_TO_DEVICE\n"},
        {{{"host", "0000:02:00.0"}},
         "vfio 0000:02:00.0: /sys/bus/pci/devices/0000:02:00.0: no such host device: No such file or directory",
         ""},
        {{{"host", "0000:01:00.0"}, {"x-pci-vendor-id", "0xffff"}},
         "vfio 0000:01:00.0: invalid PCI vendor ID provided",
         ""},
        {{{"host", "0000:01:00.0"}, {"x-pci-sub-device-id", "0x10000"}},
         "vfio 0000:01:00.0: invalid PCI subsystem device ID provided",
         ""},
        {{{"host", "0000:01:00.0"}, {"x-balloon-allowed", "on"}},
         "vfio 0000:01:00.0: x-balloon-allowed only potentially compatible with mdev devices",
         ""},
        {{{"host", "0000:01:00.0"}, {"x-igd-opregion", "on"}},
         "vfio 0000:01:00.0: does not support requested IGD OpRegion feature: No such device",
         ""},
        {{{"host", "0000:01:00.0"}, {"display", "on"}},
         "vfio 0000:01:00.0: vfio: device doesn't support any (known) display method",
         ""},
        {{{"host", "0000:01:00.0"}, {"x-vga", "on"}},
         "vfio 0000:01:00.0: unexpected VGA info, flags 0x3, size 0x0",
         "device does not support requested feature x-vga\n"},
    };
    for (const Case& c : cases) {
        LocalError err;
        EXPECT_FALSE(add(c.props, &err));
        EXPECT_STREQ(err.message(), c.message);
        EXPECT_EQ(err ? err->hint : "", c.hint);
    }
    // Every failed realize gave back what it opened.
    EXPECT_TRUE(kernel.open_fds.empty());

    // The device id may be 0xffff, unlike the vendor id.
    LocalError err;
    VFIOPCIDevice* vdev = add({{"host", "0000:01:00.0"}, {"x-pci-device-id", "0xffff"}}, &err);
    ASSERT_TRUE(vdev) << err.message();
    EXPECT_EQ(vfio_pci_read_config(vdev, PCI_DEVICE_ID, 2), 0xffffu);
}

TEST_F(VfioPci, BarsAreRegisteredWithTheDeviceType) {
    kernel.set_bar_size(0, 0x4000);
    kernel.set_bar_size(2, 0x100);
    kernel.set_bar_size(4, 0x20);
    pci_set_long(&kernel.config[PCI_BASE_ADDRESS_0], 0x0000000c);  // 64-bit prefetchable: BAR 1 is its upper half
    pci_set_long(&kernel.config[PCI_BASE_ADDRESS_0 + 8], 0);
    pci_set_long(&kernel.config[PCI_BASE_ADDRESS_0 + 16], 0x1);  // I/O
    LocalError err;
    VFIOPCIDevice* vdev = add({{"host", "0000:01:00.0"}}, &err);
    ASSERT_TRUE(vdev) << err.message();
    EXPECT_EQ(vdev->io_regions[0].size, 0x4000u);
    EXPECT_EQ(vdev->io_regions[0].type, 0x0c);
    EXPECT_EQ(vdev->io_regions[1].size, 0u);
    EXPECT_EQ(vdev->io_regions[2].size, 0x100u);
    EXPECT_EQ(vdev->io_regions[4].type, 0x1);
    EXPECT_TRUE(vdev->bars[0].mem64);
    EXPECT_TRUE(vdev->bars[4].ioport);
    // Sizing through the emulated registers, as a guest does it.
    vfio_pci_write_config(vdev, PCI_BASE_ADDRESS_0, 0xffffffff, 4);
    EXPECT_EQ(vfio_pci_read_config(vdev, PCI_BASE_ADDRESS_0, 4), 0xffffc00cu);
    // Each region the kernel lets us map is mapped directly; the slow path reaches the device too.
    EXPECT_EQ(kernel.mmaps.size(), 3u);
    kernel.bars[4][3] = 0x5a;
    EXPECT_EQ(vfio_region_read(&vdev->bars[4].region, 3, 1), 0x5au);
    object_unparent(vdev);
    unlocked_drain();
    EXPECT_TRUE(kernel.mmaps.empty());
    EXPECT_TRUE(kernel.open_fds.empty());
}

TEST_F(VfioPci, SizesTheKernelReportsAreShownAsABusCanShowThem) {
    // A configuration region shorter than the standard header cannot be emulated over.
    kernel.config.resize(0x40);
    LocalError err;
    EXPECT_FALSE(add({{"host", "0000:01:00.0"}}, &err));
    EXPECT_STREQ(err.message(), "vfio 0000:01:00.0: unexpected config region size 0x40");
    EXPECT_TRUE(kernel.open_fds.empty());

    // One longer than extended space is shown as far as extended space goes.
    kernel.config.resize(2 * PCIE_CONFIG_SPACE_SIZE);
    // BARs whose regions are no power of two are presented in the smallest BAR that holds them, as is a ROM
    // whose sizing bits have holes in the one its lowest sticking bit decodes.
    kernel.set_bar_size(0, 0x3000);
    kernel.set_bar_size(2, 0x100);
    pci_set_long(&kernel.config[PCI_BASE_ADDRESS_0], 0);
    pci_set_long(&kernel.config_ro[PCI_ROM_ADDRESS], 0x0000f000);
    LocalError ok;
    VFIOPCIDevice* vdev = add({{"host", "0000:01:00.0"}}, &ok);
    ASSERT_TRUE(vdev) << ok.message();
    EXPECT_EQ(vdev->config_size, PCIE_CONFIG_SPACE_SIZE);
    EXPECT_EQ(vdev->emulated_config_bits.size(), PCIE_CONFIG_SPACE_SIZE);
    EXPECT_EQ(vdev->io_regions[0].size, 0x4000u);
    EXPECT_EQ(vdev->io_regions[2].size, 0x100u);
    EXPECT_EQ(vdev->io_regions[PCI_ROM_SLOT].size, 0x800u);
    // The part of BAR 0 past the region is no part of the device.
    kernel.bars[0][0x2ffc] = 0x5a;
    EXPECT_EQ(vfio_region_read(&vdev->bars[0].region, 0x2ffc, 1), 0x5au);
    EXPECT_EQ(memory_region_size(vdev->bars[0].region.mem), 0x3000u);
    object_unparent(vdev);
    unlocked_drain();
    EXPECT_TRUE(kernel.open_fds.empty());
}

TEST_F(VfioPci, MsiCapabilityRunningPastConfigurationSpaceFailsRealize) {
    // 64-bit with per-vector masking: 24 bytes from 0xf0, past the end of a conventional function's space.
    kernel.config.resize(PCI_CONFIG_SPACE_SIZE);
    kernel.config[PCI_STATUS] = 0x10;
    kernel.config[PCI_CAPABILITY_LIST] = 0xf0;
    put_cap(kernel.config, 0xf0, PCI_CAP_ID_MSI, 0, {0x80, 0x01});
    LocalError err;
    EXPECT_FALSE(add({{"host", "0000:01:00.0"}}, &err));
    EXPECT_STREQ(err.message(), "vfio 0000:01:00.0: failed to add PCI capability 0x5[0x10]@0xf0: MSI capability of "
                                "24 bytes runs past configuration space");
    EXPECT_TRUE(kernel.open_fds.empty());
}

TEST_F(VfioPci, ExpressCapabilityAtTheEndOfAConventionalSpace) {
    // The last 48 bytes of a 256-byte space: the second link registers, past them, are not there to emulate.
    kernel.config.resize(PCI_CONFIG_SPACE_SIZE);
    kernel.config[PCI_STATUS] = 0x10;
    kernel.config[PCI_CAPABILITY_LIST] = 0xd0;
    put_cap(kernel.config, 0xd0, PCI_CAP_ID_EXP, 0, {0x02, 0x00});  // an endpoint, version 2
    kernel.config[0xdc] = 0x42;                                     // link capabilities
    LocalError err;
    VFIOPCIDevice* vdev = add({{"host", "0000:01:00.0"}}, &err);
    ASSERT_TRUE(vdev) << err.message();
    EXPECT_EQ(vfio_pci_read_config(vdev, 0xd2, 2) & 0xf0, 0x90u);  // shown as integrated on the root bus
    EXPECT_EQ(vfio_pci_read_config(vdev, 0xdc, 4), 0u);            // with no link of its own
    object_unparent(vdev);
    unlocked_drain();
}

TEST_F(VfioPci, OptionRomIsSizedAndReadOnFirstUse) {
    // 64 KiB of ROM whose header names a sibling device; the kernel gives only the first 32 KiB.
    pci_set_long(&kernel.config_ro[PCI_ROM_ADDRESS], 0x0000f800);
    kernel.rom.assign(0x10000, 0);
    uint8_t* rom = kernel.rom.data();
    pci_set_word(rom, 0xaa55);
    pci_set_word(rom + 0x18, 0x40);
    std::memcpy(rom + 0x40, "PCIR", 4);
    pci_set_word(rom + 0x44, 0x1234);
    pci_set_word(rom + 0x46, 0x9999);
    rom[0x7ffe] = 0x11;
    rom[0x7fff] = 0x22;
    kernel.rom_served = 0x8000;
    LocalError err;
    VFIOPCIDevice* vdev = add({{"host", "0000:01:00.0"}}, &err);
    ASSERT_TRUE(vdev) << err.message();
    EXPECT_EQ(vdev->io_regions[PCI_ROM_SLOT].size, 0x10000u);
    EXPECT_EQ(pci_get_long(&kernel.config[PCI_ROM_ADDRESS]), 0xfd000001u);  // put back after sizing
    EXPECT_TRUE(vdev->rom_image.empty());
    MemoryRegion* bar = &vdev->rom;
    uint64_t value = 0;
    ASSERT_EQ(memory_region_io_read(bar, 0x46, &value, MO_16, MEMTXATTRS_UNSPECIFIED), MEMTX_OK);
    EXPECT_EQ(value, 0x5678u);  // patched to this device
    unsigned sum = 0;
    for (uint8_t b : vdev->rom_image) {
        sum += b;
    }
    EXPECT_EQ(sum % 256, 0u);
    EXPECT_EQ(vdev->rom_image[0x8000], 0xff);  // what the kernel did not give
    ASSERT_EQ(memory_region_io_read(bar, 0x7ffe, &value, MO_32, MEMTXATTRS_UNSPECIFIED), MEMTX_OK);
    EXPECT_EQ(value, 0xffff2211u);
    ASSERT_EQ(memory_region_io_read(bar, 0xfffe, &value, MO_32, MEMTXATTRS_UNSPECIFIED), MEMTX_OK);
    EXPECT_EQ(value & 0xffff, 0xffffu);
    object_unparent(vdev);
    unlocked_drain();

    // A ROM region larger than the BAR: the image holds what the BAR shows, no more.
    kernel.rom.assign(0x40000, 0x33);
    kernel.rom_served = SIZE_MAX;
    vdev = add({{"host", "0000:01:00.0"}}, &err);
    ASSERT_TRUE(vdev) << err.message();
    ASSERT_EQ(memory_region_io_read(&vdev->rom, 0xfffc, &value, MO_32, MEMTXATTRS_UNSPECIFIED), MEMTX_OK);
    EXPECT_EQ(value, 0x33333333u);
    EXPECT_EQ(vdev->rom_image.size(), 0x10000u);
    object_unparent(vdev);
    unlocked_drain();

    // rombar=0: no ROM BAR, and the device's ROM is never touched.
    vdev = add({{"host", "0000:01:00.0"}, {"rombar", "0"}}, &err);
    ASSERT_TRUE(vdev) << err.message();
    EXPECT_EQ(vdev->io_regions[PCI_ROM_SLOT].size, 0u);
}

TEST_F(VfioPci, DenylistedRomNeedsAnExplicitRombar) {
    pci_set_word(&kernel.config[PCI_VENDOR_ID], 0x14e4);
    pci_set_word(&kernel.config[PCI_DEVICE_ID], 0x168e);
    pci_set_long(&kernel.config_ro[PCI_ROM_ADDRESS], 0x0000f800);
    kernel.rom.assign(0x10000, 0);
    for (const bool explicit_rombar : {false, true}) {
        PCIDevice* dev = pci_new(-1, TYPE_VFIO_PCI);
        EXPECT_TRUE(object_property_parse(dev, "host", "0000:01:00.0", &error_abort));
        if (explicit_rombar) {
            // As -device vfio-pci,rombar=1 leaves it in the device's options.
            dev->opts = zdict_create();
            zdict_put_integer(dev->opts.get(), "rombar", 1);
        }
        testing::internal::CaptureStderr();
        ASSERT_TRUE(pci_realize_and_unref(dev, host->bus, &error_abort));
        const std::string printed = testing::internal::GetCapturedStderr();
        if (explicit_rombar) {
            EXPECT_NE(printed.find("Proceeding anyway since user specified non zero value for rombar"),
                      std::string::npos)
                << printed;
            EXPECT_EQ(dev->io_regions[PCI_ROM_SLOT].size, 0x10000u);
        } else {
            EXPECT_NE(printed.find("Rom loading for device at 0000:01:00.0 has been disabled due to system instability "
                                   "issues"),
                      std::string::npos)
                << printed;
            EXPECT_NE(printed.find("Specify rombar=1 or romfile to force"), std::string::npos);
            EXPECT_EQ(dev->io_regions[PCI_ROM_SLOT].size, 0u);
        }
        object_unparent(dev);
        unlocked_drain();
    }
}

TEST_F(VfioPci, VgaRangesReachTheDeviceRegion) {
    kernel.vga.assign(0xc0000, 0);
    kernel.vga[0x3c2] = 0x67;
    LocalError err;
    VFIOPCIDevice* vdev = add({{"host", "0000:01:00.0"}, {"x-vga", "on"}}, &err);
    ASSERT_TRUE(vdev) << err.message();
    ASSERT_TRUE(vdev->vga);
    EXPECT_EQ(vdev->vga_regions[ZOVA_PCI_VGA_IO_HI], &vdev->vga->region[ZOVA_PCI_VGA_IO_HI].mem);
    uint64_t value = 0;
    MemoryRegion* hi = vdev->vga_regions[ZOVA_PCI_VGA_IO_HI];
    ASSERT_EQ(memory_region_io_read(hi, 2, &value, MO_8, MEMTXATTRS_UNSPECIFIED), MEMTX_OK);
    EXPECT_EQ(value, 0x67u);
    ASSERT_EQ(memory_region_io_write(vdev->vga_regions[ZOVA_PCI_VGA_MEM], 0x10, 0xbeef, MO_16, MEMTXATTRS_UNSPECIFIED),
              MEMTX_OK);
    EXPECT_EQ(pci_get_word(&kernel.vga[0xa0010]), 0xbeef);
}

TEST_F(VfioPci, SecondDeviceOfOneFunctionIsRefused) {
    LocalError err;
    ASSERT_TRUE(add({{"sysfsdev", "/sys/bus/pci/devices/0000:01:00.0"}}, &err)) << err.message();
    EXPECT_FALSE(add({{"host", "0000:01:00.0"}}, &err));
    EXPECT_STREQ(err.message(), "vfio 0000:01:00.0: device is already attached");
}

TEST_F(VfioPci, ConventionalFunctionAndNotifiers) {
    kernel.irq_count[VFIO_PCI_ERR_IRQ_INDEX] = 2;
    LocalError err;
    VFIOPCIDevice* vdev = add({{"host", "0000:01:00.0"}}, &err);
    ASSERT_TRUE(vdev) << err.message();
    EXPECT_FALSE(vdev->error_recovery_enabled);
    EXPECT_TRUE(vdev->req_enabled);
    EXPECT_FALSE(kernel.irq_fd.count(VFIO_PCI_ERR_IRQ_INDEX));
    EXPECT_EQ(kernel.irq_fd[VFIO_PCI_REQ_IRQ_INDEX], event_notifier_fd(&vdev->req_notifier));
    object_unparent(vdev);
    unlocked_drain();
    EXPECT_EQ(kernel.irq_fd[VFIO_PCI_REQ_IRQ_INDEX], -1);
    EXPECT_TRUE(kernel.open_fds.empty());

    kernel.irq_count.clear();
    kernel.config.resize(PCI_CONFIG_SPACE_SIZE);
    vdev = add({{"host", "0000:01:00.0"}, {"x-req", "off"}}, &err);
    ASSERT_TRUE(vdev) << err.message();
    EXPECT_TRUE(vdev->error_recovery_enabled);
    EXPECT_FALSE(vdev->req_enabled);
    EXPECT_EQ(kernel.irq_fd[VFIO_PCI_ERR_IRQ_INDEX], event_notifier_fd(&vdev->err_notifier));
    // A 256-byte configuration region makes a conventional function.
    EXPECT_FALSE(pci_is_express(vdev));
    EXPECT_EQ(pci_config_size(vdev), 256u);
}

TEST_F(VfioPci, GpudirectCliqueRange) {
    PCIDevice* dev = pci_new(-1, TYPE_VFIO_PCI);
    LocalError err;
    EXPECT_FALSE(object_property_parse(dev, "x-nv-gpudirect-clique", "16", err.out()));
    EXPECT_STREQ(err.message(), "Property x-nv-gpudirect-clique: valid range 0-15");
    EXPECT_TRUE(object_property_parse(dev, "x-nv-gpudirect-clique", "15", &error_abort));
    EXPECT_EQ(static_cast<VFIOPCIDevice*>(dev)->nv_gpudirect_clique, 15);
    object_unref(dev);
}

}  // namespace
}  // namespace zova

namespace zova {
namespace {

TEST_F(VfioPci, CapabilitiesKeepTheDeviceOrderWithEmulatedLinks) {
    auto& c = kernel.config;
    c[PCI_STATUS] = 0x10;
    c[PCI_CAPABILITY_LIST] = 0x40;
    put_cap(c, 0x40, 0x01, 0x50, {0x03, 0x00, 0x00, 0x00});  // PM, soft reset not blocked
    put_cap(c, 0x50, 0x09, 0x70, {0x08});                    // vendor specific
    put_cap(c, 0x70, 0x10, 0x00, {0x02, 0x00});              // PCI Express endpoint, version 2
    pci_set_long(&c[0x70 + 4], 1u << 28);                    // FLR
    pci_set_long(&c[0x70 + 12], 0x00400c41);                 // link capabilities
    pci_set_word(&c[0x70 + 18], 0x1041);                     // link status
    // Extended: SR-IOV, then error reporting, then ARI.
    pci_set_long(&c[0x100], 0x0010 | 1u << 16 | 0x140u << 20);
    pci_set_long(&c[0x140], 0x0001 | 2u << 16 | 0x180u << 20);
    pci_set_long(&c[0x180], 0x000e | 1u << 16);
    LocalError err;
    VFIOPCIDevice* vdev = add({{"host", "0000:01:00.0"}}, &err);
    ASSERT_TRUE(vdev) << err.message();
    EXPECT_EQ(vfio_pci_read_config(vdev, PCI_STATUS, 2) & 0x10, 0x10u);
    EXPECT_EQ(vfio_pci_read_config(vdev, PCI_CAPABILITY_LIST, 1), 0x40u);
    EXPECT_EQ(vfio_pci_read_config(vdev, 0x41, 1), 0x50u);
    EXPECT_EQ(vfio_pci_read_config(vdev, 0x51, 1), 0x70u);
    EXPECT_EQ(vfio_pci_read_config(vdev, 0x71, 1), 0u);
    // On the root bus the endpoint is shown integrated in the root complex, without a link.
    EXPECT_EQ(vfio_pci_read_config(vdev, 0x72, 2), 0x0092u);
    EXPECT_EQ(vfio_pci_read_config(vdev, 0x70 + 12, 4), 0u);
    EXPECT_EQ(vfio_pci_read_config(vdev, 0x70 + 18, 2), 0u);
    EXPECT_EQ(vdev->exp.exp_cap, 0x70);
    EXPECT_TRUE(vdev->has_flr);
    EXPECT_TRUE(vdev->has_pm_reset);
    EXPECT_EQ(vdev->pm_cap, 0x40);
    // SR-IOV and ARI are gone; error reporting stays.
    EXPECT_EQ(vfio_pci_read_config(vdev, 0x100, 4), 0x140u << 20);  // an empty header that leads on
    EXPECT_EQ(vfio_pci_read_config(vdev, 0x140, 4), 0x0001u | 2u << 16);
}

TEST_F(VfioPci, CapabilityChainThatRunsAwayIsEnded) {
    // PM at 0x40 leads to a vendor capability at 0x50 that leads back to 0x40.
    kernel.config[PCI_STATUS] = 0x10;
    kernel.config[PCI_CAPABILITY_LIST] = 0x40;
    put_cap(kernel.config, 0x40, 0x01, 0x50, {0x03, 0x00, 0x00, 0x00});
    put_cap(kernel.config, 0x50, 0x09, 0x40, {0x04});
    LocalError err;
    VFIOPCIDevice* vdev = add({{"host", "0000:01:00.0"}}, &err);
    ASSERT_TRUE(vdev) << err.message();
    EXPECT_EQ(vfio_pci_read_config(vdev, PCI_CAPABILITY_LIST, 1), 0x40u);
    EXPECT_EQ(vfio_pci_read_config(vdev, 0x41, 1), 0x50u);
    EXPECT_EQ(vfio_pci_read_config(vdev, 0x51, 1), 0u);
    object_unparent(vdev);
    unlocked_drain();

    // A function that reads all ones points past the capability area: nothing of it is walked.
    kernel.config.assign(PCI_CONFIG_SPACE_SIZE, 0xff);
    pci_set_long(&kernel.config[PCI_BASE_ADDRESS_0], 0);
    kernel.config[PCI_INTERRUPT_PIN] = 0;
    vdev = add({{"host", "0000:01:00.0"}}, &err);
    ASSERT_TRUE(vdev) << err.message();
    EXPECT_EQ(vdev->config[PCI_CAPABILITY_LIST], 0);
    EXPECT_FALSE(vdev->msix);
}

TEST_F(VfioPci, ExtendedChainThatComesBackIsEnded) {
    // Error reporting at 0x100 leads to a serial number at 0x140, which leads back to 0x100; a function whose
    // capability at 0x180 points at itself ends there as well.
    kernel.config[PCI_STATUS] = 0x10;
    kernel.config[PCI_CAPABILITY_LIST] = 0x40;
    put_cap(kernel.config, 0x40, 0x10, 0x00, {0x02, 0x00});
    struct Case {
        std::vector<std::pair<uint16_t, uint32_t>> headers;
        std::vector<std::pair<uint16_t, uint32_t>> seen;
    };
    const Case cases[] = {
        {{{0x100, 0x0001 | 2u << 16 | 0x140u << 20}, {0x140, 0x0003 | 1u << 16 | 0x100u << 20}},
         {{0x100, 0x0001 | 2u << 16 | 0x140u << 20}, {0x140, 0x0003 | 1u << 16}}},
        {{{0x100, 0x0001 | 2u << 16 | 0x180u << 20}, {0x180, 0x0003 | 1u << 16 | 0x180u << 20}},
         {{0x100, 0x0001 | 2u << 16 | 0x180u << 20}, {0x180, 0x0003 | 1u << 16}}},
        {{{0x100, 0x0001 | 2u << 16 | 0x100u << 20}}, {{0x100, 0x0001 | 2u << 16}}},
    };
    for (const Case& c : cases) {
        for (const auto& [at, header] : c.headers) {
            pci_set_long(&kernel.config[at], header);
        }
        LocalError err;
        VFIOPCIDevice* vdev = add({{"host", "0000:01:00.0"}}, &err);
        ASSERT_TRUE(vdev) << err.message();
        for (const auto& [at, header] : c.seen) {
            EXPECT_EQ(vfio_pci_read_config(vdev, at, 4), header) << std::hex << at;
        }
        object_unparent(vdev);
        unlocked_drain();
        for (const auto& [at, header] : c.headers) {
            pci_set_long(&kernel.config[at], 0);
        }
    }
}

TEST_F(VfioPci, ExtendedChainOfDroppedCapabilitiesReadsZero) {
    kernel.config[PCI_STATUS] = 0x10;
    kernel.config[PCI_CAPABILITY_LIST] = 0x40;
    put_cap(kernel.config, 0x40, 0x10, 0x00, {0x01, 0x00});
    pci_set_long(&kernel.config[0x100], 0x0010 | 1u << 16);
    LocalError err;
    VFIOPCIDevice* vdev = add({{"host", "0000:01:00.0"}}, &err);
    ASSERT_TRUE(vdev) << err.message();
    EXPECT_EQ(vfio_pci_read_config(vdev, 0x100, 4), 0u);
}

TEST_F(VfioPci, VirtualCapabilities) {
    auto& c = kernel.config;
    pci_set_word(&c[PCI_VENDOR_ID], 0x10de);
    c[PCI_CLASS_DEVICE + 1] = 0x03;
    c[PCI_STATUS] = 0x10;
    c[PCI_CAPABILITY_LIST] = 0x40;
    put_cap(c, 0x40, 0x01, 0x00, {0x03, 0x00, 0x08, 0x00});  // PM, no soft reset
    LocalError err;
    VFIOPCIDevice* vdev = add({{"host", "0000:01:00.0"}, {"x-nv-gpudirect-clique", "5"}}, &err);
    ASSERT_TRUE(vdev) << err.message();
    EXPECT_FALSE(vdev->has_pm_reset);
    EXPECT_EQ(vfio_pci_read_config(vdev, PCI_CAPABILITY_LIST, 1), 0x40u);
    EXPECT_EQ(vfio_pci_read_config(vdev, 0x41, 1), 0xc8u);
    EXPECT_EQ(vfio_pci_read_config(vdev, 0xc8, 4), 0x50080009u);
    EXPECT_EQ(vfio_pci_read_config(vdev, 0xcc, 4), 0x00285032u);
    object_unparent(vdev);
    unlocked_drain();

    // The clique is for NVIDIA display functions only.
    c[PCI_CLASS_DEVICE + 1] = 0x02;
    EXPECT_FALSE(add({{"host", "0000:01:00.0"}, {"x-nv-gpudirect-clique", "5"}}, &err));
    EXPECT_STREQ(err.message(), "vfio 0000:01:00.0: NVIDIA GPUDirect Clique ID: unsupported PCI class");
}

}  // namespace
}  // namespace zova
