// The small converters: the Zynq XADC command and data FIFOs with their status and interrupt, the STM32F2xx
// regular conversion and status register, and the MAX1111 conversion bytes on the SPI bus.

#include "hw/ssi/ssi.h"
#include "machine/device/gpio.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

class ZynqXadcTest : public SocTimerTest {
protected:
    void SetUp() override { create("xlnx-zynq-xadc", 1); }
    static constexpr hwaddr CFG = 0x00, INT_STS = 0x04, INT_MASK = 0x08, MSTS = 0x0c, CMDFIFO = 0x10, RDFIFO = 0x14,
                            MCTL = 0x18;
};

TEST_F(ZynqXadcTest, CommandsAnswerOneLateThroughTheDataFifo) {
    EXPECT_EQ(read(CFG), 0x1814u);
    EXPECT_EQ(read(MCTL), 0x10u);
    EXPECT_EQ(levels[0], 0);
    log.start(LOGMASK_GUEST_ERRORS);
    write(CMDFIFO, 0x04030000);  // refused while the channel is held in reset
    EXPECT_EQ(read(MSTS), 0x500u);
    write(MCTL, 0);
    write(CMDFIFO, 0x08031234);  // write 0x1234 to register 3
    write(CMDFIFO, 0x04030000);  // read register 3
    write(CMDFIFO, 0);           // no operation: brings the read result out
    EXPECT_EQ(read(MSTS), 0x3400u);
    EXPECT_EQ(read(RDFIFO), 0u);
    EXPECT_EQ(read(RDFIFO), 0u);
    EXPECT_EQ(read(RDFIFO), 0x1234u);
    EXPECT_EQ(read(RDFIFO), 0u);  // empty
    EXPECT_EQ(read(MSTS), 0x500u);
    write(CMDFIFO, 0x04800000);  // register 128 does not exist
    EXPECT_EQ(read(MSTS), 0x500u);
    write(RDFIFO, 1);
    EXPECT_EQ(read(CMDFIFO), 0u);
    const std::string text = log.take();
    EXPECT_NE(text.find("zynq_xadc: Sending command while comm channel held in reset: 4030000\n"), std::string::npos);
    EXPECT_NE(text.find("read/write op to invalid xadc reg 0x80\n"), std::string::npos);
    EXPECT_NE(text.find("zynq_xadc: Invalid write access to addr 14\n"), std::string::npos);
    EXPECT_NE(text.find("zynq_xadc: Invalid read access to addr 10\n"), std::string::npos);

    for (int i = 0; i < 16; i++) {
        write(CMDFIFO, 0);
    }
    EXPECT_EQ(read(MSTS), 0xf600u);
    save_reset_load();
    EXPECT_EQ(read(MSTS), 0xf600u);
}

TEST_F(ZynqXadcTest, InterruptFollowsStatusAndMask) {
    EXPECT_EQ(read(INT_STS), 0x200u);
    write(INT_MASK, 0x3ff & ~0x200u);
    EXPECT_EQ(levels[0], 1);  // the command FIFO is always below its threshold
    write(INT_MASK, 0x3ff);
    EXPECT_EQ(levels[0], 0);
    write(MCTL, 0);
    write(CFG, 0x1814 | (1u << 16));  // data FIFO threshold 1
    write(CMDFIFO, 0);
    EXPECT_EQ(read(INT_STS) & 0x100, 0u);
    write(CMDFIFO, 0);
    EXPECT_EQ(read(INT_STS) & 0x100, 0x100u);
    write(INT_MASK, 0x3ff & ~0x100u);
    EXPECT_EQ(levels[0], 1);
    write(INT_STS, 0x100);
    write(INT_MASK, 0x3ff);
    EXPECT_EQ(levels[0], 0);
    EXPECT_EQ(read(INT_MASK), 0x3ffu);
}

class Stm32AdcTest : public SocTimerTest {
protected:
    void SetUp() override { create("stm32f2xx-adc", 1); }
};

TEST_F(Stm32AdcTest, SoftwareConversionsStep) {
    EXPECT_EQ(read(0x24), 0xfffu);
    EXPECT_EQ(read(0x4c), 0u);
    for (uint32_t expected : {7u, 14u, 21u}) {
        write(0x08, 0x40000001);
        EXPECT_EQ(read(0x08), 0x1u);  // the top nibble does not read back
        EXPECT_EQ(read(0x4c), expected);
    }
    EXPECT_EQ(read(0x4c), 0u);  // software start cleared by the conversion
    write(0x04, 3u << 24);      // 6 bits
    write(0x08, 0x40000801);    // left aligned
    EXPECT_EQ(read(0x4c), ((28u & 0x3f) * 2) & 0xfff0);
    write(0x00, 0x3f);
    EXPECT_EQ(read(0x00), 0u);  // status bits can only be cleared
    log.start(LOGMASK_UNIMP | LOGMASK_GUEST_ERRORS);
    write(0x14, 0x12345);
    EXPECT_EQ(read(0x14), 0x345u);
    write(0x3c, 0x400);
    EXPECT_EQ(read(0x3c), 0x400u - 0x345u);
    EXPECT_EQ(read(0x50), 0u);
    const std::string text = log.take();
    EXPECT_NE(text.find("stm32f2xx_adc_write: Injection ADC is not implemented, the registers are included for "
                        "compatibility\n"),
              std::string::npos);
    EXPECT_NE(text.find("stm32f2xx_adc_read: Bad offset 0x50\n"), std::string::npos);
    save_reset_load();
    EXPECT_EQ(read(0x14), 0x345u);
}

class Max111xTest : public ::testing::Test {
protected:
    Max111xTest() {
        sysbus_realize_and_unref(SYS_BUS_DEVICE(controller), &error_abort);
        bus = SSI_BUS(zdev_get_child_bus(controller, "ssi"));
    }
    ~Max111xTest() override { object_unparent(controller); }
    Device* controller = zdev_new("pl022");
    SSIBus* bus = nullptr;
};

TEST_F(Max111xTest, ConversionBytes) {
    Device* adc = ssi_create_peripheral(bus, "max1111");
    device_cold_reset(adc);
    struct Case {
        uint8_t control;
        uint32_t rb2, rb3;
    };
    // Channel 0 holds 0xf0, channel 1 0xe0.
    const Case cases[] = {
        {0x8e, 0x3c, 0x00},  // single-ended, unipolar
        {0x86, 0x1c, 0x00},  // single-ended, bipolar: 0xf0 ^ 0x80
        {0x8a, 0x04, 0x00},  // differential 0 - 1, unipolar: 0x10
        {0xce, 0x38, 0x00},  // channel 1
        {0x8c, 0x00, 0x00},  // power-down bit clear: no conversion
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        EXPECT_EQ(ssi_transfer(bus, c.control), 0u);
        EXPECT_EQ(ssi_transfer(bus, 0), c.rb2);
        EXPECT_EQ(ssi_transfer(bus, 0), c.rb3);
        EXPECT_EQ(ssi_transfer(bus, 0), 0u);
    }
    // An input line sets the level of its channel.
    zova_set_irq(zdev_get_gpio_in(adc, 2), 0x41);
    EXPECT_EQ(ssi_transfer(bus, 0xae), 0u);  // channel 2
    EXPECT_EQ(ssi_transfer(bus, 0), 0x10u);
    EXPECT_EQ(ssi_transfer(bus, 0), 0x40u);
}

}  // namespace
}  // namespace zova
