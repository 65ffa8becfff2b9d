// The BCM2835 mini UART: what the guest sends and receives, the FIFO's limit, the interrupt identification and
// enables, misuse and saved state.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/util/error.h"
#include "host/chardev/char.h"
#include "host/chardev/char_fe.h"
#include "host/chardev/char_prop.h"
#include "schema/char.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

constexpr hwaddr AUX_IRQ = 0x00, IO = 0x40, IER = 0x44, IIR = 0x48, LSR = 0x54, STAT = 0x64;

class Bcm2835AuxTest : public SocTimerTest {
protected:
    Bcm2835AuxTest() {
        static int serial;
        id = "aux-test" + std::to_string(serial++);
        zmp_chardev_add(id, {.type = CHARDEV_BACKEND_KIND_RINGBUF, .u = ChardevRingbuf{{}, 64}}, &error_abort);
        chr = zova_chr_find(id);
        create("bcm2835-aux", 1, [&](SysBusDevice* d) { zdev_prop_set_chr(d, "chardev", chr); });
    }
    void receive(uint8_t c) {
        ASSERT_GT(zova_chr_be_can_write(chr), 0);
        zova_chr_be_write(chr, &c, 1);
    }
    std::string id;
    Chardev* chr = nullptr;
};

TEST_F(Bcm2835AuxTest, TransmitGoesOutAtOnce) {
    write(IO, 'h');
    write(IO, 0x169, 1);
    EXPECT_EQ(zmp_ringbuf_read(id, 64, std::nullopt, &error_abort), "hi");
    EXPECT_EQ(read(LSR), 0x60u);
    // The transmitter is always empty: its interrupt stays up while enabled.
    write(IER, 0xff);
    EXPECT_EQ(read(IER), 0xc3u);
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(read(AUX_IRQ), 1u);
    write(IER, 0);
    EXPECT_EQ(levels[0], 0);
    EXPECT_EQ(read(IIR), 0xc3u);
}

TEST_F(Bcm2835AuxTest, ReceiveFifoHoldsEightBytes) {
    write(IER, 1);
    receive('a');
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(read(IIR), 0xc4u);
    EXPECT_EQ(read(LSR), 0x61u);
    for (uint8_t c = 'b'; c <= 'h'; c++) {
        receive(c);
    }
    EXPECT_EQ(zova_chr_be_can_write(chr), 0);
    EXPECT_EQ(read(STAT), 0x8030fu);
    save_reset_load();
    EXPECT_EQ(read(IO), uint32_t('a'));
    EXPECT_EQ(read(IO), uint32_t('b'));
    EXPECT_GT(zova_chr_be_can_write(chr), 0);
    receive('i');
    // Writing bit 1 of the identification register throws away what was received.
    write(IIR, 0x2);
    EXPECT_EQ(read(STAT), 0x30eu);
    EXPECT_EQ(levels[0], 0);

    // After the eight FIFO bytes come the read position and count: outside the FIFO, the stream is refused.
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    std::vector<uint8_t> bytes = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
    bytes.push_back(0);
    for (const auto& [at, value] : {std::pair{size_t(8), uint8_t(8)}, std::pair{size_t(9), uint8_t(9)}}) {
        std::vector<uint8_t> damaged = bytes;
        damaged[at] = value;
        EXPECT_NE(load_bytes(damaged, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, vmsd->version_id); }),
                  0)
            << at;
    }
}

// A reset empties the receive FIFO and clears the enables, so the line falls and the character device may send
// again; the UART then works as it did from power-on.
TEST_F(Bcm2835AuxTest, ResetEmptiesTheFifoAndLowersTheLine) {
    write(IER, 3);
    for (uint8_t c = 'a'; c <= 'h'; c++) {
        receive(c);
    }
    ASSERT_EQ(levels[0], 1);
    ASSERT_EQ(zova_chr_be_can_write(chr), 0);
    device_cold_reset(dev);
    EXPECT_EQ(levels[0], 0);
    for (const auto& [offset, value] : {std::pair{AUX_IRQ, 0u}, std::pair{IER, 0xc0u}, std::pair{IIR, 0xc3u},
                                        std::pair{LSR, 0x60u}, std::pair{STAT, 0x30eu}, std::pair{IO, 0u}}) {
        EXPECT_EQ(read(offset), value) << "offset 0x" << std::hex << offset;
    }
    EXPECT_GT(zova_chr_be_can_write(chr), 0);
    write(IER, 1);
    EXPECT_EQ(levels[0], 0);
    receive('z');
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(read(IO), uint32_t('z'));
    EXPECT_EQ(levels[0], 0);
}

TEST_F(Bcm2835AuxTest, UnsupportedRegistersAreLogged) {
    log.start(LOGMASK_GUEST_ERRORS | LOGMASK_UNIMP);
    write(0x04, 3);
    EXPECT_EQ(read(0x4c), 0u);
    write(0x68, 1);
    EXPECT_EQ(read(0x80), 0u);
    write(0x54, 0);
    EXPECT_EQ(log.take(), "bcm2835_aux_write: unsupported attempt to enable SPI or disable UART: 0x3\n"
                          "bcm2835_aux_read: AUX_MU_LCR_REG unsupported\n"
                          "bcm2835_aux_write: AUX_MU_BAUD_REG unsupported\n"
                          "bcm2835_aux_read: Bad offset 80\n"
                          "bcm2835_aux_write: Bad offset 54\n");
    EXPECT_EQ(read(0x04), 1u);
    EXPECT_EQ(read(0x60), 3u);
}

}  // namespace
}  // namespace zova
