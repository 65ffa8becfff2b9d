// The Allwinner RTC variants: the calendar loaded at reset, the written flags in LOSC, the register maps and
// their messages, the sun6i's extra general-purpose registers, the base year, and saved state.

#include <ctime>

#include "machine/device/properties.h"
#include "machine/runstate/rtc.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

// Runs the RTC variants with the calendar source switched to the virtual clock, so a test can
// compute the expected registers from rtc_get_date_time. The constructor makes the switch before a
// test creates its device, whose reset loads the calendar, and the destructor puts the
// process-wide setting back for later tests.
class AllwinnerRtcTest : public SocTimerTest {
protected:
    AllwinnerRtcTest() {
        // The virtual clock stands still here, so the calendar is known.
        saved_clock = rtc_advance_clock;
        rtc_advance_clock = ZovaClockType::Virtual;
    }
    ~AllwinnerRtcTest() override { rtc_advance_clock = saved_clock; }

    ZovaClockType saved_clock{};
};

TEST_F(AllwinnerRtcTest, ResetLoadsTheCalendarWhichThenStandsStill) {
    create("allwinner-rtc-sun4i");
    tm now{};
    rtc_get_date_time(&now, 0);
    // tm counts years from 1900 and months from 0, the register from 2010 and 1: 2024-03-05 gives
    // 14, 3, 5, or 0x0e0305.
    const uint32_t ymd =
        uint32_t(now.tm_year + 1900 - 2010) << 16 | uint32_t(now.tm_mon + 1) << 8 | uint32_t(now.tm_mday);
    // tm starts the week on Sunday, the register on Monday: Sunday, 0, becomes 6 and Monday, 1,
    // becomes 0.
    const uint32_t hms = uint32_t((now.tm_wday + 6) % 7) << 29 | uint32_t(now.tm_hour) << 16 |
                         uint32_t(now.tm_min) << 8 | uint32_t(now.tm_sec);
    EXPECT_EQ(read(0x04), ymd);
    EXPECT_EQ(read(0x08), hms);
    advance(60'000'000'000);
    EXPECT_EQ(read(0x08), hms);
}

TEST_F(AllwinnerRtcTest, LoscShowsWrittenFieldsOnce) {
    create("allwinner-rtc-sun7i");
    write(0x04, 0x00340102);
    EXPECT_EQ(read(0x04), 0x00340102u);
    // Reading LOSC clears its flags, so the second read gives 0.
    EXPECT_EQ(read(0x00), 1u << 7);
    EXPECT_EQ(read(0x00), 0u);
    // Even a zero sets the flag: it marks the write, not a change of value.
    write(0x08, 0x0);
    EXPECT_EQ(read(0x00), 1u << 8);
    write(0x20, 0xabcd);  // GP0
    EXPECT_EQ(read(0x20), 0xabcdu);
}

TEST_F(AllwinnerRtcTest, Sun4iMessages) {
    create("allwinner-rtc-sun4i");
    log.start(LOGMASK_GUEST_ERRORS | LOGMASK_UNIMP);
    // 0x40 lies past the register map, while 0x30 is inside it without a register.
    EXPECT_EQ(read(0x40), 0u);
    EXPECT_EQ(read(0x30), 0u);
    write(0x14, 1);
    EXPECT_EQ(read(0x14), 0u);
    EXPECT_EQ(log.take(), "allwinner_rtc_read: out-of-bounds offset 0x0040"
                          "allwinner_rtc_read: invalid register 0x0030"
                          "allwinner_rtc_write: unimplemented register 0x0014"
                          "allwinner_rtc_read: unimplemented register 0x0014");
}

TEST_F(AllwinnerRtcTest, Sun6iGeneralPurposeRegisters) {
    create("allwinner-rtc-sun6i");
    log.start(LOGMASK_GUEST_ERRORS | LOGMASK_UNIMP);
    write(0x110, 0x1234);
    EXPECT_EQ(read(0x110), 0x1234u);
    // Offset 0x04 is the date on the sun4i and sun7i, but the sun6i has its date at 0x10.
    write(0x004, 0x5678);
    EXPECT_EQ(read(0x004), 0u);
    EXPECT_EQ(log.take(), "allwinner_rtc_write: unimplemented register 0x0004"
                          "allwinner_rtc_read: unimplemented register 0x0004");
    // The sun6i counts from 1970.
    tm now{};
    rtc_get_date_time(&now, 0);
    EXPECT_EQ(read(0x010) >> 16, uint32_t(now.tm_year + 1900 - 1970));
}

TEST_F(AllwinnerRtcTest, BaseYearAtOrBelow1900LeavesTheCalendarAtZero) {
    // The callback sets the property before reset loads the calendar; 1900 is the upper edge of
    // the refused range.
    create("allwinner-rtc-sun6i", 0, [](SysBusDevice* d) { zdev_prop_set_int32(d, "base-year", 1900); });
    EXPECT_EQ(read(0x010), 0u);
    EXPECT_EQ(read(0x014), 0u);
}

TEST_F(AllwinnerRtcTest, SavedStateKeepsTheRegisters) {
    create("allwinner-rtc-sun6i");
    write(0x010, 0x00100203);
    write(0x11c, 0x77);
    save_reset_load();
    EXPECT_EQ(read(0x010), 0x00100203u);
    EXPECT_EQ(read(0x11c), 0x77u);
    // The first LOSC read since the date write, so the flag is still there to be restored.
    EXPECT_EQ(read(0x000), 1u << 7);
}

}  // namespace
}  // namespace zova
