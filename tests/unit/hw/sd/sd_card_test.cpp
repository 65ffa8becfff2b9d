// The SD card on its own, driven a byte at a time as a host controller drives it: how often a transfer asks the
// block layer for the medium, and a medium that goes in the middle of a transfer, told of or not.

#include <gtest/gtest.h>

#include <array>
#include <utility>
#include <vector>

#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "host/block/core/block.h"
#include "host/block/core/block_backend.h"
#include "hw/sd/sd.h"
#include "hw/sd/sd_internal.h"
#include "machine/device/resettable.h"
#include "tests/unit/base/async/loop_fixture.h"
#include "tests/unit/host/block/test_nodes.h"

namespace zova {
namespace {

constexpr int BLOCKS = 16;

uint8_t pattern(int block, int byte) { return uint8_t(block * 29 + byte * 3 + 1); }

std::vector<uint8_t> expected(int first_block, int blocks) {
    std::vector<uint8_t> bytes;
    for (int b = first_block; b < first_block + blocks; b++) {
        for (int i = 0; i < 512; i++) {
            bytes.push_back(pattern(b, i));
        }
    }
    return bytes;
}

/// A medium that can also go without a word, as a host's drive of removable media can: whether it is in, and how
/// often the block layer has asked.
struct Medium {
    bool present = true;
    int asked = 0;
};
Medium* medium_current;

class SdCardTest : public MainLoopTest {
protected:
    SdCardTest() {
        disk_.data = expected(0, BLOCKS);
        mem_disk_current = &disk_;
        medium_current = &medium;
        driver_.format_name = "removable-medium";
        driver_.bdrv_is_inserted = [](BlockNode*) {
            medium_current->asked++;
            return medium_current->present;
        };
        BlockNode* node = bdrv_new_open_driver(&driver_, "sd-medium", BDRV_O_RDWR, &error_abort);
        BlockBackend* given = blk_new_with_bs(node, 0, BLK_PERM_ALL, &error_abort);
        bdrv_unref(node);
        card = sd_init(given, false);
        blk_unref(given);
        EXPECT_NE(card, nullptr);
        blk = blk_by_dev(card);  // the card's own backend, over the node
        device_cold_reset(card);
    }
    ~SdCardTest() override { object_unref(card); }

    std::vector<uint8_t> command(uint8_t index, uint32_t arg) {
        SDRequest request{.cmd = index, .arg = arg};
        std::array<uint8_t, 16> response{};
        const int length = sd_do_command(card, &request, response.data());
        return {response.begin(), response.begin() + length};
    }
    std::vector<uint8_t> read(size_t length) {
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i < length; i++) {
            bytes.push_back(sd_read_byte(card));
        }
        return bytes;
    }

    /// Brings the card to the transfer state.
    void select() {
        command(0, 0);
        ASSERT_EQ(command(8, 0x1aa).size(), 4u);
        command(55, 0);
        ASSERT_EQ(command(41, 0x00ff8000).at(0) & 0x80, 0x80);  // powered up
        command(2, 0);
        const std::vector<uint8_t> r6 = command(3, 0);
        ASSERT_EQ(r6.size(), 4u);
        command(7, uint32_t(r6[0] << 8 | r6[1]) << 16);
        ASSERT_EQ(command(13, uint32_t(r6[0] << 8 | r6[1]) << 16).at(2) >> 1 & 0xf, 4);  // transfer
    }

    MemDisk disk_;
    BlockDriver driver_ = mem_disk_driver;
    Medium medium;
    BlockBackend* blk = nullptr;
    Device* card = nullptr;
};

// Each byte of a block comes out of the card's buffer: the medium is asked about once a block, not 512 times.
TEST_F(SdCardTest, ATransferAsksForTheMediumAtEachBlockNotAtEachByte) {
    select();
    medium.asked = 0;
    command(18, 2 * 512);
    EXPECT_EQ(read(4 * 512), expected(2, 4));
    command(12, 0);
    EXPECT_LE(medium.asked, 16);
    // Nor is it asked for a block's worth of bytes that a host takes outside a transfer.
    medium.asked = 0;
    EXPECT_EQ(read(512), std::vector<uint8_t>(512, 0));
    EXPECT_EQ(medium.asked, 0);
    // A write, too.
    medium.asked = 0;
    command(25, 8 * 512);
    for (const uint8_t byte : expected(0, 2)) {
        sd_write_byte(card, byte);
    }
    command(12, 0);
    EXPECT_LE(medium.asked, 16);
    EXPECT_EQ(std::vector<uint8_t>(disk_.data.begin() + 8 * 512, disk_.data.begin() + 10 * 512), expected(0, 2));
}

// A medium that vanishes unannounced is seen at the next block: the block in the buffer still comes out, and the
// card reads nothing more from the medium.
TEST_F(SdCardTest, AMediumThatVanishesIsSeenAtTheNextBlock) {
    select();
    command(18, 0);
    std::vector<uint8_t> bytes = read(100);
    medium.present = false;
    const int requests = disk_.requests;
    const std::vector<uint8_t> rest = read(412 + 512);
    bytes.insert(bytes.end(), rest.begin(), rest.begin() + 412);
    EXPECT_EQ(bytes, expected(0, 1));
    EXPECT_EQ(std::vector<uint8_t>(rest.begin() + 412, rest.end()), std::vector<uint8_t>(512, 0));
    EXPECT_EQ(disk_.requests, requests);
    EXPECT_TRUE(command(13, 0).empty());
}

// A medium taken out, as a command of the monitor takes it from a card that has no tray, ends the transfer at once,
// and the card comes back from reset once one is put in again.
TEST_F(SdCardTest, AMediumTakenOutInATransferEndsItAtOnce) {
    select();
    command(18, 0);
    const std::vector<uint8_t> block = expected(0, 1);
    EXPECT_EQ(read(100), std::vector<uint8_t>(block.begin(), block.begin() + 100));
    BlockNode* node = blk_root_bs(blk);
    bdrv_ref(node);
    blk_remove_bs(blk);
    blk_dev_change_media_cb(blk, false, &error_abort);
    EXPECT_EQ(read(512), std::vector<uint8_t>(512, 0));
    EXPECT_TRUE(command(13, 0).empty());
    ASSERT_EQ(blk_insert_bs(blk, node, &error_abort), 0);
    bdrv_unref(node);
    blk_dev_change_media_cb(blk, true, &error_abort);
    select();
    command(17, 3 * 512);
    EXPECT_EQ(read(512), expected(3, 1));
}

// A card receiving data has room in its buffer for the next byte; a saved state with the buffer full in that state
// is refused, where the next byte was written past the buffer. Outside it a full buffer is what a read leaves.
TEST_F(SdCardTest, ALoadRefusesAFullBufferWhileReceivingData) {
    select();
    auto* sd = static_cast<SDCard*>(card);
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(card)->vmsd;
    command(17, 0);
    read(512);
    EXPECT_EQ(sd->data_offset, DATA_SIZE);
    EXPECT_EQ(vmsd->post_load(card, vmsd->version_id), 0);
    command(24, 0);
    ASSERT_EQ(sd->state, sd_receivingdata_state);
    for (const auto& [offset, accepted] : {std::pair{0u, true}, {511u, true}, {512u, false}}) {
        sd->data_offset = offset;
        EXPECT_EQ(vmsd->post_load(card, vmsd->version_id) == 0, accepted) << offset;
    }
}

}  // namespace
}  // namespace zova
