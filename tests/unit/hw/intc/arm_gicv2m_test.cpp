// The MSI frame: its configuration checks, its type register and the pulses that writes make.

#include <gtest/gtest.h>

#include "base/util/error.h"
#include "hw/pci/msi.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/mmio.h"

namespace zova {
namespace {

// Realizes GICv2m frames with a chosen SPI range and checks them from outside. One test runs
// ranges at and past the limits through realization and compares the error text. The other wires a
// frame's outputs to a recorder, then reads registers and writes SPI numbers through the MMIO
// region, so an accepted write shows up as a line index.
SysBusDevice* make_frame(uint32_t base_spi, uint32_t num_spi, Error** errp) {
    SysBusDevice* dev = sysbus_new("arm-gicv2m");
    zdev_prop_set_uint32(dev, "base-spi", base_spi);
    zdev_prop_set_uint32(dev, "num-spi", num_spi);
    return sysbus_realize_and_unref(dev, errp) ? dev : nullptr;
}

TEST(GicV2mTest, RealizeChecksTheRange) {
    struct Case {
        uint32_t base_spi, num_spi;
        const char* error;
    };
    // The base is counted from the first SPI, INTID 32. Base 860 gives 892 + 128 = 1020, which
    // still passes; 861 gives 893 + 128 = 1021 and fails.
    const Case cases[] = {
        {0, 128, nullptr},
        {860, 128, nullptr},
        {0, 129, "requested 129 SPIs exceeds GICv2m frame maximum 128"},
        {861, 128, "requested base SPI 893+128 exceeds max. number 1020"},
    };
    for (const Case& c : cases) {
        LocalError err;
        SysBusDevice* dev = make_frame(c.base_spi, c.num_spi, err.out());
        if (c.error) {
            EXPECT_EQ(dev, nullptr);
            EXPECT_STREQ(err.message(), c.error);
        } else {
            ASSERT_NE(dev, nullptr) << err.message();
            EXPECT_TRUE(msi_nonbroken);
            object_unparent(dev);
        }
    }
}

struct Pulses {
    std::vector<int> seen;
    static void record(Pulses* self, int n, int level) {
        // Only the high level is kept, so a line that is raised and lowered again leaves one
        // entry.
        if (level) {
            self->seen.push_back(n);
        }
    }
};

TEST(GicV2mTest, WritesOfAnServedSpiPulseItsLine) {
    SysBusDevice* dev = make_frame(0, 64, &error_abort);
    Pulses pulses;
    std::vector<IRQ*> lines = zova_allocate_irqs({Pulses::record, &pulses}, 64);
    for (int n = 0; n < 64; n++) {
        sysbus_connect_irq(dev, n, lines[n]);
    }
    MemoryRegion* mr = sysbus_mmio_get_region(dev, 0);
    uint64_t value = 0;
    memory_region_io_read(mr, 0x008, &value, MO_32, MEMTXATTRS_UNSPECIFIED);
    // The first INTID, 32 (0x20), is in the upper half and the count, 64 (0x40), in the lower.
    EXPECT_EQ(value, 0x00200040u);
    memory_region_io_read(mr, 0xfcc, &value, MO_32, MEMTXATTRS_UNSPECIFIED);
    EXPECT_EQ(value, 0x5a00000u);
    memory_region_io_read(mr, 0x008, &value, MO_8, MEMTXATTRS_UNSPECIFIED);
    EXPECT_EQ(value, 0u);  // Only words are decoded.

    memory_region_io_write(mr, 0x040, 32, MO_32, MEMTXATTRS_UNSPECIFIED);
    memory_region_io_write(mr, 0x040, 96, MO_32, MEMTXATTRS_UNSPECIFIED);     // Beyond the frame.
    memory_region_io_write(mr, 0x040, 0x433, MO_16, MEMTXATTRS_UNSPECIFIED);  // Bits above 9 are ignored.
    memory_region_io_write(mr, 0x040, 34, MO_8, MEMTXATTRS_UNSPECIFIED);      // A bad size.
    EXPECT_EQ(pulses.seen, (std::vector<int>{0, 19}));
    EXPECT_EQ(sysbus_get_connected_irq(dev, 0), lines[0]);

    object_unparent(dev);
    zova_free_irqs(&lines);
}

}  // namespace
}  // namespace zova
