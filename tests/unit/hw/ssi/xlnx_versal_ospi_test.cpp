// The Versal octal-SPI controller against a flash stand-in: chip selects from the configuration and from the
// address decoder, STIG commands, queued indirect reads and their rejection, direct reads and write protection.

#include <vector>

#include "hw/ssi/ssi.h"
#include "machine/device/gpio.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

// Records every word, which chip select was low for it, and answers with a running count.
struct OspiProbe : SSIPeripheral {
    std::vector<uint32_t> words;
    uint8_t next = 0x10;
};

uint32_t ospi_probe_transfer(OspiProbe* p, uint32_t value) {
    p->words.push_back(value);
    return p->next++;
}

void ospi_probe_class_init(SSIPeripheralClass* k) {
    k->realize = [](SSIPeripheral*, Error**) {};
    k->transfer = hook<ospi_probe_transfer>;
    k->cs_polarity = SSI_CS_NONE;
}

const TypeRegistration<OspiProbe, SSIPeripheralClass> ospi_probe_type{
    {.name = "ospi-test-probe", .parent = TYPE_SSI_PERIPHERAL, .class_init = hook<ospi_probe_class_init>}};

constexpr hwaddr CONFIG = 0x00, DEV_SIZE = 0x14, SRAM_FILL = 0x2c, IRQ_STATUS = 0x40, IRQ_MASK = 0x44,
                 LOWER_WR_PROT = 0x50, UPPER_WR_PROT = 0x54, WR_PROT_CTRL = 0x58, IND_RD_CTRL = 0x60,
                 IND_RD_START = 0x68, IND_RD_NUM = 0x6c, CMD_CTRL = 0x90, RD_LOWER = 0xa0, MODULE_ID = 0xfc;

class OspiTest : public SocTimerTest {
protected:
    void SetUp() override {
        create("xlnx.versal-ospi", 5);
        mr = mr->subregions[0];
        probe =
            static_cast<OspiProbe*>(ssi_create_peripheral(SSI_BUS(zdev_get_child_bus(dev, "spi0")), "ospi-test-probe"));
        window = sysbus_mmio_get_region(dev, 1);
    }
    unsigned selected() const {
        unsigned mask = 0;
        for (int i = 0; i < 4; i++) {
            mask |= levels[size_t(1 + i)] ? 0 : 1u << i;
        }
        return mask;
    }
    uint32_t window_read(hwaddr addr) {
        uint64_t v = 0;
        memory_region_io_read(window, addr, &v, MO_32, MEMTXATTRS_UNSPECIFIED);
        return uint32_t(v);
    }
    OspiProbe* probe = nullptr;
    MemoryRegion* window = nullptr;
};

TEST_F(OspiTest, StigAndChipSelects) {
    EXPECT_EQ(read(MODULE_ID), 0x300u);
    EXPECT_EQ(read(CONFIG), 0x80780081u);
    // CS lines 0b1101 without decode mode: line 1.
    write(CONFIG, 0x80780081 | (0xdu << 10));
    // STIG: opcode 0x9f, read 3 bytes.
    write(CMD_CTRL, (0x9fu << 24) | (1u << 23) | (2u << 20) | 1);
    EXPECT_EQ(probe->words.front(), 0x9fu);
    EXPECT_EQ(probe->words.size(), 4u);
    EXPECT_EQ(read(RD_LOWER), 0x131211u);
    EXPECT_EQ(read(CMD_CTRL) & 1, 0u);
    EXPECT_EQ(selected(), 0u);  // deselected afterwards
    write(IRQ_MASK, 1u << 14);
    write(CMD_CTRL, (0x06u << 24) | 1);
    EXPECT_EQ(read(IRQ_STATUS) & (1u << 14), 1u << 14);
    EXPECT_EQ(levels[0], 1);
}

TEST_F(OspiTest, IndirectReadsAreQueuedAndRejectedBeyondTwo) {
    write(IRQ_MASK, (1u << 3) | (1u << 2));
    write(IND_RD_START, 0x100);
    write(IND_RD_NUM, 8);
    write(IND_RD_CTRL, 1);
    EXPECT_EQ(read(SRAM_FILL), 8u);
    EXPECT_EQ(read(IND_RD_CTRL) & 0xe4, (1u << 5) | (1u << 6));  // done, count 1, no longer running
    EXPECT_EQ(probe->words[0], 0x03u);                           // the configured read opcode, then the address 0x100
    EXPECT_EQ(probe->words[2], 0x01u);
    const uint32_t first = window_read(0x0);
    const uint32_t second = window_read(0x0);
    EXPECT_NE(first, second);
    EXPECT_EQ(read(SRAM_FILL), 0u);
    EXPECT_EQ(read(IRQ_STATUS) & (1u << 2), 1u << 2);

    // Two operations larger than the SRAM stay queued; a third is refused.
    write(IRQ_STATUS, 0xffffffff);
    write(IND_RD_NUM, 4096);
    write(IND_RD_CTRL, 1);
    write(IND_RD_CTRL, 1);
    EXPECT_EQ(read(IND_RD_CTRL) & 0x14, 0x14u);
    write(IND_RD_CTRL, 1);
    EXPECT_EQ(read(IRQ_STATUS) & (1u << 3), 1u << 3);
    write(IND_RD_CTRL, 2);  // cancel
    EXPECT_EQ(read(IND_RD_CTRL) & 0x14, 0u);
}

TEST_F(OspiTest, DirectAccessDecoderAndProtection) {
    log.start(LOGMASK_GUEST_ERRORS);
    EXPECT_EQ(window_read(0x04000010), 0u);  // the mux selects QSPI: no direct access
    zova_set_irq(zdev_get_gpio_in_named(dev, "ospi-mux-sel", 0), 1);
    write(CONFIG, 0x80780081 | (1u << 23));  // address decoder, 64 MiB flashes
    probe->words.clear();
    window_read(0x04000010);
    ASSERT_GE(probe->words.size(), 4u);
    EXPECT_EQ(probe->words[0], 0x03u);  // the read opcode
    EXPECT_EQ((std::vector<uint32_t>(probe->words.begin() + 1, probe->words.begin() + 4)),
              (std::vector<uint32_t>{0x00, 0x00, 0x10}));  // three address bytes of 0x04000010

    write(IRQ_MASK, 1u << 4);
    write(DEV_SIZE, 0x00101002);  // blocks of 64 KiB
    write(LOWER_WR_PROT, 0);
    write(UPPER_WR_PROT, 0);
    write(WR_PROT_CTRL, 2);
    const size_t before = probe->words.size();
    memory_region_io_write(window, 0x100, 0xdeadbeef, MO_32, MEMTXATTRS_UNSPECIFIED);
    EXPECT_EQ(probe->words.size(), before);
    EXPECT_EQ(read(IRQ_STATUS) & (1u << 4), 1u << 4);
    EXPECT_EQ(levels[0], 1);
    const std::string text = log.take();
    EXPECT_NE(text.find("OSPI AHB rd while DAC disabled\n"), std::string::npos);
    EXPECT_NE(text.find("OSPI writing into write protected area\n"), std::string::npos);
    save_reset_load();
}

}  // namespace
}  // namespace zova
