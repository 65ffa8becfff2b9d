// The STM32F2xx SPI block: exchanges on DR writes and reads with RXNE, the registers kept for compatibility and
// what they log, bad offsets, reset values and saved state.

#include <gtest/gtest.h>

#include <vector>

#include "base/util/error.h"
#include "hw/ssi/ssi.h"
#include "tests/unit/hw/gpio/gpio_fixture.h"

namespace zova {
namespace {

constexpr hwaddr CR1 = 0x00, CR2 = 0x04, SR = 0x08, DR = 0x0c, CRCPR = 0x10, RXCRCR = 0x14, I2SCFGR = 0x1c,
                 I2SPR = 0x20;

/// Answers each word with the word plus one, and records what it saw.
struct EchoPeripheral : SSIPeripheral {
    std::vector<uint32_t> words;
};

void echo_realize(SSIPeripheral*, Error**) {}

uint32_t echo_transfer(SSIPeripheral* dev, uint32_t value) {
    static_cast<EchoPeripheral*>(dev)->words.push_back(value);
    return value + 1;
}

void echo_class_init(SSIPeripheralClass* spc) {
    spc->realize = echo_realize;
    spc->transfer = echo_transfer;
    spc->cs_polarity = SSI_CS_NONE;
}

const TypeRegistration<EchoPeripheral, SSIPeripheralClass> echo_type{
    {.name = "test-stm32-spi-echo", .parent = TYPE_SSI_PERIPHERAL, .class_init = hook<echo_class_init>}};

class Stm32f2xxSpiTest : public GpioDeviceTest {
protected:
    void SetUp() override {
        create("stm32f2xx-spi", 1, 0);
        auto* bus = SSI_BUS(zdev_get_child_bus(dev, "ssi"));
        peripheral = static_cast<EchoPeripheral*>(ssi_create_peripheral(bus, "test-stm32-spi-echo"));
    }
    EchoPeripheral* peripheral = nullptr;
};

TEST_F(Stm32f2xxSpiTest, DataRegisterExchangesWords) {
    EXPECT_EQ(memory_region_size(mr), 0x400u);
    EXPECT_EQ(read(SR), 0xau);
    write(DR, 0x5a);
    EXPECT_EQ(read(SR), 0xbu);   // RXNE
    EXPECT_EQ(read(DR), 0x5cu);  // a second exchange sends the reply 0x5b
    EXPECT_EQ(read(SR), 0xau);
    EXPECT_EQ(peripheral->words, (std::vector<uint32_t>{0x5a, 0x5b}));
    // A byte access at DR is a whole exchange; one inside it is a bad offset.
    write(DR, 0x10, 1);
    EXPECT_EQ(peripheral->words.back(), 0x10u);
    log.start(LOGMASK_GUEST_ERRORS);
    write(0x0d, 0x1, 1);
    EXPECT_EQ(read(0x0d, 1), 0u);
    EXPECT_EQ(log.take(), "stm32f2xx_spi_write: Bad offset 0xd\nstm32f2xx_spi_read: Bad offset 0xd\n");
    EXPECT_EQ(peripheral->words.size(), 3u);
}

TEST_F(Stm32f2xxSpiTest, CompatibilityRegistersLogWhatIsMissing) {
    log.start(LOGMASK_UNIMP | LOGMASK_GUEST_ERRORS);
    write(CR2, 0x7);
    EXPECT_EQ(read(CR2), 0x7u);
    write(CRCPR, 0x55);
    EXPECT_EQ(read(CRCPR), 0x7u);
    write(RXCRCR, 0x1);
    write(I2SPR, 0x9);
    EXPECT_EQ(read(I2SPR), 0x2u);
    EXPECT_EQ(log.take(), "stm32f2xx_spi_write: Interrupts and DMA are not implemented\n"
                          "stm32f2xx_spi_read: Interrupts and DMA are not implemented\n"
                          "stm32f2xx_spi_write: CRC is not implemented\n"
                          "stm32f2xx_spi_read: CRC is not implemented, the registers are included for compatibility\n"
                          "stm32f2xx_spi_write: Read only register: 0x14\n"
                          "stm32f2xx_spi_write: I2S is not implemented\n"
                          "stm32f2xx_spi_read: I2S is not implemented, the registers are included for compatibility\n");
    EXPECT_EQ(read(RXCRCR), 0u);
    EXPECT_EQ(read(I2SCFGR), 0u);
}

TEST_F(Stm32f2xxSpiTest, StateSurvivesSaveAndLoad) {
    write(CR1, 0x344);
    write(CR2, 0x3);
    write(DR, 0x20);
    save_reset_load();
    EXPECT_EQ(read(CR1), 0x344u);
    EXPECT_EQ(read(CR2), 0x3u);
    EXPECT_EQ(read(SR), 0xbu);
    EXPECT_EQ(read(DR), 0x22u);
    device_cold_reset(dev);
    EXPECT_EQ(read(CR1), 0u);
    EXPECT_EQ(read(SR), 0xau);
    EXPECT_EQ(read(CRCPR), 0x7u);
    EXPECT_EQ(read(I2SPR), 0x2u);
    EXPECT_EQ(read(DR), 0xdu);  // the exchange sent the reset value 0xc
}

}  // namespace
}  // namespace zova
