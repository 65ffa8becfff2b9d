// The Integrator/CP's own blocks: the core module's lock, control, SDRAM and SPD registers, the interrupt
// controller and the baseboard control registers with the MMC card signals.

#include "machine/device/gpio.h"
#include "machine/device/properties.h"
#include "machine/memory/address_space.h"
#include "machine/memory/target_page.h"
#include "machine/runstate/runstate.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

// The first three tests start from a fresh core module, a fresh interrupt controller and a fresh
// core module with less SDRAM, and the last from the control registers. Each drives a device by
// raw offsets, so the order of writes within a test matters.
class IntegratorBlocksTest : public SocTimerTest {
protected:
    void make_core(uint32_t memsz) {
        // The static initializer runs the global memory setup once per process, however many tests
        // build a core module.
        static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
        (void)memory_ready;
        create("integrator_core", 0, [&](SysBusDevice* d) { zdev_prop_set_uint32(d, "memsz", memsz); });
    }
};

TEST_F(IntegratorBlocksTest, CoreModuleRegisters) {
    make_core(128);
    EXPECT_EQ(read(0x00), 0x411a3001u);
    // 128 gives 0x00011122, the value seen with 16, with 0x0c or-ed in.
    EXPECT_EQ(read(0x20), 0x0001112eu);
    EXPECT_EQ(read(0x100), 0u);  // SPD[64]
    // SPD entries are one word apart, counted from offset 0: 0x124 / 4 = 73, so this is SPD[73].
    EXPECT_EQ(read(0x124), uint32_t('Z'));
    EXPECT_EQ(read(0x180), 0u);

    // CM_OSC and CM_AUXOSC change only while the lock key is in.
    write(0x08, 0x12);
    EXPECT_EQ(read(0x08), 0x01000048u);
    // With the key in, the same write of 0x12 that was dropped above now sticks. Writing 0 locks
    // again, and the registers tested below work in that state.
    write(0x14, 0x1a05f);
    EXPECT_EQ(read(0x14), 0x1a05fu);
    write(0x08, 0x12);
    EXPECT_EQ(read(0x08), 0x12u);
    write(0x14, 0);
    EXPECT_EQ(read(0x14), 0u);

    // The reset request outlives the test, so it is made in a child process.
    EXPECT_EXIT(
        {
            write(0x0c, 0x0f);
            exit(read(0x0c) == 0x05u && pending_reset_get() == SHUTDOWN_CAUSE_GUEST_RESET ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    // Offset 0x30 sets bits and 0x34 clears them: 0x11 without 0x01 leaves 0x10.
    write(0x30, 0x11);
    write(0x34, 0x01);
    EXPECT_EQ(read(0x30), 0x10u);

    // The reference counter runs at 24 MHz.
    const uint32_t before = read(0x28);
    // 1,000,000 ns is 1 ms, or 24,000 ticks. Comparing a difference makes the starting count
    // irrelevant.
    advance(1'000'000);
    EXPECT_EQ(read(0x28) - before, 24000u);

    log.start(LOGMASK_UNIMP);
    write(0x50, 1);
    write(0x48, 1);
    EXPECT_EQ(read(0x40), 1u);
    EXPECT_EQ(read(0x2c), 0u);
    EXPECT_EQ(log.take(), "Core module interrupt\nintegratorcm_read: Unimplemented offset 0x2C\n");
    save_reset_load();
    EXPECT_EQ(read(0x44), 1u);
}

TEST_F(IntegratorBlocksTest, SmallSdramKeepsTheResetValue) {
    make_core(16);
    EXPECT_EQ(read(0x20), 0x00011122u);
}

TEST_F(IntegratorBlocksTest, InterruptController) {
    create("integrator_pic", 2);
    zova_set_irq(zdev_get_gpio_in(dev, 5), 1);
    // Offset 0x04 shows the raw input even while no enable lets it reach an output.
    EXPECT_EQ(read(0x04), 1u << 5);
    EXPECT_EQ(levels[0], 0);
    write(0x08, 1u << 5);
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(read(0x00), 1u << 5);
    // The second output has its own enable mask, set at 0x28 and cleared at 0x2c, so one source
    // can drive both.
    write(0x28, 1u << 5);
    EXPECT_EQ(levels[1], 1);
    write(0x0c, 1u << 5);
    write(0x2c, 1u << 5);
    EXPECT_EQ(levels[0], 0);
    EXPECT_EQ(levels[1], 0);
    write(0x10, 1);
    EXPECT_EQ(read(0x10), 1u);
    write(0x14, 1);
    // Clearing the software interrupt takes away bit 0 only; input 5 is still held high.
    EXPECT_EQ(read(0x04), 1u << 5);
    log.start(LOGMASK_GUEST_ERRORS);
    EXPECT_EQ(read(0x0c), 0u);
    write(0x00, 1);
    EXPECT_EQ(log.take(), "icp_pic_read: Bad offset 0xC\nicp_pic_write: Bad offset 0x0\n");
    write(0x08, 0x3);
    save_reset_load();
    EXPECT_EQ(read(0x08), 0x3u);
}

TEST_F(IntegratorBlocksTest, ControlRegistersLatchTheCardInsertion) {
    create("icp-ctrl-regs", 1);
    EXPECT_EQ(read(0x0), 0x41034003u);
    EXPECT_EQ(read(0xc), 0x11u);
    zova_set_irq(zdev_get_gpio_in_named(dev, "mmc-wprot", 0), 1);
    EXPECT_EQ(read(0x8), 1u);
    zova_set_irq(zdev_get_gpio_in_named(dev, "mmc-cardin", 0), 1);
    EXPECT_EQ(levels[0], 1);
    zova_set_irq(zdev_get_gpio_in_named(dev, "mmc-cardin", 0), 0);
    EXPECT_EQ(levels[0], 1);
    // 9 is the latched insertion, 8, plus the write-protect level, 1. Writing 8 clears just the
    // latch and drops the line.
    EXPECT_EQ(read(0x8), 9u);
    write(0x8, 8);
    EXPECT_EQ(levels[0], 0);
    EXPECT_EQ(read(0x8), 1u);
    log.start(LOGMASK_GUEST_ERRORS);
    write(0x0, 1);
    EXPECT_EQ(read(0x10), 0u);
    EXPECT_EQ(log.take(), "icp_control_write: Bad offset 0x0\nicp_control_read: Bad offset 0x10\n");
}

}  // namespace
}  // namespace zova
