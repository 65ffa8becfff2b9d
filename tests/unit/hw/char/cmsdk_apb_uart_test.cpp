// The CMSDK APB UART's interrupt lines across a reset.

#include "hw/char/cmsdk_apb_uart.h"
#include "machine/device/properties.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

constexpr hwaddr DATA = 0x000, STATE = 0x004, CTRL = 0x008, INTSTATUS = 0x00c;
constexpr uint32_t CTRL_TXOVERRUN_INTEN = 0x10, STATE_TXOVERRUN = 0x4;
constexpr int TXOVRINT = 2, UARTINT = 4;

class CmsdkApbUartTest : public SocTimerTest {
protected:
    CmsdkApbUartTest() {
        create(TYPE_CMSDK_APB_UART, 5, [](SysBusDevice* d) { zdev_prop_set_uint32(d, "pclk-frq", 25'000'000); });
    }
};

TEST_F(CmsdkApbUartTest, ResetLowersTheLinesItsStatusNoLongerHolds) {
    // With the transmitter off the first byte waits; the second overruns it.
    write(CTRL, CTRL_TXOVERRUN_INTEN);
    write(DATA, 'a');
    write(DATA, 'b');
    ASSERT_EQ(read(STATE) & STATE_TXOVERRUN, STATE_TXOVERRUN);
    ASSERT_EQ(levels[TXOVRINT], 1);
    ASSERT_EQ(levels[UARTINT], 1);
    device_cold_reset(dev);
    EXPECT_EQ(read(INTSTATUS), 0u);
    EXPECT_EQ(levels[TXOVRINT], 0);
    EXPECT_EQ(levels[UARTINT], 0);
}

}  // namespace
}  // namespace zova
