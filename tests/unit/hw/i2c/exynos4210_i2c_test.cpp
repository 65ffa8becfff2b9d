// The Exynos4210 I2C controller as a master with nothing on its bus: the start, the held clock that re-raises the
// interrupt until the data register is touched, the missing acknowledgement, the stop and saved state.

#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

constexpr hwaddr I2CCON = 0x00, I2CSTAT = 0x04, I2CADD = 0x08, I2CDS = 0x0c, I2CLC = 0x10;
constexpr uint32_t ACK_GEN = 0x80, INTRS_EN = 0x20, INT_PEND = 0x10;
constexpr uint32_t START_BUSY = 0x20, OUTPUT_EN = 0x10, LAST_BIT = 0x1;

class Exynos4210I2cTest : public SocTimerTest {
protected:
    Exynos4210I2cTest() { create("exynos4210.i2c", 1); }
};

TEST_F(Exynos4210I2cTest, MasterTransmitToAnAbsentTarget) {
    EXPECT_EQ(read(I2CDS), 0xffu);
    EXPECT_EQ(read(I2CADD), 0xffu);
    write(I2CADD, 0x12);  // only while the output is off
    EXPECT_EQ(read(I2CADD), 0x12u);
    write(I2CCON, ACK_GEN | INTRS_EN);
    write(I2CSTAT, OUTPUT_EN);
    write(I2CDS, 0xa0);
    write(I2CADD, 0x34);
    EXPECT_EQ(read(I2CADD), 0x12u);
    write(I2CSTAT, 0xc0 | START_BUSY | OUTPUT_EN);
    // Nobody answers at 0x50: the acknowledgement is missing, and the byte is done.
    EXPECT_EQ(read(I2CSTAT) & (START_BUSY | LAST_BIT), START_BUSY | LAST_BIT);
    EXPECT_EQ(read(I2CCON) & INT_PEND, INT_PEND);
    EXPECT_EQ(levels[0], 1);
    // Clearing the pending bit without touching the data register holds the clock and raises again.
    write(I2CCON, ACK_GEN | INTRS_EN);
    EXPECT_EQ(read(I2CCON) & INT_PEND, INT_PEND);
    EXPECT_EQ(levels[0], 1);
    // A new byte is only stored while the interrupt is pending, and goes once it is cleared.
    write(I2CDS, 0x55);
    EXPECT_EQ(read(I2CDS), 0x55u);
    write(I2CCON, ACK_GEN | INTRS_EN);
    EXPECT_EQ(read(I2CCON) & INT_PEND, INT_PEND);  // sent: the next byte's interrupt
    EXPECT_EQ(levels[0], 1);
    // The stop keeps the busy bit while the interrupt is pending.
    write(I2CSTAT, 0xc0 | OUTPUT_EN);
    EXPECT_EQ(read(I2CSTAT) & START_BUSY, START_BUSY);
    write(I2CLC, 0x7);
    save_reset_load();
    EXPECT_EQ(read(I2CLC), 0x7u);
    EXPECT_EQ(read(I2CDS), 0x55u);
    // Turning the output off lowers the line and ends the busy state.
    write(I2CSTAT, 0xc0);
    EXPECT_EQ(levels[0], 0);
    EXPECT_EQ(read(I2CSTAT) & START_BUSY, 0u);
}

}  // namespace
}  // namespace zova
