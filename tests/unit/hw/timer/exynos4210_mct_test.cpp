// The Exynos4210 multi-core timer: write-status bits, the global comparators with auto-increment and their
// interrupt enables, the local tick and interrupt counters, read-only registers and saved state.

#include "tests/unit/hw/timer/timer_fixture.h"
#include "tests/unit/machine/device/device_state_text.h"
#include "tests/unit/machine/device/register_sweep.h"

namespace zova {
namespace {

constexpr hwaddr MCT_CFG = 0x000, G_CNT_L = 0x100, G_CNT_WSTAT = 0x110, G_COMP0_L = 0x200, G_COMP0_U = 0x204,
                 G_COMP0_ADD_INCR = 0x208, G_TCON = 0x240, G_INT_CSTAT = 0x244, G_INT_ENB = 0x248, G_WSTAT = 0x24c,
                 L0_TCNTB = 0x300, L0_TCNTO = 0x304, L0_ICNTB = 0x308, L0_TCON = 0x320, L0_INT_CSTAT = 0x330,
                 L0_INT_ENB = 0x334, L0_WSTAT = 0x340;

class Exynos4210MctTest : public SocTimerTest {
protected:
    Exynos4210MctTest() { create("exynos4210.mct", 6); }
};

// Every word of the block, the clock moving on 1 us before each read; the saved state before the reset and at the
// end, and the rises of the six outputs.
TEST_F(Exynos4210MctTest, EveryRegister) {
    std::string text = register_sweep_transcript({
        .size = 0x444,
        .read =
            [this](hwaddr offset, unsigned size) {
                advance(1000);
                return uint64_t(read(offset, size));
            },
        .write = [this](hwaddr offset, uint64_t value, unsigned size) { write(offset, uint32_t(value), size); },
        .reset =
            [&] {
                text += device_state_text(dev);
                device_cold_reset(dev);
            },
    });
    text += device_state_text(dev);
    for (int rise : rises) {
        text += " " + std::to_string(rise);
    }
    EXPECT_EQ(register_sweep_digest(text), 0xe6bfbc1dcb07a040ull);
}

// Each comparator word sets its own write-status bit, which the sweep sees only all together.
TEST_F(Exynos4210MctTest, EachComparatorWordSetsItsStatusBit) {
    for (unsigned comparator = 0; comparator < 4; comparator++) {
        for (unsigned word = 0; word < 3; word++) {
            write(G_WSTAT, 0xffffffff);
            write(G_COMP0_L + 0x10 * comparator + 4 * word, 7);
            EXPECT_EQ(read(G_WSTAT), 1u << (4 * comparator + word)) << comparator << " " << word;
            EXPECT_EQ(read(G_COMP0_L + 0x10 * comparator + 4 * word), 7u);
            write(G_COMP0_L + 0x10 * comparator + 4 * word, 0);
        }
    }
}

TEST_F(Exynos4210MctTest, WritesSetStatusBitsUntilCleared) {
    write(G_COMP0_L, 100);
    EXPECT_EQ(read(G_WSTAT), 0x1u);
    write(G_COMP0_ADD_INCR, 5);
    write(G_TCON, 0);
    EXPECT_EQ(read(G_WSTAT), 0x10005u);
    write(G_WSTAT, 0x1);
    EXPECT_EQ(read(G_WSTAT), 0x10004u);
    write(G_CNT_L, 0);
    EXPECT_EQ(read(G_CNT_WSTAT), 0x1u);
    write(L0_TCNTB, 10);
    write(L0_TCON, 0);
    EXPECT_EQ(read(L0_WSTAT), 0x9u);
    log.start(LOGMASK_GUEST_ERRORS);
    write(L0_TCNTO, 5);
    EXPECT_EQ(read(0x50), 0u);
    EXPECT_EQ(log.take(), "exynos4210.mct: write to RO register 0000000000000304"
                          "exynos4210_mct_read: Bad offset 0x50\n");
}

TEST_F(Exynos4210MctTest, ComparatorWithAutoIncrementFiresRepeatedly) {
    write(G_COMP0_L, 2400);
    write(G_COMP0_U, 0);
    write(G_COMP0_ADD_INCR, 2400);
    write(G_INT_ENB, 0x1);
    write(G_TCON, 0x100 | 0x3);  // timer on, comparator 0 on with auto-increment
    advance(100'000 + 100);      // 2400 ticks at 24 MHz
    EXPECT_EQ(read(G_INT_CSTAT), 0x1u);
    EXPECT_EQ(levels[0], 1);
    write(G_INT_CSTAT, 0x1);
    EXPECT_EQ(levels[0], 0);
    advance(100'000 + 100);  // 2400 ticks at 24 MHz
    EXPECT_EQ(read(G_INT_CSTAT), 0x1u);
    // With the enable clear the status still sets, and enabling raises the line at once.
    write(G_INT_ENB, 0);
    EXPECT_EQ(levels[0], 0);
    write(G_INT_ENB, 1);
    EXPECT_EQ(levels[0], 1);
    save_reset_load();
    EXPECT_EQ(read(G_TCON), 0x103u);
}

TEST_F(Exynos4210MctTest, ResetLowersTheLines) {
    // Global comparator 0 after 2400 ticks and local timer 0's interrupt counter.
    write(G_COMP0_L, 2400);
    write(G_COMP0_U, 0);
    write(G_INT_ENB, 0x1);
    write(G_TCON, 0x100 | 0x1);
    write(L0_TCNTB, 4);
    write(L0_ICNTB, 0x80000000 | 100);
    write(L0_INT_ENB, 1);
    write(L0_TCON, 0x7);
    advance(200'000);
    ASSERT_EQ(levels[0], 1);
    ASSERT_EQ(levels[4], 1);
    device_cold_reset(dev);
    EXPECT_EQ(levels, std::vector<int>(6, 0));
}

// The global counter runs freely: comparator and control writes re-plan its next event but never move it back.
TEST_F(Exynos4210MctTest, GlobalCounterKeepsCountingOverRestarts) {
    // 24 MHz; a read may be a tick ahead of the exact count, as the countdown never reads high.
    write(G_TCON, 1u << 8);
    advance(2'000'000);
    const uint32_t before = read(G_CNT_L);
    EXPECT_NEAR(before, 48'000, 1);
    write(G_COMP0_L, 100'000);
    EXPECT_GE(read(G_CNT_L), before);
    write(G_TCON, (1u << 8) | 1);
    EXPECT_GE(read(G_CNT_L), before);
    advance(1'000'000);
    EXPECT_NEAR(read(G_CNT_L), 72'000, 3);
    // A written counter is the guest's.
    write(G_CNT_L, 5);
    EXPECT_NEAR(read(G_CNT_L), 5, 1);
}

TEST_F(Exynos4210MctTest, LocalTimerCountsTicksPerInterruptStep) {
    write(L0_TCNTB, 4);
    write(L0_ICNTB, 10);
    EXPECT_EQ(read(L0_ICNTB), 64u);  // at least 256 ticks per interrupt
    write(L0_ICNTB, 0x80000000 | 100);
    write(L0_INT_ENB, 1);
    write(L0_TCON, 0x7);  // tick and interrupt counters, interval mode
    const uint32_t before = read(L0_TCNTO);
    EXPECT_LE(before, 5u);
    advance(50'000);  // 505 ticks take 21 us
    EXPECT_EQ(read(L0_INT_CSTAT) & 1, 1u);
    EXPECT_EQ(levels[4], 1);
    write(L0_INT_CSTAT, 1);
    EXPECT_EQ(levels[4], 0);
    // A slower clock from the prescaler: 24 MHz / (4 << 1).
    write(MCT_CFG, 0x103);
    EXPECT_EQ(read(MCT_CFG), 0x103u);
}

// A TCNTB of 0xffffffff wraps the tick count to 0: it counts nothing out and divides by nothing, whether the
// counters run or have just been stopped.
TEST_F(Exynos4210MctTest, ATickCountOfZeroReadsZero) {
    constexpr hwaddr L0_ICNTO = 0x30c;
    write(L0_TCNTB, 0xffffffff);
    write(L0_TCON, 0x7);
    advance(1000);
    EXPECT_EQ(read(L0_TCNTO), 0u);
    EXPECT_EQ(read(L0_ICNTO), 0u);
    write(L0_TCON, 0);
    EXPECT_EQ(read(L0_TCNTO), 0u);
    EXPECT_EQ(read(L0_ICNTO), 0u);
}

}  // namespace
}  // namespace zova
