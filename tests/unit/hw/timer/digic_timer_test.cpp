// The DIGIC timer: the reload value, counting at 1 MHz with reloads, the reset bit, and its saved state.

#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

constexpr hwaddr CONTROL = 0x00, RELVALUE = 0x08, VALUE = 0x0c;

class DigicTimerTest : public SocTimerTest {
protected:
    DigicTimerTest() { create("digic-timer"); }
};

TEST_F(DigicTimerTest, CountsDownAndReloads) {
    EXPECT_EQ(read(VALUE), 0u);
    write(RELVALUE, 0x12345);
    EXPECT_EQ(read(RELVALUE), 0x2345u);
    write(RELVALUE, 100);
    write(VALUE, 7);  // ignored
    EXPECT_EQ(read(VALUE), 100u);
    write(CONTROL, 1);
    advance(30'000);
    EXPECT_EQ(read(VALUE), 70u);
    // Enabling again while it runs does not restart it.
    write(CONTROL, 1);
    advance(10'000);
    EXPECT_EQ(read(VALUE), 60u);
    // Clearing the enable bit does not stop it.
    write(CONTROL, 0);
    advance(70'500);
    EXPECT_EQ(read(VALUE), 89u);  // 60 ticks down, a reload to 100, and 10.5 more
    EXPECT_EQ(read(CONTROL), 0u);
}

TEST_F(DigicTimerTest, ResetBitStopsAndClears) {
    write(RELVALUE, 1000);
    write(CONTROL, 1);
    advance(250'000);
    write(CONTROL, 0x80000001);
    EXPECT_EQ(read(CONTROL), 0u);
    EXPECT_EQ(read(RELVALUE), 0u);
    const uint32_t stopped = read(VALUE);
    EXPECT_EQ(stopped, 750u);
    advance(100'000);
    EXPECT_EQ(read(VALUE), stopped);
}

TEST_F(DigicTimerTest, UnknownRegistersAndNarrowAccesses) {
    log.start(LOGMASK_UNIMP);
    EXPECT_EQ(read(0x04), 0u);
    write(0x10, 5);
    EXPECT_EQ(log.take(), "digic-timer: read access to unknown register 0x0000000000000004\n"
                          "digic-timer: write access to unknown register 0x0000000000000010\n");
    // A byte write is widened to the whole register.
    write(RELVALUE, 0x42, 1);
    EXPECT_EQ(read(RELVALUE), 0x42u);
}

TEST_F(DigicTimerTest, SavedStateKeepsTheCount) {
    write(RELVALUE, 500);
    write(CONTROL, 1);
    advance(100'000);
    save_reset_load();
    EXPECT_EQ(read(CONTROL), 1u);
    EXPECT_EQ(read(RELVALUE), 500u);
    EXPECT_EQ(read(VALUE), 400u);
    advance(100'000);
    EXPECT_EQ(read(VALUE), 300u);
}

}  // namespace
}  // namespace zova
