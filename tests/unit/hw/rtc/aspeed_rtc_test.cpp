// The Aspeed RTC: setting the calendar through the unlocked counters, reading it back as it runs, the lock and
// enable bits, the unimplemented alarm, and saved state.

#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

constexpr hwaddr COUNTER1 = 0x00, COUNTER2 = 0x04, ALARM = 0x08, CONTROL = 0x10;
constexpr uint32_t ENABLED = 1, UNLOCKED = 2;

constexpr uint32_t counter1(uint32_t day, uint32_t hour, uint32_t min, uint32_t sec) {
    return day << 24 | hour << 16 | min << 8 | sec;
}
constexpr uint32_t counter2(uint32_t century, uint32_t year, uint32_t month) {
    return century << 16 | year << 8 | month;
}

class AspeedRtcTest : public SocTimerTest {
protected:
    AspeedRtcTest() { create("aspeed.rtc", 1); }

    /// Sets the clock to 2024-02-29 12:00:00 and leaves it running.
    void set_leap_day() {
        write(CONTROL, ENABLED | UNLOCKED);
        write(COUNTER2, counter2(20, 24, 2));
        write(COUNTER1, counter1(29, 12, 0, 0));
    }
    /// The host clock moves on between the write and the read, by a second at most.
    void expect_leap_day() {
        EXPECT_EQ(read(COUNTER2), counter2(20, 24, 2));
        const uint32_t c1 = read(COUNTER1);
        EXPECT_EQ(c1 & ~0x3fu, counter1(29, 12, 0, 0));
        EXPECT_LE(c1 & 0x3f, 1u);
    }
};

TEST_F(AspeedRtcTest, SetAndReadTheCalendar) {
    set_leap_day();
    expect_leap_day();
    // Locked, the counters keep the time they have.
    write(CONTROL, ENABLED);
    write(COUNTER1, counter1(1, 1, 1, 1));
    expect_leap_day();
    // Disabled, reads give the last stored words.
    write(COUNTER1, 0);
    const uint32_t c1 = read(COUNTER1);
    write(CONTROL, 0);
    EXPECT_EQ(read(COUNTER1), c1);
    EXPECT_EQ(read(CONTROL), 0u);
}

// A date more than 68 years from the RTC base is further from it than 32 bits of seconds reach; it reads back as
// written, and a saved state carries it.
TEST_F(AspeedRtcTest, DatesFarFromTheBaseKeepTheirYear) {
    struct Case {
        uint32_t century, year;
    };
    for (const Case& c : {Case{21, 0}, Case{25, 99}, Case{19, 1}}) {
        write(CONTROL, ENABLED | UNLOCKED);
        write(COUNTER2, counter2(c.century, c.year, 3));
        write(COUNTER1, counter1(1, 8, 0, 0));
        EXPECT_EQ(read(COUNTER2), counter2(c.century, c.year, 3)) << c.century << " " << c.year;
        EXPECT_EQ(read(COUNTER1) & ~0x3fu, counter1(1, 8, 0, 0));
        save_reset_load();
        EXPECT_EQ(read(COUNTER2), counter2(c.century, c.year, 3)) << "restored " << c.century << " " << c.year;
    }
}

TEST_F(AspeedRtcTest, AlarmAndOtherOffsetsAreUnimplemented) {
    log.start(LOGMASK_UNIMP);
    EXPECT_EQ(read(ALARM), 0u);
    write(0x14, 1);
    EXPECT_EQ(log.take(), "aspeed_rtc_read: 0x8aspeed_rtc_write: 0x14");
}

TEST_F(AspeedRtcTest, SavedStateKeepsTheOffset) {
    set_leap_day();
    save_reset_load();
    EXPECT_EQ(read(CONTROL), ENABLED | UNLOCKED);
    expect_leap_day();
}

}  // namespace
}  // namespace zova
