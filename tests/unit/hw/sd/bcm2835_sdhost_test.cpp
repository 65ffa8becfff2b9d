// The BCM2835 SD host with an SD card on its bus: reset values, commands and their responses, a block read
// through the FIFO, the status and interrupt bits, misuse and saved state.

#include <gtest/gtest.h>

#include <string>

#include "base/util/error.h"
#include "base/util/log.h"
#include "host/block/core/block_prop.h"
#include "machine/device/device.h"
#include "machine/device/irq.h"
#include "machine/device/sysbus.h"
#include "machine/memory/mmio.h"
#include "tests/unit/base/async/loop_fixture.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/host/block/test_nodes.h"
#include "tests/unit/hw/sd/sd_card.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

enum : hwaddr {
    SDCMD = 0x00,
    SDARG = 0x04,
    SDRSP0 = 0x10,
    SDHSTS = 0x20,
    SDEDM = 0x34,
    SDHCFG = 0x38,
    SDHBCT = 0x3c,
    SDDATA = 0x40,
    SDHBLC = 0x50,
};
constexpr uint32_t NEW = 0x8000, FAIL = 0x4000, BUSYWAIT = 0x800, NORSP = 0x400, LONG = 0x200, READ = 0x40;

class Bcm2835SdhostTest : public SocTimerTest {
protected:
    Bcm2835SdhostTest() { create("bcm2835-sdhost", 1); }
    ~Bcm2835SdhostTest() override {
        // The card lets go of its image before the image goes.
        drop_device();
    }

    void insert_card() {
        sd_image_fill(image_.path());
        sd_card_insert(dev, image_.path());
        device_cold_reset(dev);
    }
    uint32_t command(uint32_t cmd, uint32_t arg, uint32_t flags = 0) {
        write(SDARG, arg);
        write(SDCMD, cmd | flags | NEW);
        return read(SDCMD);
    }
    /// Takes the card to the transfer state.
    void select_card() {
        command(0, 0, NORSP);
        command(8, 0x1aa);
        uint32_t ocr = 0;
        for (int i = 0; i < 100 && !(ocr & 0x80000000u); i++) {
            command(55, 0);
            command(41, 0x40300000);
            ocr = read(SDRSP0);
        }
        ASSERT_TRUE(ocr & 0x80000000u);
        command(2, 0, LONG);
        command(3, 0);
        const uint32_t rca = read(SDRSP0) & 0xffff0000;
        command(7, rca, BUSYWAIT);
        command(16, 512);
    }

    TempImage image_{64 * 512};
};

TEST_F(Bcm2835SdhostTest, ResetValuesAndMisuse) {
    EXPECT_EQ(read(SDEDM), 0xc60fu);
    EXPECT_EQ(read(SDCMD), 0u);
    write(SDEDM, 0xf);
    EXPECT_EQ(read(SDEDM), 0u);
    log.start(LOGMASK_GUEST_ERRORS);
    EXPECT_EQ(read(SDHCFG), 0u);
    write(0x60, 1);
    EXPECT_EQ(log.take(), "bcm2835_sdhost_read: Bad offset 38\nbcm2835_sdhost_write: Bad offset 60\n");
    // Without a card every command fails.
    EXPECT_EQ(command(0, 0), FAIL);
    EXPECT_EQ(read(SDHSTS), 0x40u);
    write(SDHBCT, 512);
    write(0x30, 1);
    save_reset_load();
    EXPECT_EQ(read(SDHBCT), 512u);
    EXPECT_EQ(read(0x30), 1u);
    EXPECT_EQ(read(SDHSTS), 0x40u);
}

TEST_F(Bcm2835SdhostTest, CommandsStoreTheirResponses) {
    insert_card();
    EXPECT_EQ(command(0, 0, NORSP), NORSP);
    EXPECT_EQ(command(8, 0x1aa), 8u);
    EXPECT_EQ(read(SDRSP0), 0x1aau);
    // A short response where a long one is asked for fails.
    EXPECT_EQ(command(8, 0x1aa, LONG), 8u | LONG | FAIL);
    EXPECT_EQ(read(SDHSTS) & 0x40, 0x40u);
    write(SDHSTS, 0xffffffff);
    EXPECT_EQ(read(SDHSTS), 0u);
    select_card();
    EXPECT_EQ(command(17, 0), 17u);  // the new bit is cleared once done
}

TEST_F(Bcm2835SdhostTest, BlockReadThroughTheFifo) {
    insert_card();
    select_card();
    write(SDHCFG, (1u << 4) | (1u << 10));
    write(SDHSTS, 0xffffffff);
    EXPECT_EQ(levels[0], 0);
    command(17, 3 * 512, READ);
    write(SDHBCT, 512);
    write(SDHBLC, 1);
    EXPECT_EQ(levels[0], 1);  // data interrupt
    EXPECT_EQ((read(SDEDM) >> 4) & 0x1f, 16u);
    for (int i = 0; i < 128; i++) {
        ASSERT_EQ(read(SDDATA), 0x03030303u) << i;
    }
    EXPECT_EQ(read(SDEDM) & 0xf, 1u);
    EXPECT_EQ(read(SDDATA), 0u);  // empty
    write(SDHSTS, 0x700);
    EXPECT_EQ(levels[0], 0);
}

TEST_F(Bcm2835SdhostTest, SavedFifoPositionsAreChecked) {
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    std::vector<uint8_t> bytes = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
    bytes.push_back(0);  // no subsections
    // cmd, cmdarg, status, four response words and five more words come before fifo_pos and fifo_len.
    constexpr size_t fifo_pos_at = 4 * 12, fifo_len_at = fifo_pos_at + 4;
    struct Case {
        int32_t pos;
        int32_t len;
        bool accepted;
    };
    const Case cases[] = {{0, 0, true},   {15, 16, true}, {16, 0, false}, {-1, 0, false},
                          {0, 17, false}, {0, -1, false}, {3, 5, true}};
    for (const Case& c : cases) {
        std::vector<uint8_t> broken = bytes;
        for (int i = 0; i < 4; i++) {
            broken[fifo_pos_at + i] = uint8_t(uint32_t(c.pos) >> (24 - 8 * i));
            broken[fifo_len_at + i] = uint8_t(uint32_t(c.len) >> (24 - 8 * i));
        }
        const int ret = load_bytes(broken, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, 1); });
        EXPECT_EQ(ret == 0, c.accepted) << "fifo_pos " << c.pos << " fifo_len " << c.len;
    }
}

}  // namespace
}  // namespace zova
