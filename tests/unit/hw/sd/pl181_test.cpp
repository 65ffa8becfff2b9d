// The PL181 card interface with an SD card on its bus: commands and their responses, a block read through the
// FIFO with the hold the guest driver relies on, the status and interrupt registers, and misuse.

#include <gtest/gtest.h>

#include <string>

#include "base/util/error.h"
#include "host/block/core/block_prop.h"
#include "machine/device/device.h"
#include "machine/device/irq.h"
#include "machine/device/sysbus.h"
#include "machine/memory/mmio.h"
#include "tests/unit/base/async/loop_fixture.h"
#include "tests/unit/host/block/test_nodes.h"
#include "tests/unit/hw/sd/sd_card.h"
#include "tests/unit/machine/device/register_sweep.h"

namespace zova {
namespace {

enum : hwaddr {
    ARGUMENT = 0x08,
    COMMAND = 0x0c,
    RESPONSE0 = 0x14,
    DATALENGTH = 0x28,
    DATACTRL = 0x2c,
    DATACNT = 0x30,
    STATUS = 0x34,
    CLEAR = 0x38,
    MASK0 = 0x3c,
    FIFOCNT = 0x48,
    FIFO = 0x80,
};
constexpr uint32_t RESP = 1 << 6, LONG = 1 << 7, ENABLE = 1 << 10;
constexpr uint32_t CMDTIMEOUT = 1 << 2, CMDRESPEND = 1 << 6, CMDSENT = 1 << 7, DATAEND = 1 << 8, DATABLOCKEND = 1 << 10,
                   RXACTIVE = 1 << 13, RXFIFOFULL = 1 << 17, RXDATAAVLBL = 1 << 21;

class Pl181Test : public MainLoopTest {
protected:
    Pl181Test() {
        dev = sysbus_new("pl181");
        sysbus_realize_and_unref(dev, &error_abort);
        sysbus_connect_irq(dev, 0, zova_allocate_irq({[out = &irq0](int, int l) { *out = l; }}, 0));
    }
    // The controller goes, and the card on its bus, with their saved state, which a full save of a later case would
    // hold.
    ~Pl181Test() override { object_unparent(dev); }

    void insert_card() {
        sd_image_fill(image_.path());
        sd_card_insert(dev, image_.path());
        device_cold_reset(dev);
    }

    uint32_t read(hwaddr offset) {
        uint64_t value = 0;
        EXPECT_EQ(memory_region_io_read(sysbus_mmio_get_region(dev, 0), offset, &value, MO_32, {}), MEMTX_OK);
        return uint32_t(value);
    }
    void write(hwaddr offset, uint32_t value) {
        EXPECT_EQ(memory_region_io_write(sysbus_mmio_get_region(dev, 0), offset, value, MO_32, {}), MEMTX_OK);
    }
    uint32_t command(uint32_t index, uint32_t arg, uint32_t flags) {
        write(CLEAR, 0x7ff);
        write(ARGUMENT, arg);
        write(COMMAND, index | flags | ENABLE);
        return read(STATUS);
    }

    SysBusDevice* dev = nullptr;
    static inline int irq0 = -1;
    TempImage image_{64 * 512};
};

TEST_F(Pl181Test, IdentificationAndCommandsWithoutACard) {
    EXPECT_EQ(read(0xfe0), 0x81u);
    EXPECT_EQ(read(0xffc), 0xb1u);
    EXPECT_EQ(command(0, 0, 0) & (CMDSENT | CMDTIMEOUT), CMDSENT);
    EXPECT_EQ(command(8, 0x1aa, RESP) & (CMDSENT | CMDTIMEOUT | CMDRESPEND), CMDTIMEOUT);
    EXPECT_EQ(read(COMMAND) & ENABLE, 0u);  // cleared once sent
    // Without the enable bit the value is only stored.
    write(CLEAR, 0x7ff);
    write(COMMAND, 0x40);
    EXPECT_EQ(read(COMMAND), 0x40u);
    EXPECT_EQ(read(STATUS) & 0x7ff, 0u);
    // A FIFO write with nothing to transfer is dropped.
    write(FIFO, 0x1234);
    EXPECT_EQ(read(FIFOCNT), 0u);
    // The interrupt follows status and mask.
    command(0, 0, 0);
    write(MASK0, CMDSENT);
    EXPECT_EQ(irq0, 1);
    write(CLEAR, 0xffffffff);
    EXPECT_EQ(irq0, 0);
}

TEST_F(Pl181Test, CardResponsesAndABlockReadThroughTheFifo) {
    insert_card();
    EXPECT_EQ(command(0, 0, 0) & CMDSENT, CMDSENT);
    EXPECT_EQ(command(8, 0x1aa, RESP) & CMDRESPEND, CMDRESPEND);
    EXPECT_EQ(read(RESPONSE0), 0x1aau);
    // A short response while a long one is asked for is a timeout.
    EXPECT_EQ(command(8, 0x1aa, RESP | LONG) & (CMDRESPEND | CMDTIMEOUT), CMDTIMEOUT);
    uint32_t ocr = 0;
    for (int i = 0; i < 100 && !(ocr & 0x80000000u); i++) {
        command(55, 0, RESP);
        command(41, 0x40300000, RESP);
        ocr = read(RESPONSE0);
    }
    ASSERT_TRUE(ocr & 0x80000000u);
    EXPECT_EQ(command(2, 0, RESP | LONG) & CMDRESPEND, CMDRESPEND);
    EXPECT_EQ(read(RESPONSE0 + 12) & 1, 0u);  // bit 0 of a long response is cleared
    command(3, 0, RESP);
    const uint32_t rca = read(RESPONSE0) & 0xffff0000;
    EXPECT_EQ(command(7, rca, RESP) & CMDRESPEND, CMDRESPEND);
    command(16, 512, RESP);

    // Read block 3: the FIFO fills with 16 words at once.
    write(DATALENGTH, 512);
    command(17, 3 * 512, RESP);
    write(DATACTRL, 0x3);  // enabled, card to host
    EXPECT_EQ(read(DATACNT), 512u - 64u);
    uint32_t status = read(STATUS);
    EXPECT_EQ(status & (RXACTIVE | RXFIFOFULL | RXDATAAVLBL), RXACTIVE | RXFIFOFULL | RXDATAAVLBL);
    EXPECT_EQ(read(FIFO), 0x03030303u);
    // The hold keeps the FIFO from refilling until the status is read.
    EXPECT_EQ(read(DATACNT), 512u - 64u);
    read(STATUS);
    EXPECT_EQ(read(DATACNT), 512u - 68u);
    int words = 1;
    while (read(DATACTRL) & 1) {
        ASSERT_EQ(read(FIFO), 0x03030303u);
        read(FIFOCNT);
        ASSERT_LT(++words, 200);
    }
    EXPECT_EQ(words, 128);
    EXPECT_EQ(read(STATUS) & (DATAEND | DATABLOCKEND), DATAEND | DATABLOCKEND);
}

// Words, then bytes at every offset, without a card and with one; the digests were taken from the interface
// before its registers became a table.
TEST_F(Pl181Test, EveryOffsetWithAndWithoutACard) {
    MemoryRegion* mr = sysbus_mmio_get_region(dev, 0);
    const auto sweep = [&](unsigned access) {
        return register_sweep_digest(register_sweep_transcript({
            .size = 0x1000,
            .step = access,
            .access = access,
            .region = mr,
            .reset = [&] { device_cold_reset(dev); },
            .traces = {"pl181_*"},
        }));
    };
    EXPECT_EQ(sweep(4), 0x353bed2fdfd9b3c8u);
    EXPECT_EQ(sweep(1), 0x03fce7c2a5f5bb03u);
    insert_card();  // bytes never reach the command's enable bit: the card changes nothing there
    EXPECT_EQ(sweep(4), 0x5ee87d2fcb3b4998u);
    EXPECT_EQ(sweep(1), 0x03fce7c2a5f5bb03u);
}

}  // namespace
}  // namespace zova
