// Saved state of the KD7354A SD host and of the SD card on its bus: values that index buffers are checked at
// load. Commands and data through the host are covered by the board's device tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/util/error.h"
#include "machine/device/device.h"
#include "machine/device/properties.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/host/block/test_nodes.h"
#include "tests/unit/hw/sd/sd_card.h"
#include "tests/unit/hw/timer/timer_fixture.h"
#include "tests/unit/machine/device/device_state_text.h"
#include "tests/unit/machine/device/register_sweep.h"

namespace zova {
namespace {

class Kd7354aSdhostTest : public SocTimerTest {
protected:
    Kd7354aSdhostTest() { create("kd7354.sdhost", 1); }
    ~Kd7354aSdhostTest() override { drop_device(); }

    /// Saves `target`, lets `damage` change the bytes, and loads them back.
    template <class Damage>
    int reload(Device* target, Damage damage) {
        const VMStateDescription* vmsd = DEVICE_GET_CLASS(target)->vmsd;
        std::vector<uint8_t> bytes =
            saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, target, nullptr); });
        bytes.push_back(0);  // the end of the subsections
        damage(bytes);
        return load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, target, vmsd->version_id); });
    }
    static void put_be32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
        for (int i = 0; i < 4; i++) {
            bytes[at + size_t(i)] = uint8_t(value >> (24 - 8 * i));
        }
    }
};

// Every offset in bytes, halfwords and words, with no card on the bus; the saved state before the reset and at
// the end, and the interrupt's rises.
TEST_F(Kd7354aSdhostTest, EveryRegister) {
    for (const auto& [access, digest] : {std::pair{4u, 0x613c7bb7794b6006ull}, std::pair{2u, 0x9b84719cdb683ae5ull},
                                         std::pair{1u, 0xfdbd9522fea9de76ull}}) {
        std::string text = register_sweep_transcript({
            .size = 0x1000,
            .step = access,
            .access = access,
            .region = mr,
            .reset =
                [&] {
                    text += device_state_text(dev);
                    device_cold_reset(dev);
                },
        });
        text += device_state_text(dev) + std::to_string(rises[0]);
        EXPECT_EQ(register_sweep_digest(text), digest) << access;
        device_cold_reset(dev);
    }
}

// The present state shows the card's DAT and CMD lines, which read high while it is idle; the sweep has no card.
TEST_F(Kd7354aSdhostTest, TheCardsLinesShowInThePresentState) {
    TempImage image{64 * 512};
    sd_image_fill(image.path());
    Device* card = zdev_new("sd-card");
    zdev_prop_set_drive(card, "drive", raw_drive(image.path()));
    ASSERT_TRUE(zdev_realize_and_unref(card, zdev_get_child_bus(dev, "sd.bus"), &error_abort));
    device_cold_reset(card);
    write(0x24, 0x00000f0f);
    EXPECT_EQ(read(0x24), 0x01f00f0fu);
    EXPECT_EQ(read(0x24, 1), 0x01u);
}

TEST_F(Kd7354aSdhostTest, SavedFifoPositionsAreChecked) {
    // Four registers, four response words and seven more registers come before fifo_pos and fifo_len.
    constexpr size_t fifo_pos_at = 4 * 15, fifo_len_at = fifo_pos_at + 4;
    struct Case {
        int32_t pos;
        int32_t len;
        bool accepted;
    };
    const Case cases[] = {{0, 0, true},   {15, 16, true}, {16, 0, false}, {-1, 0, false},
                          {0, 17, false}, {0, -1, false}, {3, 5, true}};
    for (const Case& c : cases) {
        const int ret = reload(dev, [&](std::vector<uint8_t>& bytes) {
            put_be32(bytes, fifo_pos_at, uint32_t(c.pos));
            put_be32(bytes, fifo_len_at, uint32_t(c.len));
        });
        EXPECT_EQ(ret == 0, c.accepted) << "fifo_pos " << c.pos << " fifo_len " << c.len;
    }
}

// A block part written through the data port travels with its position, which is checked against the buffer.
TEST_F(Kd7354aSdhostTest, SavedBlockPositionIsChecked) {
    write(0x04, 512);
    write(0x0c, 24u << 24 | 1u << 17);  // a single-block write, which needs no card to take the port's words
    write(0x24, read(0x24) | 1u << 8 | 1u << 10);
    write(0x20, 0x11223344);
    // The subsection ends with the buffer, data_count and the loaded flag, before the end marker.
    const auto data_count_at = [](const std::vector<uint8_t>& bytes) { return bytes.size() - 1 - 1 - 2; };
    ASSERT_EQ(reload(dev,
                     [&](std::vector<uint8_t>& bytes) {
                         EXPECT_EQ(bytes[data_count_at(bytes)], 0);
                         EXPECT_EQ(bytes[data_count_at(bytes) + 1], 4);
                     }),
              0);
    struct Case {
        uint16_t data_count;
        bool accepted;
    };
    for (const Case& c : {Case{511, true}, Case{512, false}, Case{0xffff, false}}) {
        const int ret = reload(dev, [&](std::vector<uint8_t>& bytes) {
            bytes[data_count_at(bytes)] = uint8_t(c.data_count >> 8);
            bytes[data_count_at(bytes) + 1] = uint8_t(c.data_count);
        });
        EXPECT_EQ(ret == 0, c.accepted) << c.data_count;
    }
}

TEST_F(Kd7354aSdhostTest, SavedCardStateIsChecked) {
    TempImage image{64 * 512};
    sd_image_fill(image.path());
    Device* card = zdev_new("sd-card");
    zdev_prop_set_drive(card, "drive", raw_drive(image.path()));
    ASSERT_TRUE(zdev_realize_and_unref(card, zdev_get_child_bus(dev, "sd.bus"), &error_abort));
    device_cold_reset(card);
    // The state follows the mode; the block length (512), block count and the two erase addresses (none) come
    // after the write-protection groups, the password and its length after them.
    constexpr size_t state_at = 4;
    size_t blk_len_at = 0;
    reload(card, [&](std::vector<uint8_t>& bytes) {
        const uint8_t mark[] = {0, 0, 2, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        blk_len_at = size_t(std::search(bytes.begin(), bytes.end(), std::begin(mark), std::end(mark)) - bytes.begin());
    });
    ASSERT_GT(blk_len_at, state_at);
    const size_t pwd_len_at = blk_len_at + 4 * 4 + 16;
    // Then six function groups, the command, the ACMD flag, the written-block count and the data start.
    const size_t data_offset_at = pwd_len_at + 4 + 6 + 1 + 1 + 4 + 8;
    struct Case {
        const char* what;
        size_t at;
        uint32_t value;
        bool accepted;
    };
    const Case cases[] = {
        {"state 8", state_at, 8, true},
        {"state -1", state_at, 0xffffffff, true},
        {"state 9", state_at, 9, false},
        {"state -2", state_at, 0xfffffffe, false},
        {"pwd_len 16", pwd_len_at, 16, true},
        {"pwd_len 17", pwd_len_at, 17, false},
        {"blk_len 0", blk_len_at, 0, false},
        {"blk_len 513", blk_len_at, 513, false},
        {"data_offset 512", data_offset_at, 512, true},
        {"data_offset 513", data_offset_at, 513, false},
    };
    for (const Case& c : cases) {
        device_cold_reset(card);
        const int ret = reload(card, [&](std::vector<uint8_t>& bytes) { put_be32(bytes, c.at, c.value); });
        EXPECT_EQ(ret == 0, c.accepted) << c.what;
    }
}

}  // namespace
}  // namespace zova
