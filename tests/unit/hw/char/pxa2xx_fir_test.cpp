// The PXA2xx infrared port's interrupt and DMA request lines across a reset.

#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

constexpr hwaddr ICCR0 = 0x00;
constexpr uint32_t ITR = 1, TXE = 1u << 3, TIE = 1u << 6;
constexpr int IRQ = 0, TX_DMA = 2;

using Pxa2xxFirTest = SocTimerTest;

TEST_F(Pxa2xxFirTest, ResetLowersTheInterruptAndTheDmaRequest) {
    create("pxa2xx-fir", 3);
    write(ICCR0, ITR | TXE | TIE);  // the empty transmit FIFO asks for data
    ASSERT_EQ(levels[IRQ], 1);
    ASSERT_EQ(levels[TX_DMA], 1);
    device_cold_reset(dev);
    EXPECT_EQ(levels, std::vector<int>(3, 0));
}

}  // namespace
}  // namespace zova
