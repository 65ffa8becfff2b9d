// The i.MX ECSPI controller: what a disabled controller ignores, bursts cut into bytes most significant first,
// lengths rounded up, chip selects, exchanges on SMC and XCH with single and multiple bursts, the FIFO flags and
// overflow, bad offsets and saved state, with the saved word FIFOs it shares in shape with the MSS controller.

#include <gtest/gtest.h>

#include <string_view>
#include <utility>
#include <vector>

#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "hw/ssi/ssi.h"
#include "tests/unit/hw/gpio/gpio_fixture.h"

namespace zova {
namespace {

constexpr hwaddr RXDATA = 0x00, TXDATA = 0x04, CONREG = 0x08, CONFIGREG = 0x0c, INTREG = 0x10, STATREG = 0x18,
                 PERIODREG = 0x1c, MSGDATA = 0x40;
constexpr uint32_t EN = 1, XCH = 1 << 2, SMC = 1 << 3;
constexpr uint32_t TE = 1, TDR = 2, TF = 4, RR = 8, RF = 0x20, RO = 0x40, TC = 0x80;

constexpr uint32_t conreg(unsigned channel, uint32_t bits, uint32_t flags) {
    return EN | flags | (1u << (4 + channel)) | (channel << 18) | ((bits - 1) << 20);
}

/// Answers each byte with its value plus 0x10, and records what it saw.
struct BytePeripheral : SSIPeripheral {
    std::vector<uint32_t> bytes;
};

void byte_realize(SSIPeripheral*, Error**) {}

uint32_t byte_transfer(SSIPeripheral* dev, uint32_t value) {
    static_cast<BytePeripheral*>(dev)->bytes.push_back(value);
    return (value + 0x10) & 0xff;
}

void byte_class_init(SSIPeripheralClass* spc) {
    spc->realize = byte_realize;
    spc->transfer = byte_transfer;
    spc->cs_polarity = SSI_CS_NONE;
}

const TypeRegistration<BytePeripheral, SSIPeripheralClass> byte_type{
    {.name = "test-imx-spi-bytes", .parent = TYPE_SSI_PERIPHERAL, .class_init = hook<byte_class_init>}};

class ImxSpiTest : public GpioDeviceTest {
protected:
    void SetUp() override {
        create("imx.spi", 5, 0);
        auto* bus = SSI_BUS(zdev_get_child_bus(dev, "spi"));
        peripheral = static_cast<BytePeripheral*>(ssi_create_peripheral(bus, "test-imx-spi-bytes"));
    }
    BytePeripheral* peripheral = nullptr;
};

TEST_F(ImxSpiTest, DisabledControllerIgnoresEverything) {
    EXPECT_EQ(read(STATREG), TE | TDR);
    EXPECT_EQ(read(CONREG), 0u);
    write(TXDATA, 0x12);
    write(PERIODREG, 0x34);
    EXPECT_EQ(read(PERIODREG), 0u);
    EXPECT_EQ(read(RXDATA), 0u);  // pops nothing
    EXPECT_TRUE(peripheral->bytes.empty());
    log.start(LOGMASK_GUEST_ERRORS);
    write(0x44, 1);
    EXPECT_EQ(read(0x44), 0u);
    EXPECT_EQ(log.take(), "[imx.spi]imx_spi_write: Bad register at offset 0x44\n"
                          "[imx.spi]imx_spi_read: Bad register at offset 0x44\n");
}

TEST_F(ImxSpiTest, StartOnWriteSendsTheBurstMostSignificantFirst) {
    write(CONREG, conreg(0, 8, SMC));
    EXPECT_EQ(irq_levels, (std::vector<int>{0, 0, 1, 1, 1}));
    write(TXDATA, 0xaabbcc42);
    EXPECT_EQ(peripheral->bytes, (std::vector<uint32_t>{0x42}));
    EXPECT_EQ(read(STATREG) & (TC | RR | TE), TC | RR | TE);
    EXPECT_EQ(read(RXDATA), 0x52u);
    EXPECT_EQ(read(RXDATA), 0xdeadbeefu);

    // 40 bits: the remainder from the first word, then all of the second.
    peripheral->bytes.clear();
    write(CONREG, conreg(0, 40, 0));
    write(TXDATA, 0x11223344);
    write(TXDATA, 0x55667788);
    write(CONREG, conreg(0, 40, XCH));
    EXPECT_EQ(peripheral->bytes, (std::vector<uint32_t>{0x44, 0x55, 0x66, 0x77, 0x88}));
    EXPECT_EQ(read(RXDATA), 0x54u);
    EXPECT_EQ(read(RXDATA), 0x65768798u);
    EXPECT_EQ(read(CONREG) & XCH, 0u);
}

TEST_F(ImxSpiTest, OddBurstLengthsAreRoundedUpAndLogged) {
    log.start(LOGMASK_UNIMP);
    write(CONREG, conreg(0, 5, SMC));
    write(TXDATA, 0x1ff);
    EXPECT_EQ(log.take(), "[imx.spi]imx_spi_write: burst length 5 not supported: rounding up to next multiple of 8\n");
    EXPECT_EQ(peripheral->bytes, (std::vector<uint32_t>{0xff}));
}

TEST_F(ImxSpiTest, ChipSelectsFollowTheMasterChannel) {
    write(CONREG, conreg(2, 8, 0));
    EXPECT_EQ(irq_levels, (std::vector<int>{0, 1, 1, 0, 1}));
    // A channel that is not master leaves the lines.
    write(CONREG, EN | (1u << 18));
    EXPECT_EQ(irq_levels, (std::vector<int>{0, 1, 1, 0, 1}));
    // Disabling empties both FIFOs, keeps CONREG as written and deselects all.
    write(CONREG, conreg(1, 8, 0));
    write(TXDATA, 0x1);
    write(CONREG, conreg(1, 8, 0) & ~EN);
    EXPECT_EQ(irq_levels, (std::vector<int>{0, 1, 1, 1, 1}));
    EXPECT_EQ(read(CONREG), conreg(1, 8, 0) & ~EN);
    EXPECT_EQ(read(STATREG), TE | TDR);
    write(CONREG, conreg(1, 8, XCH));
    EXPECT_TRUE(peripheral->bytes.empty());
}

TEST_F(ImxSpiTest, ExchangeStopsAfterOneBurstUnlessMultipleBursts) {
    write(CONREG, conreg(0, 8, 0));
    for (uint32_t w : {1, 2, 3}) {
        write(TXDATA, w);
    }
    write(CONREG, conreg(0, 8, XCH));
    EXPECT_EQ(peripheral->bytes, (std::vector<uint32_t>{1}));
    EXPECT_EQ(read(CONREG) & XCH, XCH);  // words still queued
    EXPECT_EQ(read(STATREG) & TE, 0u);
    // With SS_CTL set for the channel, one XCH sends all that is queued.
    write(CONFIGREG, 1u << 8);
    write(CONREG, conreg(0, 8, 0));
    write(CONREG, conreg(0, 8, XCH));
    EXPECT_EQ(peripheral->bytes, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(read(CONREG) & XCH, 0u);
    EXPECT_EQ(read(STATREG) & (TE | TC), TE | TC);
}

TEST_F(ImxSpiTest, FifoFlagsOverflowAndInterrupt) {
    write(CONREG, conreg(0, 8, SMC));
    write(INTREG, RO);
    for (uint32_t i = 0; i < 64; i++) {
        write(TXDATA, i);
    }
    EXPECT_EQ(read(STATREG) & (RF | RO), RF);
    EXPECT_EQ(irq_levels[0], 0);
    write(TXDATA, 64);  // the sixty-fifth word finds no room
    EXPECT_EQ(read(STATREG) & RO, RO);
    EXPECT_EQ(irq_levels[0], 1);
    write(STATREG, 0xff);  // clears RO and TC only
    EXPECT_EQ(read(STATREG) & (RO | TC | RF | TDR), RF | TDR);
    EXPECT_EQ(irq_levels[0], 0);
    EXPECT_EQ(read(RXDATA), 0x10u);

    // The transmit FIFO fills while nothing starts an exchange; a further word is dropped.
    write(CONREG, conreg(0, 8, 0));
    for (uint32_t i = 0; i < 65; i++) {
        write(TXDATA, i);
    }
    EXPECT_EQ(read(STATREG) & TF, TF);
    log.start(LOGMASK_GUEST_ERRORS | LOGMASK_UNIMP);
    write(RXDATA, 1);
    EXPECT_EQ(read(TXDATA), 0u);
    write(MSGDATA, 1);
    read(MSGDATA);
    EXPECT_EQ(log.take(), "[imx.spi]imx_spi_write: Trying to write to RX FIFO\n"
                          "[imx.spi]imx_spi_read: Trying to read from TX FIFO\n"
                          "[imx.spi]imx_spi_write: Trying to write to MSGDATA, ignoring\n"
                          "[imx.spi]imx_spi_read: Trying to read from MSG FIFO\n");
}

TEST_F(ImxSpiTest, StateSurvivesSaveAndLoad) {
    write(CONREG, conreg(0, 40, 0));
    write(TXDATA, 0x11223344);
    write(TXDATA, 0x55667788);
    write(CONREG, conreg(0, 40, XCH));
    write(CONREG, conreg(0, 40, 0));
    write(TXDATA, 0x99);
    write(CONREG, conreg(0, 40, XCH));  // stops mid-burst: 8 of 40 bits sent
    save_reset_load();
    EXPECT_EQ(read(RXDATA), 0x54u);
    EXPECT_EQ(read(RXDATA), 0x65768798u);
    EXPECT_EQ(read(RXDATA), 0xa9u);
    EXPECT_EQ(read(CONREG) & ~XCH, conreg(0, 40, 0));
    // The burst goes on where it stopped: 32 bits remain.
    peripheral->bytes.clear();
    write(TXDATA, 0x01020304);
    write(CONREG, conreg(0, 40, XCH));
    EXPECT_EQ(peripheral->bytes, (std::vector<uint32_t>{1, 2, 3, 4}));
}

// The controllers that keep their FIFOs' words as four bytes each: a saved state with part of a word in a FIFO is
// refused, where the next word taken from it failed an assertion, and so is an i.MX burst left in the middle of a
// byte, which shifted its word by a negative count. Each FIFO travels as its bytes, its head and its count.
class WordFifoSpiTest : public GpioDeviceTest {};

TEST_F(WordFifoSpiTest, ALoadRefusesPartOfAWord) {
    struct Layout {
        const char* type;
        size_t fifo_bytes;
    };
    for (const Layout& layout : {Layout{"imx.spi", 256}, Layout{"mss-spi", 128}}) {
        SCOPED_TRACE(layout.type);
        create(layout.type, 0, 0);
        const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
        std::vector<uint8_t> saved =
            saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
        saved.push_back(0);  // no subsection
        const size_t tx_count = layout.fifo_bytes + 4, rx_count = tx_count + 4 + layout.fifo_bytes + 4;
        struct Case {
            size_t at;
            uint32_t count;
            bool accepted;
        };
        for (const Case& c :
             {Case{tx_count, 4, true}, Case{tx_count, 6, false}, Case{rx_count, 8, true}, Case{rx_count, 3, false}}) {
            std::vector<uint8_t> bytes = saved;
            ASSERT_EQ(load_be<uint32_t>(bytes.data() + c.at), 0u);
            store_be<uint32_t>(bytes.data() + c.at, c.count);
            const int ret =
                load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, vmsd->version_id); });
            EXPECT_EQ(ret == 0, c.accepted) << c.at << " " << c.count;
        }
        if (std::string_view(layout.type) == "imx.spi") {
            for (const auto& [burst, accepted] : {std::pair{int16_t(24), true}, {int16_t(5), false}}) {
                std::vector<uint8_t> bytes = saved;
                store_be<uint16_t>(bytes.data() + rx_count + 4, uint16_t(burst));
                const int ret =
                    load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, vmsd->version_id); });
                EXPECT_EQ(ret == 0, accepted) << burst;
            }
        }
        drop_device();
    }
}

}  // namespace
}  // namespace zova
