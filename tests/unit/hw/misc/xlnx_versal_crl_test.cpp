// The Versal clock/reset block, the USB2 control registers, the XRAM controller and the PMC IOU block: reset values,
// reserved and read-only bits, their interrupt groups, and a peripheral reset register that cold-resets its device on
// each edge.

#include "machine/device/properties.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

// Each test builds one register-block model through the fixture's create, drives it with
// guest-style reads and writes at fixed offsets, and checks what comes back. Side effects are
// watched from outside: levels holds the interrupt lines, a real UART shows whether a reset
// reached it, and allocated IRQs record the mux outputs. Expected values assume a freshly created
// device, and the steps within a test build on the register state left by the ones before.
class VersalCrlTest : public SocTimerTest {};

TEST_F(VersalCrlTest, RegistersResetsAndInterrupt) {
    // A UART to reset: its control register returns to its reset value.
    SysBusDevice* uart = sysbus_new("cadence_uart");
    object_property_add_child(object_get_objects_root(), "crl-test-uart", uart);
    object_unref(uart);
    ASSERT_TRUE(sysbus_realize(uart, &error_abort));
    create("xlnx,versal-crl", 1, [&](SysBusDevice* d) { object_property_set_link(d, "uart[0]", uart, &error_abort); });
    EXPECT_EQ(read(0x040), 0x24809u);
    EXPECT_EQ(read(0x300), 0x17u);
    EXPECT_EQ(read(0x370), 0x1u);
    write(0x300, 0x17 & ~0x8u);  // bit 3 is reserved
    EXPECT_EQ(read(0x300), 0x17u);
    write(0x050, 0);
    // Bits 0 and 2 stay set although zero was written over them.
    EXPECT_EQ(read(0x050) & 0x5, 0x5u);

    MemoryRegion* uart_mr = sysbus_mmio_get_region(uart, 0);
    const auto uart_cr = [&] {
        uint64_t v = 0;
        memory_region_io_read(uart_mr, 0x00, &v, MO_32, MEMTXATTRS_UNSPECIFIED);
        return v;
    };
    device_cold_reset(uart);
    const uint64_t reset_cr = uart_cr();
    // Zero is the marker written below, so the reset value has to differ from it or a reset could
    // not be seen.
    ASSERT_NE(reset_cr, 0u);
    memory_region_io_write(uart_mr, 0x00, 0x0, MO_32, MEMTXATTRS_UNSPECIFIED);
    write(0x318, 0);  // released: a reset
    EXPECT_EQ(uart_cr(), reset_cr);
    memory_region_io_write(uart_mr, 0x00, 0x0, MO_32, MEMTXATTRS_UNSPECIFIED);
    // The register already holds 0 from the write above, so the marker has to survive this one.
    write(0x318, 0);  // no edge
    EXPECT_EQ(uart_cr(), 0u);
    write(0x318, 1);  // asserted: a reset again
    EXPECT_EQ(uart_cr(), reset_cr);

    // Offset 0x00c clears bits of the mask at 0x008 and 0x010 sets them. No interrupt is pending,
    // so the line stays low throughout.
    write(0x00c, 1);
    EXPECT_EQ(read(0x008), 0u);
    write(0x010, 1);
    EXPECT_EQ(read(0x008), 1u);
    EXPECT_EQ(levels[0], 0);
    save_reset_load();
    EXPECT_EQ(read(0x318), 1u);
    // The block holds a link to the UART, so it goes before the UART does.
    drop_device();
    object_unparent(uart);
}

// Each single-device reset register resets its own link's device and no other.
TEST_F(VersalCrlTest, ResetRegistersReachTheirOwnPeripheral) {
    // A UART sits behind every link, even the gem and usb ones, since all that matters is whether
    // it was reset.
    const std::pair<const char*, hwaddr> links[] = {
        {"gem[0]", 0x308}, {"gem[1]", 0x30c}, {"usb", 0x314}, {"uart[0]", 0x318}, {"uart[1]", 0x31c},
    };
    for (const auto& [link, rst] : links) {
        SysBusDevice* uart = sysbus_new("cadence_uart");
        object_property_add_child(object_get_objects_root(), "crl-test-uart", uart);
        object_unref(uart);
        ASSERT_TRUE(sysbus_realize(uart, &error_abort));
        create("xlnx,versal-crl", 1, [&](SysBusDevice* d) { object_property_set_link(d, link, uart, &error_abort); });
        MemoryRegion* uart_mr = sysbus_mmio_get_region(uart, 0);
        const auto uart_cr = [&] {
            uint64_t v = 0;
            memory_region_io_read(uart_mr, 0x00, &v, MO_32, MEMTXATTRS_UNSPECIFIED);
            return v;
        };
        device_cold_reset(uart);
        const uint64_t reset_cr = uart_cr();
        ASSERT_NE(reset_cr, 0u);
        // Every register gets its first write here, so each write is an edge. With the usb link,
        // 0x308 and 0x30c leave the marker at 0, 0x314 brings back reset_cr, and the marker is
        // then written again before 0x318.
        for (const auto& [other, other_rst] : links) {
            memory_region_io_write(uart_mr, 0x00, 0x0, MO_32, MEMTXATTRS_UNSPECIFIED);
            write(other_rst, 0);
            EXPECT_EQ(uart_cr(), other_rst == rst ? reset_cr : 0u) << link << " by " << other;
        }
        drop_device();
        // The next round adds a child under the same name, so this one has to be gone by then.
        object_unparent(uart);
    }
}

TEST_F(VersalCrlTest, Usb2ControlRegisters) {
    create("xlnx.versal-usb2-ctrl-regs", 1);
    // The registers are in the first subregion, so the offsets below count from there.
    mr = mr->subregions[0];
    EXPECT_EQ(read(0x38), 0x20u);
    EXPECT_EQ(read(0x48), 0x1u);
    EXPECT_EQ(read(0x68), 0x3u);
    // The mask at 0x68 ignores direct writes. It changes through 0x6c, which clears the bits
    // written (0x3 becomes 0x2), and 0x70, which sets them.
    write(0x68, 0);
    EXPECT_EQ(read(0x68), 0x3u);
    write(0x6c, 0x1);
    EXPECT_EQ(read(0x68), 0x2u);
    EXPECT_EQ(read(0x6c), 0u);
    write(0x70, 0x1);
    EXPECT_EQ(read(0x68), 0x3u);
    EXPECT_EQ(levels[0], 0);
    // Only the low six bits are kept.
    write(0x38, 0xff);
    EXPECT_EQ(read(0x38), 0x3fu & 0xff);
}

TEST_F(VersalCrlTest, XramSizesAndInterruptMask) {
    // The size code at 0x80 fits the power of two over 64 KiB: 0x100000 is 16 times 0x10000,
    // giving 4, and 0x10000 itself gives 0.
    for (const auto& [size, code] : {std::pair{uint64_t(0x100000), 4u}, std::pair{uint64_t(0x10000), 0u}}) {
        create("xlnx.versal-xramc", 1, [size = size](SysBusDevice* d) { zdev_prop_set_uint64(d, "size", size); });
        EXPECT_EQ(read(0x80), code);
        EXPECT_EQ(memory_region_size(sysbus_mmio_get_region(dev, 1)), size);
        object_unparent(dev);
        dev = nullptr;
    }
    create("xlnx.versal-xramc", 1);
    write(0x0c, 1u << 3);
    // All eleven mask bits start set; clearing bit 3 leaves 0x7f7.
    EXPECT_EQ(read(0x08), 0x7ffu & ~(1u << 3));
    EXPECT_EQ(read(0x0c), 0u);
    write(0x10, 1u << 3);
    EXPECT_EQ(read(0x08), 0x7ffu);
    write(0x20, 0x1234);
    EXPECT_EQ(read(0x20), 0u);  // read-only
    SysBusDevice* bad = sysbus_new("xlnx.versal-xramc");
    zdev_prop_set_uint64(bad, "size", 0x3000);
    LocalError err;
    EXPECT_FALSE(sysbus_realize_and_unref(bad, err.out()));
    EXPECT_STREQ(err.message(), "Unsupported XRAM size 12288");
    object_unparent(bad);
}

TEST_F(VersalCrlTest, PmcIouSlcrMuxLinesAndInterrupts) {
    create("xlnx.versal-pmc-iou-slcr", 2);
    mr = mr->subregions[0];
    // Starting at -1 tells a line that was driven to 0 from one that was never driven.
    int sd0 = -1, qspi_ospi = -1, ospi = -1, sd0_rises = 0;
    IRQ* lines[3] = {
        zova_allocate_irq(
            [&](int, int l) {
                // This has to run before sd0 is updated, because it compares the new level with
                // the previous one. A repeated 1 is not counted.
                sd0_rises += l && sd0 != 1;
                sd0 = l;
            },
            0),
        zova_allocate_irq([&](int, int l) { qspi_ospi = l; }, 0),
        zova_allocate_irq([&](int, int l) { ospi = l; }, 0),
    };
    zdev_connect_gpio_out_named(dev, "sd-emmc-sel", 0, lines[0]);
    zdev_connect_gpio_out_named(dev, "qspi-ospi-mux-sel", 0, lines[1]);
    zdev_connect_gpio_out_named(dev, "ospi-mux-sel", 0, lines[2]);
    // The reset comes after the lines are connected, so that they receive the reset levels checked
    // next.
    device_cold_reset(dev);
    EXPECT_EQ(qspi_ospi, 1);
    EXPECT_EQ(ospi, 0);
    EXPECT_EQ(read(0x410), 0x3250u);
    EXPECT_EQ(read(0x100), 0x3ffffffu);
    EXPECT_EQ(read(0x828), 1u);
    write(0x404, 1);
    write(0x404, 1);
    EXPECT_EQ(sd0_rises, 1);
    write(0x404, 0);
    EXPECT_EQ(sd0, 0);
    // One write moves both selects, which end up opposite to their reset levels.
    write(0x504, 2);
    EXPECT_EQ(qspi_ospi, 0);
    EXPECT_EQ(ospi, 1);

    write(0x810, 1);  // ITR
    // The trigger sets the status bit even while it is masked; the line rises only once the bit is
    // enabled, and falls when 1 is written to the status.
    EXPECT_EQ(read(0x800), 1u);
    EXPECT_EQ(levels[1], 0);
    write(0x808, 1);  // IER
    EXPECT_EQ(levels[1], 1);
    write(0x800, 1);
    EXPECT_EQ(levels[1], 0);
    write(0x824, 0x12000);  // PARITY_ITR: no mask on the bits it sets
    EXPECT_EQ(read(0x814), 0x12000u);
    EXPECT_EQ(read(0x824), 0u);
    for (IRQ* line : lines) {
        zova_free_irq(line);
    }
}

}  // namespace
}  // namespace zova
