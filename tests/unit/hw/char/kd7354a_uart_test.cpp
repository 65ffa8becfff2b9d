// The KD7354A UART's receive FIFO: the room it reports, a break when it is full, and its saved positions.

#include <gtest/gtest.h>

#include <string>

#include "base/util/error.h"
#include "host/chardev/char.h"
#include "host/chardev/char_fe.h"
#include "host/chardev/char_prop.h"
#include "hw/char/kd7354a_uart.h"
#include "schema/char.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/hw/timer/timer_fixture.h"
#include "tests/unit/machine/device/register_sweep.h"

namespace zova {
namespace {

constexpr hwaddr RXD = 0x04, STS0 = 0x08, STS1 = 0x0c, IEN = 0x10;
constexpr uint32_t STS0_RX_OVERRUN = 1u << 4, STS0_BREAK = 1u << 7, STS0_RX_TIMEOUT = 1u << 13, IEN_BREAK = 1u << 7,
                   IEN_TIMEOUT = 1u << 13;

class Kd7354aUartTest : public SocTimerTest {
protected:
    Kd7354aUartTest() {
        static int serial;
        id = "kd7354a-uart-test" + std::to_string(serial++);
        zmp_chardev_add(id, {.type = CHARDEV_BACKEND_KIND_RINGBUF, .u = ChardevRingbuf{{}, 64}}, &error_abort);
        chr = zova_chr_find(id);
        create(TYPE_KD7354A_UART, 1, [&](SysBusDevice* d) { zdev_prop_set_chr(d, "chardev", chr); });
    }
    std::string id;
    Chardev* chr = nullptr;
};

TEST_F(Kd7354aUartTest, AFullReceiveFifoKeepsItsBytesAndABreakWithoutRoomOverruns) {
    // Sixteen slots hold fifteen bytes: a full FIFO must not look empty.
    ASSERT_EQ(zova_chr_be_can_write(chr), 15);
    const std::string sent = "abcdefghijklmno";
    zova_chr_be_write(chr, reinterpret_cast<const uint8_t*>(sent.data()), int(sent.size()));
    EXPECT_EQ(zova_chr_be_can_write(chr), 0);
    EXPECT_EQ(read(STS1) & 0x7f, 15u);
    write(IEN, IEN_BREAK);
    zova_chr_be_event(chr, CHAR_EVENT_BREAK);
    EXPECT_EQ(read(STS0) & (STS0_RX_OVERRUN | STS0_BREAK), STS0_RX_OVERRUN | STS0_BREAK);
    EXPECT_EQ(read(STS1) & 0x7f, 15u);
    std::string got;
    for (size_t i = 0; i < sent.size(); i++) {
        got += char(read(RXD));
    }
    EXPECT_EQ(got, sent);
    EXPECT_EQ(read(STS1) & 0x7f, 0u);
}

TEST_F(Kd7354aUartTest, SavedFifoPositionsMustLieInsideTheFifo) {
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    std::vector<uint8_t> bytes = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
    bytes.push_back(0);  // no subsections
    // The receive FIFO comes first: its write and read positions, then its bytes.
    struct Case {
        uint32_t sp;
        uint32_t rp;
        bool accepted;
    };
    const Case cases[] = {{0, 0, true}, {15, 3, true}, {16, 0, false}, {0, 16, false}, {0xffffffff, 0, false}};
    for (const Case& c : cases) {
        std::vector<uint8_t> damaged = bytes;
        for (int i = 0; i < 4; i++) {
            damaged[size_t(i)] = uint8_t(c.sp >> (24 - 8 * i));
            damaged[size_t(4 + i)] = uint8_t(c.rp >> (24 - 8 * i));
        }
        const int ret = load_bytes(damaged, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, 1); });
        EXPECT_EQ(ret == 0, c.accepted) << "sp " << c.sp << " rp " << c.rp;
    }
}

TEST_F(Kd7354aUartTest, ResetLowersTheLineAndDropsTheReceiveTimeout) {
    write(0x1c, 3u << 9);  // a timeout of three characters
    write(IEN, IEN_TIMEOUT);
    EXPECT_EQ(levels[0], 1);  // the reset status is not zero
    const uint8_t c = 'x';
    zova_chr_be_write(chr, &c, 1);
    device_cold_reset(dev);
    EXPECT_EQ(levels[0], 0);
    // The timeout set for the dropped byte must not come once the guest enables timeouts again.
    write(IEN, IEN_TIMEOUT);
    advance(10 * 1041666);
    EXPECT_EQ(read(STS0) & STS0_RX_TIMEOUT, 0u);
}

// Every word and every byte, with a character backend taking what is sent; the lines as they end.
TEST_F(Kd7354aUartTest, EveryRegister) {
    for (const auto& [access, expected] :
         {std::pair{4u, 0x86c8d92f7486b9d8ull}, std::pair{1u, 0x762c637f6f87dd23ull}}) {
        std::string text = register_sweep_transcript({
            .size = 0x44,
            .step = access,
            .access = access,
            .read = [this](hwaddr offset, unsigned size) { return uint64_t(read(offset, size)); },
            .write = [this](hwaddr offset, uint64_t value, unsigned size) { write(offset, uint32_t(value), size); },
            .reset = [this] { device_cold_reset(dev); },
        });
        text += std::to_string(levels[0]);
        EXPECT_EQ(register_sweep_digest(text), expected) << access;
    }
}

// CTRL0 and the clock dividers only gain bits: the same bits written twice stay set, which a sweep of zeros and
// ones cannot tell from a toggle.
TEST_F(Kd7354aUartTest, ControlAndDividerWritesOnlyGainBits) {
    for (hwaddr offset : {0x18, 0x24, 0x28}) {
        SCOPED_TRACE(offset);
        const uint32_t before = read(offset, 4);
        write(offset, 0x100, 4);
        write(offset, 0x100, 4);
        write(offset, 0x001, 4);
        EXPECT_EQ(read(offset, 4), before | 0x101u);
    }
}

}  // namespace
}  // namespace zova
