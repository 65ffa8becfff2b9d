// The Exynos4210's power management unit, clock controller and RNG: the power-off through PS_HOLD, the register
// tables and their bad offsets, and the RNG's seeding and start.

#include "base/util/random.h"
#include "machine/runstate/runstate.h"
#include "schema/run_state.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

using Exynos4210BlocksTest = SocTimerTest;

TEST_F(Exynos4210BlocksTest, PmuKeepsItsTableAndPowersOffOnPsHold) {
    create("exynos4210.pmu");
    EXPECT_EQ(read(0x330c), 0x5300u);
    EXPECT_EQ(read(0x2004), 0x00030003u);
    EXPECT_EQ(read(0x3d04), 0x00060007u);
    write(0x0800, 0x12345678);
    EXPECT_EQ(read(0x0800), 0x12345678u);
    EXPECT_EQ(read(0x0802 & ~3u), 0x12345678u);
    EXPECT_EQ(read(0x0820), 0u);  // between two registers
    write(0x330c, 0x5300);
    EXPECT_EQ(pending_shutdown_get(), SHUTDOWN_CAUSE_NONE);
    save_reset_load();
    EXPECT_EQ(read(0x0800), 0x12345678u);
    // The power-off request outlives the test, so it is made in a child process.
    EXPECT_EXIT(
        {
            write(0x330c, 0x5200);
            exit(read(0x330c) == 0x5200u && pending_shutdown_get() == SHUTDOWN_CAUSE_GUEST_SHUTDOWN ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(Exynos4210BlocksTest, ClockControllerTableAndBadOffsets) {
    create("exynos4210.clk");
    EXPECT_EQ(read(0x14100), 0x20c80601u);
    EXPECT_EQ(read(0x0c124), 0x66010464u);
    write(0x14100, 0xa0c80601);
    EXPECT_EQ(read(0x14100), 0xa0c80601u);
    log.start(LOGMASK_GUEST_ERRORS);
    EXPECT_EQ(read(0x0c228), 0u);
    write(0x00004, 1);
    EXPECT_EQ(log.take(),
              "exynos4210_clk_read: bad read offset 0xc228\nexynos4210_clk_write: bad write offset 0x0004\n");
    save_reset_load();
    EXPECT_EQ(read(0x14100), 0xa0c80601u);
}

TEST_F(Exynos4210BlocksTest, RngNeedsAllFiveSeedsBeforeItStarts) {
    ASSERT_EQ(zova_guest_random_seed_main("42", nullptr), 0);
    create("exynos4210.rng");
    EXPECT_EQ(read(0x10), 0x1u);
    write(0x00, 0x18);  // before the seeds: nothing, and the start bit clears
    EXPECT_EQ(read(0x00), 0x08u);
    EXPECT_EQ(read(0x160), 0u);
    for (int i = 0; i < 5; i++) {
        write(0x148, 0x1111);  // the same seed word over and over
    }
    EXPECT_EQ(read(0x10), 0x1u);
    for (hwaddr seed : {0x140, 0x14c, 0x150, 0x144}) {
        write(seed, 0x2222);
    }
    EXPECT_EQ(read(0x10), 0x3u);
    write(0x00, 0x18);
    EXPECT_EQ(read(0x10), 0x23u);
    EXPECT_EQ(read(0x00), 0x08u);
    uint32_t words[5];
    for (int i = 0; i < 5; i++) {
        words[i] = read(0x160 + 4 * hwaddr(i));
    }
    EXPECT_NE(words[0], words[1]);
    save_reset_load();
    EXPECT_EQ(read(0x164), words[1]);
    write(0x10, 0);  // only the done bits are the guest's
    EXPECT_EQ(read(0x10), 0x3u);
    log.start(LOGMASK_GUEST_ERRORS);
    EXPECT_EQ(read(0x140), 0u);
    write(0x160, 1);
    EXPECT_EQ(log.take(), "exynos4210_rng_read: bad read offset 0x140\nexynos4210_rng_write: bad write offset 0x160\n");
}

}  // namespace
}  // namespace zova
