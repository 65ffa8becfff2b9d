// The DisplayPort AUX bus with a DPCD sink on it: native reads and writes of the sink's registers, I2C-over-AUX
// transactions to a DDC EEPROM behind the bridge, and the requests the bus refuses.

#include <gtest/gtest.h>

#include "tests/unit/base/util/log_capture.h"
#include "tests/unit/base/vmstate/memory_channel.h"

#include <string>
#include <vector>

#include "base/async/big_lock.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/display/dpcd.h"
#include "hw/display/edid.h"
#include "hw/misc/auxbus.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

class DpcdTest : public ::testing::Test {
protected:
    BigLockGuard lock;  // the bus changes the memory topology
    SysBusDevice* owner = sysbus_new("versatile_i2c");
    AUXBus* bus = nullptr;
    Device* dpcd = nullptr;
    LogCapture log;

    DpcdTest() {
        sysbus_realize_and_unref(owner, &error_abort);
        bus = aux_bus_create(owner, "aux");
        dpcd = zdev_new(TYPE_DPCD);
        zdev_realize_and_unref(dpcd, bus, &error_abort);
        aux_slave_map(AUX_SLAVE(dpcd), 0);
        aux_bus_bring_up(bus);
        device_cold_reset(dpcd);
    }
    ~DpcdTest() override { object_unparent(owner); }

    uint8_t read(uint32_t address) {
        uint8_t value = 0xee;
        EXPECT_EQ(aux_transfer(bus, READ_AUX, address, 1, &value), AUX_I2C_ACK);
        return value;
    }
    void write(uint32_t address, uint8_t value) {
        EXPECT_EQ(aux_transfer(bus, WRITE_AUX, address, 1, &value), AUX_I2C_ACK);
    }
};

TEST_F(DpcdTest, ResetValuesAndStoredBytes) {
    std::vector<uint8_t> caps(16);
    ASSERT_EQ(aux_transfer(bus, READ_AUX, 0, 16, caps.data()), AUX_I2C_ACK);
    EXPECT_EQ(caps, (std::vector<uint8_t>{0x10, 0x14, 0x04, 0, 0, 0, 0, 0, 0x02, 0xff, 0, 0, 0, 0, 0, 0}));
    std::vector<uint8_t> status(4);
    ASSERT_EQ(aux_transfer(bus, READ_AUX, 0x202, 4, status.data()), AUX_I2C_ACK);
    EXPECT_EQ(status, (std::vector<uint8_t>{0x77, 0x77, 0x01, 0x01}));

    // The status bytes keep what was written until the next reset.
    write(0x202, 0x00);
    EXPECT_EQ(read(0x202), 0x00);
    write(0x5ff, 0xa5);
    EXPECT_EQ(read(0x5ff), 0xa5);

    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dpcd)->vmsd;
    std::vector<uint8_t> state = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dpcd, nullptr); });
    ASSERT_EQ(state.size(), 0x600u);
    device_cold_reset(dpcd);
    EXPECT_EQ(read(0x202), 0x77);
    EXPECT_EQ(read(0x5ff), 0x00);
    state.push_back(0);  // no subsection follows
    ASSERT_EQ(load_bytes(state, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dpcd, 0); }), 0);
    EXPECT_EQ(read(0x202), 0x00);
    EXPECT_EQ(read(0x5ff), 0xa5);
}

TEST_F(DpcdTest, OutOfRangeAndRefusedRequests) {
    log.start(LOGMASK_GUEST_ERRORS | LOGMASK_UNIMP);
    EXPECT_EQ(read(0x600), 0x00);
    write(0x7ffff, 0x12);
    uint8_t byte = 0;
    // Nothing is mapped past the DPCD, an empty native request and an unknown command are refused.
    EXPECT_EQ(aux_transfer(bus, READ_AUX, 0x80000, 1, &byte), AUX_NACK);
    EXPECT_EQ(aux_transfer(bus, READ_AUX, 0, 0, &byte), AUX_NACK);
    EXPECT_EQ(aux_transfer(bus, WRITE_I2C_STATUS, 0, 1, &byte), AUX_NACK);
    EXPECT_EQ(log.take(),
              "dpcd: Bad offset 0x600\ndpcd: Bad offset 0x7FFFF\n"
              "Invalid read at addr 0x80000, size 1, region '', reason: rejected\nAUX cmd=2 not implemented\n");
}

TEST_F(DpcdTest, I2cOverAuxReachesDdc) {
    I2CSlave* ddc = i2c_slave_new("i2c-ddc", 0x50);
    zdev_prop_set_uint32(ddc, "xres", 1024);
    zdev_prop_set_uint32(ddc, "yres", 768);
    i2c_slave_realize_and_unref(ddc, aux_i2c_bus(bus), &error_abort);
    std::vector<uint8_t> edid(128);
    ZovaEdidInfo info{.pref_width = 1024, .pref_height = 768};
    zova_edid_build(edid, &info);

    // Offset write and reads in the middle of a transaction, in chunks of 16 as a source sends them, then the end.
    uint8_t offset = 0x10;
    ASSERT_EQ(aux_transfer(bus, WRITE_I2C_MOT, 0x50, 1, &offset), AUX_I2C_ACK);
    std::vector<uint8_t> got(32);
    ASSERT_EQ(aux_transfer(bus, READ_I2C_MOT, 0x50, 16, got.data()), AUX_I2C_ACK);
    ASSERT_EQ(aux_transfer(bus, READ_I2C_MOT, 0x50, 16, got.data() + 16), AUX_I2C_ACK);
    ASSERT_EQ(aux_transfer(bus, READ_I2C, 0x50, 0, nullptr), AUX_I2C_ACK);
    EXPECT_EQ(got, std::vector<uint8_t>(edid.begin() + 0x10, edid.begin() + 0x30));
    EXPECT_FALSE(i2c_bus_busy(aux_i2c_bus(bus)));

    // A new read transaction starts from where the EEPROM's offset was left.
    uint8_t next = 0;
    ASSERT_EQ(aux_transfer(bus, READ_I2C, 0x50, 1, &next), AUX_I2C_ACK);
    EXPECT_EQ(next, edid[0x30]);

    // Nobody at 0x51.
    EXPECT_EQ(aux_transfer(bus, WRITE_I2C_MOT, 0x51, 1, &offset), AUX_I2C_NACK);
    EXPECT_FALSE(i2c_bus_busy(aux_i2c_bus(bus)));
}

}  // namespace
}  // namespace zova
