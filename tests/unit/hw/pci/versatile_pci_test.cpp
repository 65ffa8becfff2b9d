// The Versatile and RealView PCI controllers: the host function behind the configuration window, the memory
// windows that IMAP places, the interrupt swizzles and the Versatile's detection of guests that program the
// broken interrupt mapping.

#include <string>

#include "hw/pci/pci.h"
#include "machine/device/properties.h"
#include "machine/memory/address_space.h"
#include "machine/memory/target_page.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

class VersatilePciTest : public SocTimerTest {
protected:
    void make(const char* type, uint8_t broken = 0) {
        static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
        (void)memory_ready;
        create(type, 4, [&](SysBusDevice* d) { zdev_prop_set_uint8(d, "broken-irq-mapping", broken); });
        bus = static_cast<PCIBus*>(zdev_get_child_bus(dev, "pci"));
    }
    uint32_t config_read(hwaddr offset) {
        uint64_t value = 0;
        memory_region_io_read(sysbus_mmio_get_region(dev, 2), offset, &value, MO_32, MEMTXATTRS_UNSPECIFIED);
        return uint32_t(value);
    }
    void config_write(hwaddr offset, uint32_t value, unsigned size = 4) {
        memory_region_io_write(sysbus_mmio_get_region(dev, 2), offset, value, size_memop(size), MEMTXATTRS_UNSPECIFIED);
    }
    hwaddr window(int n) { return sysbus_mmio_get_region(dev, 4 + n)->alias_offset; }
    PCIBus* bus = nullptr;
};

TEST_F(VersatilePciTest, HostFunctionAndWindows) {
    make("versatile_pci");
    // Slot 11, the host function.
    EXPECT_EQ(config_read(11 << 11 | 0x00), 0x030010eeu);
    EXPECT_EQ(config_read(11 << 11 | 0x08) >> 16, 0x0b40u);
    EXPECT_EQ(config_read(11 << 11 | 0x04) >> 16, 0x0220u);
    EXPECT_EQ((config_read(11 << 11 | 0x0c) >> 8) & 0xff, 0x10u);
    EXPECT_EQ(config_read(12 << 11), 0xffffffffu);  // nothing in slot 12
    EXPECT_EQ(memory_region_size(sysbus_mmio_get_region(dev, 4)), 0x0c000000u);
    write(0x00, 5);
    EXPECT_EQ(window(0), 0x50000000u);
    write(0x04, 0xf);
    EXPECT_EQ(window(1), 0xf0000000u);
    write(0x14, 0x1234);
    EXPECT_EQ(read(0x14), 0x1234u);
    log.start(LOGMASK_GUEST_ERRORS);
    EXPECT_EQ(read(0x20), 0u);
    write(0x20, 1);
    EXPECT_EQ(log.take(), "pci_vpb_reg_read: Bad offset 20\npci_vpb_reg_write: Bad offset 20\n");
    save_reset_load();
    EXPECT_EQ(window(0), 0x50000000u);
    device_cold_reset(dev);
    EXPECT_EQ(window(0), 0u);
    EXPECT_EQ(read(0x14), 0u);
}

TEST_F(VersatilePciTest, RealViewWindowsAlignToTheirSize) {
    make("realview_pci");
    EXPECT_EQ(memory_region_size(sysbus_mmio_get_region(dev, 4)), 0x01000000u);
    EXPECT_EQ(memory_region_size(sysbus_mmio_get_region(dev, 6)), 0x08000000u);
    write(0x00, 0x01234567);
    EXPECT_EQ(window(0), 0x01000000u);
    write(0x08, 0x1fffffff);
    EXPECT_EQ(window(2), 0x18000000u);
}

TEST_F(VersatilePciTest, InterruptSwizzlesAndBrokenMappingDetection) {
    struct Case {
        const char* type;
        uint8_t broken;
        uint32_t line_value;  // written to Interrupt Line of slot 12, or 0 for none
        int lines[4];         // of INTA..INTD in slot 12
    } cases[] = {
        {"versatile_pci", 0, 0, {2, 3, 0, 1}},
        {"versatile_pci", 0, 27, {0, 1, 2, 3}},      // an old guest: the pin alone
        {"versatile_pci", 0, 27 + 0, {0, 1, 2, 3}},  // slot 12 mod 4 is 0
        {"versatile_pci", 0, 91, {0, 1, 2, 3}},
        {"versatile_pci", 0, 64, {2, 3, 0, 1}},  // a correct guest; later writes change nothing
        {"versatile_pci", 2, 27, {2, 3, 0, 1}},  // forced correct
        {"versatile_pci", 1, 0, {0, 1, 2, 3}},
        {"realview_pci", 0, 27, {3, 0, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.broken) + " " + std::to_string(c.line_value));
        drop_device();
        make(c.type, c.broken);
        PCIDevice* pdev = pci_create_simple(bus, PCI_DEVFN(12, 0), "pci-testdev");
        if (c.line_value) {
            config_write(12 << 11 | 0x3c, c.line_value, 1);
            EXPECT_EQ(config_read(12 << 11 | 0x3c) & 0xff, c.line_value);
            config_write(12 << 11 | 0x3c, 27, 1);  // after the first write, the mode stays
        }
        for (int pin = 0; pin < 4; pin++) {
            EXPECT_EQ(bus->map_irq(pdev, pin), c.lines[pin]) << "pin " << pin;
        }
    }
}

}  // namespace
}  // namespace zova
