// The Zynq-7000 system-level control block: its reset words and lock, the read and write permissions, and the
// UART reference clocks that its PLL and clock-control words derive from the PS clock.

#include "machine/device/clock.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

constexpr hwaddr SCL = 0x000, LOCK = 0x004, UNLOCK = 0x008, LOCKSTA = 0x00c, ARM_PLL = 0x100, IO_PLL = 0x108,
                 UART_CLK_CTRL = 0x154, PSS_RST_CTRL = 0x200;
constexpr uint64_t PS_PERIOD = 0x1e00000508;  // 33.333333 MHz

class ZynqSlcrTest : public SocTimerTest {
protected:
    void SetUp() override {
        ps_clk = clock_new(object_get_root(), "zynq-slcr-test-clk");
        clock_set(ps_clk, PS_PERIOD);
        create("xilinx-zynq_slcr", 0, [&](SysBusDevice* d) { zdev_connect_clock_in(d, "ps_clk", ps_clk); });
        uart0 = zdev_get_clock_out(dev, "uart0_ref_clk");
        uart1 = zdev_get_clock_out(dev, "uart1_ref_clk");
    }
    void TearDown() override {
        object_unparent(dev);
        dev = nullptr;
        rcu_drain_callbacks();
        object_unparent(ps_clk);
    }
    void unlock() { write(UNLOCK, 0xdf0d); }

    Clock* ps_clk = nullptr;
    Clock* uart0 = nullptr;
    Clock* uart1 = nullptr;
};

TEST_F(ZynqSlcrTest, ResetValuesAndTheLock) {
    EXPECT_EQ(read(LOCKSTA), 1u);
    EXPECT_EQ(read(ARM_PLL), 0x1a008u);
    EXPECT_EQ(read(0x10c), 0x3fu);
    EXPECT_EQ(read(0x724), 0x1601u);
    EXPECT_EQ(read(0x7d4), 0x1601u);
    EXPECT_EQ(read(0xb70), 0x21u);

    log.start(LOGMASK_GUEST_ERRORS);
    write(0x120, 0x1234);  // locked: refused
    EXPECT_EQ(read(0x120), 0x1f000400u);
    write(SCL, 0xff);  // SCL acts even while locked
    EXPECT_EQ(read(SCL), 1u);
    write(UNLOCK, 0xdf0e);
    EXPECT_EQ(read(LOCKSTA), 1u);
    write(UNLOCK, 0xabcddf0d);  // the upper half does not matter
    EXPECT_EQ(read(LOCKSTA), 0u);
    write(0x120, 0x1234);
    EXPECT_EQ(read(0x120), 0x1234u);
    write(0x120, 0xab, 1);  // a narrow write fills the whole word
    EXPECT_EQ(read(0x120), 0xabu);
    write(LOCK, 0x767b);
    EXPECT_EQ(read(LOCKSTA), 1u);
    const std::string text = log.take();
    EXPECT_NE(text.find("SCLR registers are locked. Unlock them first\n"), std::string::npos);
    EXPECT_EQ(text.find("Invalid"), std::string::npos);
}

TEST_F(ZynqSlcrTest, PermissionTable) {
    unlock();
    log.start(LOGMASK_GUEST_ERRORS);
    EXPECT_EQ(read(LOCK), 0u);  // write-only: logged, and the stored word comes back
    write(LOCKSTA, 1);          // read-only
    EXPECT_EQ(read(LOCKSTA), 0u);
    write(0x10c, 5);
    EXPECT_EQ(read(0x10c), 0x3fu);
    write(0x60c, 7);  // write-only, stored
    EXPECT_EQ(read(0x60c), 7u);
    write(PSS_RST_CTRL, 0x10);  // bit 0 clear: only stored
    EXPECT_EQ(read(PSS_RST_CTRL), 0x10u);
    const std::string text = log.take();
    EXPECT_NE(text.find("zynq_slcr: Invalid read access to  addr 4\n"), std::string::npos);
    EXPECT_NE(text.find("zynq_slcr: Invalid write access to addr c\n"), std::string::npos);
    EXPECT_NE(text.find("zynq_slcr: Invalid write access to addr 10c\n"), std::string::npos);
    EXPECT_NE(text.find("zynq_slcr: Invalid read access to  addr 60c\n"), std::string::npos);
}

TEST_F(ZynqSlcrTest, UartClocksFollowThePllAndClockControl) {
    // IO PLL 0x1a008 multiplies by 26; UART_CLK_CTRL 0x3f03 enables both UARTs from it, divided by 63.
    EXPECT_EQ(clock_get(uart0), PS_PERIOD / 26 * 63);
    EXPECT_EQ(clock_get(uart1), PS_PERIOD / 26 * 63);
    unlock();
    write(UART_CLK_CTRL, 0x0a21);  // UART 0 only, ARM PLL, divisor 10
    EXPECT_EQ(clock_get(uart0), PS_PERIOD / 26 * 10);
    EXPECT_EQ(clock_get(uart1), 0u);
    write(ARM_PLL, 0x00000);  // feedback divider 0 counts as 128
    EXPECT_EQ(clock_get(uart0), PS_PERIOD / 128 * 10);
    write(ARM_PLL, 0x1a010);  // bypass forced
    EXPECT_EQ(clock_get(uart0), PS_PERIOD * 10);
    write(ARM_PLL, 0x1a002);  // powered down
    EXPECT_EQ(clock_get(uart0), 0u);
    write(UART_CLK_CTRL, 0x0001);  // IO PLL, divisor 0 counts as 1
    EXPECT_EQ(clock_get(uart0), PS_PERIOD / 26);
    write(IO_PLL, 0x14008);
    EXPECT_EQ(clock_get(uart0), PS_PERIOD / 20);
    clock_set_and_propagate(ps_clk, PS_PERIOD * 2);
    EXPECT_EQ(clock_get(uart0), PS_PERIOD * 2 / 20);
}

TEST_F(ZynqSlcrTest, SavedState) {
    unlock();
    write(0x130, 0x5555);
    save_reset_load();
    EXPECT_EQ(read(0x130), 0x5555u);
    EXPECT_EQ(read(LOCKSTA), 0u);
}

}  // namespace
}  // namespace zova
