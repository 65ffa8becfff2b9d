// The NPCM7xx EMC between system memory and a test back end: the CAM filter and its complement, the stored CRC,
// frame size limits, transmit padding and the transmit and receive switches.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/async/big_lock.h"
#include "base/async/rcu.h"
#include "base/util/error.h"
#include "host/net/net.h"
#include "machine/device/properties.h"
#include "machine/device/resettable.h"
#include "machine/device/sysbus.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memop.h"
#include "machine/memory/mmio.h"
#include "machine/runstate/runstate.h"
#include "tests/unit/hw/net/nic_fixture.h"

namespace zova {
namespace {

// Drives the controller through its registers and through four-word descriptors laid out in guest
// RAM, then checks what it leaves in that RAM, in its status registers and on the wire. The
// fixture programs one CAM address, which the filter test matches frames against. Receive tests
// build the descriptor ring first, then set the filter or length controls and deliver frames from
// the wire; the transmit test queues a descriptor and starts it by writing TSDR.
constexpr hwaddr CAMCMR = 0x00, CAMEN = 0x04, CAM0M = 0x08, CAM0L = 0x0c, TXDLSA = 0x88, RXDLSA = 0x8c, MCMDR = 0x90,
                 TSDR = 0xa0, RSDR = 0xa4, DMARFC = 0xa8, MISTA = 0xb0, MGSTA = 0xb4;
constexpr uint32_t RXON = 1 << 0, ALP = 1 << 1, TXON = 1 << 8;
constexpr hwaddr RAM_BASE = 0x7100'0000;
constexpr size_t RAM_SIZE = 0x10000;

const std::string kMac("\x02\x11\x22\x33\x44\x55", 6);

class Npcm7xxEmcTest : public NicTest {
protected:
    Npcm7xxEmcTest() : NicTest(RAM_SIZE, RAM_BASE) {
        create("npcm7xx-emc");
        // The bytes of kMac, high byte first: 02 11 22 33 fill CAM0M, 44 55 the upper half of
        // CAM0L.
        write(CAM0M, 0x02112233);
        write(CAM0L, 0x44550000);
        write(CAMEN, 1);
    }

    // Callers pass plain RAM offsets; `buffer` and `next` become bus addresses here because the
    // device follows them by DMA.
    void descriptor(uint32_t at, uint32_t w0, uint32_t buffer, uint32_t w2, uint32_t next) {
        const uint32_t words[4] = {w0, uint32_t(RAM_BASE) + buffer, w2, uint32_t(RAM_BASE) + next};
        std::memcpy(ram_.data() + at, words, sizeof words);
    }
    void start_receive() {
        for (uint32_t i = 0; i < 4; i++) {
            // Bit 31 hands the descriptor to the device. For i = 3 the link is 0x100 + 16 * (4 %
            // 4) = 0x100, which closes the ring.
            descriptor(0x100 + 16 * i, 1u << 31, 0x1000 + 0x800 * i, 0, 0x100 + 16 * ((i + 1) % 4));
        }
        write(RXDLSA, uint32_t(RAM_BASE) + 0x100);
        write(MCMDR, RXON);
    }
};

TEST_F(Npcm7xxEmcTest, TheCamFilterAndTheStoredCrc) {
    start_receive();
    write(CAMCMR, 0x14);
    const std::string mine = kMac + std::string(54, 'm');
    const std::string other = std::string("\x02\x00\x00\x00\x00\x01", 6) + std::string(54, 'o');
    deliver(other);
    EXPECT_EQ(word(0x100) >> 30, 2u);  // still the device's
    deliver(mine);
    // The refused frame used up no descriptor, so this one lands in the first: 60 bytes + 4 of CRC
    // = 0x40.
    EXPECT_EQ(word(0x100), 0x00100040u);
    EXPECT_EQ(std::memcmp(ram_.data() + 0x1000, mine.data(), 60), 0);
    // zlib inverts the seed on entry, so ~0u starts the CRC register at zero; a seed of 0 would
    // give a different value.
    const uint32_t crc = uint32_t(crc32(~0u, reinterpret_cast<const uint8_t*>(mine.data()), 60));
    const uint8_t crc_be[4] = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
    EXPECT_EQ(std::memcmp(ram_.data() + 0x1000 + 60, crc_be, 4), 0);
    // Complemented, the outcome turns round.
    write(CAMCMR, 0x1c);
    deliver(mine);
    EXPECT_EQ(word(0x110) >> 30, 2u);
    deliver(other);
    EXPECT_EQ(word(0x110), 0x00100040u);
}

TEST_F(Npcm7xxEmcTest, FrameSizeLimits) {
    start_receive();
    write(CAMCMR, 0x01);
    write(MISTA, 0xffffffff);
    const std::string long_frame = kMac + std::string(1594, 'l');
    deliver(long_frame);
    EXPECT_TRUE(read(MISTA) & (1 << 3));
    EXPECT_EQ(word(0x100) >> 30, 2u);
    write(MCMDR, RXON | ALP);
    deliver(long_frame);
    EXPECT_EQ(word(0x100), (1600u + 4) | 1u << 20 | 1u << 19);
    // The limit counts the CRC: 1600 + 4 = 1604, one byte over.
    write(DMARFC, 1603);
    write(MISTA, 0xffffffff);
    deliver(long_frame);
    EXPECT_TRUE(read(MISTA) & (1 << 8));
}

TEST_F(Npcm7xxEmcTest, TransmitPaddingAndTheSwitches) {
    const std::string frame = kMac + std::string(36, 't');
    std::memcpy(ram_.data() + 0x4000, frame.data(), frame.size());
    descriptor(0x200, 1u << 31 | 1 << 0, 0x4000, uint32_t(frame.size()), 0x210);
    // Bit 31 is clear here, so transmission ends after one frame.
    descriptor(0x210, 0, 0, 0, 0x200);
    write(TXDLSA, uint32_t(RAM_BASE) + 0x200);
    write(TSDR, 1);  // transmit is off
    EXPECT_TRUE(wire_->frames.empty());
    write(MCMDR, TXON);
    write(TSDR, 1);
    ASSERT_EQ(wire_->frames.size(), 1u);
    // 6 + 36 = 42 bytes, padded with 22 zeros to 64.
    EXPECT_EQ(wire_->frames[0], frame + std::string(22, '\0'));
    EXPECT_EQ(word(0x200) >> 31, 0u);
    EXPECT_TRUE(word(0x208) & (1 << 19));
    EXPECT_TRUE(read(MISTA) & (1 << 23));
    write(MCMDR, 0);
    EXPECT_TRUE(read(MGSTA) & (1 << 11));
}

}  // namespace
}  // namespace zova
