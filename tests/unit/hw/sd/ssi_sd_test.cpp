// The SD card over SPI: command framing and the SPI responses, a block read with its start token and CRC16, a
// block write with its data response, saved state taken in the middle of a command, and saved state that no
// adapter could be in.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/util/crc.h"
#include "base/util/error.h"
#include "host/block/core/block_prop.h"
#include "hw/ssi/ssi.h"
#include "machine/device/bus.h"
#include "machine/device/sysbus.h"
#include "tests/unit/base/async/loop_fixture.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/host/block/test_nodes.h"
#include "tests/unit/hw/sd/sd_card.h"

namespace zova {
namespace {

class SsiSdTest : public MainLoopTest {
protected:
    SsiSdTest() {
        host = sysbus_new("pl022");
        sysbus_realize_and_unref(host, &error_abort);
        bus = static_cast<SSIBus*>(zdev_get_child_bus(host, "ssi"));
        adapter = ssi_create_peripheral(bus, "ssi-sd");
        sd_image_fill(image_.path());
        Device* card = sd_card_insert(adapter, image_.path(), true);
        device_cold_reset(adapter);
        device_cold_reset(card);
    }
    ~SsiSdTest() override { object_unparent(host); }

    uint8_t xfer(uint8_t v) { return uint8_t(ssi_transfer(bus, v)); }
    /// Sends a command and returns the response bytes that follow the two filler bytes.
    std::vector<uint8_t> command(uint8_t cmd, uint32_t arg, int response_bytes) {
        for (const uint8_t b : {uint8_t(0x40 | cmd), uint8_t(arg >> 24), uint8_t(arg >> 16), uint8_t(arg >> 8),
                                uint8_t(arg), uint8_t(0x95)}) {
            EXPECT_EQ(xfer(b), 0xff);
        }
        EXPECT_EQ(xfer(0xff), 0xff);
        std::vector<uint8_t> response;
        for (int i = 0; i < response_bytes; i++) {
            response.push_back(xfer(0xff));
        }
        return response;
    }
    void initialise() {
        EXPECT_EQ(command(0, 0, 1), std::vector<uint8_t>{0x01});
        EXPECT_EQ(xfer(0xff), 0xff);
        EXPECT_EQ(command(8, 0x1aa, 5), (std::vector<uint8_t>{0x01, 0x00, 0x00, 0x01, 0xaa}));
        EXPECT_EQ(xfer(0xff), 0xff);
        for (int tries = 0; tries < 100; tries++) {
            command(55, 0, 1);
            xfer(0xff);
            const uint8_t r = command(41, 0x40000000, 1)[0];
            xfer(0xff);
            if (r == 0) {
                return;
            }
        }
        ADD_FAILURE() << "the card stayed idle";
    }

    SysBusDevice* host = nullptr;
    SSIBus* bus = nullptr;
    Device* adapter = nullptr;
    TempImage image_{64 * 512};
};

TEST_F(SsiSdTest, CommandsAndStatus) {
    initialise();
    EXPECT_EQ(command(13, 0, 2), (std::vector<uint8_t>{0x00, 0x00}));
    EXPECT_EQ(xfer(0xff), 0xff);
    // CMD55 sets APP_CMD in the card's status, which is no error in SPI mode.
    EXPECT_EQ(command(55, 0, 1), std::vector<uint8_t>{0x00});
    EXPECT_EQ(xfer(0xff), 0xff);
    EXPECT_EQ(command(41, 0, 1), std::vector<uint8_t>{0x00});
    EXPECT_EQ(xfer(0xff), 0xff);
    EXPECT_EQ(command(63, 0, 1), std::vector<uint8_t>{0x04});  // no such command
}

TEST_F(SsiSdTest, BlockReadAndWrite) {
    initialise();
    EXPECT_EQ(command(16, 512, 1), std::vector<uint8_t>{0x00});
    EXPECT_EQ(xfer(0xff), 0xff);
    EXPECT_EQ(command(17, 3 * 512, 1), std::vector<uint8_t>{0x00});
    EXPECT_EQ(xfer(0xff), 0xff);
    EXPECT_EQ(xfer(0xff), 0xfe);
    std::vector<uint8_t> block;
    for (int i = 0; i < 512; i++) {
        block.push_back(xfer(0xff));
    }
    EXPECT_EQ(block, std::vector<uint8_t>(512, 3));
    const uint16_t crc = crc_ccitt_update(0, block);
    EXPECT_EQ(xfer(0xff), crc >> 8);
    EXPECT_EQ(xfer(0xff), crc & 0xff);
    EXPECT_EQ(xfer(0xff), 0xff);

    EXPECT_EQ(command(24, 5 * 512, 1), std::vector<uint8_t>{0x00});
    EXPECT_EQ(xfer(0xff), 0xff);
    EXPECT_EQ(xfer(0xfe), 0xff);
    for (int i = 0; i < 512; i++) {
        xfer(0x5a);
    }
    xfer(0);
    xfer(0);  // the CRC, not checked
    EXPECT_EQ(xfer(0xff), 0x05);
    for (int i = 0; i < 4; i++) {
        xfer(0xff);
    }
    EXPECT_EQ(command(17, 5 * 512, 1), std::vector<uint8_t>{0x00});
    xfer(0xff);
    EXPECT_EQ(xfer(0xff), 0xfe);
    EXPECT_EQ(xfer(0xff), 0x5a);
    // CMD12 ends the read at once.
    EXPECT_EQ(xfer(0x4c), 0xff);
}

// CMD12 in the middle of a block: the next read is a whole block with the CRC of that block alone.
TEST_F(SsiSdTest, StopInMidBlockStartsTheNextReadAfresh) {
    initialise();
    EXPECT_EQ(command(16, 512, 1), std::vector<uint8_t>{0x00});
    EXPECT_EQ(xfer(0xff), 0xff);
    EXPECT_EQ(command(18, 2 * 512, 1), std::vector<uint8_t>{0x00});
    EXPECT_EQ(xfer(0xff), 0xff);
    EXPECT_EQ(xfer(0xff), 0xfe);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(xfer(0xff), 2);
    }
    EXPECT_EQ(xfer(0x4c), 0xff);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(xfer(0), 0xff);  // the argument and CRC of CMD12
    }
    EXPECT_EQ(xfer(0xff), 0xff);
    EXPECT_EQ(xfer(0xff), 0x00);
    EXPECT_EQ(xfer(0xff), 0xff);

    EXPECT_EQ(command(17, 7 * 512, 1), std::vector<uint8_t>{0x00});
    EXPECT_EQ(xfer(0xff), 0xff);
    EXPECT_EQ(xfer(0xff), 0xfe);
    std::vector<uint8_t> block;
    for (int i = 0; i < 512; i++) {
        block.push_back(xfer(0xff));
    }
    EXPECT_EQ(block, std::vector<uint8_t>(512, 7));
    const uint16_t crc = crc_ccitt_update(0, block);
    EXPECT_EQ(xfer(0xff), crc >> 8);
    EXPECT_EQ(xfer(0xff), crc & 0xff);
    EXPECT_EQ(xfer(0xff), 0xff);
}

// Saved after the last argument byte, the adapter waits for the CRC byte and then runs the command.
TEST_F(SsiSdTest, StateSavedBeforeTheCrcByteLoads) {
    initialise();
    for (const uint8_t b : {uint8_t(0x40 | 13), uint8_t(0), uint8_t(0), uint8_t(0), uint8_t(0)}) {
        EXPECT_EQ(xfer(b), 0xff);
    }
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(adapter)->vmsd;
    std::vector<uint8_t> bytes =
        saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, adapter, nullptr); });
    bytes.push_back(0);
    ASSERT_EQ(load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, adapter, 7); }), 0);
    EXPECT_EQ(xfer(0x95), 0xff);
    EXPECT_EQ(xfer(0xff), 0xff);
    EXPECT_EQ(xfer(0xff), 0x00);  // the R2 status of CMD13
    EXPECT_EQ(xfer(0xff), 0x00);
}

TEST_F(SsiSdTest, SavedStateIsChecked) {
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(adapter)->vmsd;
    EXPECT_EQ(vmsd->version_id, 7);
    std::vector<uint8_t> bytes =
        saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, adapter, nullptr); });
    bytes.push_back(0);
    ASSERT_EQ(load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, adapter, 7); }), 0);
    // mode, cmd, 4 + 5 bytes, crc16, read_bytes, write_bytes, then arglen, response_pos and stopping.
    constexpr size_t arglen_at = 4 + 4 + 4 + 5 + 2 + 4 + 4;
    constexpr size_t response_pos_at = arglen_at + 4;
    constexpr size_t stopping_at = response_pos_at + 4;
    struct Case {
        uint32_t mode;
        int32_t arglen;
        int32_t response_pos;
        int32_t stopping;
        bool accepted;
    };
    const Case cases[] = {
        {10, 0, 0, 0, false},                         // no such state
        {1, 5, 0, 0, false},                          // past the argument bytes
        {1, 4, 0, 0, true},                           // all four taken, the CRC byte to come
        {1, 3, 0, 0, true},     {3, 1, 5, 0, false},  // past the response bytes
        {3, 6, 0, 0, false},    {3, 6, 0, 1, false},  // busy or not, the response phase reads response[]
        {3, 1000, 0, 1, false}, {3, -1, 0, 1, false}, {2, 1000, 0, 0, false},  // the filler byte before the response
        {2, 5, -1, 0, false},   {2, 5, 0, 1, true},   {3, 5, 4, 1, true},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> broken = bytes;
        const auto put = [&](size_t at, uint32_t v) {
            for (int i = 0; i < 4; i++) {
                broken[at + i] = uint8_t(v >> (24 - 8 * i));
            }
        };
        put(0, c.mode);
        put(arglen_at, uint32_t(c.arglen));
        put(response_pos_at, uint32_t(c.response_pos));
        put(stopping_at, uint32_t(c.stopping));
        const int ret = load_bytes(broken, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, adapter, 7); });
        EXPECT_EQ(ret == 0, c.accepted) << "mode " << c.mode << " arglen " << c.arglen << " response_pos "
                                        << c.response_pos << " stopping " << c.stopping;
    }
}

}  // namespace
}  // namespace zova
