// The STM32F2xx USART: synchronous transmit, the receive register with its interrupt, and the status register's
// write rules.

#include <gtest/gtest.h>

#include <string>

#include "base/util/error.h"
#include "host/chardev/char.h"
#include "host/chardev/char_fe.h"
#include "host/chardev/char_prop.h"
#include "schema/char.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

constexpr hwaddr SR = 0x00, DR = 0x04, BRR = 0x08, CR1 = 0x0c;
constexpr uint32_t RE = 1u << 2, RXNEIE = 1u << 5, UE = 1u << 13;

class Stm32f2xxUsartTest : public SocTimerTest {
protected:
    Stm32f2xxUsartTest() {
        static int serial;
        id = "usart-test" + std::to_string(serial++);
        zmp_chardev_add(id, {.type = CHARDEV_BACKEND_KIND_RINGBUF, .u = ChardevRingbuf{{}, 64}}, &error_abort);
        chr = zova_chr_find(id);
        create("stm32f2xx-usart", 1, [&](SysBusDevice* d) { zdev_prop_set_chr(d, "chardev", chr); });
    }
    void receive(uint8_t c) { zova_chr_be_write(chr, &c, 1); }
    std::string id;
    Chardev* chr = nullptr;
};

TEST_F(Stm32f2xxUsartTest, TransmitAndStatus) {
    EXPECT_EQ(read(SR), 0xc0u);
    write(DR, 'o');
    write(DR, 0x14b);  // only the low byte goes out
    write(DR, 0xf000);
    EXPECT_EQ(zmp_ringbuf_read(id, 64, std::nullopt, &error_abort), "oK");
    write(SR, 0);
    EXPECT_EQ(read(SR), 0x80u);  // TXE stays
    write(DR, 'x');
    EXPECT_EQ(read(SR), 0xc0u);
    write(SR, 0xffffffbf);  // a large value masks
    EXPECT_EQ(read(SR), 0x80u);
    write(BRR, 0x1234);
    EXPECT_EQ(read(BRR), 0x1234u);
    log.start(LOGMASK_GUEST_ERRORS);
    EXPECT_EQ(read(0x1c), 0u);
    write(0x20, 1);
    EXPECT_EQ(log.take(), "stm32f2xx_usart_read: Bad offset 0x1c\nstm32f2xx_usart_write: Bad offset 0x20\n");
}

TEST_F(Stm32f2xxUsartTest, ReceiveNeedsTheUsartEnabled) {
    receive('a');  // disabled: lost
    EXPECT_EQ(read(SR) & 0x20, 0u);
    write(CR1, UE | RE);
    EXPECT_GT(zova_chr_be_can_write(chr), 0);
    receive('b');
    EXPECT_EQ(read(SR) & 0x20, 0x20u);
    EXPECT_EQ(zova_chr_be_can_write(chr), 0);
    EXPECT_EQ(levels[0], 0);
    write(CR1, UE | RE | RXNEIE);  // enabling the interrupt with a byte waiting raises it
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(read(DR), uint32_t('b'));
    EXPECT_EQ(levels[0], 0);
    EXPECT_EQ(read(SR) & 0x20, 0u);
    receive('c');
    EXPECT_EQ(levels[0], 1);
    write(SR, 0);  // clears RXNE and lowers the line
    EXPECT_EQ(levels[0], 0);
    device_cold_reset(dev);
    EXPECT_EQ(read(CR1), 0u);
    EXPECT_EQ(read(SR), 0xc0u);
}

}  // namespace
}  // namespace zova
