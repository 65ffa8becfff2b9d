// The Cadence triple timer counter: the state after realize, interval and overflow modes, counting down,
// the prescaler, match events, the clear-on-read status and its line, and saved state.

#include "tests/unit/hw/timer/timer_fixture.h"
#include "tests/unit/machine/device/register_sweep.h"

namespace zova {
namespace {

constexpr hwaddr clock_ctrl(int n) { return 0x00 + 4 * hwaddr(n); }
constexpr hwaddr counter_ctrl(int n) { return 0x0c + 4 * hwaddr(n); }
constexpr hwaddr value(int n) { return 0x18 + 4 * hwaddr(n); }
constexpr hwaddr interval(int n) { return 0x24 + 4 * hwaddr(n); }
constexpr hwaddr match(int i, int n) { return 0x30 + 0xc * hwaddr(i) + 4 * hwaddr(n); }
constexpr hwaddr intr(int n) { return 0x54 + 4 * hwaddr(n); }
constexpr hwaddr intr_en(int n) { return 0x60 + 4 * hwaddr(n); }
constexpr hwaddr event(int n) { return 0x78 + 4 * hwaddr(n); }

constexpr uint32_t DIS = 1, INT = 2, DEC = 4, RST = 0x10;
constexpr uint32_t IV = 1, M1 = 2, M2 = 4, M3 = 8, OV = 0x10;

/// Nanoseconds for `clocks` periods of 133 MHz, rounded up.
constexpr int64_t clocks_ns(int64_t clocks) { return (clocks * 1'000'000'000 + 132'999'999) / 133'000'000; }

class CadenceTtcTest : public SocTimerTest {
protected:
    CadenceTtcTest() { create("cadence_ttc", 3); }
};

TEST_F(CadenceTtcTest, DisabledAfterRealizeAndResetBitEnables) {
    for (int n = 0; n < 3; n++) {
        EXPECT_EQ(read(counter_ctrl(n)), 0x21u);
    }
    advance(1'000'000);
    EXPECT_EQ(read(value(0)), 0u);
    write(counter_ctrl(0), RST);
    EXPECT_EQ(read(counter_ctrl(0)), 0u);
    advance(clocks_ns(100));
    EXPECT_EQ(read(value(0)), 100u);
    // The others stay where they are.
    EXPECT_EQ(read(value(1)), 0u);
}

TEST_F(CadenceTtcTest, IntervalModeWrapsAndSetsItsBit) {
    write(interval(1), 9);
    write(intr_en(1), IV);
    write(counter_ctrl(1), INT | RST);
    advance(clocks_ns(9));
    EXPECT_EQ(read(value(1)), 9u);
    EXPECT_EQ(levels[1], 0);
    advance(clocks_ns(1));
    EXPECT_EQ(levels[1], 1);
    EXPECT_EQ(read(value(1)), 0u);
    advance(clocks_ns(133));
    EXPECT_EQ(read(value(1)), 3u);
    // Reading the status clears it and lowers the line. The match values of 0 are passed at each wrap.
    EXPECT_EQ(read(intr(1)), IV | M1 | M2 | M3);
    EXPECT_EQ(levels[1], 0);
    EXPECT_EQ(read(intr(1)), 0u);
}

TEST_F(CadenceTtcTest, CountingDownFromZeroWrapsToTheTop) {
    // Seven nanoseconds are most of one clock.
    write(counter_ctrl(2), DEC | RST);
    advance(7);
    EXPECT_EQ(read(value(2)), 0xffffu);
    EXPECT_EQ(read(intr(2)), OV);
    write(interval(2), 99);
    write(counter_ctrl(2), INT | DEC | RST);
    advance(7);
    EXPECT_EQ(read(value(2)), 99u);
    EXPECT_EQ(read(intr(2)), IV);
}

TEST_F(CadenceTtcTest, PrescalerDividesByPowersOfTwo) {
    write(clock_ctrl(0), 1 | (2 << 1));  // divide by 8
    EXPECT_EQ(read(clock_ctrl(0)), 5u);
    write(counter_ctrl(0), RST);
    advance(clocks_ns(800));
    EXPECT_EQ(read(value(0)), 100u);
}

TEST_F(CadenceTtcTest, MatchesFireWithoutTheMatchEnableBit) {
    write(match(0, 0), 50);
    write(match(1, 0), 20);  // above the interval: never
    write(interval(0), 10);
    write(intr_en(0), M1 | M2);
    write(counter_ctrl(0), RST);  // overflow mode: the interval does not count
    advance(clocks_ns(20));
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(read(intr(0)), M2);
    advance(clocks_ns(30));
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(read(intr(0)), M1);
    EXPECT_EQ(levels[0], 0);
    write(counter_ctrl(0), INT | RST);
    advance(clocks_ns(1000));
    EXPECT_EQ(read(intr(0)), IV | M3);  // match 3 is 0
}

TEST_F(CadenceTtcTest, EventRegisterIsReadOnly) {
    write(event(0), 0xffff);
    EXPECT_EQ(read(event(0)), 0u);
    EXPECT_EQ(read(0x84), 0u);
}

TEST_F(CadenceTtcTest, LongJumpOfTheClockWrapsByRemainder) {
    // Eleven values counting down from 0; 1000 ns are exactly 133 clocks. The clock jumps with no timer run on the
    // way, as after a pause, so one update passes many periods.
    write(interval(0), 10);
    write(counter_ctrl(0), INT | DEC | RST);
    const auto expected = [](int64_t clocks) { return uint32_t((11 - clocks % 11) % 11); };
    int64_t clocks = 0;
    for (int64_t microseconds : {1, 2, 5, 17}) {
        timer_test_now += microseconds * 1000;
        clocks += microseconds * 133;
        EXPECT_EQ(read(value(0)), expected(clocks)) << clocks;
    }
    EXPECT_EQ(read(intr(0)) & IV, IV);
    // Some twelve days: over 10^13 periods, which the counter must pass in one step.
    timer_test_now += 1'000'000'000'000'000;
    clocks += 133'000'000'000'000;
    EXPECT_EQ(read(value(0)), expected(clocks));
    EXPECT_EQ(read(intr(0)) & IV, IV);
}

TEST_F(CadenceTtcTest, SavedStateContinuesCounting) {
    write(interval(0), 999);
    write(counter_ctrl(0), INT | RST);
    advance(clocks_ns(300));
    save_reset_load();
    EXPECT_EQ(read(value(0)), 300u);
    advance(clocks_ns(200));
    EXPECT_EQ(read(value(0)), 500u);
    EXPECT_EQ(read(counter_ctrl(0)), INT);
}

// Every offset in words and in bytes, the clock moving on at each read; the lines as they end.
TEST_F(CadenceTtcTest, EveryRegister) {
    for (const auto& [access, expected] :
         {std::pair{4u, 0x4d122098677d43b7ull}, std::pair{1u, 0xc0c70ca978d55561ull}}) {
        std::string text = register_sweep_transcript({
            .size = hwaddr(access == 4 ? 0x1000 : 0x90),
            .step = access,
            .access = access,
            .read =
                [this](hwaddr offset, unsigned size) {
                    timer_test_now += 1337;
                    return read(offset, size);
                },
            .write = [this](hwaddr offset, uint32_t value, unsigned size) { write(offset, value, size); },
            .reset = [] {},
        });
        for (int i = 0; i < 3; i++) {
            text += std::to_string(levels[size_t(i)]) + std::to_string(rises[size_t(i)]);
        }
        EXPECT_EQ(register_sweep_digest(text), expected) << access;
    }
}

}  // namespace
}  // namespace zova
