// The Exynos4210 RTC: setting and running its own calendar, the year rollover, the tick interrupt and its
// count, the alarm, refused values and bad offsets, and saved state.

#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

constexpr hwaddr INTP = 0x30, RTCCON = 0x40, TICCNT = 0x44, RTCALM = 0x50, ALMSEC = 0x54, BCDSEC = 0x70, BCDMIN = 0x74,
                 BCDHOUR = 0x78, BCDDAY = 0x7c, BCDDAYWEEK = 0x80, BCDMON = 0x84, BCDYEAR = 0x88, CURTICNT = 0x90;
constexpr int64_t SECOND = 1'000'000'000;
enum { ALARM_LINE = 0, TICK_LINE = 1 };

class Exynos4210RtcTest : public SocTimerTest {
protected:
    Exynos4210RtcTest() { create("exynos4210.rtc", 2); }
    void set_time(uint32_t year, uint32_t mon, uint32_t day, uint32_t hour, uint32_t min, uint32_t sec) {
        write(BCDYEAR, year);
        write(BCDMON, mon);
        write(BCDDAY, day);
        write(BCDHOUR, hour);
        write(BCDMIN, min);
        write(BCDSEC, sec);
    }
};

TEST_F(Exynos4210RtcTest, CalendarIsWritableAndRunsOnlyWhenEnabled) {
    const uint32_t sec = read(BCDSEC);
    write(BCDSEC, 0x42);
    EXPECT_EQ(read(BCDSEC), sec);
    advance(5 * SECOND);
    EXPECT_EQ(read(BCDSEC), sec);
    write(RTCCON, 1);
    set_time(0x124, 0x12, 0x31, 0x23, 0x59, 0x59);  // 2024-12-31 23:59:59
    write(BCDDAYWEEK, 6);
    EXPECT_EQ(read(BCDYEAR), 0x124u);
    advance(SECOND);
    EXPECT_EQ(read(BCDSEC), 0u);
    EXPECT_EQ(read(BCDMIN), 0u);
    EXPECT_EQ(read(BCDHOUR), 0u);
    EXPECT_EQ(read(BCDDAY), 1u);
    EXPECT_EQ(read(BCDMON), 1u);
    EXPECT_EQ(read(BCDYEAR), 0x125u);
    EXPECT_EQ(read(BCDDAYWEEK), 0u);
    // Disabled, it stands still again.
    write(RTCCON, 0);
    advance(10 * SECOND);
    EXPECT_EQ(read(BCDSEC), 0u);
}

TEST_F(Exynos4210RtcTest, LeapDayComesBeforeMarch) {
    write(RTCCON, 1);
    set_time(0x124, 0x02, 0x28, 0x23, 0x59, 0x59);
    advance(SECOND);
    EXPECT_EQ(read(BCDDAY), 0x29u);
    set_time(0x123, 0x02, 0x28, 0x23, 0x59, 0x59);
    advance(SECOND);
    EXPECT_EQ(read(BCDDAY), 1u);
    EXPECT_EQ(read(BCDMON), 3u);
}

TEST_F(Exynos4210RtcTest, TickInterruptRepeatsAtItsCount) {
    log.start(LOGMASK_GUEST_ERRORS);
    write(TICCNT, 2);
    write(TICCNT, 0);
    write(RTCCON, 1 | 0x100);  // no count yet: nothing starts
    write(TICCNT, 3276);
    advance(SECOND);
    EXPECT_EQ(levels[TICK_LINE], 0);
    write(RTCCON, 1);
    write(RTCCON, 1 | 0x100);
    advance(99'975'586);  // 3276 periods of 1/32768 s
    EXPECT_EQ(levels[TICK_LINE], 1);
    EXPECT_EQ(read(INTP), 1u);
    write(INTP, 1);
    EXPECT_EQ(levels[TICK_LINE], 0);
    EXPECT_NEAR(read(CURTICNT), 3276u, 1u);  // the count rounds down at the instant of the reload
    advance(99'975'586);
    EXPECT_EQ(levels[TICK_LINE], 1);
    EXPECT_EQ(log.take(), "exynos4210.rtc: bad TICNT value 2exynos4210.rtc: bad TICNT value 0");
}

TEST_F(Exynos4210RtcTest, AlarmEveryMinuteAtItsSecond) {
    write(RTCCON, 1);
    set_time(0x124, 0x05, 0x01, 0x10, 0x00, 0x00);
    write(ALMSEC, 0x30);
    write(RTCALM, 0x41);
    advance(29 * SECOND);
    EXPECT_EQ(levels[ALARM_LINE], 0);
    advance(SECOND);
    EXPECT_EQ(levels[ALARM_LINE], 1);
    EXPECT_EQ(read(INTP), 2u);
    write(INTP, 2);
    EXPECT_EQ(levels[ALARM_LINE], 0);
    advance(59 * SECOND);
    EXPECT_EQ(levels[ALARM_LINE], 0);
    advance(SECOND);
    EXPECT_EQ(levels[ALARM_LINE], 1);
}

// Several enabled fields must all match; with none enabled there is no alarm.
TEST_F(Exynos4210RtcTest, AlarmNeedsEveryEnabledField) {
    constexpr hwaddr ALMMIN = 0x58, ALMHOUR = 0x5c, ALMDAY = 0x60;
    write(RTCCON, 1);
    set_time(0x124, 0x05, 0x01, 0x10, 0x00, 0x00);
    write(ALMSEC, 0x30);
    write(ALMMIN, 0x00);
    write(ALMHOUR, 0x10);
    write(ALMDAY, 0x01);
    write(RTCALM, 0x4f);
    advance(SECOND);
    EXPECT_EQ(levels[ALARM_LINE], 0);  // only the day matches
    advance(29 * SECOND);
    EXPECT_EQ(levels[ALARM_LINE], 1);
    write(INTP, 2);
    write(RTCALM, 0x40);
    advance(120 * SECOND);
    EXPECT_EQ(levels[ALARM_LINE], 0);
}

TEST_F(Exynos4210RtcTest, BadOffsets) {
    log.start(LOGMASK_GUEST_ERRORS);
    EXPECT_EQ(read(0x00), 0u);
    write(CURTICNT, 1);
    EXPECT_EQ(log.take(), "exynos4210.rtc: bad read offset 0000000000000000"
                          "exynos4210.rtc: bad write offset 0000000000000090");
}

TEST_F(Exynos4210RtcTest, SavedStateKeepsTheCalendarRunning) {
    write(RTCCON, 1);
    set_time(0x124, 0x07, 0x04, 0x12, 0x34, 0x56);
    advance(SECOND / 2);
    save_reset_load();
    EXPECT_EQ(read(RTCCON), 1u);
    EXPECT_EQ(read(BCDSEC), 0x56u);
    advance(SECOND / 2);
    EXPECT_EQ(read(BCDSEC), 0x57u);
    EXPECT_EQ(read(BCDHOUR), 0x12u);
}

// Calendar fields at their largest from a saved state carry into the next at the second that follows, like a
// field at its last value, rather than wrapping round to a negative one.
TEST_F(Exynos4210RtcTest, HugeLoadedFieldsCarryAtTheNextSecond) {
    write(RTCCON, 1);
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    std::vector<uint8_t> bytes = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
    // The calendar ends the section: seconds, minutes, hours, day of week, day, month and year, 4 bytes each.
    const size_t calendar = bytes.size() - 7 * 4;
    for (size_t i = 0; i < 7 * 4; i++) {
        bytes[calendar + i] = i % 4 ? 0xff : 0x7f;
    }
    bytes.push_back(0);
    ASSERT_EQ(load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, vmsd->version_id); }), 0);
    advance(SECOND);
    EXPECT_EQ(read(BCDSEC), 0u);
    EXPECT_EQ(read(BCDMIN), 0u);
    EXPECT_EQ(read(BCDHOUR), 0u);
    EXPECT_EQ(read(BCDDAYWEEK), 0u);
    EXPECT_EQ(read(BCDDAY), 1u);
    EXPECT_EQ(read(BCDMON), 1u);
}

}  // namespace
}  // namespace zova
