// The nRF51 timer: compare events with and without the clear shortcut, the stop shortcut and capture, counter
// mode, the counter width, bad offsets, and saved state.

#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

constexpr hwaddr TASK_START = 0x000, COUNT = 0x008, CLEAR = 0x00c, SHORTS = 0x200, INTENSET = 0x304, INTENCLR = 0x308,
                 MODE = 0x504, BITMODE = 0x508, PRESCALER = 0x510;
constexpr hwaddr capture(int i) { return 0x040 + 4 * hwaddr(i); }
constexpr hwaddr event(int i) { return 0x140 + 4 * hwaddr(i); }
constexpr hwaddr cc(int i) { return 0x540 + 4 * hwaddr(i); }
constexpr int64_t MS = 1'000'000;

class Nrf51TimerTest : public SocTimerTest {
protected:
    Nrf51TimerTest() { create("nrf51_soc.timer", 1); }
    /// 1 MHz, 16 bits, compare 0 at 1000 with its interrupt.
    void start_one_megahertz(uint32_t shorts) {
        write(PRESCALER, 4);
        write(CC0, 1000);
        write(INTENSET, 1u << 16);
        write(SHORTS, shorts);
        write(TASK_START, 1);
    }
    static constexpr hwaddr CC0 = 0x540;
};

TEST_F(Nrf51TimerTest, CompareWithClearShortcutWaitsForTheEventToBeCleared) {
    start_one_megahertz(1);
    advance(MS - 1);
    EXPECT_EQ(levels[0], 0);
    advance(1);
    EXPECT_EQ(read(event(0)), 1u);
    EXPECT_EQ(levels[0], 1);
    advance(MS / 2);
    write(event(0), 1);  // only 0 clears
    EXPECT_EQ(levels[0], 1);
    write(event(0), 0);
    EXPECT_EQ(levels[0], 0);
    // The counter restarted at the match: the next one is a millisecond after it.
    advance(MS / 2 - 1);
    EXPECT_EQ(read(event(0)), 0u);
    advance(1);
    EXPECT_EQ(read(event(0)), 1u);
    // Not re-armed while the event is set: cleared late, the match that passed meanwhile is reported at once.
    advance(5 * MS);
    write(event(0), 0);
    EXPECT_EQ(read(event(0)), 1u);
}

TEST_F(Nrf51TimerTest, ResetLowersTheLine) {
    start_one_megahertz(0);
    advance(MS);
    ASSERT_EQ(levels[0], 1);
    device_cold_reset(dev);
    EXPECT_EQ(read(event(0)), 0u);
    EXPECT_EQ(levels[0], 0);
}

TEST_F(Nrf51TimerTest, WithoutTheShortcutTheNextMatchIsAFullWrapAway) {
    start_one_megahertz(0);
    advance(MS);
    EXPECT_EQ(read(event(0)), 1u);
    write(event(0), 0);
    advance(65'536'000 - 1'000);
    EXPECT_EQ(read(event(0)), 0u);
    advance(1'000);
    EXPECT_EQ(read(event(0)), 1u);
}

TEST_F(Nrf51TimerTest, StopShortcutAndCapture) {
    start_one_megahertz(1u << 8);
    advance(MS);
    EXPECT_EQ(read(event(0)), 1u);
    advance(10 * MS);
    write(capture(2), 1);
    EXPECT_EQ(read(cc(2)), 1000u);
    write(INTENCLR, 1u << 16);
    EXPECT_EQ(levels[0], 0);
    // A start resumes from the count where it stopped, and counts it once.
    write(event(0), 0);
    write(TASK_START, 1);
    advance(500'000);
    write(capture(3), 1);
    EXPECT_EQ(read(cc(3)), 1500u);
    write(CLEAR, 1);
    write(capture(3), 1);
    EXPECT_EQ(read(cc(3)), 0u);
}

// A stop keeps the ticks counted since the last update; a start then goes on from there.
TEST_F(Nrf51TimerTest, StopKeepsTheCountUpToIt) {
    constexpr hwaddr TASK_STOP = 0x004;
    start_one_megahertz(0);
    advance(500'000);
    write(capture(1), 1);
    EXPECT_EQ(read(cc(1)), 500u);
    advance(300'000);
    write(TASK_STOP, 1);
    advance(MS);
    write(capture(1), 1);
    EXPECT_EQ(read(cc(1)), 800u);
    write(TASK_START, 1);
    advance(200'000);
    write(capture(1), 1);
    EXPECT_EQ(read(cc(1)), 1000u);
    EXPECT_EQ(read(event(0)), 1u);
}

// At 16 MHz a tick is 62.5 ns, which the host timer cannot hold: an expiry that falls short of a tick must keep
// the part of it that has passed, or the count never moves and the compare never comes.
TEST_F(Nrf51TimerTest, TicksShorterThanANanosecondGridStillCount) {
    for (const uint32_t compare : {1u, 3u, 1001u}) {
        device_cold_reset(dev);
        write(cc(0), compare);
        write(TASK_START, 1);
        advance(int64_t(compare) * 125 / 2 + 1);
        EXPECT_EQ(read(event(0)), 1u) << compare;
        write(capture(1), 1);
        EXPECT_EQ(read(cc(1)), compare) << compare;
        advance(1'000);  // 16 ticks
        write(capture(1), 1);
        EXPECT_EQ(read(cc(1)), compare + 16) << compare;
    }
}

TEST_F(Nrf51TimerTest, CounterModeCountsTasks) {
    write(MODE, 1);
    write(TASK_START, 1);  // ignored in counter mode
    write(cc(1), 1000);
    for (int i = 0; i < 999; i++) {
        write(COUNT, 1);
    }
    EXPECT_EQ(read(event(1)), 0u);
    write(COUNT, 1);
    EXPECT_EQ(read(event(1)), 1u);
    advance(100 * MS);
    write(capture(0), 1);
    EXPECT_EQ(read(cc(0)), 1000u);
}

TEST_F(Nrf51TimerTest, WidthAndBadOffsets) {
    write(cc(0), 0x12345);
    EXPECT_EQ(read(cc(0)), 0x2345u);
    write(BITMODE, 1);
    write(cc(1), 0x1ff);
    EXPECT_EQ(read(cc(1)), 0xffu);
    write(BITMODE, 3);
    write(cc(1), 0xffffffff);
    EXPECT_EQ(read(cc(1)), 0xffffffffu);
    log.start(LOGMASK_GUEST_ERRORS);
    EXPECT_EQ(read(TASK_START), 0u);
    write(0x600, 1);
    write(TASK_START, 1);
    write(PRESCALER, 2);
    EXPECT_EQ(log.take(), "nrf51_timer_read: bad read offset 0x0\n"
                          "nrf51_timer_write: bad write offset 0x600\n"
                          "nrf51_timer_write: erroneous change of PRESCALER while timer is running\n");
    EXPECT_EQ(read(PRESCALER), 2u);
}

TEST_F(Nrf51TimerTest, SavedStateKeepsTheTimerRunning) {
    start_one_megahertz(0);
    advance(MS / 2);
    save_reset_load();
    EXPECT_EQ(read(CC0), 1000u);
    advance(MS / 2);
    EXPECT_EQ(read(event(0)), 1u);
    EXPECT_EQ(levels[0], 1);
}

// A saved prescaler wider than its register's four bits is refused: the clock it gave was 0 ticks a second, and the
// next match's time was divided by it.
TEST_F(Nrf51TimerTest, ALoadRefusesAPrescalerPastItsField) {
    start_one_megahertz(0);
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    std::vector<uint8_t> saved = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
    ASSERT_GE(saved.size(), 4u);
    ASSERT_EQ(saved.back(), 4);  // the prescaler is the last field
    saved.push_back(0);          // the end of the subsections
    auto load = [&](const std::vector<uint8_t>& bytes) {
        return load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, vmsd->version_id); });
    };
    for (const uint8_t prescaler : {uint8_t(0x10), uint8_t(0x20), uint8_t(0xff)}) {
        std::vector<uint8_t> bytes = saved;
        bytes[bytes.size() - 2] = prescaler;
        EXPECT_LT(load(bytes), 0) << int(prescaler);
    }
    EXPECT_EQ(load(saved), 0);
    EXPECT_EQ(read(PRESCALER), 4u);
}

}  // namespace
}  // namespace zova
