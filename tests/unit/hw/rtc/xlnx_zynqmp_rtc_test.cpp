// The ZynqMP RTC: the running count in both time registers, the unimplemented set-time register, the interrupt
// masks, and a saved state that carries the count.

#include "machine/runstate/rtc.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

// Moves the clock by whole seconds and checks through register reads and writes how the device
// follows. The constructor switches the RTC to virtual time, creates the device and narrows `mr`
// to the registers, and the tests then address them by offset. Counts are compared with a first
// reading, because the starting value depends on the clock.
constexpr hwaddr SET_TIME_WRITE = 0x00, SET_TIME_READ = 0x04, CURRENT_TIME = 0x10, RTC_INT_STATUS = 0x20,
                 RTC_INT_MASK = 0x24, RTC_INT_EN = 0x28, RTC_INT_DIS = 0x2c, ADDR_ERROR_INT_MASK = 0x34,
                 ADDR_ERROR_INT_EN = 0x38, CONTROL = 0x40;
constexpr int64_t SECOND = 1'000'000'000;

class XlnxZynqmpRtcTest : public SocTimerTest {
protected:
    XlnxZynqmpRtcTest() {
        saved_clock = rtc_advance_clock;
        // Set before create() so that the device starts on virtual time, and put back by the
        // destructor because this global outlives the test.
        rtc_advance_clock = ZovaClockType::Virtual;
        create("xlnx-zynmp.rtc", 2);
        // The registers are the one region inside the device's container.
        EXPECT_EQ(memory_region_size(mr), 84u);
        EXPECT_EQ(mr->subregions.size(), 1u);
        mr = mr->subregions[0];
    }
    ~XlnxZynqmpRtcTest() override { rtc_advance_clock = saved_clock; }
    ZovaClockType saved_clock{};
};

TEST_F(XlnxZynqmpRtcTest, CountRunsWithTheClockAndCannotBeSet) {
    const uint32_t start = read(CURRENT_TIME);
    EXPECT_EQ(read(SET_TIME_READ), start);
    advance(3 * SECOND);
    EXPECT_EQ(read(CURRENT_TIME), start + 3);
    log.start(LOGMASK_GUEST_ERRORS | LOGMASK_UNIMP);
    write(SET_TIME_WRITE, 5);
    write(CURRENT_TIME, 5);
    // The log is taken once for both writes, so it shows that at least one of them was reported.
    EXPECT_NE(log.take(), "");
    EXPECT_EQ(read(CURRENT_TIME), start + 3);
    EXPECT_EQ(read(CONTROL), 0x01000000u);
}

TEST_F(XlnxZynqmpRtcTest, InterruptEnablesClearMaskBits) {
    EXPECT_EQ(read(RTC_INT_MASK), 3u);
    write(RTC_INT_EN, 1);
    // A 1 written to the enable register clears that mask bit, so 3 becomes 2; the disable
    // register sets bits again.
    EXPECT_EQ(read(RTC_INT_MASK), 2u);
    EXPECT_EQ(read(RTC_INT_EN), 0u);
    EXPECT_EQ(read(RTC_INT_STATUS), 0u);
    EXPECT_EQ(levels[0], 0);
    write(RTC_INT_DIS, 3);
    EXPECT_EQ(read(RTC_INT_MASK), 3u);
    write(ADDR_ERROR_INT_EN, 1);
    EXPECT_EQ(read(ADDR_ERROR_INT_MASK), 0u);
    EXPECT_EQ(levels[1], 0);
    device_cold_reset(dev);
    EXPECT_EQ(read(ADDR_ERROR_INT_MASK), 1u);
}

TEST_F(XlnxZynqmpRtcTest, SavedStateCarriesTheCount) {
    advance(2 * SECOND);
    const uint32_t count = read(CURRENT_TIME);
    save_reset_load();
    EXPECT_EQ(read(CURRENT_TIME), count);
    advance(SECOND);
    EXPECT_EQ(read(CURRENT_TIME), count + 1);
}

}  // namespace
}  // namespace zova
