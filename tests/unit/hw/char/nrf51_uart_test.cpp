// The nRF51 UART: nothing before ENABLE, the transmit register and its event, the six-byte receive FIFO, the
// events that only 0 clears, and saved state that cannot point outside the FIFO.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/util/error.h"
#include "host/chardev/char.h"
#include "host/chardev/char_fe.h"
#include "host/chardev/char_prop.h"
#include "schema/char.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

enum : hwaddr {
    STARTRX = 0x000,
    STOPRX = 0x004,
    STARTTX = 0x008,
    RXDRDY = 0x108,
    TXDRDY = 0x11c,
    RXTO = 0x144,
    INTEN = 0x300,
    INTENSET = 0x304,
    INTENCLR = 0x308,
    ENABLE = 0x500,
    PSELTXD = 0x50c,
    RXD = 0x518,
    TXD = 0x51c,
    BAUDRATE = 0x524
};

class Nrf51UartTest : public SocTimerTest {
protected:
    Nrf51UartTest() {
        static int serial;
        id = "nrf51-uart-test" + std::to_string(serial++);
        zmp_chardev_add(id, {.type = CHARDEV_BACKEND_KIND_RINGBUF, .u = ChardevRingbuf{{}, 64}}, &error_abort);
        chr = zova_chr_find(id);
        create("nrf51_soc.uart", 1, [&](SysBusDevice* d) { zdev_prop_set_chr(d, "chardev", chr); });
    }
    void receive(const std::string& bytes) {
        zova_chr_be_write(chr, reinterpret_cast<const uint8_t*>(bytes.data()), int(bytes.size()));
    }
    std::string id;
    Chardev* chr = nullptr;
};

TEST_F(Nrf51UartTest, DisabledUntilEnableIsFour) {
    write(STARTTX, 1);
    write(TXD, 'x');
    EXPECT_EQ(read(PSELTXD), 0u);  // reads are 0 while disabled
    write(ENABLE, 4);
    EXPECT_EQ(read(PSELTXD), 0xffffffffu);
    EXPECT_EQ(read(BAUDRATE), 0x04000000u);
    EXPECT_EQ(zmp_ringbuf_read(id, 64, std::nullopt, &error_abort), "");
    write(ENABLE, 3);  // ignored
    EXPECT_EQ(read(ENABLE), 0u);
}

TEST_F(Nrf51UartTest, TransmitAndEvents) {
    write(ENABLE, 4);
    write(TXD, 'n');  // not started: nothing goes
    write(STARTTX, 1);
    write(INTENSET, 0x80);
    write(TXD, 'o');
    write(TXD, 'k');
    EXPECT_EQ(zmp_ringbuf_read(id, 64, std::nullopt, &error_abort), "ok");
    EXPECT_EQ(read(TXDRDY), 1u);
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(read(INTEN), 0x80u);
    EXPECT_EQ(read(INTENCLR), 0x80u);
    write(TXDRDY, 0);
    EXPECT_EQ(levels[0], 0);
    write(INTENCLR, 0x80);
    EXPECT_EQ(read(INTEN), 0u);

    // Disabling stops both directions and raises RXTO, seen once enabled again.
    write(ENABLE, 0);
    write(ENABLE, 4);
    EXPECT_EQ(read(RXTO), 1u);
    write(TXD, 'z');
    EXPECT_EQ(zmp_ringbuf_read(id, 64, std::nullopt, &error_abort), "");
}

TEST_F(Nrf51UartTest, ResetLowersTheLine) {
    write(ENABLE, 4);
    write(STARTTX, 1);
    write(INTENSET, 0x80);
    write(TXD, 'o');
    ASSERT_EQ(levels[0], 1);
    device_cold_reset(dev);
    EXPECT_EQ(levels[0], 0);
}

// A back end whose pipe is full: it takes nothing until the test reads.
class Nrf51UartPipeTest : public SocTimerTest {
protected:
    Nrf51UartPipeTest() {
        EXPECT_NE(mkdtemp(dir), nullptr);
        base = std::string(dir) + "/p";
        EXPECT_EQ(mkfifo((base + ".in").c_str(), 0600), 0);
        EXPECT_EQ(mkfifo((base + ".out").c_str(), 0600), 0);
        out = open((base + ".out").c_str(), O_RDWR | O_NONBLOCK);
        char block[4096] = {};
        while (::write(out, block, sizeof block) > 0) {
        }
        ChardevHostdev pipe;
        pipe.device = base;
        zmp_chardev_add(id, {.type = CHARDEV_BACKEND_KIND_PIPE, .u = pipe}, &error_abort);
        create("nrf51_soc.uart", 1, [&](SysBusDevice* d) { zdev_prop_set_chr(d, "chardev", zova_chr_find(id)); });
    }
    ~Nrf51UartPipeTest() override {
        drop_device();
        zmp_chardev_remove(id, &error_abort);
        close(out);
        unlink((base + ".in").c_str());
        unlink((base + ".out").c_str());
        rmdir(dir);
    }
    void drain() {
        char block[4096];
        while (::read(out, block, sizeof block) > 0) {
        }
    }
    char dir[32] = "/tmp/nrf51-uart-XXXXXX";
    std::string base;
    const std::string id = "nrf51-uart-pipe";
    int out = -1;
};

// A byte that the back end takes only later, from its output watch, raises the transmit interrupt then.
TEST_F(Nrf51UartPipeTest, ByteSentFromTheWatchRaisesTheInterrupt) {
    ASSERT_GE(out, 0);
    write(ENABLE, 4);
    write(STARTTX, 1);
    write(INTENSET, 0x80);
    write(TXD, 'x');
    EXPECT_EQ(read(TXDRDY), 0u);
    EXPECT_EQ(levels[0], 0);
    drain();
    for (int i = 0; i < 100 && !levels[0]; i++) {
        g_main_context_iteration(nullptr, false);
    }
    EXPECT_EQ(read(TXDRDY), 1u);
    EXPECT_EQ(levels[0], 1);
    char c = 0;
    EXPECT_EQ(::read(out, &c, 1), 1);
    EXPECT_EQ(c, 'x');
}

TEST_F(Nrf51UartTest, ReceiveFifo) {
    write(ENABLE, 4);
    EXPECT_EQ(zova_chr_be_can_write(chr), 0);  // not started
    write(STARTRX, 1);
    write(INTEN, 0x4);
    EXPECT_EQ(zova_chr_be_can_write(chr), 6);
    receive("abcdef");
    EXPECT_EQ(zova_chr_be_can_write(chr), 0);
    EXPECT_EQ(levels[0], 1);
    write(RXDRDY, 1);  // only 0 clears the event
    EXPECT_EQ(read(RXDRDY), 1u);
    std::string got;
    for (int i = 0; i < 6; i++) {
        write(RXDRDY, 0);
        got += char(read(RXD));
        EXPECT_EQ(read(RXDRDY), i < 5 ? 1u : 0u) << i;
    }
    EXPECT_EQ(got, "abcdef");
    EXPECT_EQ(levels[0], 0);
    EXPECT_EQ(read(RXD), uint32_t('a'));  // empty: the byte at the read position, nothing moves
    receive("g");
    save_reset_load();
    EXPECT_EQ(read(RXD), uint32_t('g'));

    // A FIFO position no FIFO has is refused.
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    std::vector<uint8_t> bytes = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
    const size_t pos_at = 4 * (0x56c / 4 + 1) + 6;
    bytes[pos_at + 3] = 6;
    bytes.push_back(0);
    EXPECT_NE(load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, 0); }), 0);
    write(STOPRX, 1);
    EXPECT_EQ(zova_chr_be_can_write(chr), 0);
}

}  // namespace
}  // namespace zova
