// The system-bus xHCI: interrupters rounded up by the core, and one line for each.

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>

#include "base/async/big_lock.h"
#include "base/async/loop_hooks.h"
#include "base/async/timer.h"
#include "base/util/error.h"
#include "hw/usb/xhci_sysbus.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/mmio.h"
#include "tests/unit/machine/device/register_sweep.h"

namespace zova {
namespace {

class XhciSysbusTest : public ::testing::Test {
protected:
    void SetUp() override {
        dev = sysbus_new(TYPE_XHCI_SYSBUS);
        zdev_prop_set_uint32(dev, "intrs", 5);
        zdev_prop_set_uint32(dev, "slots", 100);
        ASSERT_TRUE(sysbus_realize_and_unref(dev, &error_abort));
        EXPECT_EQ(sysbus_mmio_get_region(dev, 0), &XHCI_SYSBUS(dev)->xhci.mem);
    }
    void TearDown() override { object_unparent(dev); }

    // The register blocks of the container, by the offset of each in it.
    std::pair<MemoryRegion*, hwaddr> block(hwaddr offset) {
        XhciCore* xhci = &XHCI_SYSBUS(dev)->xhci;
        if (offset >= 0x2000) {
            return {&xhci->mem_doorbell, offset - 0x2000};
        }
        if (offset >= 0x1000) {
            return {&xhci->mem_runtime, offset - 0x1000};
        }
        if (offset >= 0x40) {
            return {&xhci->mem_oper, offset - 0x40};
        }
        return {&xhci->mem_cap, offset};
    }
    uint32_t read(hwaddr offset) {
        auto [region, at] = block(offset);
        uint64_t value = 0;
        memory_region_io_read(region, at, &value, MO_32, MEMTXATTRS_UNSPECIFIED);
        return uint32_t(value);
    }
    void write(hwaddr offset, uint32_t value) {
        auto [region, at] = block(offset);
        memory_region_io_write(region, at, value, MO_32, MEMTXATTRS_UNSPECIFIED);
    }

    // Realize and reset change the memory map, which needs the big lock.
    BigLockGuard lock;
    SysBusDevice* dev = nullptr;
};

TEST_F(XhciSysbusTest, InterruptersAreRoundedUpAndEachHasALine) {
    // 5 interrupters become 8, 100 slots 64; 4 + 4 ports.
    EXPECT_EQ(read(0x04), (8u << 24) | (8u << 8) | 64u);
    for (int n = 0; n < 8; n++) {
        EXPECT_TRUE(sysbus_has_irq(dev, n)) << n;
    }
    EXPECT_FALSE(sysbus_has_irq(dev, 8));
}

TEST_F(XhciSysbusTest, InterruptersPastTheCountHaveNoRegisters) {
    // Interrupter n's IMAN and ERDP lie at 0x1020 + 0x20 n: the last of the 8 keeps what is written, the ones
    // behind it read 0 and take nothing, so that no line past the eight is ever driven.
    for (int n : {7, 8, 15}) {
        const hwaddr iman = 0x1020 + 0x20 * hwaddr(n);
        write(iman + 0x18, 0x1008);  // ERDP, with the busy bit
        write(iman, 0x3);            // IMAN: enable, and acknowledge
        EXPECT_EQ(read(iman), n < 8 ? 0x2u : 0u) << n;
        EXPECT_EQ(read(iman + 0x18), n < 8 ? 0x1000u : 0u) << n;
    }
}

// Every word of the capability, operational and runtime registers, the clock held still, with what was traced.
TEST_F(XhciSysbusTest, EveryRegister) {
    static int64_t held_now = 0;
    held_now = 1'000'000'000;
    cpu_clock_hooks.virtual_clock_ns = [] { return held_now; };
    zova_clock_enable(ZovaClockType::Virtual, true);
    for (const auto& [base, size, expected] : {std::tuple{hwaddr(0), hwaddr(0x40), 0x8a2d89a9c1db057full},
                                               std::tuple{hwaddr(0x40), hwaddr(0x400), 0x0e0984ebb261e7b6ull},
                                               std::tuple{hwaddr(0x1000), hwaddr(0x220), 0xb10da3ad51ab7901ull}}) {
        const std::string text = register_sweep_transcript({
            .size = size,
            .read = [this, base](hwaddr offset, unsigned) { return read(base + offset); },
            .write = [this, base](hwaddr offset, uint32_t value, unsigned) { write(base + offset, value); },
            .reset = [this] { device_cold_reset(dev); },
            .traces = {"usb_xhci*"},
        });
        EXPECT_EQ(register_sweep_digest(text), expected) << std::hex << base;
    }
    cpu_clock_hooks.virtual_clock_ns = host_monotonic_ns;
}

// Every word of a port's registers; with no device on the port, a reset finds nothing to enable.
TEST_F(XhciSysbusTest, PortEveryRegister) {
    MemoryRegion* port = &XHCI_SYSBUS(dev)->xhci.ports[0].mem;
    const std::string text = register_sweep_transcript({
        .size = 0x10,
        .region = port,
        .reset = [this] { device_cold_reset(dev); },
        .traces = {"usb_xhci*"},
    });
    EXPECT_EQ(register_sweep_digest(text), 0x1182867faea41514ull);
}

}  // namespace
}  // namespace zova
