// The ZynqMP clock/reset block and APU control: reset values, reserved and read-only bits, the interrupt groups,
// and the power-down requests combined with the cores' wait-for-interrupt lines.

#include "machine/device/gpio.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

class ZynqmpCrfTest : public SocTimerTest {};

TEST_F(ZynqmpCrfTest, RegistersAndInterrupt) {
    create("xlnx.zynqmp_crf", 1);
    EXPECT_EQ(read(0x020), 0x12c09u);
    EXPECT_EQ(read(0x044), 0x3fu);
    EXPECT_EQ(read(0x104), 0x3d0fu);
    EXPECT_EQ(read(0x108), 0xfu);
    write(0x044, 0);
    EXPECT_EQ(read(0x044), 0x3fu);  // read-only
    write(0x024, 0xffffffff);
    EXPECT_EQ(read(0x024), ~0x1801210u);  // reserved bits keep their value
    // The one interrupt: enabled, raised, cleared.
    write(0x004, 1);
    EXPECT_EQ(read(0x004), 0u);  // write 1 to clear
    write(0x00c, 1);
    EXPECT_EQ(read(0x008), 0u);
    EXPECT_EQ(read(0x00c), 0u);
    write(0x010, 1);
    EXPECT_EQ(read(0x008), 1u);
    save_reset_load();
    EXPECT_EQ(read(0x024), ~0x1801210u);
}

class ZynqmpApuCtrlTest : public SocTimerTest {
protected:
    void SetUp() override {
        create("xlnx.apu-ctrl", 1);
        for (int i = 0; i < 4; i++) {
            wfi[i] = capture(i, wfi_level);
            power[i] = capture(i, power_level);
            zdev_connect_gpio_out_named(dev, "wfi_out", i, wfi[i]);
            zdev_connect_gpio_out_named(dev, "CPU_POWER_STATUS", i, power[i]);
        }
    }
    void TearDown() override {
        for (int i = 0; i < 4; i++) {
            zova_free_irq(wfi[i]);
            zova_free_irq(power[i]);
        }
    }
    IRQ* capture(int n, int (&levels_of)[4]) {
        return zova_allocate_irq([&levels_of](int line, int level) { levels_of[line] = level; }, n);
    }
    IRQ* wfi[4] = {};
    IRQ* power[4] = {};
    int wfi_level[4] = {};
    int power_level[4] = {};
};

TEST_F(ZynqmpApuCtrlTest, PowerDownRequestsAndWfi) {
    EXPECT_EQ(read(0x20), 0xf0fu);
    EXPECT_EQ(read(0x40), 0xffff0000u);
    EXPECT_EQ(read(0x58), 0xffff0000u);
    EXPECT_EQ(read(0x60), 0xf000fu);
    zova_set_irq(zdev_get_gpio_in_named(dev, "wfi_in", 2), 1);
    EXPECT_EQ(wfi_level[2], 0);
    write(0x90, 0x4);
    EXPECT_EQ(power_level[2], 1);
    EXPECT_EQ(wfi_level[2], 1);
    EXPECT_EQ(wfi_level[1], 0);
    zova_set_irq(zdev_get_gpio_in_named(dev, "wfi_in", 2), 0);
    EXPECT_EQ(wfi_level[2], 0);
    write(0x90, 0);
    EXPECT_EQ(power_level[2], 0);
    // An unlinked core's reset vector is kept and pushed nowhere.
    write(0x54, 1);
    EXPECT_EQ(read(0x54), 1u);
    write(0x18, 1);
    write(0x10, 1);
    EXPECT_EQ(levels[0], 0);  // nothing raises the interrupt from outside
    EXPECT_EQ(read(0x14), 0u);
}

}  // namespace
}  // namespace zova
