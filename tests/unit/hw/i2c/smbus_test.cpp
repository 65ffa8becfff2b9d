// The SMBus target base as a device sees it (whole writes, byte reads, quick commands, protocol errors), the
// master-side transactions, the SMBus EEPROM and the SPD generator.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "hw/i2c/smbus.h"
#include "hw/i2c/smbus_eeprom.h"
#include "machine/device/sysbus.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/hw/i2c/i2c_bus_fixture.h"

namespace zova {
namespace {

// Records what the base hands it, and answers reads from a script.
struct RecorderDevice : SMBusDevice {
    // One entry for each write_data call, with the command byte first.
    std::vector<std::vector<uint8_t>> writes;
    // The direction of each quick command: 1 for read, 0 for write.
    std::vector<int> quick;
    std::vector<uint8_t> answers;
    // Indexes the answers and runs on across transactions, so one script can serve several reads
    // in a row.
    size_t reads = 0;
};

void recorder_quick_cmd(RecorderDevice* d, uint8_t read) { d->quick.push_back(read); }
int recorder_write_data(RecorderDevice* d, uint8_t* buf, uint8_t len) {
    d->writes.emplace_back(buf, buf + len);
    return 0;
}
uint8_t recorder_receive_byte(RecorderDevice* d) {
    const size_t i = d->reads++;
    // Past the end of the script a fixed filler is returned, so tests that don't care about the
    // data need no answers.
    return i < d->answers.size() ? d->answers[i] : 0xee;
}

void recorder_class_init(SMBusDeviceClass* sc) {
    sc->quick_cmd = hook<recorder_quick_cmd>;
    sc->write_data = hook<recorder_write_data>;
    sc->receive_byte = hook<recorder_receive_byte>;
}

const TypeRegistration<RecorderDevice, SMBusDeviceClass> recorder_type{{
    .name = "smbus-recorder-test",
    .parent = TYPE_SMBUS_DEVICE,
    .class_init = hook<recorder_class_init>,
}};

using Bytes = std::vector<uint8_t>;

class SMBusTest : public I2cBusTest {
protected:
    RecorderDevice* dev = nullptr;

    // The recorder sits at 0x20 in the EEPROM tests too, since their fixture derives from this
    // one.
    SMBusTest() { dev = static_cast<RecorderDevice*>(i2c_slave_create_simple(bus, "smbus-recorder-test", 0x20)); }

    // Sends bytes only; the caller opens and ends the transfer. Each byte must be acknowledged,
    // even one the base then drops with a complaint.
    void send(const Bytes& bytes) {
        for (uint8_t b : bytes) {
            EXPECT_EQ(i2c_send(bus, b), 0);
        }
    }
};

TEST_F(SMBusTest, WritesReachTheDeviceWholeAndReadsByteByByte) {
    ASSERT_EQ(i2c_start_send(bus, 0x20), 0);
    send({0x10, 0x20, 0x30});
    // The base collects the bytes and hands them over at the stop, not as they arrive.
    EXPECT_TRUE(dev->writes.empty());
    i2c_end_transfer(bus);
    EXPECT_EQ(dev->writes, (std::vector<Bytes>{{0x10, 0x20, 0x30}}));

    // A read after a command: the command alone at the repeated start, then the bytes; no complaint.
    dev->answers = {0x34, 0x12};
    testing::internal::CaptureStderr();
    // The low byte comes first: 0x34 then 0x12 make 0x1234.
    EXPECT_EQ(smbus_read_word(bus, 0x20, 0x05), 0x1234);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(dev->writes.back(), (Bytes{0x05}));
    EXPECT_EQ(dev->reads, 2u);
    EXPECT_TRUE(dev->quick.empty());
    EXPECT_EQ(dev->mode, SMBUS_IDLE);
}

TEST_F(SMBusTest, QuickCommandsAndStopsWithoutNack) {
    EXPECT_EQ(smbus_quick_command(bus, 0x20, 1), 0);
    EXPECT_EQ(smbus_quick_command(bus, 0x20, 0), 0);
    EXPECT_EQ(dev->quick, (std::vector<int>{1, 0}));
    // A byte read and a stop without NACK is still a quick read: nothing was written.
    testing::internal::CaptureStderr();
    ASSERT_EQ(i2c_start_recv(bus, 0x20), 0);
    i2c_recv(bus);
    i2c_end_transfer(bus);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(dev->quick.back(), 1);
    // After a command and a repeated start, the same stop is a protocol error.
    testing::internal::CaptureStderr();
    ASSERT_EQ(i2c_start_send(bus, 0x20), 0);
    send({0x01});
    ASSERT_EQ(i2c_start_recv(bus, 0x20), 0);
    i2c_recv(bus);
    i2c_end_transfer(bus);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "smbus: error: Unexpected stop during receive\n");
    // Still three, from the two quick commands and the lone read; the faulty stop did not count as
    // a fourth.
    EXPECT_EQ(dev->quick.size(), 3u);
}

TEST_F(SMBusTest, OverlongWriteIsCutAt34Bytes) {
    // Two bytes more than the base keeps, so the complaint comes twice, once for each byte
    // dropped. 34 is room for a command, a count and 32 data bytes, the longest block.
    Bytes bytes(36);
    for (size_t i = 0; i < bytes.size(); i++) {
        bytes[i] = uint8_t(i);
    }
    testing::internal::CaptureStderr();
    ASSERT_EQ(i2c_start_send(bus, 0x20), 0);
    send(bytes);
    i2c_end_transfer(bus);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "smbus: error: Too many bytes sent\nsmbus: error: Too many bytes sent\n");
    ASSERT_EQ(dev->writes.size(), 1u);
    EXPECT_EQ(dev->writes[0], Bytes(bytes.begin(), bytes.begin() + 34));
}

TEST_F(SMBusTest, ProtocolErrorsConfuseTheDeviceUntilTheStop) {
    testing::internal::CaptureStderr();
    ASSERT_EQ(i2c_start_recv(bus, 0x20), 0);
    ASSERT_EQ(i2c_start_send(bus, 0x20), 0);  // the start is taken, but out of order
    send({1, 2});
    i2c_recv(bus);
    i2c_nack(bus);
    i2c_end_transfer(bus);
    // The misplaced start reports the state it found, 2, and moves the device to -1. There each
    // further byte, read or NACK gets its own complaint, while the stop gets none and returns the
    // device to idle.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "smbus: error: Unexpected send start condition in state 2\n"
                                                      "smbus: error: Unexpected write in state -1\n"
                                                      "smbus: error: Unexpected write in state -1\n"
                                                      "smbus: error: Unexpected read in state -1\n"
                                                      "smbus: error: Unexpected NACK in state -1\n");
    EXPECT_TRUE(dev->writes.empty());
    EXPECT_EQ(dev->mode, SMBUS_IDLE);

    testing::internal::CaptureStderr();
    ASSERT_EQ(i2c_start_send(bus, 0x20), 0);
    // A repeated start with no command byte sent before it, which gives the first of the two
    // messages below.
    ASSERT_EQ(i2c_start_recv(bus, 0x20), 0);
    i2c_end_transfer(bus);
    ASSERT_EQ(i2c_start_recv(bus, 0x20), 0);
    i2c_nack(bus);
    i2c_nack(bus);  // a second NACK after the read is over is harmless
    // No stop came after the NACK, so the device is still in state 3 and this start is out of
    // order.
    ASSERT_EQ(i2c_start_recv(bus, 0x20), 0);
    i2c_end_transfer(bus);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "smbus: error: Read after write with no data\n"
                                                      "smbus: error: Unexpected recv start condition in state 3\n");
    // An asynchronous start is refused.
    EXPECT_NE(i2c_start_send_async(bus, 0x20), 0);
}

TEST_F(SMBusTest, MasterTransactions) {
    EXPECT_EQ(smbus_send_byte(bus, 0x20, 0x7a), 0);
    EXPECT_EQ(smbus_write_byte(bus, 0x20, 0x01, 0x02), 0);
    EXPECT_EQ(smbus_write_word(bus, 0x20, 0x03, 0xbeef), 0);
    // Longer than a block may be: 32 of the 40 bytes are sent, and the count byte says 32.
    Bytes forty(40, 0x55);
    EXPECT_EQ(smbus_write_block(bus, 0x20, 0x04, forty, true), 0);
    EXPECT_EQ(smbus_write_block(bus, 0x20, 0x04, Bytes{1, 2}, false), 0);
    ASSERT_EQ(dev->writes.size(), 5u);
    EXPECT_EQ(dev->writes[0], (Bytes{0x7a}));
    EXPECT_EQ(dev->writes[1], (Bytes{0x01, 0x02}));
    // Words go out low byte first, so 0xbeef becomes 0xef, 0xbe.
    EXPECT_EQ(dev->writes[2], (Bytes{0x03, 0xef, 0xbe}));
    // Braces make this the two elements 4 and 32; parentheses would make four bytes of value 32.
    Bytes block{0x04, 32};
    block.insert(block.end(), 32, 0x55);
    EXPECT_EQ(dev->writes[3], block);
    EXPECT_EQ(dev->writes[4], (Bytes{0x04, 1, 2}));

    // Consumed in order: 0x99 and 0x42 by the single reads, 3 as a count with 7, 8, 9 as its data,
    // 5 as the count that is refused, then 1 and 2. The rest stays unread, which shows that the
    // refused block took nothing beyond its count.
    dev->answers = {0x99, 0x42, 3, 7, 8, 9, 5, 1, 2, 3, 4, 5};
    EXPECT_EQ(smbus_receive_byte(bus, 0x20), 0x99);
    EXPECT_EQ(smbus_read_byte(bus, 0x20, 0x11), 0x42);
    uint8_t buf[4] = {};
    EXPECT_EQ(smbus_read_block(bus, 0x20, 0x12, buf, true, true), 3);
    EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{7, 8, 9}));
    // A device that announces more than the buffer holds gets a NACK and nothing is stored.
    EXPECT_EQ(smbus_read_block(bus, 0x20, 0x13, std::span(buf, 4), true, false), 0);
    // Without a count from the device, the length of the span decides how much is read.
    EXPECT_EQ(smbus_read_block(bus, 0x20, 0x13, std::span(buf, 2), false, false), 2);
    EXPECT_EQ(Bytes(buf, buf + 2), (Bytes{1, 2}));
    EXPECT_EQ(dev->mode, SMBUS_IDLE);

    // Nobody at the address.
    EXPECT_EQ(smbus_quick_command(bus, 0x21, 0), -1);
    EXPECT_EQ(smbus_receive_byte(bus, 0x21), -1);
    EXPECT_EQ(smbus_send_byte(bus, 0x21, 0), -1);
    EXPECT_EQ(smbus_read_byte(bus, 0x21, 0), -1);
    EXPECT_EQ(smbus_write_byte(bus, 0x21, 0, 0), -1);
    EXPECT_EQ(smbus_read_word(bus, 0x21, 0), -1);
    EXPECT_EQ(smbus_write_word(bus, 0x21, 0, 0), -1);
    EXPECT_EQ(smbus_read_block(bus, 0x21, 0, buf, true, true), -1);
    EXPECT_EQ(smbus_write_block(bus, 0x21, 0, Bytes{1}, true), -1);
    // A transaction that fails must still release the bus, or the next one could not start
    // cleanly.
    EXPECT_FALSE(i2c_bus_busy(bus));
}

TEST_F(SMBusTest, SavedStateRefusesABufferCountPastTheBuffer) {
    const VMStateDescription* vmsd = &vmstate_smbus_device;
    // The state is taken in the middle of a write, with two bytes buffered and no stop yet.
    ASSERT_EQ(i2c_start_send(bus, 0x20), 0);
    send({9, 8});
    EXPECT_TRUE(smbus_vmstate_needed(dev));
    Bytes saved = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
    saved.push_back(0);  // the end of the subsections
    // Ends the live transfer first, so the mode and length checked after the load can only come
    // from the saved bytes.
    i2c_end_transfer(bus);
    ASSERT_EQ(load_bytes(saved, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, 1); }), 0);
    EXPECT_EQ(dev->mode, SMBUS_WRITE_DATA);
    EXPECT_EQ(dev->data_len, 2);
    EXPECT_EQ(dev->data_buf[1], 8);
    // The load put the device back into a write that the bus knows nothing of, so it is returned
    // to idle by hand.
    dev->mode = SMBUS_IDLE;
    dev->data_len = 0;

    // address (1), mode (4), data_len (4): a count of 35 would index past the buffer.
    Bytes hostile = saved;
    // Integers are saved big-endian, so index 8 is the low byte of data_len. It turns the count
    // from 2 into 35, one more than the 34 bytes the buffer holds.
    hostile[1 + 4 + 3] = 35;
    EXPECT_LT(load_bytes(hostile, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, 1); }), 0);
    // Starts again from the good bytes, so that the mode is the only thing wrong.
    hostile = saved;
    hostile[1 + 3] = 7;  // no such mode
    EXPECT_LT(load_bytes(hostile, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, 1); }), 0);
}

class SMBusEEPROMTest : public SMBusTest {
protected:
    uint8_t contents[256] = {};
    SMBusEEPROMTest() {
        for (int i = 0; i < 256; i++) {
            // The XOR gives each offset a value of its own, so a read from the wrong place cannot
            // match by chance. Offset 0x10, for example, holds 0x4a.
            contents[i] = uint8_t(i ^ 0x5a);
        }
    }
    Device* eeprom_at(uint8_t address) { return zdev_find_child(bus, address); }
    // Walks the bus's children and returns the first one at the address, or null. Being static, it
    // uses the bus it is given and not the fixture's.
    static Device* zdev_find_child(I2CBus* bus, uint8_t address) {
        for (Device* kid : bus->children) {
            if (I2C_SLAVE(kid)->address == address) {
                return kid;
            }
        }
        return nullptr;
    }
};

TEST_F(SMBusEEPROMTest, ReadsWrapAndWritesLastUntilReset) {
    smbus_eeprom_init_one(bus, 0x50, contents);
    Device* ee = eeprom_at(0x50);
    ASSERT_NE(ee, nullptr);
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(ee)->vmsd;
    // An EEPROM that nobody has accessed has nothing to save; the reads below change that.
    EXPECT_FALSE(vmstate_is_needed(vmsd, ee));
    // Two reads more than the size: numbers 256 and 257 must return bytes 0 and 1 again.
    for (int i = 0; i < 258; i++) {
        ASSERT_EQ(smbus_receive_byte(bus, 0x50), contents[i % 256]) << i;
    }
    EXPECT_TRUE(vmstate_is_needed(vmsd, ee));

    EXPECT_EQ(smbus_write_byte(bus, 0x50, 0x10, 0xab), 0);
    // The write left the offset just past the byte it stored, so a plain receive goes on at 0x11.
    EXPECT_EQ(smbus_receive_byte(bus, 0x50), contents[0x11]);
    EXPECT_EQ(smbus_read_byte(bus, 0x50, 0x10), 0xab);
    // Writes past the end go on at 0.
    ASSERT_EQ(i2c_start_send(bus, 0x50), 0);
    // 0xfe is the offset; the data lands at 0xfe, 0xff, 0, 1 and 2.
    send({0xfe, 1, 2, 3, 4, 5});
    i2c_end_transfer(bus);
    uint8_t buf[5] = {};
    // Reading the five bytes back leaves the offset at 3, which is the position the saved state
    // below carries.
    ASSERT_EQ(smbus_read_block(bus, 0x50, 0xfe, buf, false, true), 5);
    EXPECT_EQ(Bytes(buf, buf + 5), (Bytes{1, 2, 3, 4, 5}));

    // Saved state carries the guest's writes and the address over a reset.
    Bytes saved = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, ee, nullptr); });
    saved.push_back(0);  // the end of the subsections
    device_cold_reset(ee);
    EXPECT_EQ(smbus_read_byte(bus, 0x50, 0x10), contents[0x10]);
    // Moves the offset on to 0x12, so the load has to bring back 3 for the check after it to hold.
    EXPECT_EQ(smbus_receive_byte(bus, 0x50), contents[0x11]);
    ASSERT_EQ(load_bytes(saved, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, ee, 1); }), 0);
    // Must come before the read with a command, which would set an offset of its own and hide the
    // restored one.
    EXPECT_EQ(smbus_receive_byte(bus, 0x50), contents[3]);
    EXPECT_EQ(smbus_read_byte(bus, 0x50, 0x10), 0xab);

    // Reset restores the board's contents, which the guest never wrote.
    device_cold_reset(ee);
    EXPECT_EQ(smbus_receive_byte(bus, 0x50), contents[0]);
    EXPECT_EQ(smbus_read_byte(bus, 0x50, 0xfe), contents[0xfe]);
    // The guest's write to 0xfe went to the device's own copy; the array passed in is unchanged.
    EXPECT_EQ(contents[0xfe], uint8_t(0xfe ^ 0x5a));
}

TEST_F(SMBusEEPROMTest, MissingContentsAreRefused) {
    // Created without init_data, so realizing it must fail with an error. The local hides the
    // fixture's recorder of the same name.
    I2CSlave* dev = i2c_slave_new(TYPE_SMBUS_EEPROM, 0x52);
    LocalError err;
    EXPECT_FALSE(i2c_slave_realize_and_unref(dev, bus, err.out()));
    EXPECT_STREQ(err.message(), "init_data cannot be NULL");
}

TEST_F(SMBusEEPROMTest, SeveralEEPROMsShareTheSPDBuffer) {
    const std::vector<uint8_t> spd = spd_data_generate(DDR2, uint64_t(512) << 20);
    std::vector<uint8_t> two(spd);
    // 260 bytes for three EEPROMs: the first gets a full 256, the second the remaining 4 with
    // zeros after them, the third zeros alone.
    two.insert(two.end(), spd.begin(), spd.begin() + 4);
    smbus_eeprom_init(bus, 3, two);
    EXPECT_EQ(smbus_read_byte(bus, 0x50, 63), spd[63]);
    EXPECT_EQ(smbus_read_byte(bus, 0x51, 2), DDR2);
    // The first offset past the second EEPROM's four bytes.
    EXPECT_EQ(smbus_read_byte(bus, 0x51, 4), 0);
    EXPECT_EQ(smbus_read_byte(bus, 0x52, 0), 0);
    EXPECT_EQ(eeprom_at(0x53), nullptr);
}

TEST(SPDDataTest, BanksDensityAndChecksum) {
    struct Case {
        // The density is the size of one bank in units of 4 MiB. DDR of 256 MiB has two banks of
        // 128, giving 0x20. DDR2 stores the bank count less one, so its 1 means two banks: 512 MiB
        // gives 256 each, 0x40. For 4096 MiB, 2048 / 4 is 0x200, which does not fit a byte and
        // comes round to 0x02.
        SDRAMType type;
        uint64_t mib;
        uint8_t banks, density, checksum;
    };
    // The checksums were summed by hand from the table of fixed bytes.
    const Case cases[] = {
        {DDR2, 512, 1, 0x40, 0xa8},
        {DDR, 256, 2, 0x20, 0xaa},
        {SDR, 128, 2, 0x10, 0x97},
        {DDR2, 4096, 1, 0x02, 0x00},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> spd = spd_data_generate(c.type, c.mib << 20);
        ASSERT_EQ(spd.size(), 256u);
        EXPECT_EQ(spd[2], c.type);
        EXPECT_EQ(spd[5], c.banks) << c.mib;
        EXPECT_EQ(spd[31], c.density) << c.mib;
        uint8_t sum = 0;
        // Byte 63 is the sum of bytes 0 to 62 modulo 256, so it is left out of its own sum.
        for (int i = 0; i < 63; i++) {
            sum = uint8_t(sum + spd[i]);
        }
        EXPECT_EQ(spd[63], sum);
        // A zero in the table means that no hand-made sum is given for the case; the recomputed
        // sum above still applies.
        if (c.checksum) {
            EXPECT_EQ(spd[63], c.checksum) << c.mib;
        }
    }
}

}  // namespace
}  // namespace zova
