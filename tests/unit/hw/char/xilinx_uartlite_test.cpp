// The Xilinx UART Lite: transmission with its sticky interrupt, the transmit FIFO that holds what a peer that stops
// reading cannot take, the eight-byte receive FIFO with its status bits, and the FIFO resets.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include <string>

#include "base/async/main_loop.h"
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

/// The UART on a socket whose client this test plays, and which it can stop reading.
class XilinxUartliteSocketTest : public SocTimerTest {
protected:
    XilinxUartliteSocketTest() {
        if (!zova_get_aio_context()) {
            main_loop_setup(&error_abort);
        }
        static int serial;
        const std::string id = "uartlite-socket" + std::to_string(serial++);
        // A local socket, whose buffer is small enough to fill soon.
        const std::string path = id + "-" + std::to_string(getpid());
        ChardevSocket sock;
        sock.addr = {.type = SOCKET_ADDRESS_TYPE_UNIX, .u = UnixSocketAddress{path, true, true}};
        sock.server = true;
        sock.wait = false;
        zmp_chardev_add(id, {.type = CHARDEV_BACKEND_KIND_SOCKET, .u = sock}, &error_abort);
        Chardev* chr = zova_chr_find(id);
        create("xlnx.xps-uartlite", 1, [&](SysBusDevice* d) { zdev_prop_set_chr(d, "chardev", chr); });
        client = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        std::memcpy(sun.sun_path + 1, path.data(), path.size());
        EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&sun),
                          socklen_t(offsetof(sockaddr_un, sun_path) + 1 + path.size())),
                  0);
        while (!chr->be_open) {
            main_loop_wait(false);
        }
    }
    ~XilinxUartliteSocketTest() override { close(client); }
    int client = -1;
};

TEST_F(XilinxUartliteSocketTest, APeerThatStopsReadingFillsTheTransmitFifo) {
    write(CTRL, 0x10);
    write(STATUS, 0);
    // Nothing is read: the socket fills, then the FIFO, and each write returns.
    size_t sent = 0;
    while (!(read(STATUS) & 0x08) && sent < 100'000'000) {
        write(TX, 'A');
        sent++;
    }
    ASSERT_EQ(read(STATUS) & 0x0c, 0x08u);  // full, not empty
    // A byte written to the full FIFO is lost; the peer then reads, and the FIFO drains.
    write(TX, 'B');
    size_t got = 0;
    while (got < sent) {
        main_loop_wait(false);
        char buf[4096];
        const ssize_t r = recv(client, buf, sizeof(buf), MSG_DONTWAIT);
        for (ssize_t i = 0; i < r; i++) {
            EXPECT_EQ(buf[i], 'A');
        }
        got += r > 0 ? size_t(r) : 0;
    }
    EXPECT_EQ(got, sent);
    EXPECT_EQ(read(STATUS) & 0x0c, 0x04u);

    // A transmit FIFO reset forgets what waits.
    while (!(read(STATUS) & 0x08)) {
        write(TX, 'C');
    }
    write(CTRL, 0x11);
    EXPECT_EQ(read(STATUS) & 0x0c, 0x04u);
}

}  // namespace
}  // namespace zova
