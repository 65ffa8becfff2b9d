// The PCA954x switches: channel selection, which targets a start reaches through them, and their refusals.

#include <gtest/gtest.h>

#include <string>

#include "base/util/error.h"
#include "base/util/log.h"
#include "hw/i2c/i2c_mux_pca954x.h"
#include "hw/i2c/smbus.h"
#include "hw/i2c/smbus_eeprom.h"
#include "machine/device/sysbus.h"
#include "tests/unit/base/util/log_capture.h"
#include "tests/unit/hw/i2c/i2c_bus_fixture.h"

namespace zova {
namespace {

// Places EEPROMs behind a switch and talks to them from the upstream bus. A byte sent to the
// switch is a mask in which bit n enables channel n, and that mask decides which EEPROMs a later
// start can reach. Each EEPROM begins with a different byte, so the value read tells which channel
// answered.
constexpr uint8_t MUX = 0x70;

class Pca954xTest : public I2cBusTest {
protected:
    uint8_t contents[4][256] = {};

    Pca954xTest() {
        for (int i = 0; i < 4; i++) {
            // The first byte is 0xa0 plus the index, so contents[1] answers 0xa1.
            contents[i][0] = uint8_t(0xa0 + i);
        }
    }

    I2CSlave* mux(const char* type) {
        I2CSlave* dev = i2c_slave_create_simple(bus, type, MUX);
        device_cold_reset(dev);
        return dev;
    }
};

TEST_F(Pca954xTest, EnabledChannelsAnswerUpstreamStarts) {
    I2CSlave* sw = mux("pca9548");
    smbus_eeprom_init_one(pca954x_i2c_get_bus(sw, 3), 0x50, contents[0]);
    smbus_eeprom_init_one(pca954x_i2c_get_bus(sw, 5), 0x50, contents[1]);
    // This EEPROM has the switch's own address on purpose, to show below that the switch hides it.
    smbus_eeprom_init_one(pca954x_i2c_get_bus(sw, 6), MUX, contents[2]);
    // No channel is enabled after reset, so nothing answers at 0x50.
    EXPECT_EQ(smbus_receive_byte(bus, 0x50), -1);
    EXPECT_EQ(smbus_send_byte(bus, MUX, 0x08), 0);
    EXPECT_EQ(smbus_read_byte(bus, 0x50, 0), 0xa0);
    // With two channels holding the address, the lower one answers.
    EXPECT_EQ(smbus_send_byte(bus, MUX, 0x28), 0);
    EXPECT_EQ(smbus_read_byte(bus, 0x50, 0), 0xa0);
    EXPECT_EQ(smbus_send_byte(bus, MUX, 0x20), 0);
    EXPECT_EQ(smbus_read_byte(bus, 0x50, 0), 0xa1);
    // The switch's own address reaches only the switch.
    EXPECT_EQ(smbus_send_byte(bus, MUX, 0x40), 0);
    // The answer is the mask 0x40 from the switch, not the 0xa2 held by the EEPROM on channel 6.
    EXPECT_EQ(smbus_receive_byte(bus, MUX), 0x40);
    // A broadcast reaches the switch and every target of every enabled channel.
    EXPECT_EQ(smbus_send_byte(bus, MUX, 0x68), 0);
    ASSERT_EQ(i2c_start_send(bus, I2C_BROADCAST), 0);
    // The mask 0x68 has bits 3, 5 and 6 set: three EEPROMs plus the switch make four.
    EXPECT_EQ(bus->current_devs.size(), 4u);
    i2c_end_transfer(bus);
    // Ending the upstream transfer must empty the channel's list too, or the channel would keep
    // stale targets.
    EXPECT_TRUE(pca954x_i2c_get_bus(sw, 3)->current_devs.empty());

    device_cold_reset(sw);
    EXPECT_EQ(smbus_receive_byte(bus, MUX), 0);
    EXPECT_EQ(smbus_receive_byte(bus, 0x50), -1);
}

TEST_F(Pca954xTest, FourChannelsAndRefusedWrites) {
    I2CSlave* sw = mux("pca9546");
    EXPECT_NE(object_resolve_path_component(sw, "i2c.3"), nullptr);
    EXPECT_EQ(object_resolve_path_component(sw, "i2c.4"), nullptr);
    smbus_eeprom_init_one(pca954x_i2c_get_bus(sw, 3), 0x51, contents[3]);
    EXPECT_EQ(smbus_send_byte(bus, MUX, 0xff), 0);
    // The mask is kept whole, although bits 4 to 7 have no channel here.
    EXPECT_EQ(smbus_receive_byte(bus, MUX), 0xff);
    EXPECT_EQ(smbus_read_byte(bus, 0x51, 0), 0xa3);

    LogCapture log(LOGMASK_GUEST_ERRORS);
    // This sends two bytes after the address. The write is acknowledged but dropped whole: had the
    // first 0x00 been taken as a mask, channel 3 would be off and the last read would fail.
    EXPECT_EQ(smbus_write_byte(bus, MUX, 0x00, 0x00), 0);
    EXPECT_EQ(log.take(), "pca954x_write_data: extra data after channel selection mask\n");
    EXPECT_EQ(smbus_read_byte(bus, 0x51, 0), 0xa3);
}

}  // namespace
}  // namespace zova
