// The I2C sensors: registers through the bus, the properties that set what they measure, the TMP105 alert line.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "base/zom/property.h"
#include "hw/i2c/i2c.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/sysbus.h"
#include "tests/unit/base/util/log_capture.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/hw/i2c/i2c_bus_fixture.h"

namespace zova {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint8_t ADDR = 0x4e;

class I2CSensorTest : public I2cBusTest {
protected:
    I2CSlave* dev = nullptr;
    IRQ* alert = nullptr;
    int alert_level = -1;

    ~I2CSensorTest() override {
        drop_controller();
        if (alert) {
            zova_free_irq(alert);
        }
    }

    void create(const char* type) {
        dev = i2c_slave_create_simple(bus, type, ADDR);
        device_cold_reset(dev);
    }
    void write(const Bytes& bytes) { EXPECT_EQ(i2c_write_bytes(ADDR, bytes), std::vector<int>(bytes.size(), 0)); }
    Bytes read(uint8_t pointer, int count) {
        write({pointer});
        return i2c_read_bytes(ADDR, size_t(count));
    }
    void set(const char* name, int64_t value) { object_property_set_int(dev, name, value, &error_abort); }
    int64_t get(const char* name) { return object_property_get_int(dev, name, &error_abort); }
    std::string set_error(const char* name, int64_t value) {
        LocalError err;
        EXPECT_FALSE(object_property_set_int(dev, name, value, err.out()));
        return err ? err.message() : "";
    }
    std::string get_error(const char* name) {
        LocalError err;
        object_property_get_int(dev, name, err.out());
        return err ? err.message() : "";
    }
};

TEST_F(I2CSensorTest, Tmp105ResolutionAndRegisters) {
    create("tmp105");
    set("temperature", 0x1970 * 1000 / 256 + 1);  // 25.4375 degrees, a little over
    EXPECT_EQ(read(0, 3), (Bytes{0x19, 0x00, 0xff}));
    write({1, 0x60});  // 12 bits
    EXPECT_EQ(read(0, 2), (Bytes{0x19, 0x70}));
    write({1, 0x20});  // 10 bits
    EXPECT_EQ(read(0, 2), (Bytes{0x19, 0x40}));
    EXPECT_EQ(read(1, 1), (Bytes{0x20}));
    EXPECT_EQ(read(2, 2), (Bytes{0x4b, 0x00}));
    write({3, 0x60, 0x80});
    EXPECT_EQ(read(3, 3), (Bytes{0x60, 0x80, 0xff}));
    EXPECT_EQ(get("temperature"), 25437);
    set("temperature", -40001);  // rounded toward zero to -10240/256
    EXPECT_EQ(get("temperature"), -40000);
    EXPECT_EQ(set_error("temperature", 128000), "value 128.000 C is out of range");
    EXPECT_EQ(set_error("temperature", -128001), "value -128.001 C is out of range");
    LogCapture log(LOGMASK_UNIMP);
    write({1, 0x01});
    EXPECT_EQ(log.take(), "tmp105_write: TMP105 shutdown\n");
}

// However long a write runs, its later bytes stay data: none becomes the pointer again.
TEST_F(I2CSensorTest, Tmp105LongWriteKeepsItsRegister) {
    create("tmp105");
    Bytes transfer{3, 0x55, 0x00};
    transfer.resize(256, 0x01);
    transfer.push_back(1);     // the 257th byte, where a byte count of 8 bits comes round to the pointer again
    transfer.push_back(0x60);  // and then a configuration of 12 bits
    write(transfer);
    EXPECT_EQ(read(3, 2), (Bytes{0x55, 0x00}));
    EXPECT_EQ(read(1, 1), (Bytes{0x00}));
}

TEST_F(I2CSensorTest, Tmp105AlertAsThermostatAndInterrupt) {
    create("tmp105");
    alert = zova_allocate_irq([this](int, int level) { alert_level = level; }, 0);
    zdev_connect_gpio_out(dev, 0, alert);
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;

    // Comparator mode, active low, 75 and 80 degrees.
    set("temperature", 80000);
    EXPECT_EQ(alert_level, 0);
    set("temperature", 76000);
    EXPECT_EQ(alert_level, 0);
    read(0, 2);  // reading does not end a thermostat alarm
    EXPECT_EQ(alert_level, 0);

    // The saved state carries the hysteresis, and loading drives the line.
    Bytes saved = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
    saved.push_back(0);
    set("temperature", 74000);
    EXPECT_EQ(alert_level, 1);
    ASSERT_EQ(load_bytes(saved, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, 0); }), 0);
    EXPECT_EQ(alert_level, 0);
    set("temperature", 74000);
    EXPECT_EQ(alert_level, 1);

    // Interrupt mode, active high: a crossing raises it, any read ends it, then only the fall raises it again.
    write({1, 0x06});
    EXPECT_EQ(alert_level, 0);
    set("temperature", 81000);
    EXPECT_EQ(alert_level, 1);
    read(1, 1);
    EXPECT_EQ(alert_level, 0);
    set("temperature", 82000);
    EXPECT_EQ(alert_level, 0);
    set("temperature", 70000);
    EXPECT_EQ(alert_level, 1);
    read(0, 1);
    EXPECT_EQ(alert_level, 0);
}

TEST_F(I2CSensorTest, Tmp421Family) {
    create("tmp423");
    EXPECT_EQ(read(0xff, 1), (Bytes{0x23}));
    EXPECT_EQ(read(0xfe, 1), (Bytes{0x55}));
    EXPECT_EQ(read(0x0a, 1), (Bytes{0x7c}));
    EXPECT_EQ(read(0x0b, 1), (Bytes{0x07}));
    set("temperature1", 25500);  // (25500 * 256 - 128) / 1000 = 0x197f
    EXPECT_EQ(read(0x01, 3), (Bytes{0x19, 0x70, 0xff}));
    EXPECT_EQ(read(0x11, 1), (Bytes{0x70}));
    EXPECT_EQ(get("temperature1"), 25496);
    EXPECT_EQ(set_error("temperature0", 127000), "value 127.000 C is out of range");
    // An unknown register leaves the last answer.
    EXPECT_EQ(read(0x0a, 1), (Bytes{0x7c}));
    EXPECT_EQ(read(0x30, 1), (Bytes{0x7c}));

    // The extended range stores with an offset and allows more.
    write({0x09, 0x04});
    set("temperature1", -50000);
    EXPECT_EQ(read(0x01, 2), (Bytes{0x0e, 0x00}));
    EXPECT_EQ(get("temperature1"), -49999);
    set("temperature2", 149000);
    EXPECT_EQ(set_error("temperature2", -55001), "value -55.001 C is out of range");

    // The software reset brings the defaults back.
    write({0x0b, 0x02});
    write({0xfc, 0x00});
    EXPECT_EQ(read(0x0b, 1), (Bytes{0x07}));
    EXPECT_EQ(read(0x09, 1), (Bytes{0x00}));
    EXPECT_EQ(get("temperature1"), 0);
    object_unparent(dev);

    create("tmp421");
    EXPECT_EQ(read(0xff, 1), (Bytes{0x21}));
    EXPECT_EQ(read(0x0a, 1), (Bytes{0x1c}));
}

TEST_F(I2CSensorTest, Emc141xChannels) {
    create("emc1413");
    EXPECT_EQ(read(0xfd, 1), (Bytes{0x21}));
    EXPECT_EQ(read(0xfe, 1), (Bytes{0x5d}));
    EXPECT_EQ(read(0xff, 2), (Bytes{0x04, 0xff}));
    set("temperature2", 42999);
    EXPECT_EQ(read(0x23, 1), (Bytes{42}));
    EXPECT_EQ(get("temperature2"), 42000);
    EXPECT_EQ(get_error("temperature3"), "error reading temperature3");
    object_unparent(dev);

    create("emc1414");
    EXPECT_EQ(read(0xfd, 1), (Bytes{0x25}));
    EXPECT_EQ(read(0x05, 1), (Bytes{85}));
    set("temperature0", 30000);
    write({0x00, 0x30});  // readings cannot be written
    EXPECT_EQ(read(0x00, 1), (Bytes{30}));
    write({0x2d, 10});
    EXPECT_EQ(read(0x2d, 1), (Bytes{10}));
    set("temperature3", 55000);
    EXPECT_EQ(read(0x2a, 1), (Bytes{55}));
    EXPECT_EQ(read(0x40, 1), (Bytes{0}));
    write({0x2c, 99});
    device_cold_reset(dev);
    EXPECT_EQ(read(0x2c, 1), (Bytes{85}));
    EXPECT_EQ(read(0x2d, 1), (Bytes{10}));  // the low limits stay
}

// The readings and limits go with a saved state; a chip that still has its reset values saves what it always did.
TEST_F(I2CSensorTest, Emc141xChannelsKeptAcrossASaveAndALoad) {
    create("emc1414");
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    const auto save = [&] {
        Bytes bytes = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
        bytes.push_back(0);  // what follows the section
        return bytes;
    };
    const size_t untouched = save().size();
    set("temperature1", 61000);
    write({0x07, 70});  // the high limit of channel 1
    write({0x2d, 5});   // the low limit of channel 3
    const Bytes bytes = save();
    EXPECT_GT(bytes.size(), untouched);

    object_unparent(dev);
    create("emc1414");
    ASSERT_EQ(load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, 0); }), 0);
    EXPECT_EQ(get("temperature1"), 61000);
    EXPECT_EQ(read(0x07, 1), (Bytes{70}));
    EXPECT_EQ(read(0x2d, 1), (Bytes{5}));
    EXPECT_EQ(read(0x05, 1), (Bytes{85}));
}

TEST_F(I2CSensorTest, Dps310FixedRegisters) {
    create("dps310");
    LogCapture log(LOGMASK_GUEST_ERRORS | LOGMASK_UNIMP);
    EXPECT_EQ(read(0x00, 6), (Bytes{0xfe, 0x2f, 0xee, 0x02, 0x69, 0xa6}));
    EXPECT_EQ(read(0x28, 1), (Bytes{0x90}));
    EXPECT_EQ(read(0x32, 2), (Bytes{0x02, 0xff}));
    EXPECT_EQ(log.take(), "dps310_read: register 0x34 out of bounds\n");
    // A register that is there but not readable.
    EXPECT_EQ(read(0x0d, 1), (Bytes{0xff}));
    EXPECT_EQ(log.take(), "dps310_read: register 0x0d unimplemented\n");
    // A read with no register written first.
    ASSERT_EQ(i2c_start_send(bus, ADDR), 0);
    ASSERT_EQ(i2c_start_recv(bus, ADDR), 0);
    EXPECT_EQ(i2c_recv(bus), 0xff);
    i2c_end_transfer(bus);
    EXPECT_EQ(log.take(), "dps310_event: invalid recv sequence\n");

    write({0x06, 0x11, 0x22, 0x33, 0x44, 0x55});
    EXPECT_EQ(read(0x06, 4), (Bytes{0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(log.take(), "dps310_write: register 0x0a unimplemented\n");
    write({0x0c, 0x08});
    EXPECT_EQ(read(0x06, 1), (Bytes{0x11}));
    write({0x0c, 0x09});
    EXPECT_EQ(read(0x06, 4), (Bytes{0x00, 0x80, 0xf0, 0x00}));
    write({0x40, 1});
    EXPECT_EQ(log.take(), "dps310_write: register 65 out of bounds\n");

    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    write({0x07, 0x77});
    Bytes saved = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
    saved.push_back(0);
    device_cold_reset(dev);
    ASSERT_EQ(load_bytes(saved, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, 0); }), 0);
    EXPECT_EQ(read(0x07, 1), (Bytes{0x77}));
}

TEST_F(I2CSensorTest, Lsm303dlhcMagnetometer) {
    create("lsm303dlhc_mag");
    LogCapture log(LOGMASK_GUEST_ERRORS | LOGMASK_UNIMP);
    set("mag-x", 100000);
    set("mag-z", -50000);
    set("mag-y", 2000);
    EXPECT_EQ(get("mag-x"), 100000);
    EXPECT_EQ(get("mag-z"), -50000);
    EXPECT_EQ(get("mag-y"), 2000);
    // The outputs latch at the read start and wrap from Y back to X.
    EXPECT_EQ(read(0x03, 8), (Bytes{0x04, 0x4c, 0xfe, 0x16, 0x00, 0x16, 0x04, 0x4c}));
    EXPECT_EQ(read(0x0a, 4), (Bytes{0x48, 0x34, 0x33, 0x10}));
    EXPECT_EQ(read(0x09, 1), (Bytes{0x03}));

    write({0x01, 0x00});
    EXPECT_EQ(read(0x01, 1), (Bytes{0x20}));
    write({0x01, 0xe0});                           // the smallest gain
    EXPECT_EQ(get("mag-x"), 1100 * 100000 / 230);  // the register stays, its meaning changes
    EXPECT_EQ(set_error("mag-x", 1000000), "value 1000000 out of register's range");

    set("temperature", 255999);
    EXPECT_EQ(get("temperature"), 2047 * 125);
    EXPECT_EQ(set_error("temperature", 256000), "value 2048 lsb is out of range");
    EXPECT_EQ(read(0x31, 2), (Bytes{0, 0}));
    write({0x00, 0x90});
    EXPECT_EQ(read(0x31, 2), (Bytes{0x07, 0xff}));

    write({0x04, 0x55});
    EXPECT_EQ(log.take(), "reg is read-only: 0x55");
}

}  // namespace
}  // namespace zova
