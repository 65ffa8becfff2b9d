// The DDC EEPROM on an I2C bus: the offset a master writes, and the EDID bytes it reads from there.

#include <gtest/gtest.h>

#include <vector>

#include "base/util/error.h"
#include "hw/display/edid.h"
#include "hw/i2c/i2c.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "tests/unit/hw/i2c/i2c_bus_fixture.h"

namespace zova {
namespace {

constexpr uint8_t DDC = 0x50;

class I2cDdcTest : public I2cBusTest {
protected:
    I2CSlave* ddc = nullptr;
    std::vector<uint8_t> expected = std::vector<uint8_t>(128);

    I2cDdcTest() {
        ZovaEdidInfo info{.pref_width = 1024, .pref_height = 768};
        zova_edid_build(expected, &info);
    }

    void create(bool with_mode = true) {
        ddc = i2c_slave_new("i2c-ddc", DDC);
        if (with_mode) {
            zdev_prop_set_uint32(ddc, "xres", 1024);
            zdev_prop_set_uint32(ddc, "yres", 768);
        }
        i2c_slave_realize_and_unref(ddc, bus, &error_abort);
    }
    void write(const std::vector<uint8_t>& bytes) {
        EXPECT_EQ(i2c_write_bytes(DDC, bytes), std::vector<int>(bytes.size(), 0));
    }
    std::vector<uint8_t> read(size_t count) { return i2c_read_bytes(DDC, count); }
};

TEST_F(I2cDdcTest, SequentialReadsFromTheWrittenOffset) {
    create();
    // From offset 0 without a write, and on where the last read stopped.
    EXPECT_EQ(read(64), std::vector<uint8_t>(expected.begin(), expected.begin() + 64));
    EXPECT_EQ(read(64), std::vector<uint8_t>(expected.begin() + 64, expected.end()));
    // Offsets wrap within the block.
    write({0x7e});
    EXPECT_EQ(read(3), (std::vector<uint8_t>{expected[126], expected[127], expected[0]}));
    // A data byte after the offset is not stored; it moves the offset on.
    write({0x10, 0xaa});
    EXPECT_EQ(read(1), std::vector<uint8_t>{expected[0x11]});
    EXPECT_EQ(zova_edid_length(expected), 128u);
}

TEST_F(I2cDdcTest, DefaultsWithoutProperties) {
    create(false);
    std::vector<uint8_t> defaults(128);
    ZovaEdidInfo info;
    zova_edid_build(defaults, &info);
    EXPECT_EQ(read(128), defaults);
}

}  // namespace
}  // namespace zova
