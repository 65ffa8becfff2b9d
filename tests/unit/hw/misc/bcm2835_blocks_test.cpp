// The small BCM2835 blocks: the RNG's status and data, the thermal sensor's fixed reading, the MPHI's interrupt
// writes, and the power manager's password and its reset and power-off requests.

#include "base/util/random.h"
#include "machine/runstate/runstate.h"
#include "schema/run_state.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

using Bcm2835BlocksTest = SocTimerTest;

TEST_F(Bcm2835BlocksTest, RngStatusKeepsItsCountAndDataIsFresh) {
    // The fixed seed makes the random sequence repeatable, so the comparison of two successive
    // words below cannot fail by chance from run to run.
    ASSERT_EQ(zova_guest_random_seed_main("1234", nullptr), 0);
    create("bcm2835-rng");
    // The low 20 bits are taken as written, while the count in the top byte stays 1: 0x01000000
    // plus 0xfffff.
    write(0x4, 0xffffffff);
    EXPECT_EQ(read(0x4), 0x010fffffu);
    write(0x0, 0x5);
    EXPECT_EQ(read(0x0), 0x5u);
    const uint32_t a = read(0x8), b = read(0x8);
    EXPECT_NE(a, b);
    // Narrower accesses never reach the registers.
    uint64_t value = 0;
    // Called directly because the access result matters here, and not the value.
    EXPECT_NE(memory_region_io_read(mr, 0x8, &value, MO_16, MEMTXATTRS_UNSPECIFIED), MEMTX_OK);
    log.start(LOGMASK_GUEST_ERRORS);
    EXPECT_EQ(read(0xc), 0u);
    write(0x8, 1);
    // The whole log is compared, so one unexpected message more would fail the test too.
    EXPECT_EQ(log.take(), "bcm2835_rng_read: Bad offset c\nbcm2835_rng_write: Bad offset 8\n");
    save_reset_load();
    EXPECT_EQ(read(0x0), 0x5u);
}

TEST_F(Bcm2835BlocksTest, ThermalSensorReadsTwentyFiveDegrees) {
    create("bcm2835-thermal");
    EXPECT_EQ(read(0x4), 0x6cfu);
    write(0x0, 0x1234);
    EXPECT_EQ(read(0x0), 0x1234u);
    log.start(LOGMASK_GUEST_ERRORS);
    // The reading cannot be written: the attempt is only logged, whereas the word at 0x0 stores
    // its value until a reset.
    write(0x4, 7);
    EXPECT_EQ(log.take(), "bcm2835_thermal_write: write 0x7 to 0x4\n");
    device_cold_reset(dev);
    EXPECT_EQ(read(0x0), 0u);
}

TEST_F(Bcm2835BlocksTest, MphiWritesRaiseAndLowerItsInterrupt) {
    create("bcm2835-mphi", 1);
    EXPECT_EQ(read(0x4c), 0x20000u);
    write(0x1f0, 0);  // raises even with no bit
    EXPECT_EQ(levels[0], 1);
    // With bits 0 and 1 set, clearing bit 0 through 0x1f4 leaves 0x2.
    write(0x1f0, 0x3);
    write(0x1f4, 0x1);  // lowers though a bit remains
    EXPECT_EQ(levels[0], 0);
    EXPECT_EQ(read(0x1f0), 0x2u);
    // A second way to raise the line, by bit 29 of 0x2c. It is lowered once through 0x50 and once
    // through 0x4c, so it has to be raised again in between.
    write(0x2c, 1u << 29);
    EXPECT_EQ(levels[0], 1);
    write(0x50, 1u << 16);
    EXPECT_EQ(levels[0], 0);
    write(0x2c, 1u << 29);
    write(0x4c, 1u << 16);
    EXPECT_EQ(levels[0], 0);
    // The 0x20000 found at the start, together with bit 16.
    EXPECT_EQ(read(0x4c), 0x30000u);
    write(0x28, 0xabc);
    log.start(LOGMASK_UNIMP);
    EXPECT_EQ(read(0x100), 0u);
    write(0x100, 1);
    // The messages carry no newline, so the two run together.
    EXPECT_EQ(log.take(), "read from unknown registerwrite to unknown register");
    save_reset_load();
    EXPECT_EQ(read(0x28), 0xabcu);
    EXPECT_EQ(read(0x1f0), 0x2u);
}

TEST_F(Bcm2835BlocksTest, PowerManagerNeedsThePassword) {
    create("bcm2835-powermgt");
    EXPECT_EQ(read(0x1c), 0x102u);
    EXPECT_EQ(read(0x20), 0x1000u);
    log.start(LOGMASK_GUEST_ERRORS | LOGMASK_UNIMP);
    // The top byte must be 0x5a. Here it is 0, so the write is refused and 0x1c keeps 0x102.
    write(0x1c, 0x00000020);
    write(0x24, 0x5a000123);
    EXPECT_EQ(read(0x30), 0u);
    EXPECT_EQ(log.take(), "bcm2835_powermgt_write: Bad password 0x20 at offset 0x0000001c\n"
                          "bcm2835_powermgt_write: WDOG\n"
                          "bcm2835_powermgt_read: Unknown offset 0x00000030\n");
    EXPECT_EQ(read(0x1c), 0x102u);
    // The password is checked but not stored: 0x5a000123 reads back as 0x123.
    EXPECT_EQ(read(0x24), 0x123u);
    // The refused value, 0x20, is the one that requests a reset when the password comes with it,
    // so nothing may be pending.
    EXPECT_EQ(pending_reset_get(), SHUTDOWN_CAUSE_NONE);
    save_reset_load();
    EXPECT_EQ(read(0x24), 0x123u);
}

TEST_F(Bcm2835BlocksTest, PowerManagerResetsTheMachine) {
    create("bcm2835-powermgt");
    // The request outlives the test, so it is made in a child process.
    EXPECT_EXIT(
        {
            write(0x1c, 0x5a000020);
            exit(pending_reset_get() == SHUTDOWN_CAUSE_GUEST_RESET && pending_shutdown_get() == SHUTDOWN_CAUSE_NONE
                     ? 0
                     : 1);
        },
        testing::ExitedWithCode(0), "");
}

// The write to 0x1c is the same as for a reset; the 0x555 put in 0x20 beforehand turns it into a
// power-off. The order matters, as the request is made by the write to 0x1c.
TEST_F(Bcm2835BlocksTest, PowerManagerHaltPatternPowersOff) {
    create("bcm2835-powermgt");
    EXPECT_EXIT(
        {
            write(0x20, 0x5a000555);
            write(0x1c, 0x5a000020);
            exit(pending_shutdown_get() == SHUTDOWN_CAUSE_GUEST_SHUTDOWN && pending_reset_get() == SHUTDOWN_CAUSE_NONE
                     ? 0
                     : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zova
