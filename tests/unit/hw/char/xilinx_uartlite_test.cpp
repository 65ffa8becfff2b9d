// The Xilinx UART Lite: synchronous transmission with its sticky interrupt, the eight-byte receive FIFO with its
// status bits, and the FIFO reset.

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

enum : hwaddr { RX = 0x0, TX = 0x4, STATUS = 0x8, CTRL = 0xc };

class XilinxUartliteTest : public SocTimerTest {
protected:
    XilinxUartliteTest() {
        static int serial;
        id = "uartlite-test" + std::to_string(serial++);
        zmp_chardev_add(id, {.type = CHARDEV_BACKEND_KIND_RINGBUF, .u = ChardevRingbuf{{}, 64}}, &error_abort);
        chr = zova_chr_find(id);
        create("xlnx.xps-uartlite", 1, [&](SysBusDevice* d) { zdev_prop_set_chr(d, "chardev", chr); });
    }
    void receive(const std::string& bytes) {
        zova_chr_be_write(chr, reinterpret_cast<const uint8_t*>(bytes.data()), int(bytes.size()));
    }
    std::string id;
    Chardev* chr = nullptr;
};

TEST_F(XilinxUartliteTest, TransmitRaisesAStickyInterrupt) {
    EXPECT_EQ(read(STATUS), 0x04u);  // transmitter empty
    write(CTRL, 0x10);
    EXPECT_EQ(levels[0], 0);
    write(TX, 'o');
    write(TX, 'k');
    EXPECT_EQ(zmp_ringbuf_read(id, 64, std::nullopt, &error_abort), "ok");
    EXPECT_EQ(read(TX), uint32_t('k'));
    EXPECT_EQ(read(STATUS), 0x14u);
    EXPECT_EQ(levels[0], 1);
    // Writing STATUS does not clear the pending bit, nor does anything else but disabling the interrupt.
    write(STATUS, 0);
    write(CTRL, 0x10);
    EXPECT_EQ(levels[0], 1);
    write(CTRL, 0);
    EXPECT_EQ(levels[0], 0);
    EXPECT_EQ(read(STATUS), 0x14u);
}

TEST_F(XilinxUartliteTest, ReceiveFifoAndItsReset) {
    EXPECT_EQ(zova_chr_be_can_write(chr), 1);
    receive("abcdefgh");
    EXPECT_EQ(zova_chr_be_can_write(chr), 0);  // the ninth byte is refused
    EXPECT_EQ(read(STATUS), 0x17u);            // valid, full, empty transmitter, pending
    std::string got;
    for (int i = 0; i < 3; i++) {
        got += char(read(RX));
    }
    EXPECT_EQ(got, "abc");
    EXPECT_EQ(read(STATUS), 0x15u);
    write(CTRL, 0x02);
    EXPECT_EQ(read(STATUS), 0x14u);  // only the sticky pending bit is left
    EXPECT_EQ(read(CTRL), 0x02u);
    receive("z");
    EXPECT_EQ(read(RX), uint32_t('z'));
    EXPECT_EQ(read(STATUS) & 0x03, 0u);
}

}  // namespace
}  // namespace zova
