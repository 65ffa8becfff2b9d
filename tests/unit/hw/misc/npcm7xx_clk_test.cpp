// The NPCM7xx clock control module and global control registers: the clock tree after reset and as the guest
// reprograms it, the PLL power-down, the counters, the watchdog reset lines, and the GCR's DRAM size, its
// write-one registers and its refusals.

#include <deque>

#include "base/async/rcu.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/zom/property.h"
#include "machine/device/clock.h"
#include "machine/device/gpio.h"
#include "machine/device/properties.h"
#include "machine/memory/memory_region.h"
#include "machine/runstate/actions.h"
#include "machine/runstate/runstate.h"
#include "schema/run_state.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

constexpr hwaddr CLKSEL = 0x04, CLKDIV1 = 0x08, PLLCON0 = 0x0c, SWRSTR = 0x14, CLKDIV2 = 0x2c, WD1RCR = 0x3c;
constexpr hwaddr SECCNT = 0x68, CNTR25M = 0x6c;

class NPCM7xxClkTest : public SocTimerTest {
protected:
    NPCM7xxClkTest() {
        zmp_watchdog_set_action(WATCHDOG_ACTION_PAUSE, nullptr);
        create("npcm7xx-clk");
    }
    ~NPCM7xxClkTest() override {
        zmp_watchdog_set_action(WATCHDOG_ACTION_RESET, nullptr);
        fired();
    }
    uint32_t hz(const char* name) { return clock_get_hz(zdev_get_clock_out(dev, name)); }
    static bool fired() {
        RunState state;
        return vmstop_request_take(&state) && state == RUN_STATE_WATCHDOG;
    }
};

TEST_F(NPCM7xxClkTest, TreeAfterResetAndReprogrammed) {
    EXPECT_EQ(read(CLKSEL), 0x004aaaaau);
    EXPECT_EQ(read(PLLCON0), 0x80222101u);
    // The CPU runs from the reference; AXI is half of it and AHB a quarter (the reset dividers).
    EXPECT_EQ(hz("system-clock"), 25'000'000u);
    EXPECT_EQ(hz("clk2"), 12'500'000u);
    EXPECT_EQ(hz("clk4"), 6'250'000u);
    // The UART takes the reference divided by 20, the timers the reference undivided.
    EXPECT_EQ(hz("uart-clock"), 1'250'000u);
    EXPECT_EQ(hz("timer-clock"), 25'000'000u);

    Clock* sink = clock_new(object_get_root(), "clk-test-sink");
    clock_set_source(sink, zdev_get_clock_out(dev, "system-clock"));
    // cpucksel 0 selects PLL 0: 25 MHz * 34.
    write(CLKSEL, 0x004aaaa8);
    EXPECT_EQ(hz("system-clock"), 850'000'000u);
    EXPECT_EQ(clock_get_hz(sink), 850'000'000u);
    EXPECT_EQ(hz("clk2"), 425'000'000u);
    // The APB dividers shift: apb2 by 3 of the AHB clock.
    write(CLKDIV2, 0x0c000000);
    EXPECT_EQ(hz("apb2-clock"), hz("clk4") >> 3);
    // Feedback divider 0x30: PLL 0 at 1200 MHz.
    write(PLLCON0, 0x00302101);
    EXPECT_EQ(read(PLLCON0), 0x80302101u);
    EXPECT_EQ(clock_get_hz(sink), 1'200'000'000u);
    // The tree is recomputed from the registers after loading.
    save_reset_load();
    EXPECT_EQ(clock_get_hz(sink), 1'200'000'000u);
    // Powered down: stored unlocked and the output stays.
    write(PLLCON0, 0x00301101);
    EXPECT_EQ(read(PLLCON0), 0x40301101u);
    EXPECT_EQ(clock_get_hz(sink), 1'200'000'000u);
    device_cold_reset(dev);
    EXPECT_EQ(clock_get_hz(sink), 25'000'000u);
    object_unparent(sink);
}

TEST_F(NPCM7xxClkTest, CountersRefusalsAndWatchdogLines) {
    advance(2'500'000'000);
    EXPECT_EQ(read(SECCNT), 2u);
    EXPECT_EQ(read(CNTR25M), 12'500'000u);
    advance(100);
    EXPECT_EQ(read(CNTR25M) & 0xf, 0u);

    log.start(LOGMASK_GUEST_ERRORS | LOGMASK_UNIMP);
    write(CLKSEL, 0x004aaaaa | (7u << 18));  // clkoutsel has five inputs
    EXPECT_EQ(hz("tock"), 850'000'000u);
    EXPECT_EQ(read(SWRSTR), 0u);
    write(SWRSTR, 0x3);
    write(CNTR25M, 5);
    EXPECT_EQ(read(0x70), 0u);
    write(0x70, 1);
    write(WD1RCR, 0);
    zova_set_irq(zdev_get_gpio_in_named(dev, "npcm7xx-clk-watchdog-reset-gpio-in", 1), 1);
    EXPECT_FALSE(fired());
    EXPECT_EQ(log.take(), "npcm7xx_clk_update_sel: SEL index: 7 out of range\n"
                          "npcm7xx_clk_read: register @ 0x0014 is write-only\n"
                          "npcm7xx_clk_write: SW reset not implemented: 0x03\n"
                          "npcm7xx_clk_write: register @ 0x006c is read-only\n"
                          "npcm7xx_clk_read: offset 0x0070 out of range\n"
                          "npcm7xx_clk_write: offset 0x0070 out of range\n"
                          "npcm7xx_clk_perform_watchdog_reset: only CPU reset is implemented. (requested 0x0)\n");
    // Watchdog 0 keeps the reset value, which asks for the CPU reset: the action runs on every set, low or high.
    zova_set_irq(zdev_get_gpio_in_named(dev, "npcm7xx-clk-watchdog-reset-gpio-in", 0), 0);
    EXPECT_TRUE(fired());
}

class NPCM7xxGcrTest : public SocTimerTest {
protected:
    // The device lets go of its link only after a grace period, so the regions go once it has ended.
    ~NPCM7xxGcrTest() override {
        drop_device();
        rcu_drain_callbacks();
        for (MemoryRegion& dram : drams_) {
            object_unparent(&dram);
        }
    }

    MemoryRegion* make_dram(uint64_t size) {
        MemoryRegion* dram = &drams_.emplace_back();
        memory_region_init_container(dram, nullptr, "gcr-test-dram", size);
        return dram;
    }

    std::deque<MemoryRegion> drams_;  ///< Regions never move.
};

TEST_F(NPCM7xxGcrTest, ResetValuesAndWriteRules) {
    MemoryRegion* dram = make_dram(uint64_t(512) << 20);
    create("npcm7xx-gcr", 0, [dram](SysBusDevice* d) {
        object_property_add_const_link(d, "dram-mr", dram);
        zdev_prop_set_uint32(d, "power-on-straps", 0x1234);
        zdev_prop_set_uint32(d, "disabled-modules", 0x10);
    });
    EXPECT_EQ(read(0x000), 0x04a92750u);
    EXPECT_EQ(read(0x004), 0x1234u);
    EXPECT_EQ(read(0x07c), 0x10u);
    EXPECT_EQ(read(0x09c), 0x1202u);
    EXPECT_EQ(read(0x144), 0x034730e4u);

    write(0x06c, 0xffffffff);
    EXPECT_EQ(read(0x06c), 0u);
    write(0x07c, 1);
    write(0x07c, 0);
    EXPECT_EQ(read(0x07c), 0x11u);
    write(0x030, 0xabcd);
    EXPECT_EQ(read(0x030), 0xabcdu);

    log.start(LOGMASK_GUEST_ERRORS);
    write(0x000, 0);
    write(0x040, 1);
    EXPECT_EQ(read(0x148), 0u);
    write(0x148, 1);
    EXPECT_EQ(log.take(), "npcm7xx_gcr_write: register @ 0x0000 is read-only\n"
                          "npcm7xx_gcr_write: register @ 0x0040 is read-only\n"
                          "npcm7xx_gcr_read: offset 0x0148 out of range\n"
                          "npcm7xx_gcr_write: offset 0x0148 out of range\n");
    EXPECT_EQ(read(0x000), 0x04a92750u);

    save_reset_load();
    EXPECT_EQ(read(0x07c), 0x11u);
    device_cold_reset(dev);
    EXPECT_EQ(read(0x07c), 0x10u);
}

TEST_F(NPCM7xxGcrTest, RealizeChecksTheDram) {
    struct Case {
        uint64_t size;
        const char* message;
    };
    const Case cases[] = {
        {0, "npcm7xx_gcr_realize: required dram-mr link not found: "},
        {uint64_t(3) << 30, "npcm7xx_gcr_realize: unsupported DRAM size 3 GiB"},
        {uint64_t(384) << 20, "npcm7xx_gcr_realize: unsupported DRAM size 384 MiB"},
        {uint64_t(64) << 20, "npcm7xx_gcr_realize: unsupported DRAM size 64 MiB"},
    };
    for (const Case& c : cases) {
        SysBusDevice* gcr = sysbus_new("npcm7xx-gcr");
        if (c.size) {
            object_property_add_const_link(gcr, "dram-mr", make_dram(c.size));
        }
        LocalError err;
        EXPECT_FALSE(sysbus_realize_and_unref(gcr, err.out()));
        EXPECT_EQ(std::string(err.message()).substr(0, strlen(c.message)), c.message) << c.size;
        if (c.size) {
            EXPECT_EQ(err->hint, "DRAM size must be a power of two between 128 MiB and 2 GiB, inclusive.\n");
        }
    }
}

}  // namespace
}  // namespace zova
