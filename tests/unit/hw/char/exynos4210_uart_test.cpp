// The Exynos4210 UART: transmission, the receive trigger levels of each channel, the receive timeout, breaks,
// the DMA request, the interrupt mask and status, and saved state.

#include <string>

#include "base/util/error.h"
#include "host/chardev/char.h"
#include "host/chardev/char_fe.h"
#include "host/chardev/char_prop.h"
#include "machine/device/properties.h"
#include "schema/char.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

constexpr hwaddr UCON = 0x04, UFCON = 0x08, UTRSTAT = 0x10, UERSTAT = 0x14, UFSTAT = 0x18, UTXH = 0x20, URXH = 0x24,
                 UINTP = 0x30, UINTSP = 0x34, UINTM = 0x38;

class Exynos4210UartTest : public SocTimerTest {
protected:
    void make(uint32_t channel, uint32_t fifo) {
        static int serial;
        id = "exynos-uart-test" + std::to_string(serial++);
        zmp_chardev_add(id, {.type = CHARDEV_BACKEND_KIND_RINGBUF, .u = ChardevRingbuf{{}, 64}}, &error_abort);
        chr = zova_chr_find(id);
        create("exynos4210.uart", 2, [&](SysBusDevice* d) {
            zdev_prop_set_chr(d, "chardev", chr);
            zdev_prop_set_uint32(d, "channel", channel);
            zdev_prop_set_uint32(d, "rx-size", fifo);
            zdev_prop_set_uint32(d, "tx-size", fifo);
        });
    }
    void receive(int n) {
        for (int i = 0; i < n; i++) {
            const uint8_t c = uint8_t('a' + sent++);
            ASSERT_GT(zova_chr_be_can_write(chr), 0);
            zova_chr_be_write(chr, &c, 1);
        }
    }
    std::string id;
    Chardev* chr = nullptr;
    int sent = 0;
};

TEST_F(Exynos4210UartTest, TransmitsAtOnceAndRequestsMoreWhileTheFifoIsOn) {
    make(1, 64);
    EXPECT_EQ(read(UCON), 0x3000u);
    EXPECT_EQ(read(UTRSTAT), 0x6u);
    write(UINTM, 0xf);
    write(UTXH, 'x');
    EXPECT_EQ(zmp_ringbuf_read(id, 16, std::nullopt, &error_abort), "x");
    EXPECT_EQ(read(UINTSP) & 0x4, 0x4u);
    EXPECT_EQ(levels[0], 0);  // masked
    write(UINTM, 0xb);
    EXPECT_EQ(levels[0], 1);
    write(UINTP, 0x4);
    EXPECT_EQ(levels[0], 0);
    write(UFCON, 0x1);
    write(UINTM, 0xb);  // with the FIFO on, every update asks for more to send
    EXPECT_EQ(levels[0], 1);
}

TEST_F(Exynos4210UartTest, ReceiveTriggerDependsOnTheChannel) {
    make(2, 16);
    write(UINTM, 0xe);
    write(UCON, 0x80);  // with the timeout on, only the trigger raises RXD
    write(UFCON, 0x1);  // trigger field 0: 2 bytes on channel 2
    receive(1);
    EXPECT_EQ(levels[0], 0);
    receive(1);
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(read(UFSTAT), 2u);
    EXPECT_EQ(read(URXH), uint32_t('a'));
    EXPECT_EQ(read(UTRSTAT) & 1, 1u);
    save_reset_load();
    EXPECT_EQ(read(UFSTAT), 1u);
    EXPECT_EQ(read(URXH), uint32_t('b'));
    EXPECT_EQ(read(UTRSTAT) & 1, 0u);
    // An empty FIFO read is an error.
    EXPECT_EQ(read(URXH), 0u);
    EXPECT_EQ(read(UINTSP) & 0x2, 0x2u);

    // A stream whose receive positions lie outside the 16-byte ring is refused: sp, then rp, lead the stream.
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    std::vector<uint8_t> bytes = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
    bytes.push_back(0);
    for (const size_t at : {size_t(0), size_t(4)}) {
        std::vector<uint8_t> damaged = bytes;
        damaged[at + 3] = 16;
        EXPECT_NE(load_bytes(damaged, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, 1); }), 0) << at;
    }
    EXPECT_EQ(load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, 1); }), 0);
}

TEST_F(Exynos4210UartTest, ClearingTheReceiveInterruptTimesOutAgainOnlyForWaitingBytes) {
    make(1, 64);
    write(UFCON, 0x11);   // trigger at 16 bytes
    write(UCON, 0x33c5);  // the CPU reads, with a timeout of 3 characters
    write(UINTM, 0xe);
    receive(2);
    advance(3 * 1041666);
    EXPECT_EQ(read(UTRSTAT) & 0x8, 0x8u);
    // The driver clears status and interrupt before it has read the two bytes: they time out again.
    write(UTRSTAT, 0x8);
    write(UINTP, 0x1);
    EXPECT_EQ(levels[0], 0);
    advance(3 * 1041666);
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(read(URXH), uint32_t('a'));
    EXPECT_EQ(read(URXH), uint32_t('b'));
    write(UTRSTAT, 0x8);
    write(UINTP, 0x1);
    // An empty FIFO outside DMA mode stays quiet.
    advance(30 * 1041666);
    EXPECT_EQ(levels[0], 0);
    EXPECT_EQ(read(UINTSP) & 0x1, 0u);
}

TEST_F(Exynos4210UartTest, ResetLowersTheLineAndDropsTheReceiveTimeout) {
    make(1, 64);
    write(UFCON, 0x11);   // trigger at 16 bytes
    write(UCON, 0x3085);  // a timeout of 3 characters
    receive(1);
    write(UINTM, 0xb);  // the transmit interrupt alone
    EXPECT_EQ(levels[0], 1);
    device_cold_reset(dev);
    EXPECT_EQ(levels[0], 0);
    // A timeout on an empty FIFO, enabled after the reset, must not come from the timer of the dropped byte.
    write(UCON, 0x3800);
    write(UINTM, 0);
    advance(10 * 1041666);
    EXPECT_EQ(read(UTRSTAT) & 0x8, 0u);
    EXPECT_EQ(levels[0], 0);
}

TEST_F(Exynos4210UartTest, FullFifoShowsFullAndBreaksShowOnce) {
    make(0, 16);
    write(UFCON, 0x11);  // channel 0, trigger field 1: 64 bytes, more than the FIFO holds
    receive(16);
    EXPECT_EQ(zova_chr_be_can_write(chr), 0);
    EXPECT_EQ(read(UFSTAT), 0x100u);
    write(UFCON, 0x13);  // clear the receive FIFO
    EXPECT_EQ(read(UFCON), 0x11u);
    EXPECT_EQ(read(UFSTAT), 0u);
    zova_chr_be_event(chr, CHAR_EVENT_BREAK);
    EXPECT_EQ(read(UERSTAT), 0x8u);
    EXPECT_EQ(read(UERSTAT), 0u);
}

TEST_F(Exynos4210UartTest, DmaIsRequestedOnlyInDmaModeWithBytesToRead) {
    make(1, 16);
    write(UFCON, 0x1);
    write(UCON, 0x3c5);  // interrupt mode
    EXPECT_EQ(levels[1], 1) << "no request outside DMA mode";
    receive(3);
    EXPECT_EQ(read(URXH), uint32_t('a'));
    EXPECT_EQ(levels[1], 1) << "a transfer started before the switch to DMA mode must wait";
    write(UCON, 0x33c6);  // DMA mode with a timeout of 3 characters, bytes waiting
    EXPECT_EQ(levels[1], 0);
    EXPECT_EQ(read(URXH), uint32_t('b'));
    EXPECT_EQ(levels[1], 0);
    EXPECT_EQ(read(URXH), uint32_t('c'));
    EXPECT_EQ(levels[1], 1) << "the engine stops at the last byte instead of reading an empty FIFO";
    EXPECT_EQ(read(UINTSP) & 0x2, 0u);
    // Below the trigger level a byte waits for the receive timeout to ask for the engine.
    receive(1);
    EXPECT_EQ(levels[1], 1);
    advance(3 * 1041666);
    EXPECT_EQ(levels[1], 0);
    EXPECT_EQ(read(URXH), uint32_t('d'));
    write(UTRSTAT, 0x8);
    write(UINTP, 0xf);

    // With the timeout on an empty FIFO enabled, the FIFO drained by DMA times out: the driver's cue to collect
    // what the transfer has moved.
    write(UCON, 0x3bc6);
    receive(2);
    advance(3 * 1041666);
    write(UTRSTAT, 0x8);
    write(UINTP, 0xf);
    EXPECT_EQ(read(URXH), uint32_t('e'));
    EXPECT_EQ(read(URXH), uint32_t('f'));
    advance(3 * 1041666 - 1);
    EXPECT_EQ(read(UTRSTAT) & 0x8, 0u);
    advance(1);
    EXPECT_EQ(read(UTRSTAT) & 0x8, 0x8u);
    EXPECT_EQ(read(UINTSP) & 0x1, 0x1u);

    // In DMA mode the trigger level asks for the engine and leaves the driver's interrupt alone.
    write(UTRSTAT, 0x8);
    write(UINTP, 0xf);
    receive(8);
    EXPECT_EQ(levels[1], 0);
    EXPECT_EQ(read(UINTSP) & 0x1, 0u);
    write(UCON, 0x3c5);
    EXPECT_EQ(levels[1], 1);
}

}  // namespace
}  // namespace zova
