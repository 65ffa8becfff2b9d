// The Allwinner EMAC with a test back end: frame images in the receive FIFO with their padding and CRC, the
// receive FIFO's room, the transmit FIFOs and channels, and the PHY.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/async/big_lock.h"
#include "base/util/error.h"
#include "host/net/net.h"
#include "machine/device/resettable.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memop.h"
#include "machine/memory/mmio.h"
#include "machine/runstate/runstate.h"
#include "tests/unit/hw/net/nic_fixture.h"

namespace zova {
namespace {

// Frames pass between a test back end and the EMAC's FIFOs, which the tests work as a guest driver
// would, one 32-bit register access at a time. A received frame becomes an image of two header
// words, the padded data, its CRC and zeros up to a word boundary, and reading RX_IO_DATA consumes
// it in order. For transmit, data words are queued first, then the length is set and the channel
// started.
constexpr hwaddr CTL = 0x00, TX_CTL0 = 0x0c, TX_INS = 0x14, TX_PL0 = 0x18, TX_IO_DATA = 0x24, RX_IO_DATA = 0x4c,
                 RX_FBC = 0x50, INT_STA = 0x58, MAC_MADR = 0x84, MAC_MWTD = 0x88, MAC_MRDD = 0x8c;

class AwEmacTest : public NicTest {
protected:
    AwEmacTest() { create("allwinner-emac"); }

    // Each register read takes the next four bytes out of the FIFO, so count is in words and the
    // bytes cannot be read twice.
    std::string read_words(int count) {
        std::string bytes;
        for (int i = 0; i < count; i++) {
            const uint32_t word = read(RX_IO_DATA);
            bytes.append(reinterpret_cast<const char*>(&word), 4);
        }
        return bytes;
    }
};

uint32_t crc_of(const std::string& bytes) {
    // zlib inverts the starting value, so passing all ones makes the CRC register begin at zero; a
    // start of 0 would give another result.
    return uint32_t(crc32(~0u, reinterpret_cast<const uint8_t*>(bytes.data()), unsigned(bytes.size())));
}

TEST_F(AwEmacTest, FrameImagesArePaddedAndCarryTheirCrc) {
    write(CTL, 1 << 2 | 1 << 1);
    const std::string short_frame(42, 's');
    deliver(short_frame);
    EXPECT_EQ(read(RX_FBC), 1u);
    EXPECT_TRUE(read(INT_STA) & (1 << 8));
    // 18 words are 72 bytes: 8 of header, 42 of data padded to 60, and 4 of CRC. The length in the
    // header, 64, includes the CRC.
    const std::string image = read_words(18);
    uint32_t header[2];
    std::memcpy(header, image.data(), 8);
    EXPECT_EQ(header[0], 0x0143414du);
    EXPECT_EQ(header[1], 64u | 1u << 23);
    const std::string padded = short_frame + std::string(18, '\0');
    EXPECT_EQ(image.substr(8, 60), padded);
    uint32_t crc;
    std::memcpy(&crc, image.data() + 68, 4);
    EXPECT_EQ(crc, crc_of(padded));
    EXPECT_EQ(read(RX_FBC), 0u);

    const std::string odd(61, 'o');
    deliver(odd);
    // 61 bytes and the CRC make 65, rounded up to 68, or 17 words after the header. The CRC
    // therefore starts off a word boundary and three zero bytes follow it.
    const std::string second = read_words(2 + 17);
    std::memcpy(header, second.data(), 8);
    EXPECT_EQ(header[1] & 0xffff, 65u);
    std::memcpy(&crc, second.data() + 8 + 61, 4);
    EXPECT_EQ(crc, crc_of(odd));
    EXPECT_EQ(second.substr(8 + 65), std::string(3, '\0'));
    // Nothing stored: zero.
    EXPECT_EQ(read(RX_IO_DATA), 0u);
}

TEST_F(AwEmacTest, AFullFifoRefusesUntilAFrameIsRead) {
    write(CTL, 1 << 2);
    const std::string big(1514, 'b');
    int stored = 0;
    // The first refused frame ends the loop, and the limit of 64 ends it if none is refused.
    while (deliver(big) > 0 && stored < 64) {
        stored++;
    }
    // 32768 bytes take 21 images of 1528 bytes; then fewer than 1532 are free.
    EXPECT_EQ(read(RX_FBC), 21u);
    // 1514 bytes, 4 of CRC and 8 of header are 1526, rounded up to 1528. Taking one whole image
    // out makes room for the refused frame, so the count returns to 21.
    read_words(1528 / 4);
    EXPECT_EQ(read(RX_FBC), 21u);  // the waiting frame came in
    write(RX_FBC, 0);
    EXPECT_EQ(read(RX_FBC), 0u);
}

TEST_F(AwEmacTest, TransmitChannelsAndThePhy) {
    write(CTL, 1 << 1);
    write(TX_INS, 2);
    // Channel number 2 is not kept, so the data below goes to channel 0.
    EXPECT_EQ(read(TX_INS), 0u);
    // 64 bytes, a multiple of four, so the word copies never run past the end.
    const std::string frame = std::string(6, '\xff') + std::string(58, 'x');
    for (size_t i = 0; i < frame.size(); i += 4) {
        uint32_t word;
        std::memcpy(&word, frame.data() + i, 4);
        write(TX_IO_DATA, word);
    }
    write(TX_PL0, 70);  // more than the FIFO holds: what is there goes
    write(TX_CTL0, 1);
    EXPECT_EQ(wire_->frames, std::vector<std::string>{frame});
    EXPECT_TRUE(read(INT_STA) & 1);

    // The PHY address goes above bit 8 and the register number below. Address 1 has no PHY and
    // reads as all ones.
    write(MAC_MADR, 0 << 8 | 3);
    EXPECT_EQ(read(MAC_MRDD), 0x8201u);
    write(MAC_MADR, 0 << 8 | 1);
    EXPECT_EQ(read(MAC_MRDD), 0x786cu);
    write(MAC_MADR, 1 << 8 | 1);
    EXPECT_EQ(read(MAC_MRDD), 0xffffu);
    write(MAC_MADR, 0 << 8 | 4);
    write(MAC_MWTD, 0x1e1);
    EXPECT_EQ(read(MAC_MRDD), 0x1e1u);
}

}  // namespace
}  // namespace zova
