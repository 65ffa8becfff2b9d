// The AT24C EEPROM on an I2C bus: two address bytes taken modulo the size, also when a transfer ends after the
// first, random and wrapping reads, a read-only part, and the sizes it refuses.

#include <gtest/gtest.h>

#include <vector>

#include "base/async/rcu.h"
#include "base/util/error.h"
#include "hw/i2c/i2c.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "tests/unit/host/block/test_nodes.h"
#include "tests/unit/hw/i2c/i2c_bus_fixture.h"

namespace zova {
namespace {

class At24cTest : public I2cBusTest {
protected:
    I2CSlave* eeprom(uint8_t address, uint32_t size, bool writable, Error** errp = &error_abort,
                     const char* drive = nullptr) {
        I2CSlave* dev = i2c_slave_new("at24c-eeprom", address);
        if (drive) {
            object_property_parse(dev, "drive", drive, &error_abort);
        }
        zdev_prop_set_uint32(dev, "rom-size", size);
        zdev_prop_set_bit(dev, "writable", writable);
        if (!i2c_slave_realize_and_unref(dev, bus, errp)) {
            return nullptr;
        }
        device_cold_reset(dev);
        return dev;
    }

    void write(uint8_t address, std::vector<uint8_t> bytes) {
        ASSERT_EQ(i2c_start_send(bus, address), 0);
        for (uint8_t b : bytes) {
            EXPECT_EQ(i2c_send(bus, b), 0);
        }
        i2c_end_transfer(bus);
    }

    std::vector<uint8_t> read(uint8_t address, int count) {
        EXPECT_EQ(i2c_start_recv(bus, address), 0);
        std::vector<uint8_t> bytes;
        for (int i = 0; i < count; i++) {
            bytes.push_back(i2c_recv(bus));
        }
        i2c_end_transfer(bus);
        return bytes;
    }

    // An address write followed by a repeated start in receive direction.
    std::vector<uint8_t> random_read(uint8_t address, uint8_t high, uint8_t low, int count) {
        EXPECT_EQ(i2c_start_send(bus, address), 0);
        i2c_send(bus, high);
        i2c_send(bus, low);
        EXPECT_EQ(i2c_start_recv(bus, address), 0);
        std::vector<uint8_t> bytes;
        for (int i = 0; i < count; i++) {
            bytes.push_back(i2c_recv(bus));
        }
        i2c_end_transfer(bus);
        return bytes;
    }
};

TEST_F(At24cTest, AddressesWrapAndReadsContinue) {
    eeprom(0x50, 256, true);
    // 0x1234 modulo 256 is 0x34.
    write(0x50, {0x12, 0x34, 0xaa, 0xbb});
    EXPECT_EQ(random_read(0x50, 0x00, 0x34, 2), (std::vector<uint8_t>{0xaa, 0xbb}));
    // Writing past the end continues at 0, and so does reading.
    write(0x50, {0x00, 0xff, 1, 2});
    EXPECT_EQ(random_read(0x50, 0x00, 0xff, 3), (std::vector<uint8_t>{1, 2, 0}));
    // A read after a single address byte gives 0xff and leaves the pointer.
    ASSERT_EQ(i2c_start_send(bus, 0x50), 0);
    i2c_send(bus, 0x00);
    ASSERT_EQ(i2c_start_recv(bus, 0x50), 0);
    EXPECT_EQ(i2c_recv(bus), 0xff);
    EXPECT_EQ(i2c_recv(bus), 0xff);
    i2c_end_transfer(bus);
    // A plain read goes on from where the last access left the pointer.
    random_read(0x50, 0x00, 0x33, 0);
    EXPECT_EQ(read(0x50, 2), (std::vector<uint8_t>{0x00, 0xaa}));
    // Transfers that each end after one address byte leave the pointer inside the memory: 0x1234 modulo 256.
    write(0x50, {0x12});
    write(0x50, {0x34});
    EXPECT_EQ(read(0x50, 2), (std::vector<uint8_t>{0xaa, 0xbb}));
}

TEST_F(At24cTest, ReadOnlyPartIgnoresDataButAdvances) {
    eeprom(0x51, 64, false);
    write(0x51, {0x00, 0x10, 9, 9, 9});
    EXPECT_EQ(random_read(0x51, 0x00, 0x10, 3), (std::vector<uint8_t>{0, 0, 0}));
    EXPECT_EQ(read(0x51, 1), (std::vector<uint8_t>{0}));
}

TEST_F(At24cTest, SizeZeroIsRefused) {
    LocalError err;
    EXPECT_EQ(eeprom(0x52, 0, true, err.out()), nullptr);
    ASSERT_TRUE(err);
    EXPECT_STREQ(err.message(), "at24c-eeprom: rom-size must be greater than 0");
}

TEST_F(At24cTest, DriveIsLoadedAtResetAndWrittenAfterChanges) {
    MemDisk disk;
    disk.data.assign(512, 0x5a);
    mem_disk_current = &disk;
    BlockNode* node = bdrv_new_open_driver(&mem_disk_driver, "ee", BDRV_O_RDWR, &error_abort);
    I2CSlave* dev = eeprom(0x53, 512, true, &error_abort, "ee");
    EXPECT_EQ(random_read(0x53, 1, 0xff, 2), (std::vector<uint8_t>{0x5a, 0x5a}));
    write(0x53, {0, 4, 1, 2});
    EXPECT_EQ(disk.data[4], 1);
    EXPECT_EQ(disk.data[5], 2);
    // A failed write-back is reported and the device goes on; a reset reloads what the drive holds.
    disk.fail_writes = true;
    testing::internal::CaptureStderr();
    write(0x53, {0, 6, 3});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "at24c-eeprom : at24c-eeprom : failed to write backing file\n");
    EXPECT_EQ(random_read(0x53, 0, 6, 1), (std::vector<uint8_t>{3}));
    device_cold_reset(dev);
    EXPECT_EQ(random_read(0x53, 0, 4, 3), (std::vector<uint8_t>{1, 2, 0x5a}));
    disk.fail_reads = true;
    testing::internal::CaptureStderr();
    device_cold_reset(dev);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "at24c-eeprom : at24c-eeprom : Failed initial sync with backing file\n");
    EXPECT_EQ(random_read(0x53, 0, 4, 1), (std::vector<uint8_t>{0}));
    // Until a load succeeds, changes stay in the device: the drive keeps what it holds.
    disk.fail_reads = false;
    disk.fail_writes = false;
    write(0x53, {0, 8, 9});
    EXPECT_EQ(disk.data[4], 1);
    EXPECT_EQ(disk.data[8], 0x5a);
    device_cold_reset(dev);
    write(0x53, {0, 8, 9});
    EXPECT_EQ(disk.data[4], 1);
    EXPECT_EQ(disk.data[8], 9);
    object_unparent(dev);
    rcu_drain_callbacks();  // the device goes, and lets go of its drive, after a grace period
    bdrv_unref(node);
}

TEST_F(At24cTest, DriveOfAnotherSizeIsRefused) {
    MemDisk disk;
    disk.data.assign(1024, 0);
    mem_disk_current = &disk;
    BlockNode* node = bdrv_new_open_driver(&mem_disk_driver, "small", BDRV_O_RDWR, &error_abort);
    LocalError err;
    EXPECT_EQ(eeprom(0x54, 512, true, err.out(), "small"), nullptr);
    EXPECT_STREQ(err.message(), "at24c-eeprom: Backing file size 1024 != 512");
    bdrv_unref(node);
}

}  // namespace
}  // namespace zova
