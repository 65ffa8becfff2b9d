// The TWL92230 companion chip on an I2C bus: its register masks and reset, the interrupt word and its output, the
// GPIO lines and power button, setting the clock through the pending time, and the once-a-second tick.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/async/clock.h"
#include "base/async/loop_hooks.h"
#include "base/async/timer.h"
#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "hw/i2c/i2c.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/sysbus.h"
#include "machine/runstate/rtc.h"
#include "tests/unit/base/util/log_capture.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/hw/i2c/i2c_bus_fixture.h"

namespace zova {
namespace {

constexpr uint8_t ADDR = 0x72;
constexpr uint8_t OSC_CTRL = 0x15, INT_MASK1 = 0x17, INT_MASK2 = 0x18, INT_STATUS1 = 0x19, INT_STATUS2 = 0x1a,
                  INT_ACK2 = 0x1c, GPIO_CTRL = 0x1d, GPIO_IN = 0x1e, GPIO_OUT = 0x1f, BBSMS = 0x20, RTC_CTRL = 0x21,
                  RTC_UPDATE = 0x22, RTC_SEC = 0x23, RTC_HR = 0x25, RTC_DAY = 0x26, RTC_MON = 0x27, RTC_YR = 0x28;

int64_t fake_now = 0;

class Twl92230Test : public I2cBusTest {
protected:
    Twl92230Test() { create(); }
    void create() {
        dev = i2c_slave_create_simple(bus, "twl92230", ADDR);
        for (int i = 0; i < 4; i++) {
            zdev_connect_gpio_out(dev, i, zova_allocate_irq([this](int n, int l) { out[n] = l; }, i));
        }
    }
    ~Twl92230Test() override {
        drop_controller();
        cpu_clock_hooks.virtual_clock_ns = host_monotonic_ns;
        rtc_advance_clock = saved_clock;
    }

    void write(uint8_t reg, std::vector<uint8_t> bytes) {
        ASSERT_EQ(i2c_start_send(bus, ADDR), 0);
        EXPECT_EQ(i2c_send(bus, reg), 0);
        for (uint8_t b : bytes) {
            EXPECT_EQ(i2c_send(bus, b), 0);
        }
        i2c_end_transfer(bus);
    }
    uint8_t read(uint8_t reg) {
        write(reg, {});
        EXPECT_EQ(i2c_start_recv(bus, ADDR), 0);
        const uint8_t value = i2c_recv(bus);
        i2c_end_transfer(bus);
        return value;
    }
    uint16_t status() { return uint16_t(read(INT_STATUS1) | read(INT_STATUS2) << 8); }

    /// Runs the virtual clock to the next whole second, ticking the chip if it is running.
    void one_second() {
        fake_now += NANOSECONDS_PER_SECOND;
        zova_clock_run_all_expired();
    }

    ZovaClockType saved_clock = rtc_advance_clock;
    I2CSlave* dev = nullptr;
    int out[4] = {};
};

TEST_F(Twl92230Test, RegistersKeepTheirMasksAndDeviceOffResetsThem) {
    struct Case {
        uint8_t reg, written, reads;
    };
    const Case cases[] = {
        {0x02, 0xff, 0x1e}, {0x04, 0x1f, 0x12}, {0x06, 0xff, 0x03},     {0x07, 0xff, 0x3f},  {0x09, 0xff, 0x07},
        {0x0b, 0xff, 0x7f}, {0x11, 0xff, 0x03}, {OSC_CTRL, 0xff, 0x87}, {0x16, 0xff, 0x7f},  {0x33, 0xff, 0x1f},
        {0x36, 0xff, 0x7f}, {0x38, 0xff, 0x0f}, {0x3a, 0xff, 0x3f},     {BBSMS, 0x00, 0x0d}, {0x01, 0x00, 0x22},
    };
    EXPECT_EQ(read(0x02), 0x0c);
    EXPECT_EQ(read(OSC_CTRL), 0x81);
    EXPECT_EQ(read(0x0a), 0x95);
    for (const Case& c : cases) {
        write(c.reg, {c.written});
        EXPECT_EQ(read(c.reg), c.reads) << std::hex << int(c.reg);
    }
    // The register pointer advances over a run of bytes.
    write(0x12, {0x11, 0x22});
    EXPECT_EQ(read(0x13), 0x22);

    {
        LogCapture log(LOGMASK_GUEST_ERRORS);
        write(0x3b, {1});
        EXPECT_EQ(read(0x00), 0);
        EXPECT_EQ(log.take(), "menelaus_write: unknown register 3b\nmenelaus_read: unknown register 00\n");
    }

    write(0x14, {0x01});  // DEVICE_OFF
    EXPECT_EQ(read(0x02), 0x0c);
    EXPECT_EQ(read(OSC_CTRL), 0x81);
    EXPECT_EQ(read(BBSMS), 0x00);
}

TEST_F(Twl92230Test, InterruptWordPowerButtonAndGpio) {
    EXPECT_EQ(read(INT_MASK1), 0xff);
    EXPECT_EQ(read(INT_MASK2), 0x0f);
    write(INT_MASK2, {0x00});
    EXPECT_EQ(read(INT_MASK1), 0xff);  // only the byte written changes
    write(INT_MASK1, {0x00});
    EXPECT_EQ(read(INT_MASK2), 0x00);

    IRQ* button = zdev_get_gpio_in(dev, 3);
    zova_set_irq(button, 1);
    EXPECT_EQ(status(), 1 << 11);
    EXPECT_NE(out[3], 0);  // the unmasked status word itself
    write(INT_ACK2, {0x08});
    EXPECT_EQ(out[3], 0);
    zova_set_irq(button, 1);  // held: no new edge
    EXPECT_EQ(status(), 0);
    zova_set_irq(button, 0);
    zova_set_irq(button, 1);
    EXPECT_EQ(status(), 1 << 11);
    write(INT_MASK2, {0x08});
    EXPECT_EQ(out[3], 0);

    // Outputs drive their lines; inputs read the levels the board sets.
    write(GPIO_CTRL, {0x06});  // line 0 an output
    write(GPIO_OUT, {0x07});
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 0);
    zova_set_irq(zdev_get_gpio_in(dev, 2), 1);
    EXPECT_EQ(read(GPIO_IN), 0x05);
    write(GPIO_CTRL, {0x07});  // line 0 back to input: its output falls
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(read(GPIO_IN), 0x04);
}

TEST_F(Twl92230Test, TheClockIsSetThroughThePendingTime) {
    // No day is pending yet: the update fails, flags the error and leaves the time.
    write(RTC_SEC, {0x00, 0x30, 0x21});
    testing::internal::CaptureStderr();
    write(RTC_UPDATE, {0x08});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "menelaus_write: bad RTC_UPDATE value 08\n");
    EXPECT_EQ(status(), 1 << 10);
    tm base;
    rtc_get_date_time(&base, 0);
    EXPECT_EQ(read(RTC_HR), (base.tm_hour / 10) << 4 | base.tm_hour % 10);

    write(RTC_DAY, {0x15, 0x07, 0x31});
    write(RTC_UPDATE, {0x08});
    EXPECT_EQ(read(RTC_SEC + 1), 0x30);
    EXPECT_EQ(read(RTC_HR), 0x21);
    EXPECT_EQ(read(RTC_DAY), 0x15);
    EXPECT_EQ(read(RTC_DAY + 1), 0x07);
    EXPECT_EQ(read(RTC_DAY + 2), 0x31);
    write(RTC_CTRL, {0x04});  // 12-hour mode counts hours from 1: 21h reads 10 with the PM bit
    EXPECT_EQ(read(RTC_HR), 0x90);
    write(RTC_HR, {0x12});  // 12 AM
    write(RTC_UPDATE, {0x03});
    write(RTC_CTRL, {0x00});
    EXPECT_EQ(read(RTC_HR), 0x11);

    testing::internal::CaptureStderr();
    write(RTC_UPDATE, {0x09});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "menelaus_write: bad RTC_UPDATE value 09\n");
}

TEST_F(Twl92230Test, TheTickRaisesThePeriodicInterrupt) {
    fake_now = 0;
    cpu_clock_hooks.virtual_clock_ns = [] { return fake_now; };
    zova_clock_enable(ZovaClockType::Virtual, true);
    rtc_advance_clock = ZovaClockType::Virtual;
    object_unparent(dev);  // a chip whose tick runs on the virtual clock
    create();
    write(INT_MASK2, {0x00});

    write(RTC_CTRL, {0x01});  // every second
    one_second();
    EXPECT_EQ(status(), 1 << 8);
    EXPECT_NE(out[3], 0);
    write(INT_ACK2, {0x01});
    one_second();
    EXPECT_EQ(status(), 1 << 8);
    write(INT_ACK2, {0x01});

    // Stopped, the tick keeps what was left of its second.
    write(RTC_CTRL, {0x00});
    one_second();
    EXPECT_EQ(status(), 0);

    write(RTC_CTRL, {0x09});  // every minute, at second 0
    int rises = 0;
    for (int i = 0; i < 120; i++) {
        one_second();
        if (status() & (1 << 8)) {
            rises++;
            EXPECT_EQ(read(RTC_SEC), 0x00);
            write(INT_ACK2, {0x01});
        }
    }
    EXPECT_EQ(rises, 2);

    // Saved and restored, the tick carries on.
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    std::vector<uint8_t> bytes = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
    bytes.push_back(0);  // what follows the section
    write(0x14, {0x01});
    ASSERT_EQ(load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, 0); }), 0);
    i2c_end_transfer(bus);
    EXPECT_EQ(read(RTC_CTRL), 0x09);
    EXPECT_EQ(read(INT_MASK2), 0x00);
    rises = 0;
    for (int i = 0; i < 60; i++) {
        one_second();
        rises += (status() >> 8) & 1;
        write(INT_ACK2, {0x01});
    }
    EXPECT_EQ(rises, 1);
}

// The time the guest set goes with the chip; a chip whose clock was never set saves what it always did.
TEST_F(Twl92230Test, TheTimeSetIsKeptAcrossASaveAndALoad) {
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    const auto save = [&] {
        std::vector<uint8_t> bytes =
            saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
        bytes.push_back(0);  // what follows the section
        return bytes;
    };
    const size_t unset_size = save().size();

    write(RTC_SEC, {0x00, 0x30, 0x10, 0x15, 0x07, 0x31});  // 2031-07-15 10:30:00
    write(RTC_UPDATE, {0x08});
    ASSERT_EQ(read(RTC_YR), 0x31);
    const std::vector<uint8_t> bytes = save();
    EXPECT_GT(bytes.size(), unset_size);

    write(0x14, {0x01});  // DEVICE_OFF: the clock is the RTC base's again
    ASSERT_NE(read(RTC_YR), 0x31);
    ASSERT_EQ(load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, 0); }), 0);
    i2c_end_transfer(bus);
    EXPECT_EQ(read(RTC_DAY), 0x15);
    EXPECT_EQ(read(RTC_MON), 0x07);
    EXPECT_EQ(read(RTC_YR), 0x31);
    EXPECT_EQ(read(RTC_HR), 0x10);
}

// Years up to 2165 are more than 68 years from the RTC base, further than 32 bits of seconds reach: they read
// back as written.
TEST_F(Twl92230Test, FarYearsReadBackAsWritten) {
    for (uint8_t year : {0x99, 0x65}) {
        write(RTC_SEC, {0x00, 0x00, 0x08, 0x01, 0x03, year});  // 20yy-03-01 08:00:00
        write(RTC_UPDATE, {0x08});
        EXPECT_EQ(read(RTC_YR), year);
        EXPECT_EQ(read(RTC_MON), 0x03);
        EXPECT_EQ(read(RTC_HR), 0x08);
    }
}

}  // namespace
}  // namespace zova
