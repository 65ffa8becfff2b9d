// The PXA2xx OS timers: a match on the main counter, the watchdog channel, the PXA27x channels with their own
// and shared counters, the registers a PXA25x lacks, and saved state.

#include <algorithm>

#include "machine/runstate/runstate.h"
#include "schema/run_state.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

constexpr hwaddr OSCR = 0x10, OSSR = 0x14, OWER = 0x18, OIER = 0x1c, OSNR = 0x20;
constexpr hwaddr osmr(int n) { return n < 4 ? 4 * hwaddr(n) : 0x80 + 4 * hwaddr(n - 4); }
constexpr hwaddr oscr(int n) { return 0x40 + 4 * hwaddr(n - 4); }
constexpr hwaddr omcr(int n) { return 0xc0 + 4 * hwaddr(n - 4); }
constexpr int64_t SECOND = 1'000'000'000;

class Pxa2xxTimerTest : public SocTimerTest {};

TEST_F(Pxa2xxTimerTest, MainCounterMatchFiresOnce) {
    create("pxa25x-timer", 4);
    write(OSCR, 0);
    write(osmr(0), 3686400);
    write(OIER, 1);
    advance(SECOND - 1);
    EXPECT_EQ(levels[0], 0);
    advance(1);
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(read(OSSR), 1u);
    EXPECT_EQ(read(OSCR), 3686400u);
    write(OSSR, 1);
    EXPECT_EQ(levels[0], 0);
    advance(10 * SECOND);
    EXPECT_EQ(read(OSSR), 0u);
    // A match equal to the count fires at once.
    write(osmr(1), read(OSCR));
    write(OIER, 3);
    write(osmr(1), read(OSCR));
    zova_clock_run_all_expired();
    EXPECT_EQ(levels[1], 1);
}

TEST_F(Pxa2xxTimerTest, WatchdogResetsEvenWithTheInterruptDisabled) {
    create("pxa25x-timer", 4);
    write(OWER, 1);
    write(OSCR, 0);
    write(osmr(3), 100);
    // The reset request is the process's and stays pending without a main loop: it is made in a child, so that
    // the tests after this one do not find it.
    EXPECT_EXIT(
        {
            advance(SECOND);
            const bool reset = read(OWER) == 0 && levels[3] == 0 && pending_reset_get() == SHUTDOWN_CAUSE_GUEST_RESET;
            _exit(reset ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(pending_reset_get(), SHUTDOWN_CAUSE_NONE);
}

TEST_F(Pxa2xxTimerTest, Pxa25xHasNoExtraChannels) {
    create("pxa25x-timer", 4);
    log.start(LOGMASK_GUEST_ERRORS | LOGMASK_UNIMP);
    EXPECT_EQ(read(0x40), 0u);
    write(0xdc, 5);
    write(OSNR, 1);
    EXPECT_EQ(read(0x24), 0u);
    EXPECT_EQ(log.take(), "pxa2xx_timer_read: incorrect register 0x40\n"
                          "pxa2xx_timer_write: incorrect register 0xdc (value 0x00000005)\n"
                          "pxa2xx_timer_write: unknown register 0x20 (value 0x00000001)\n"
                          "pxa2xx_timer_read: unknown register 0x24\n");
}

TEST_F(Pxa2xxTimerTest, Pxa27xPeriodicChannelRestartsItsCounter) {
    create("pxa27x-timer", 5);
    write(OIER, 1u << 4);
    write(osmr(4), 32768);
    write(omcr(4), 1 | (1u << 3) | (1u << 6));  // 32768 Hz, reset on match, periodic
    write(oscr(4), 0);
    for (int i = 1; i <= 3; i++) {
        advance(SECOND);
        EXPECT_EQ(levels[4], 1) << i;
        EXPECT_EQ(read(OSSR), 1u << 4);
        EXPECT_EQ(read(oscr(4)), 0u);
        write(OSSR, 1u << 4);
        EXPECT_EQ(levels[4], 0);
    }
    // Channel 5 follows channel 4's counter; its own counter register keeps what was written.
    write(oscr(5), 77);
    write(omcr(5), 1);
    write(OIER, 1u << 5);
    write(osmr(5), 16384);
    advance(SECOND / 2);
    EXPECT_EQ(read(OSSR), 1u << 5);
    EXPECT_EQ(read(oscr(5)), 77u);
}

TEST_F(Pxa2xxTimerTest, Pxa27xPeriodicChannelOnASharedCounterMatchesOncePerRound) {
    create("pxa27x-timer", 5);
    write(omcr(4), 1);  // 32768 Hz, free-running
    write(oscr(4), 0);
    write(osmr(5), 32768);
    write(omcr(5), (1u << 3) | (1u << 6));  // periodic and reset on match, on channel 4's counter
    write(OIER, 1u << 5);
    advance(SECOND);
    EXPECT_EQ(read(OSSR), 1u << 5);
    write(OSSR, 1u << 5);
    // The shared counter is not reset, so the next match comes when it has gone round.
    advance(SECOND);
    EXPECT_EQ(read(OSSR), 0u);
    EXPECT_EQ(read(oscr(4)), 65536u);
}

TEST_F(Pxa2xxTimerTest, SnapshotOnReadAndSavedState) {
    create("pxa27x-timer", 5);
    write(omcr(8), 4);  // 1 MHz
    write(oscr(8), 0);
    write(omcr(9), 1u << 9);
    advance(1'000'000);
    read(oscr(9));
    EXPECT_EQ(read(OSNR), 1000u);
    write(OSCR, 5);
    advance(SECOND);
    save_reset_load();
    EXPECT_EQ(read(OSCR), 5u + 3250000);
    EXPECT_EQ(read(oscr(8)), 1'001'000u);
    EXPECT_EQ(read(OSNR), 1000u);
}

// A channel runs at a rate its control register selects: a stream with any other is refused. A rate far above them
// made the channel's next match due at once, again and again, when the clock moved after the load.
TEST_F(Pxa2xxTimerTest, ALoadRefusesAChannelRateItCannotSelect) {
    create("pxa27x-timer", 5);
    write(omcr(8), 4);  // 1 MHz
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    std::vector<uint8_t> saved = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
    saved.push_back(0);  // the end of the subsections
    constexpr uint8_t one_mhz[] = {0x00, 0x0f, 0x42, 0x40};
    const auto at = std::search(saved.begin(), saved.end(), std::begin(one_mhz), std::end(one_mhz));
    ASSERT_NE(at, saved.end());
    for (const uint32_t rate : {3'250'000u, 0xd4d4d4d4u}) {
        std::vector<uint8_t> bytes = saved;
        const auto put = bytes.begin() + (at - saved.begin());
        for (int i = 0; i < 4; i++) {
            put[i] = uint8_t(rate >> (24 - 8 * i));
        }
        device_cold_reset(dev);
        EXPECT_LT(load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, vmsd->version_id); }), 0)
            << rate;
    }
    device_cold_reset(dev);
    EXPECT_EQ(load_bytes(saved, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, vmsd->version_id); }), 0);
}

}  // namespace
}  // namespace zova
