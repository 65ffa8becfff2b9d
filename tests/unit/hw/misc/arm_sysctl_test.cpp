// The board system registers of the Versatile, RealView and Versatile Express: the lock, the counter, the
// CLCD and MMC bits per board, and the Versatile Express configuration bus.

#include <gtest/gtest.h>

#include "base/async/loop_hooks.h"
#include "base/async/rcu.h"
#include "base/async/timer.h"
#include "base/util/error.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/mmio.h"
#include "tests/unit/base/async/loop_fixture.h"
#include "tests/unit/machine/device/register_sweep.h"

namespace zova {
namespace {

int64_t sysctl_now = 0;

class ArmSysctlTest : public MainLoopTest {
protected:
    ArmSysctlTest() {
        sysctl_now = 0;
        cpu_clock_hooks.virtual_clock_ns = [] { return sysctl_now; };
        zova_clock_enable(ZovaClockType::Virtual, true);
    }
    // The device goes after a grace period, and its line only once it has.
    ~ArmSysctlTest() override {
        if (dev) {
            object_unparent(dev);
            rcu_drain_callbacks();
        }
        zova_free_irq(line);
        cpu_clock_hooks.virtual_clock_ns = host_monotonic_ns;
    }

    void make(uint32_t sys_id) {
        dev = sysbus_new("realview_sysctl");
        zdev_prop_set_uint32(dev, "sys_id", sys_id);
        zdev_prop_set_uint32(dev, "proc_id", 0x0c000191);
        zdev_prop_set_uint32(dev, "len-db-voltage", 2);
        zdev_prop_set_uint32(dev, "db-voltage[0]", 1000000);
        zdev_prop_set_uint32(dev, "db-voltage[1]", 1100000);
        zdev_prop_set_uint32(dev, "len-db-clock", 1);
        zdev_prop_set_uint32(dev, "db-clock[0]", 45000000);
        sysbus_realize_and_unref(dev, &error_abort);
        line = zova_allocate_irq({[this](int, int l) { mux = l; }}, 0);
        zdev_connect_gpio_out(dev, 0, line);
        device_cold_reset(dev);
    }
    uint32_t read(hwaddr offset) {
        uint64_t value = 0;
        EXPECT_EQ(memory_region_io_read(sysbus_mmio_get_region(dev, 0), offset, &value, MO_32, {}), MEMTX_OK);
        return uint32_t(value);
    }
    void write(hwaddr offset, uint32_t value) {
        EXPECT_EQ(memory_region_io_write(sysbus_mmio_get_region(dev, 0), offset, value, MO_32, {}), MEMTX_OK);
    }
    SysBusDevice* dev = nullptr;
    IRQ* line = nullptr;
    int mux = -1;
};

TEST_F(ArmSysctlTest, VersatileLockFlagsCounterAndClcd) {
    make(0x41007004);
    EXPECT_EQ(read(0x00), 0x41007004u);
    EXPECT_EQ(read(0x84), 0x0c000191u);
    write(0x20, 0x1234a05f);
    EXPECT_EQ(read(0x20), 0x205fu);  // still locked
    write(0x40, 0x4);                // bit 8 clear, locked: no effect
    EXPECT_EQ(read(0x40), 0u);
    write(0x20, 0xa05f);
    EXPECT_EQ(read(0x20), 0xa05fu);
    write(0x40, 0x4);  // unlocked, bit 8 clear: stored, no reset
    EXPECT_EQ(read(0x40), 4u);

    write(0x30, 0x5);
    write(0x30, 0x2);
    write(0x34, 0x1);
    EXPECT_EQ(read(0x30), 0x6u);
    EXPECT_EQ(read(0x34), 0u);  // bad register

    sysctl_now = 1000000;  // 1 ms
    EXPECT_EQ(read(0x5c), 24000u);

    EXPECT_EQ(read(0x50), 0x1f00u);
    write(0x50, 0x3f03);
    EXPECT_EQ(read(0x50), 0x1f03u);
    EXPECT_EQ(mux, 3);

    // Write protect is bit 2 on this board, card present bit 0.
    zova_set_irq(zdev_get_gpio_in(dev, 0), 1);
    zova_set_irq(zdev_get_gpio_in(dev, 1), 1);
    EXPECT_EQ(read(0x48), 0x5u);
    zova_set_irq(zdev_get_gpio_in(dev, 0), 0);
    EXPECT_EQ(read(0x48), 0x1u);

    // Not a Versatile Express: no configuration bus.
    write(0xa0, 5);
    EXPECT_EQ(read(0xa0), 0u);
    EXPECT_EQ(read(0xa8), 0u);
}

TEST_F(ArmSysctlTest, RealViewClcdAndWriteProtectBits) {
    make(0x01780500);
    write(0x50, 0xffff);
    EXPECT_EQ(read(0x50), 0xff7fu);  // bit 7 keeps its reset value
    zova_set_irq(zdev_get_gpio_in(dev, 0), 1);
    EXPECT_EQ(read(0x48), 0x2u);
}

TEST_F(ArmSysctlTest, VersatileExpressConfigurationBus) {
    make(0x1190f500);
    EXPECT_EQ(read(0x50), 0u);
    EXPECT_EQ(read(0x40), 0u);
    struct Case {
        uint32_t ctrl;
        uint32_t data;  // the value read back, or written first
        uint32_t stat;
    } reads[] = {
        {0x80100002, 24000000, 1},  // motherboard oscillator 2
        {0x80110000, 45000000, 1},  // daughterboard oscillator 0, from the property
        {0x80210001, 1100000, 1},   // daughterboard voltage 1
        {0x80200000, 3300000, 1},   // the motherboard's 3.3 V
    };
    for (const Case& c : reads) {
        write(0xa4, c.ctrl);
        EXPECT_EQ(read(0xa0), c.data) << std::hex << c.ctrl;
        EXPECT_EQ(read(0xa8), c.stat) << std::hex << c.ctrl;
        EXPECT_EQ(read(0xa4), c.ctrl & 0x7ff3ffff);
    }
    // Setting an oscillator, then reading it back.
    write(0xa0, 25175000);
    write(0xa4, 0xc0110000);
    EXPECT_EQ(read(0xa8), 1u);
    write(0xa4, 0x80110000);
    EXPECT_EQ(read(0xa0), 25175000u);
    // Unsupported: another controller, a missing device, a missing sensor, an unknown write.
    for (uint32_t ctrl : {0x84100000u, 0x80100006u, 0x80210002u, 0xc0a00000u}) {
        write(0xa8, 0);
        write(0xa4, ctrl);
        EXPECT_EQ(read(0xa8), 3u) << std::hex << ctrl;
    }
    // Without the start bit, only the control register changes.
    write(0xa8, 0);
    write(0xa4, 0x00100001);
    EXPECT_EQ(read(0xa8), 0u);
    // Reset restores the daughterboard oscillator.
    device_cold_reset(dev);
    write(0xa4, 0x80110000);
    EXPECT_EQ(read(0xa0), 45000000u);
}

// Every word of each board's registers; the counter does not move.
TEST_F(ArmSysctlTest, EveryRegisterOfEachBoard) {
    sysctl_now = 1'000'000'000;
    for (const auto& [sys_id, expected] :
         {std::pair{0x41007004u, 0xe7cbd616730b1c8eull}, std::pair{0x01400400u, 0x31e8ad6af26742a4ull},
          std::pair{0x01780500u, 0xa6b30916c5a37b16ull}, std::pair{0x01820500u, 0x6622e7de8ad21664ull},
          std::pair{0x1190f500u, 0xc9e2b67e3c377ee5ull}}) {
        make(sys_id);
        std::string text = register_sweep_transcript({
            .size = 0x1000,
            .region = sysbus_mmio_get_region(dev, 0),
            .reset = [this] { device_cold_reset(dev); },
            .traces = {"arm_sysctl*"},
        });
        text += std::to_string(mux);
        EXPECT_EQ(register_sweep_digest(text), expected) << std::hex << sys_id;
        object_unparent(dev);
        rcu_drain_callbacks();
        dev = nullptr;
        zova_free_irq(line);
        line = nullptr;
    }
}

}  // namespace
}  // namespace zova
