// The Allwinner A10 interrupt controller: the vector of the lowest pending unmasked source, FIQ routing, the
// bank decoding of each register group, bad offsets and saved state.

#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

constexpr hwaddr VECTOR = 0x00, BASE_ADDR = 0x04, IRQ_PENDING = 0x10, FIQ_PENDING = 0x20, SELECT = 0x30, ENABLE = 0x40,
                 MASK = 0x50;

class AwA10PicTest : public SocTimerTest {
protected:
    void SetUp() override { create("allwinner-a10-pic", 2); }
    void input(int n, int level) { zova_set_irq(zdev_get_gpio_in(dev, n), level); }
};

TEST_F(AwA10PicTest, VectorMaskAndFiq) {
    input(40, 1);
    input(33, 1);
    EXPECT_EQ(read(IRQ_PENDING + 4), (1u << 1) | (1u << 8));
    EXPECT_EQ(read(VECTOR), 0x84u);
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(levels[1], 0);
    write(MASK + 4, 1u << 1);
    EXPECT_EQ(read(VECTOR), 0xa0u);
    write(MASK + 4, 0x102);
    EXPECT_EQ(read(VECTOR), 0u);
    EXPECT_EQ(levels[0], 0);
    write(MASK + 4, 0);
    write(SELECT + 4, 1u << 8);
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(levels[1], 1);
    input(94, 1);
    EXPECT_EQ(read(IRQ_PENDING + 8), 1u << 30);
    write(IRQ_PENDING + 8, 0);  // read-only
    EXPECT_EQ(read(IRQ_PENDING + 8), 1u << 30);

    // The enable words are stored only; fiq pending is written one to clear.
    write(ENABLE, 0);
    EXPECT_EQ(levels[0], 1);
    write(FIQ_PENDING + 2, 0xffffffff);  // a byte inside the group's first word still names bank 0
    EXPECT_EQ(read(FIQ_PENDING), 0u);
    write(BASE_ADDR, 0x12345677);
    EXPECT_EQ(read(BASE_ADDR), 0x12345674u);

    save_reset_load();
    EXPECT_EQ(read(SELECT + 4), 1u << 8);
    EXPECT_EQ(read(VECTOR), 0x84u);
    EXPECT_EQ(read(BASE_ADDR), 0x12345674u);
}

TEST_F(AwA10PicTest, BadOffsetsAreLoggedAndStillUpdate) {
    log.start(LOGMASK_GUEST_ERRORS);
    input(3, 1);
    write(MASK, 1u << 3);
    device_cold_reset(dev);  // the outputs are not driven by the reset
    EXPECT_EQ(levels[0], 0);
    EXPECT_EQ(read(MASK), 0u);
    write(VECTOR, 1);         // not writable, but recomputes
    EXPECT_EQ(levels[0], 0);  // the input line's level was cleared by the reset
    input(3, 1);
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(read(0x1c), 0u);
    write(0x100, 1);
    const std::string text = log.take();
    EXPECT_NE(text.find("aw_a10_pic_write: Bad offset 0x0\n"), std::string::npos);
    EXPECT_NE(text.find("aw_a10_pic_read: Bad offset 0x1c\n"), std::string::npos);
    EXPECT_NE(text.find("aw_a10_pic_write: Bad offset 0x100\n"), std::string::npos);
}

}  // namespace
}  // namespace zova
