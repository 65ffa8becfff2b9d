// The Versatile/PB secondary interrupt controller: its main output, the pass-through lines 21 to 30, the
// soft interrupt bit and what it logs for offsets it does not have.

#include "machine/device/gpio.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

class VersatilePbSicTest : public SocTimerTest {
protected:
    void SetUp() override { create("versatilepb_sic", 32); }
    void line(int n, int level) { zova_set_irq(zdev_get_gpio_in(dev, n), level); }
};

TEST_F(VersatilePbSicTest, MainOutputAndPassThrough) {
    write(0x08, 1u << 22 | 1u << 3);
    line(3, 1);
    EXPECT_EQ(levels[31], 1);
    EXPECT_EQ(read(0x00), 1u << 3);
    write(0x0c, 1u << 3);
    EXPECT_EQ(levels[31], 0);
    EXPECT_EQ(read(0x04), 1u << 3);

    write(0x20, 0xffffffff);
    EXPECT_EQ(read(0x20), 0x7fe00000u);
    line(22, 1);
    EXPECT_EQ(levels[22], 1);
    EXPECT_EQ(levels[31], 1);
    write(0x24, 1u << 22);
    line(22, 0);
    EXPECT_EQ(levels[22], 1);  // no longer passed through: left as it was
    EXPECT_EQ(levels[31], 0);
    // Enabling the pass-through drives the line with the input's level at once.
    line(25, 1);
    write(0x20, 1u << 25);
    EXPECT_EQ(levels[25], 1);

    line(0, 1);
    write(0x10, 5);
    EXPECT_EQ(read(0x08) & 1, 1u);
    EXPECT_EQ(read(0x10), 1u);
    EXPECT_EQ(levels[31], 1);
    write(0x14, 1);
    EXPECT_EQ(read(0x08) & 1, 0u);

    save_reset_load();
    EXPECT_EQ(read(0x20), 0x7fe00000u & ~(1u << 22));
    EXPECT_EQ(read(0x04), 1u << 3 | 1u << 25 | 1);
}

TEST_F(VersatilePbSicTest, BadOffsetsAreGuestErrors) {
    log.start(LOGMASK_GUEST_ERRORS);
    EXPECT_EQ(read(0x0c), 0u);
    EXPECT_EQ(read(0x18), 0u);
    write(0x00, 1);
    write(0x28, 1);
    EXPECT_EQ(log.take(), "vpb_sic_read: Bad register offset 0xc\nvpb_sic_read: Bad register offset 0x18\n"
                          "vpb_sic_write: Bad register offset 0x0\nvpb_sic_write: Bad register offset 0x28\n");
    EXPECT_EQ(read(0x08), 0u);
}

}  // namespace
}  // namespace zova
