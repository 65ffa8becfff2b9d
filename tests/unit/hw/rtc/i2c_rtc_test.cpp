// The I2C real-time clocks on a bus: the DS1338's time, hour modes, control register and wrapping pointer, and the
// read-only M41T80's register pointer and its log of registers it lacks.

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/i2c/i2c.h"
#include "machine/device/sysbus.h"
#include "machine/runstate/rtc.h"
#include "tests/unit/base/util/log_capture.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/hw/i2c/i2c_bus_fixture.h"

namespace zova {
namespace {

constexpr uint8_t ADDR = 0x68;

class I2cRtcTest : public I2cBusTest {
protected:
    I2CSlave* create(const char* type) { return i2c_slave_create_simple(bus, type, ADDR); }

    void write(const std::vector<uint8_t>& bytes) {
        EXPECT_EQ(i2c_write_bytes(ADDR, bytes), std::vector<int>(bytes.size(), 0));
    }
    std::vector<uint8_t> read(size_t n) { return i2c_read_bytes(ADDR, n); }
    std::vector<uint8_t> read_from(uint8_t reg, size_t n) {
        write({reg});
        return read(n);
    }

    LogCapture log;
};

// Times are written a few seconds from a minute's end, so that a test crossing a second still sees them.
TEST_F(I2cRtcTest, Ds1338KeepsTheTimeTheGuestSets) {
    create("ds1338");
    // 2031-07-15, 21:45:00, 24-hour mode.
    write({0, 0x00, 0x45, 0x21, 0x03, 0x15, 0x07, 0x31});
    std::vector<uint8_t> t = read_from(0, 7);
    EXPECT_LE(t[0], 0x05);
    EXPECT_EQ(std::vector<uint8_t>(t.begin() + 1, t.end()), (std::vector<uint8_t>{0x45, 0x21, 0x03, 0x15, 0x07, 0x31}));

    // 12 AM is midnight; from then on hours read in 12-hour form.
    write({2, 0x52});
    EXPECT_EQ(read_from(2, 1)[0], 0x52);
    write({2, 0x71});  // 11 PM
    EXPECT_EQ(read_from(2, 1)[0], 0x71);
    write({2, 0x40 | 0x20 | 0x12});  // 12 PM, noon
    EXPECT_EQ(read_from(2, 1)[0], 0x72);
    write({2, 0x12});  // back to 24-hour
    EXPECT_EQ(read_from(2, 1)[0], 0x12);

    // The day of week runs apart from the date: 1-7 reads back, 0 reads 7.
    for (uint8_t d : {1, 2, 3, 4, 5, 6, 7, 0}) {
        write({3, d});
        EXPECT_EQ(read_from(3, 1)[0], d == 0 ? 7 : d) << int(d);
    }
    EXPECT_EQ(read_from(4, 3), (std::vector<uint8_t>{0x15, 0x07, 0x31}));

    // Nor does a new date or time move it: one date of each day of the week, and a time across midnight.
    write({3, 5});
    for (uint8_t day : {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}) {
        write({4, day});
        EXPECT_EQ(read_from(3, 2), (std::vector<uint8_t>{5, day})) << int(day);
    }
    write({0, 0x59, 0x59, 0x23});
    EXPECT_EQ(read_from(3, 1)[0], 5);
}

TEST_F(I2cRtcTest, Ds1338ControlRamAndTheWrappingPointer) {
    I2CSlave* dev = create("ds1338");
    write({7, 0xff});
    EXPECT_EQ(read_from(7, 1)[0], 0x93);  // the oscillator stop flag can't be set
    write({8, 0xaa, 0xbb});
    write({0x3f, 0xcc});  // the last RAM byte; the pointer wraps to 0
    EXPECT_EQ(read_from(8, 2), (std::vector<uint8_t>{0xaa, 0xbb}));

    // Reading past the end wraps to a fresh capture of register 0.
    write({0, 0x00, 0x59, 0x23});  // 23:59:00
    std::vector<uint8_t> t = read_from(0x3f, 3);
    EXPECT_EQ(t[0], 0xcc);
    EXPECT_LE(t[1], 0x05);
    EXPECT_EQ(t[2], 0x59);

    // Reset forgets the set time and the RAM, and goes back to 24-hour mode.
    write({2, 0x52});
    device_cold_reset(dev);
    EXPECT_EQ(read_from(8, 1)[0], 0);
    EXPECT_EQ(read_from(7, 1)[0], 0);
    tm base;
    rtc_get_date_time(&base, 0);
    const uint8_t year = read_from(6, 1)[0];
    EXPECT_EQ((year >> 4) * 10 + (year & 15), base.tm_year - 100);
    EXPECT_EQ(read_from(2, 1)[0] & 0x40, 0);
}

TEST_F(I2cRtcTest, Ds1338SavesTheOffsetAndReadsOldStreams) {
    I2CSlave* dev = create("ds1338");
    write({6, 0x40});  // the year 2040
    write({9, 0x5a});
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    std::vector<uint8_t> bytes = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
    // address, offset, day-of-week offset, 64 bytes, pointer, address flag
    EXPECT_EQ(bytes.size(), 1u + 8 + 1 + 64 + 4 + 1);
    bytes.push_back(0);  // what follows the section
    device_cold_reset(dev);
    ASSERT_EQ(load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, 2); }), 0);
    EXPECT_EQ(read_from(6, 1)[0], 0x40);
    EXPECT_EQ(read_from(9, 1)[0], 0x5a);

    // Version 1 had no day-of-week offset.
    bytes.erase(bytes.begin() + 9);
    device_cold_reset(dev);
    ASSERT_EQ(load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, 1); }), 0);
    EXPECT_EQ(read_from(9, 1)[0], 0x5a);

    // A pointer outside the 64 registers is refused (version 1 layout: the pointer follows the 64 bytes).
    for (const int32_t ptr : {64, -1, 100000000}) {
        std::vector<uint8_t> damaged = bytes;
        for (int i = 0; i < 4; i++) {
            damaged[1 + 8 + 64 + size_t(i)] = uint8_t(uint32_t(ptr) >> (24 - 8 * i));
        }
        EXPECT_NE(load_bytes(damaged, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, 1); }), 0) << ptr;
    }
}

TEST_F(I2cRtcTest, M41t80ShowsTheBaseTimeFromTheSelectedRegister) {
    create("m41t80");
    tm base;
    rtc_get_date_time(&base, -1);
    // With no register chosen the read starts at hundredths; writes only select.
    std::vector<uint8_t> all = read(8);
    EXPECT_LE(all[0], 0x99);
    EXPECT_EQ(all[7], ((base.tm_year % 100) / 10) << 4 | (base.tm_year % 10));
    EXPECT_EQ(all[6], ((base.tm_mon + 1) / 10) << 4 | ((base.tm_mon + 1) % 10));
    EXPECT_EQ(read_from(6, 2), (std::vector<uint8_t>{all[6], all[7]}));
    write({6, 0x12});  // the second byte moves the pointer on; nothing is stored
    EXPECT_EQ(read(1)[0], all[7]);

    log.start(LOGMASK_UNIMP | LOGMASK_GUEST_ERRORS);
    read_from(0, 21);
    std::string expected;
    for (int r = 8; r <= 19; r++) {
        expected += "m41t80_recv: unimplemented register: " + std::to_string(r) + "\n";
    }
    expected += "m41t80_recv: invalid register: 20\n";
    EXPECT_EQ(log.take(), expected);
}

/// Second counts between the guest's time and a date more than 68 years away keep their 64 bits.
TEST(RtcBase, DatesFarFromNowAreCountedInFullSeconds) {
    const auto diff = [](int year) {
        tm date{};
        date.tm_year = year - 1900;
        date.tm_mday = 1;
        return rtc_date_diff_seconds(&date);
    };
    // 2000-01-01 to 2100-01-01: 36525 days.
    EXPECT_EQ(diff(2100) - diff(2000), int64_t{36525} * 86400);
    EXPECT_GT(diff(2100), int64_t{INT32_MAX});
}

}  // namespace
}  // namespace zova
