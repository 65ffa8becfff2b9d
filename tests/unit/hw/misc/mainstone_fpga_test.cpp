// The Mainstone II FPGA: its plain registers, the sources it latches only while enabled, the masks of what can be
// latched, the sockets' card-detect bits, unknown offsets, and its line after a round trip through its saved state.

#include "machine/device/gpio.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

constexpr hwaddr INTMSKENA = 0xc0, INTSETCLR = 0xd0, PCMCIA0 = 0xe0, PCMCIA1 = 0xe4;

class MainstoneFpgaTest : public SocTimerTest {
protected:
    MainstoneFpgaTest() { create("mainstone-fpga", 1); }
    void source(int n, int level) { zova_set_irq(zdev_get_gpio_in(dev, n), level); }
};

TEST_F(MainstoneFpgaTest, PlainRegistersAndBadOffsets) {
    const hwaddr plain[] = {0x10, 0x14, 0x40, 0x60, 0x80, 0x84, 0x88, 0x90};
    for (hwaddr offset : plain) {
        EXPECT_EQ(read(offset), 0u);
        write(offset, 0xa5000000u | uint32_t(offset));
    }
    for (hwaddr offset : plain) {
        EXPECT_EQ(read(offset), 0xa5000000u | uint32_t(offset));
    }
    EXPECT_EQ(read(PCMCIA0), 0x420u);
    EXPECT_EQ(read(PCMCIA1), 0x420u);
    // Only the low five bits of a socket's status are the guest's.
    write(PCMCIA0, 0xff);
    EXPECT_EQ(read(PCMCIA0), 0x43fu);
    write(PCMCIA0, 0);
    EXPECT_EQ(read(PCMCIA0), 0x420u);

    log.start(LOGMASK_GUEST_ERRORS);
    EXPECT_EQ(read(0x44), 0u);
    write(0x1000, 1);
    EXPECT_EQ(log.take(), "Mainstone - mst_fpga_readb: Bad register offset 0x0000000000000044\n"
                          "Mainstone - mst_fpga_writeb: Bad register offset 0x0000000000001000\n");
}

TEST_F(MainstoneFpgaTest, SourcesLatchWhileEnabled) {
    // Raised while disabled, a source is not latched, and enabling it later raises nothing.
    source(3, 1);
    EXPECT_EQ(read(INTSETCLR), 0u);
    write(INTMSKENA, 1 << 3);
    EXPECT_EQ(levels[0], 0);
    source(3, 0);
    source(3, 1);
    EXPECT_EQ(read(INTSETCLR), 1u << 3);
    EXPECT_EQ(levels[0], 1);
    // Falling does not clear the latch; the guest does.
    source(3, 0);
    EXPECT_EQ(levels[0], 1);
    write(INTSETCLR, 0);
    EXPECT_EQ(levels[0], 0);
    // A masked latch holds the line down; unmasking it raises it again.
    write(INTSETCLR, 1 << 3);
    EXPECT_EQ(levels[0], 1);
    write(INTMSKENA, 0);
    EXPECT_EQ(levels[0], 0);
    write(INTMSKENA, 1 << 3);
    EXPECT_EQ(levels[0], 1);

    // The masks keep the sources that exist.
    write(INTSETCLR, 0xffffffff);
    EXPECT_EQ(read(INTSETCLR), 0xfeeffu);
    write(INTMSKENA, 0xffffffff);
    EXPECT_EQ(read(INTMSKENA), 0xfeeffu);
    write(INTMSKENA, 0);
    write(INTSETCLR, 0);
    EXPECT_EQ(levels[0], 0);
}

TEST_F(MainstoneFpgaTest, CardDetectAndSavedState) {
    write(INTMSKENA, 0x200);
    source(9, 1);
    EXPECT_EQ(read(PCMCIA0), 0x400u);
    EXPECT_EQ(read(INTSETCLR), 0x200u);
    EXPECT_EQ(levels[0], 1);
    source(9, 0);
    EXPECT_EQ(read(PCMCIA0), 0x420u);
    EXPECT_EQ(levels[0], 1);
    // Socket 1's detect shows in its own word, and latches nothing while masked.
    source(13, 1);
    EXPECT_EQ(read(PCMCIA1), 0x400u);
    EXPECT_EQ(read(INTSETCLR), 0x200u);

    // The device has no reset: a reset keeps the registers, and a loaded state sets the line.
    save_reset_load();
    EXPECT_EQ(read(INTSETCLR), 0x200u);
    EXPECT_EQ(read(PCMCIA1), 0x400u);
    levels[0] = 0;
    save_reset_load();
    EXPECT_EQ(levels[0], 1);
}

}  // namespace
}  // namespace zova
