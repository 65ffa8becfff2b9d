// The i.MX UART: transmission with the device reset and after a software reset, the receive register and its
// flags, breaks, the interrupt enables, the baud registers, the refusals and saved state.

#include <string>

#include "base/util/error.h"
#include "host/chardev/char.h"
#include "host/chardev/char_fe.h"
#include "host/chardev/char_prop.h"
#include "machine/device/properties.h"
#include "schema/char.h"
#include "tests/unit/hw/timer/timer_fixture.h"
#include "tests/unit/machine/device/register_sweep.h"

namespace zova {
namespace {

constexpr hwaddr URXD = 0x00, UTXD = 0x40, UCR1 = 0x80, UCR2 = 0x84, UCR4 = 0x8c, USR1 = 0x94, USR2 = 0x98, UBIR = 0xa4,
                 UBRC = 0xac, UTS = 0xb4;
constexpr uint32_t RRDY = 0x200, TRDY = 0x2000, RDR = 1, BRCD = 4, TXDC = 8, RXEMPTY = 0x20;

class ImxSerialTest : public SocTimerTest {
protected:
    ImxSerialTest() {
        static int serial;
        id = "imx-serial-test" + std::to_string(serial++);
        zmp_chardev_add(id, {.type = CHARDEV_BACKEND_KIND_RINGBUF, .u = ChardevRingbuf{{}, 64}}, &error_abort);
        chr = zova_chr_find(id);
        create("imx.serial", 1, [this](SysBusDevice* d) { zdev_prop_set_chr(d, "chardev", chr); });
    }
    ~ImxSerialTest() override {
        object_unparent(dev);
        dev = nullptr;
        rcu_drain_callbacks();
        zmp_chardev_remove(id, nullptr);
    }
    std::string sent() { return zmp_ringbuf_read(id, 64, std::nullopt, &error_abort); }
    void receive(uint8_t c) {
        ASSERT_GT(zova_chr_be_can_write(chr), 0);
        zova_chr_be_write(chr, &c, 1);
    }

    std::string id;
    Chardev* chr = nullptr;
};

TEST_F(ImxSerialTest, TransmitAndSoftwareReset) {
    EXPECT_EQ(read(UCR1), 1u);
    EXPECT_EQ(read(UCR2), 4u);
    EXPECT_EQ(read(USR1), 0x6040u);
    EXPECT_EQ(read(USR2), 0x4028u);
    EXPECT_EQ(read(UTS), 0x60u);
    write(UTXD, 0x168);
    EXPECT_EQ(sent(), "h");
    // The transmitter-ready interrupt falls and rises again around each byte.
    write(UCR1, 0x2001);
    EXPECT_EQ(levels[0], 1);
    const int before = rises[0];
    write(UTXD, 'i');
    EXPECT_EQ(rises[0], before + 1);
    EXPECT_EQ(sent(), "i");
    // A software reset turns the transmitter off, and SRST reads back set.
    write(UCR2, 0);
    EXPECT_EQ(read(UCR2), 1u);
    EXPECT_EQ(read(UCR1), 0u);
    EXPECT_EQ(levels[0], 0);
    write(UTXD, 'x');
    EXPECT_EQ(sent(), "");
    write(UCR2, 0x7);
    write(UTXD, 'y');
    EXPECT_EQ(sent(), "y");
    // The complete interrupt through UCR4.
    write(UCR4, 0x8);
    EXPECT_EQ(levels[0], 1);
    write(UCR4, 0);

    // The baud increment reads back at UBRC.
    write(UBIR, 0x1234);
    EXPECT_EQ(read(UBIR), 0u);
    EXPECT_EQ(read(UBRC), 0x1234u);
}

// The device reset leaves the interrupt line as its own registers say: off with the enables of UCR1 gone, on with
// the transmit-complete enable of UCR4, which it keeps.
TEST_F(ImxSerialTest, DeviceResetDrivesTheInterruptFromItsRegisters) {
    write(UCR1, 0x2001);
    ASSERT_EQ(levels[0], 1);
    device_cold_reset(dev);
    EXPECT_EQ(read(UCR1), 1u);
    EXPECT_EQ(levels[0], 0);
    write(UCR4, 0x8);
    ASSERT_EQ(levels[0], 1);
    levels[0] = 0;  // as the receiver of the line sees it after its own reset
    device_cold_reset(dev);
    EXPECT_EQ(levels[0], 1);
}

TEST_F(ImxSerialTest, ReceiveBreakAndRefusals) {
    write(UCR1, 0x0201);  // RRDYEN
    receive('a');
    EXPECT_EQ(zova_chr_be_can_write(chr), 0);
    EXPECT_EQ(read(USR1) & RRDY, RRDY);
    EXPECT_EQ(read(USR2) & RDR, RDR);
    EXPECT_EQ(read(UTS) & RXEMPTY, 0u);
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(read(URXD), 0x8000u | 'a');
    EXPECT_EQ(read(URXD), uint32_t('a'));
    EXPECT_EQ(levels[0], 0);
    EXPECT_EQ(read(UTS) & RXEMPTY, RXEMPTY);

    zova_chr_be_event(chr, CHAR_EVENT_BREAK);
    EXPECT_EQ(read(USR2) & (BRCD | RDR), BRCD | RDR);
    EXPECT_EQ(read(URXD), 0xd800u);
    write(USR2, BRCD);
    EXPECT_EQ(read(USR2) & BRCD, 0u);
    // TRDY and TXDC are not cleared by writing them.
    write(USR1, 0xffff);
    EXPECT_EQ(read(USR1) & TRDY, TRDY);
    write(USR2, 0xffff);
    EXPECT_EQ(read(USR2) & TXDC, TXDC);

    receive('b');
    save_reset_load();
    EXPECT_EQ(read(URXD), 0x8000u | 'b');

    log.start(LOGMASK_GUEST_ERRORS | LOGMASK_UNIMP);
    write(URXD, 1);
    EXPECT_EQ(read(UTXD), 0u);
    write(UBRC, 1);
    write(UTS, 1);
    EXPECT_EQ(log.take(), "[imx.serial]imx_serial_write: Bad register at offset 0x0\n"
                          "[imx.serial]imx_serial_read: Bad register at offset 0x40\n"
                          "[imx.serial]imx_serial_write: Bad register at offset 0xac\n"
                          "[imx.serial]imx_serial_write: Unimplemented reg 0xb4\n");
}

// Every word and every byte of the UART with a character received first, what it sent and its line after each
// sweep; the digests were taken from the UART before its registers became a map.
TEST_F(ImxSerialTest, EveryRegister) {
    for (const auto& [access, expected] : {std::pair{4u, 0x654d6f77bf3a69f4u}, std::pair{1u, 0xd5719b5a293fcb44u}}) {
        write(UCR2, 0x4007);
        receive('x');
        std::string text = register_sweep_transcript({
            .size = 0x100,
            .step = access,
            .access = access,
            .region = mr,
            .reset = [this] { device_cold_reset(dev); },
        });
        text += sent() + " " + std::to_string(levels[0]);
        EXPECT_EQ(register_sweep_digest(text), expected) << access;
    }
}

}  // namespace
}  // namespace zova
