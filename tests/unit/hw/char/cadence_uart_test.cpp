// The Cadence UART: transmit and receive through its FIFOs, the channel modes, the receive timeout, the register
// rules of BRGR, BDIV and SR, the unclocked guard and saved state.

#include <string>

#include "host/chardev/char.h"
#include "host/chardev/char_fe.h"
#include "host/chardev/char_prop.h"
#include "machine/device/clock.h"
#include "schema/char.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

constexpr hwaddr CR = 0x00, MR = 0x04, IER = 0x08, IMR = 0x10, CISR = 0x14, BRGR = 0x18, RTOR = 0x1c, SR = 0x2c,
                 FIFO = 0x30, BDIV = 0x34;
constexpr size_t R_BRGR_OFFSET = 6 * 4;  // in the saved register array
constexpr uint32_t RX_EN = 0x04, TX_EN = 0x10, RXRST = 0x01;
constexpr uint32_t RTRIG = 0x01, REMPTY = 0x02, RFUL = 0x04, TEMPTY = 0x08, ROVR = 0x20, TOUT = 0x100;

class CadenceUartTest : public SocTimerTest {
protected:
    void SetUp() override {
        static int serial;
        id = "cadence-uart-test" + std::to_string(serial++);
        zmp_chardev_add(id, {.type = CHARDEV_BACKEND_KIND_RINGBUF, .u = ChardevRingbuf{{}, 64}}, &error_abort);
        chr = zova_chr_find(id);
        create("cadence_uart", 1, [&](SysBusDevice* d) { zdev_prop_set_chr(d, "chardev", chr); });
    }
    std::string sent() { return zmp_ringbuf_read(id, 64, std::nullopt, &error_abort); }
    void receive(std::string_view bytes) {
        zova_chr_be_write(chr, reinterpret_cast<const uint8_t*>(bytes.data()), int(bytes.size()));
    }
    MemTxResult access(hwaddr offset, bool is_write) {
        uint64_t value = 0;
        return is_write ? memory_region_io_write(mr, offset, 0, MO_32, MEMTXATTRS_UNSPECIFIED)
                        : memory_region_io_read(mr, offset, &value, MO_32, MEMTXATTRS_UNSPECIFIED);
    }

    std::string id;
    Chardev* chr = nullptr;
};

TEST_F(CadenceUartTest, TransmitAndReceiveThroughTheFifos) {
    EXPECT_EQ(read(CR), 0x128u);
    EXPECT_EQ(read(BRGR), 0x28bu);
    EXPECT_EQ(read(BDIV), 0xfu);
    EXPECT_EQ(read(SR), REMPTY | TEMPTY);
    // Out of reset both directions are disabled: nothing is sent, nothing kept.
    write(FIFO, 'x');
    receive("y");
    EXPECT_EQ(sent(), "");
    EXPECT_EQ(read(SR) & REMPTY, REMPTY);

    write(CR, RX_EN | TX_EN);
    write(FIFO, 'h');
    write(FIFO, 0x169);
    EXPECT_EQ(sent(), "hi");

    write(IER, RTRIG | ROVR);
    EXPECT_EQ(read(IMR), RTRIG | ROVR);
    write(0x20, 2);  // RTRIG level
    EXPECT_EQ(zova_chr_be_can_write(chr), 16);
    receive("a");
    EXPECT_EQ(levels[0], 0);
    receive("b");
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(read(FIFO), uint32_t('a'));
    EXPECT_EQ(read(FIFO), uint32_t('b'));
    EXPECT_EQ(read(FIFO), 0u);
    // The trigger stays latched in CISR until it is written off.
    EXPECT_EQ(levels[0], 1);
    write(CISR, 0xffffffff);
    EXPECT_EQ(levels[0], 0);

    receive("0123456789abcdef");
    EXPECT_EQ(read(SR) & RFUL, RFUL);
    EXPECT_EQ(zova_chr_be_can_write(chr), 0);
    receive("!");
    EXPECT_EQ(read(CISR) & ROVR, ROVR);
    EXPECT_EQ(read(FIFO), uint32_t('0'));
    write(CR, RX_EN | TX_EN | RXRST);
    EXPECT_EQ(read(CR), RX_EN | TX_EN);
    EXPECT_EQ(read(SR) & REMPTY, REMPTY);
}

TEST_F(CadenceUartTest, ChannelModes) {
    write(CR, RX_EN | TX_EN);
    write(MR, 0x100);  // automatic echo
    receive("e");
    EXPECT_EQ(sent(), "e");
    EXPECT_EQ(read(FIFO), uint32_t('e'));
    write(MR, 0x200);  // local loopback: written bytes come back, received ones are lost
    EXPECT_EQ(zova_chr_be_can_write(chr), 16);
    write(FIFO, 'l');
    receive("z");
    EXPECT_EQ(sent(), "");
    EXPECT_EQ(read(FIFO), uint32_t('l'));
    EXPECT_EQ(read(SR) & REMPTY, REMPTY);
    write(MR, 0x300);  // remote loopback: received bytes go straight back
    receive("r");
    EXPECT_EQ(sent(), "r");
    EXPECT_EQ(read(SR) & REMPTY, REMPTY);
}

TEST_F(CadenceUartTest, ReceiveTimeoutOnlyWithRtor) {
    write(CR, RX_EN | TX_EN);
    // MR 0 selects even parity and two stop bits: a frame of twelve bits.
    write(MR, 0);
    receive("a");
    advance(100'000'000);
    EXPECT_EQ(read(CISR) & TOUT, 0u);
    write(RTOR, 10);
    write(IER, TOUT);
    receive("b");
    const uint32_t brgr = read(BRGR), bdiv = read(BDIV);
    const uint64_t baud = 50'000'000 / (brgr * (bdiv + 1));
    const int64_t char_time = int64_t(1'000'000'000 / baud) * 12;
    advance(4 * char_time - 1);
    EXPECT_EQ(levels[0], 0);
    advance(1);
    EXPECT_EQ(read(CISR) & TOUT, TOUT);
    EXPECT_EQ(levels[0], 1);
}

TEST_F(CadenceUartTest, ResetDropsTheReceiveTimeout) {
    write(CR, RX_EN | TX_EN);
    write(RTOR, 10);  // kept over the reset
    receive("a");
    device_cold_reset(dev);
    write(IER, TOUT);
    advance(100'000'000);
    EXPECT_EQ(read(CISR) & TOUT, 0u);
    EXPECT_EQ(levels[0], 0);
}

TEST_F(CadenceUartTest, RegisterRules) {
    write(BRGR, 0x10000);
    EXPECT_EQ(read(BRGR), 0x28bu);
    write(BRGR, 0x1003e);
    EXPECT_EQ(read(BRGR), 0x3eu);
    write(BDIV, 3);
    EXPECT_EQ(read(BDIV), 0xfu);
    write(BDIV, 0x104);
    EXPECT_EQ(read(BDIV), 4u);
    // The value is cut to its 8 bits first: what is then below 4 is ignored, and the state still loads.
    for (const uint32_t value : {0x100u, 0x103u}) {
        write(BDIV, value);
        EXPECT_EQ(read(BDIV), 4u) << value;
    }
    save_reset_load();
    EXPECT_EQ(read(BDIV), 4u);
    write(SR, 0xffff);
    EXPECT_EQ(read(SR), REMPTY | TEMPTY);
    write(IMR, 0xff);
    EXPECT_EQ(read(IMR), 0u);
    EXPECT_EQ(access(0x48, false), MEMTX_DECODE_ERROR);
    EXPECT_EQ(access(0x44, false), MEMTX_OK);
}

TEST_F(CadenceUartTest, UnclockedUartRefusesEverything) {
    log.start(LOGMASK_GUEST_ERRORS);
    clock_set(zdev_get_clock_in(dev, "refclk"), 0);
    EXPECT_EQ(access(CR, false), MEMTX_ERROR);
    EXPECT_EQ(access(CR, true), MEMTX_ERROR);
    EXPECT_EQ(zova_chr_be_can_write(chr), 0);
    const std::string text = log.take();
    EXPECT_NE(text.find("uart_read: uart is unclocked or in reset\n"), std::string::npos);
    EXPECT_NE(text.find("uart_write: uart is unclocked or in reset\n"), std::string::npos);
    EXPECT_NE(text.find("uart_can_receive: uart is unclocked or in reset\n"), std::string::npos);
    clock_set_hz(zdev_get_clock_in(dev, "refclk"), 100'000'000);
    EXPECT_EQ(access(CR, false), MEMTX_OK);
}

TEST_F(CadenceUartTest, SavedStateAndBadDivisors) {
    write(CR, RX_EN | TX_EN);
    write(BRGR, 0x3e);
    write(IER, RTRIG);
    write(0x20, 2);
    receive("ab");
    EXPECT_EQ(levels[0], 1);
    save_reset_load();
    EXPECT_EQ(read(BRGR), 0x3eu);
    EXPECT_EQ(read(IMR), RTRIG);
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(read(FIFO), uint32_t('a'));
    EXPECT_EQ(read(FIFO), uint32_t('b'));

    // A stream whose divisor would be zero is refused.
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    std::vector<uint8_t> bytes = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
    bytes.push_back(0);
    std::vector<uint8_t> zero_divisor = bytes;
    zero_divisor[R_BRGR_OFFSET + 0] = zero_divisor[R_BRGR_OFFSET + 1] = zero_divisor[R_BRGR_OFFSET + 2] =
        zero_divisor[R_BRGR_OFFSET + 3] = 0;
    EXPECT_NE(load_bytes(zero_divisor, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, vmsd->version_id); }),
              0);
    // So is one whose FIFO counts or write position lie outside the 16-byte FIFOs. After the 18 registers and the
    // two FIFOs: rx_count, tx_count, rx_wpos, big-endian words.
    struct Case {
        size_t at;
        uint32_t value;
        bool loads;
    };
    for (const Case& c :
         {Case{104, 17, false}, Case{108, 17, false}, Case{112, 16, false}, Case{104, 16, true}, Case{112, 15, true}}) {
        SCOPED_TRACE(c.at);
        std::vector<uint8_t> damaged = bytes;
        for (int i = 0; i < 4; i++) {
            damaged[c.at + size_t(i)] = uint8_t(c.value >> (24 - 8 * i));
        }
        const int result =
            load_bytes(damaged, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, vmsd->version_id); });
        EXPECT_EQ(result == 0, c.loads);
    }
}

}  // namespace
}  // namespace zova
