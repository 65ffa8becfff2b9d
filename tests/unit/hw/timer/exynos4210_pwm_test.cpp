// The Exynos4210 PWM timers: prescalers and dividers, manual update and auto-reload, the start bit on expiry,
// the shared interrupt enable and status register, bad offsets, and saved state.

#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

constexpr hwaddr TCFG0 = 0x00, TCFG1 = 0x04, TCON = 0x08, TINT_CSTAT = 0x44;
constexpr hwaddr tcntb(int i) { return 0x0c + 0xc * hwaddr(i); }
constexpr hwaddr tcmpb(int i) { return 0x10 + 0xc * hwaddr(i); }
constexpr hwaddr tcnto(int i) { return i == 4 ? 0x40 : 0x14 + 0xc * hwaddr(i); }
constexpr uint32_t base(int i) { return i == 0 ? 0 : 4 * uint32_t(i) + 4; }
constexpr uint32_t start(int i) { return 1u << base(i); }
constexpr uint32_t update(int i) { return 1u << (base(i) + 1); }
constexpr uint32_t reload(int i) { return i == 4 ? 1u << 22 : 1u << (base(i) + 3); }

class Exynos4210PwmTest : public SocTimerTest {
protected:
    Exynos4210PwmTest() { create("exynos4210.pwm", 5); }
};

TEST_F(Exynos4210PwmTest, CountsAtTwelveMegahertzAfterReset) {
    for (int i = 0; i < 5; i++) {
        write(tcntb(i), 1200);
        write(TCON, update(i));
        write(TCON, start(i));
        advance(49'990);  // 599.9 ticks of 83.3 ns
        EXPECT_EQ(read(tcnto(i)), 600u) << "timer " << i;
        write(TCON, 0);
        EXPECT_EQ(read(tcnto(i)), 600u);
    }
}

TEST_F(Exynos4210PwmTest, PrescalerAndDividerSlowATimer) {
    write(TCFG0, 0x0b00);    // timers 2-4 divided by 12
    write(TCFG1, 0x2 << 8);  // and timer 2 by four more: 500 kHz
    EXPECT_EQ(read(TCFG1), 0x200u);
    write(tcntb(2), 1000);
    write(TCON, update(2) | start(2));
    advance(1'000'000);
    EXPECT_EQ(read(tcnto(2)), 500u);
}

TEST_F(Exynos4210PwmTest, AutoReloadRepeatsWithTheCurrentBuffer) {
    write(TINT_CSTAT, 0x1f);
    write(tcntb(1), 120);  // 10 us
    write(TCON, update(1) | reload(1));
    write(TCON, start(1) | reload(1));
    advance(10'000);
    EXPECT_EQ(levels[1], 1);
    EXPECT_EQ(read(TINT_CSTAT), 0x1fu | 1u << 6);
    write(TINT_CSTAT, 0x1f | 1u << 6);
    EXPECT_EQ(levels[1], 0);
    EXPECT_EQ(read(TINT_CSTAT), 0x1fu);
    write(tcntb(1), 240);  // takes effect at the next reload
    advance(10'000);
    EXPECT_EQ(levels[1], 1);
    write(TINT_CSTAT, 0x1f | 1u << 6);
    advance(10'000);
    EXPECT_EQ(levels[1], 0);
    advance(10'000);
    EXPECT_EQ(levels[1], 1);
    EXPECT_EQ(read(TCON), start(1) | reload(1));
}

TEST_F(Exynos4210PwmTest, ResetLowersTheLine) {
    write(TINT_CSTAT, 0x1f);
    write(tcntb(1), 120);  // 10 us
    write(TCON, update(1));
    write(TCON, start(1));
    advance(10'000);
    ASSERT_EQ(levels[1], 1);
    device_cold_reset(dev);
    EXPECT_EQ(read(TINT_CSTAT), 0u);
    EXPECT_EQ(levels[1], 0);
}

TEST_F(Exynos4210PwmTest, StartWithoutUpdateFiresAtOnceAndStops) {
    write(TINT_CSTAT, 0);
    write(TCON, start(3));
    advance(1);
    EXPECT_EQ(read(TINT_CSTAT), 1u << 8);
    EXPECT_EQ(read(TCON), 0u);
    EXPECT_EQ(levels[3], 0);  // not enabled
    // Enabling afterwards does not raise the line for the status already set.
    write(TINT_CSTAT, 1u << 3);
    EXPECT_EQ(levels[3], 0);
    EXPECT_EQ(read(TINT_CSTAT), 1u << 8 | 1u << 3);
}

TEST_F(Exynos4210PwmTest, AutoReloadFromAZeroBufferStopsButKeepsTheStartBit) {
    write(TCON, start(0) | reload(0));
    advance(1);
    EXPECT_EQ(read(TINT_CSTAT), 1u << 5);
    EXPECT_EQ(read(TCON), start(0) | reload(0));
    advance(1'000'000);
    EXPECT_EQ(read(tcnto(0)), 0u);
}

TEST_F(Exynos4210PwmTest, RegistersAndBadOffsets) {
    write(tcmpb(0), 0x55);
    write(tcntb(4), 0x66);
    EXPECT_EQ(read(tcmpb(0)), 0x55u);
    EXPECT_EQ(read(tcntb(4)), 0x66u);
    EXPECT_EQ(read(tcnto(4)), 0u);
    log.start(LOGMASK_GUEST_ERRORS);
    write(tcnto(0), 1);
    write(0x40, 1);
    EXPECT_EQ(read(0x48), 0u);
    EXPECT_EQ(log.take(), "exynos4210.pwm: bad write offset 0000000000000014"
                          "exynos4210.pwm: bad write offset 0000000000000040"
                          "exynos4210.pwm: bad read offset 0000000000000048");
}

TEST_F(Exynos4210PwmTest, SavedStateKeepsTimersRunning) {
    write(TINT_CSTAT, 1);
    write(tcntb(0), 12'000);
    write(TCON, update(0) | start(0));
    advance(499'990);
    save_reset_load();
    EXPECT_EQ(read(TCON), update(0) | start(0));
    EXPECT_EQ(read(tcntb(0)), 12'000u);
    EXPECT_EQ(read(tcnto(0)), 6'000u);
    advance(500'010);
    EXPECT_EQ(levels[0], 1);
}

// A saved timer that carries another's number, or one past the five, is refused: the number picks the timer's bits
// of the control and status registers, and one of 27 or more shifted them out of the word.
TEST_F(Exynos4210PwmTest, ALoadRefusesATimerNumberNotItsOwn) {
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    std::vector<uint8_t> saved = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
    saved.push_back(0);               // the end of the subsections
    constexpr size_t timer0_id = 16;  // after the two configuration words, the control and the status
    ASSERT_GE(saved.size(), timer0_id + 4);
    auto load = [&](const std::vector<uint8_t>& bytes) {
        return load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, vmsd->version_id); });
    };
    for (const uint32_t id : {1u, 5u, 27u, 0xffffffffu}) {
        std::vector<uint8_t> bytes = saved;
        for (int i = 0; i < 4; ++i) {
            bytes[timer0_id + size_t(i)] = uint8_t(id >> (24 - 8 * i));
        }
        EXPECT_LT(load(bytes), 0) << id;
    }
    ASSERT_EQ(load(saved), 0);
    write(TINT_CSTAT, 1);
    write(tcntb(0), 120);
    write(TCON, update(0) | start(0));
    advance(10'000);
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(read(TINT_CSTAT), 1u | 1u << 5);
}

}  // namespace
}  // namespace zova
