// The i.MX FEC and ENET between system memory and a test back end: receive across buffers with the CRC at the
// end, transmit and its enable, the PHY behind MMFR, and the registers the variants refuse.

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

// Runs the network controller against a small RAM at RAM_BASE that holds both the descriptor rings
// and the frame buffers. A test lays out descriptors with bd(), points the ring register at them,
// sets ETHEREN and only then writes RDAR or TDAR to start the ring. Frames go in through deliver()
// and come out in the wire's list, and the results are read back from the descriptors, the buffers
// and EIR. The parameter is the device's type name, so the shared tests run on both variants,
// while the truncation test runs on the ENET alone.
constexpr hwaddr EIR = 0x004, RDAR = 0x010, TDAR = 0x014, ECR = 0x024, MMFR = 0x040, PAUR = 0x0e8, TDSR1 = 0x164,
                 RDSR = 0x180, TDSR = 0x184, MRBR = 0x188;
constexpr uint32_t ETHEREN = 1 << 1;
// Bit 15 hands a descriptor to the card in both directions: an empty buffer on receive, a frame
// ready to send on transmit. The card clears it when it is done.
constexpr uint16_t E = 1 << 15, W = 1 << 13, L = 1 << 11;
constexpr uint32_t RXB = 1u << 24, RXF = 1u << 25, TXF = 1u << 27;
constexpr hwaddr RAM_BASE = 0x7200'0000;
constexpr size_t RAM_SIZE = 0x10000;

class ImxFecTest : public NicTest, public testing::WithParamInterface<const char*> {
protected:
    ImxFecTest() : NicTest(RAM_SIZE, RAM_BASE) { create(GetParam()); }

    // Writes an 8-byte descriptor: length, flags, then the buffer's bus address. `at` and `buffer`
    // are offsets into the RAM; only the stored pointer has RAM_BASE added.
    void bd(uint32_t at, uint16_t length, uint16_t flags, uint32_t buffer) {
        const uint16_t head[2] = {length, flags};
        const uint32_t data = uint32_t(RAM_BASE) + buffer;
        std::memcpy(ram_.data() + at, head, 4);
        std::memcpy(ram_.data() + at + 4, &data, 4);
    }
    uint16_t half(uint32_t at) {
        uint16_t value;
        std::memcpy(&value, ram_.data() + at, 2);
        return value;
    }
};

TEST_P(ImxFecTest, ReceiveAcrossBuffersWithTheCrcLast) {
    EXPECT_EQ(read(PAUR) & 0xffff, 0x8808u);
    for (uint32_t i = 0; i < 4; i++) {
        // Only the fourth descriptor has W, which ends the ring there.
        bd(0x100 + 8 * i, 0, E | (i == 3 ? W : 0), 0x1000 + 0x100 * i);
    }
    write(RDSR, uint32_t(RAM_BASE) + 0x100);
    // With 64-byte buffers the 100 bytes and their 4 of CRC take two descriptors, 64 + 40, and
    // only the second carries L.
    write(MRBR, 64);
    write(ECR, ETHEREN);
    write(RDAR, 1);
    EXPECT_NE(read(RDAR), 0u);

    std::string frame(100, 'f');
    for (size_t i = 0; i < frame.size(); i++) {
        frame[i] = char(i);
    }
    deliver(frame);
    EXPECT_EQ(half(0x100), 64);
    EXPECT_EQ(half(0x102) & (E | L), 0);
    EXPECT_EQ(half(0x108), 40);
    EXPECT_EQ(half(0x10a) & (E | L), L);
    EXPECT_EQ(read(EIR) & (RXB | RXF), RXB | RXF);
    const uint32_t crc = uint32_t(crc32(~0u, reinterpret_cast<const uint8_t*>(frame.data()), 100));
    // The CRC is stored high byte first, directly after the last 36 data bytes.
    const uint8_t crc_be[4] = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
    EXPECT_EQ(std::memcmp(ram_.data() + 0x1000, frame.data(), 64), 0);
    EXPECT_EQ(std::memcmp(ram_.data() + 0x1100, frame.data() + 64, 36), 0);
    EXPECT_EQ(std::memcmp(ram_.data() + 0x1100 + 36, crc_be, 4), 0);
    // An image ending two bytes into a descriptor: only CRC bytes there.
    deliver(frame.substr(0, 62));
    // The two descriptors left from the first frame take these 66 bytes: the third gets 62 of data
    // and 2 of CRC, the fourth the last 2.
    EXPECT_EQ(half(0x118), 2);
    EXPECT_EQ(half(0x11a) & L, L);
}

TEST_P(ImxFecTest, TransmitNeedsTheEnable) {
    const std::string frame(80, 't');
    std::memcpy(ram_.data() + 0x2000, frame.data(), frame.size());
    bd(0x200, 80, E | W | L, 0x2000);
    write(TDSR, uint32_t(RAM_BASE) + 0x200);
    // With the card disabled the request is dropped, not remembered: TDAR reads zero and the
    // descriptor stays ready, so TDAR has to be written again after the enable.
    write(TDAR, 1);
    EXPECT_TRUE(wire_->frames.empty());
    EXPECT_EQ(read(TDAR), 0u);
    write(ECR, ETHEREN);
    write(TDAR, 1);
    EXPECT_EQ(wire_->frames, std::vector<std::string>{frame});
    EXPECT_EQ(half(0x202) & E, 0);
    EXPECT_TRUE(read(EIR) & TXF);
    EXPECT_EQ(read(TDAR), 0u);
}

TEST_P(ImxFecTest, ThePhyBehindMmfr) {
    // Bit 29 selects a read, with the PHY address from bit 23 and the register from bit 18; the
    // result is in the low half of MMFR as soon as the write returns.
    auto phy_read = [this](uint32_t phy, uint32_t reg) {
        write(MMFR, 1u << 29 | phy << 23 | reg << 18);
        return read(MMFR) & 0xffff;
    };
    EXPECT_EQ(phy_read(0, 2), 0x0007u);
    EXPECT_EQ(phy_read(0, 3), 0xc0d1u);
    EXPECT_EQ(phy_read(0, 1), 0x782du);
    // No PHY answers at address 1, so the read gives all ones.
    EXPECT_EQ(phy_read(1, 1), 0xffffu);
    // The interrupt register clears when read; the status register takes no writes.
    EXPECT_NE(phy_read(0, 29), 0u);
    EXPECT_EQ(phy_read(0, 29), 0u);
    write(MMFR, 1u << 28 | 0 << 23 | 1 << 18 | 0);
    EXPECT_EQ(phy_read(0, 1), 0x782du);
    // With bit 29 clear this is taken as a write even without bit 28. Register 4 does not take
    // every bit: 0xffff reads back without bits 9, 12, 14 and 15.
    write(MMFR, 0u << 23 | 4 << 18 | 0xffff);
    EXPECT_EQ(phy_read(0, 4), 0x2dffu);
}

INSTANTIATE_TEST_SUITE_P(Variants, ImxFecTest, testing::Values("imx.fec", "imx.enet"));

// A suite of its own, so that its test can be instantiated for the ENET only; the tests of
// ImxFecTest are not repeated under it.
class ImxEnetTest : public ImxFecTest {};

TEST_P(ImxEnetTest, ATruncationLengthShorterThanTheCrcCutsNothing) {
    constexpr hwaddr FTRL = 108 * 4, RACC = 113 * 4;
    constexpr uint32_t EN1588 = 1 << 4, SHIFT16 = 1 << 7;
    const std::string frame(60, 'e');
    // FTRL below the 4 CRC bytes leaves no room for a cut frame, with or without the two bytes of SHIFT16: the
    // image is stored whole.
    for (uint32_t ftrl : {0u, 3u}) {
        for (uint32_t racc : {0u, SHIFT16}) {
            SCOPED_TRACE(testing::Message() << "FTRL " << ftrl << " RACC " << racc);
            // Each round starts from a cleared buffer and a descriptor that is empty again;
            // otherwise the frame left by the round before could pass the comparison.
            std::memset(ram_.data() + 0x1000, 0, 0x100);
            bd(0x100, 0, E | W, 0x1000);
            write(RDSR, uint32_t(RAM_BASE) + 0x100);
            write(MRBR, 0x100);
            write(FTRL, ftrl);
            write(RACC, racc);
            write(ECR, ETHEREN | EN1588);
            write(RDAR, 1);
            deliver(frame);
            // 60 bytes and the CRC make 64; SHIFT16 puts two bytes in front, which count in the
            // length and move the data to offset 2.
            EXPECT_EQ(half(0x100), racc ? 66 : 64);
            EXPECT_EQ(std::memcmp(ram_.data() + 0x1000 + (racc ? 2 : 0), frame.data(), frame.size()), 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Enhanced, ImxEnetTest, testing::Values("imx.enet"));

TEST(ImxEnet, TheSecondRingNeedsTwoRings) {
    BigLockGuard lock;
    SysBusDevice* dev = sysbus_new("imx.enet");
    EXPECT_TRUE(sysbus_realize(dev, &error_abort));
    resettable_reset(dev, RESET_TYPE_COLD);
    MemoryRegion* mr = sysbus_mmio_get_region(dev, 0);
    memory_region_io_write(mr, TDSR1, 0x1000, MO_32, MEMTXATTRS_UNSPECIFIED);
    // Starts nonzero so that the zero expected below must come from the read.
    uint64_t value = 1;
    memory_region_io_read(mr, TDSR1, &value, MO_32, MEMTXATTRS_UNSPECIFIED);
    EXPECT_EQ(value, 0u);
    // Unparenting takes the device out of the object tree; the reference from sysbus_new is still
    // held here and is dropped separately.
    object_unparent(dev);
    object_unref(dev);
}

}  // namespace
}  // namespace zova
