// The Xilinx XPS SPI core: reset values and lines, exchanges at once or queued behind the inhibit bit, the
// receive overrun, the FIFO resets, the toggling status bits and the interrupt, the soft reset and saved state.

#include <gtest/gtest.h>

#include <vector>

#include "base/util/error.h"
#include "hw/ssi/ssi.h"
#include "machine/device/properties.h"
#include "tests/unit/hw/gpio/gpio_fixture.h"

namespace zova {
namespace {

constexpr hwaddr DGIER = 0x1c, IPISR = 0x20, IPIER = 0x28, SRR = 0x40, SPICR = 0x60, SPISR = 0x64, SPIDTR = 0x68,
                 SPIDRR = 0x6c, SPISSR = 0x70, TX_OCR = 0x74;
constexpr uint32_t MTI = 1 << 8;

/// Answers each byte with its complement, and records what it saw.
struct ComplementPeripheral : SSIPeripheral {
    std::vector<uint32_t> words;
};

void complement_realize(SSIPeripheral*, Error**) {}

uint32_t complement_transfer(SSIPeripheral* dev, uint32_t value) {
    static_cast<ComplementPeripheral*>(dev)->words.push_back(value);
    return ~value & 0xff;
}

void complement_class_init(SSIPeripheralClass* spc) {
    spc->realize = complement_realize;
    spc->transfer = complement_transfer;
    spc->cs_polarity = SSI_CS_NONE;
}

const TypeRegistration<ComplementPeripheral, SSIPeripheralClass> complement_type{
    {.name = "test-xps-spi-complement", .parent = TYPE_SSI_PERIPHERAL, .class_init = hook<complement_class_init>}};

class XilinxSpiTest : public GpioDeviceTest {
protected:
    void SetUp() override {
        create("xlnx.xps-spi", 4, 0, [](SysBusDevice* d) { zdev_prop_set_uint8(d, "num-ss-bits", 3); });
        auto* bus = SSI_BUS(zdev_get_child_bus(dev, "spi"));
        peripheral = static_cast<ComplementPeripheral*>(ssi_create_peripheral(bus, "test-xps-spi-complement"));
    }
    ComplementPeripheral* peripheral = nullptr;
};

TEST_F(XilinxSpiTest, ResetValuesAndLines) {
    EXPECT_EQ(memory_region_size(mr), 0x7cu);
    EXPECT_FALSE(memory_region_access_ok(mr, SPISR, 1, false, MEMTXATTRS_UNSPECIFIED));
    EXPECT_EQ(read(SPISR), 0x5u);
    EXPECT_EQ(read(SPISSR), 0xffffffffu);
    EXPECT_EQ(read(SPICR), 0u);
    EXPECT_EQ(read(IPISR), 0u);
    EXPECT_EQ(irq_levels, (std::vector<int>{0, 1, 1, 1}));
    write(SPISSR, 0x5);  // slave 1 selected
    EXPECT_EQ(irq_levels, (std::vector<int>{0, 1, 0, 1}));
    // Plain storage elsewhere.
    write(TX_OCR, 0x12);
    EXPECT_EQ(read(TX_OCR), 0x12u);
    // SRR resets only on 0x0a and always reads 0.
    write(SRR, 0x0b);
    EXPECT_EQ(read(TX_OCR), 0x12u);
    write(SRR, 0x0a);
    EXPECT_EQ(read(TX_OCR), 0u);
    EXPECT_EQ(read(SRR), 0u);
    EXPECT_EQ(irq_levels, (std::vector<int>{0, 1, 1, 1}));
}

TEST_F(XilinxSpiTest, ExchangesAtOnceOrAfterTheInhibitLifts) {
    write(SPIDTR, 0x3c);
    EXPECT_EQ(peripheral->words, (std::vector<uint32_t>{0x3c}));
    EXPECT_EQ(read(SPISR), 0x4u);
    EXPECT_EQ(read(IPISR), 0x104u);
    EXPECT_EQ(read(SPIDRR), 0xc3u);
    EXPECT_EQ(read(SPISR), 0x5u);

    write(SPICR, MTI);
    for (uint32_t b : {0x01, 0x02, 0x03}) {
        write(SPIDTR, b);
    }
    EXPECT_EQ(peripheral->words.size(), 1u);
    EXPECT_EQ(read(SPISR), 0x1u);  // the receive FIFO is empty, the transmit one not
    write(SPICR, 0);
    EXPECT_EQ(peripheral->words, (std::vector<uint32_t>{0x3c, 0x01, 0x02, 0x03}));
    EXPECT_EQ(read(SPIDRR), 0xfeu);
    EXPECT_EQ(read(SPIDRR), 0xfdu);
    EXPECT_EQ(read(SPIDRR), 0xfcu);
    const uint32_t sr = read(SPISR);
    EXPECT_EQ(read(SPIDRR), 0xdeadbeefu);  // empty: nothing changes
    EXPECT_EQ(read(SPISR), sr);
}

TEST_F(XilinxSpiTest, OverrunDropsTheReplyAndTheFifosReset) {
    for (int i = 0; i < 257; i++) {
        write(SPIDTR, uint32_t(i));
    }
    EXPECT_EQ(read(IPISR) & 0x30, 0x30u);  // full, and one lost
    EXPECT_EQ(read(SPISR) & 0x2, 0x2u);
    EXPECT_EQ(read(SPIDRR), 0xffu);
    for (int i = 1; i < 255; i++) {
        read(SPIDRR);
    }
    EXPECT_EQ(read(SPIDRR), 0x00u);  // the reply to byte 255; that to 256 was lost
    EXPECT_EQ(read(SPIDRR), 0xdeadbeefu);

    // Queue behind the inhibit bit until the transmit FIFO is full; one more byte is dropped.
    write(SPICR, MTI);
    for (int i = 0; i < 257; i++) {
        write(SPIDTR, uint32_t(i));
    }
    EXPECT_EQ(read(SPISR) & 0xc, 0x8u);
    write(SPIDTR, 0x1);
    write(SPICR, MTI | 0x60);  // empty both
    EXPECT_EQ(read(SPICR), MTI);
    EXPECT_EQ(read(SPISR), 0x5u);
    write(SPICR, 0);
    EXPECT_EQ(peripheral->words.size(), 257u);
}

TEST_F(XilinxSpiTest, StatusTogglesAndTheInterrupt) {
    write(IPIER, 0x100);
    write(SPIDTR, 0x10);
    EXPECT_EQ(irq_levels[0], 0);  // no global enable yet
    write(DGIER, 1u << 31);
    EXPECT_EQ(irq_levels[0], 1);
    // The not-empty bit comes back while data waits.
    write(IPISR, 0x100);
    EXPECT_EQ(read(IPISR) & 0x100, 0x100u);
    EXPECT_EQ(irq_levels[0], 1);
    read(SPIDRR);
    write(IPISR, 0x100);
    EXPECT_EQ(read(IPISR) & 0x100, 0u);
    EXPECT_EQ(irq_levels[0], 0);
    write(IPISR, 0x004);  // toggles the other bit off
    EXPECT_EQ(read(IPISR), 0u);
    write(IPISR, 0x100);  // and a toggle can set a bit too
    EXPECT_EQ(irq_levels[0], 1);
}

TEST_F(XilinxSpiTest, StateSurvivesSaveAndLoad) {
    write(SPICR, MTI);
    write(SPIDTR, 0x11);
    write(SPIDTR, 0x22);
    write(SPICR, 0);
    write(SPICR, MTI | 0x2);
    write(SPIDTR, 0x33);
    write(IPIER, 0x5);
    save_reset_load();
    EXPECT_EQ(read(SPICR), MTI | 0x2);
    EXPECT_EQ(read(IPIER), 0x5u);
    EXPECT_EQ(read(SPIDRR), 0xeeu);
    EXPECT_EQ(read(SPIDRR), 0xddu);
    write(SPICR, 0);
    EXPECT_EQ(peripheral->words.back(), 0x33u);
    EXPECT_EQ(read(SPIDRR), 0xccu);
}

}  // namespace
}  // namespace zova
