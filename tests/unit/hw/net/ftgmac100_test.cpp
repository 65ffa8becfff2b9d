// The FTGMAC100 between system memory and a test back end: receive into one or two buffers with the FCS last,
// the broadcast filter, transmit with VLAN insertion, the software reset, the descriptor size check, and the PHY
// through the MAC's MDIO register and through the Aspeed MII controller.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/async/big_lock.h"
#include "base/async/rcu.h"
#include "base/util/error.h"
#include "base/zom/property.h"
#include "host/net/net.h"
#include "machine/device/properties.h"
#include "machine/device/resettable.h"
#include "machine/device/sysbus.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memop.h"
#include "machine/memory/mmio.h"
#include "machine/runstate/runstate.h"
#include "tests/unit/hw/net/nic_fixture.h"
#include "tests/unit/machine/device/register_sweep.h"

namespace zova {
namespace {

constexpr hwaddr ISR = 0x00, MAC_MADR = 0x08, MAC_LADR = 0x0c, NPTXPD = 0x18, NPTXR_BADR = 0x20, RXR_BADR = 0x24,
                 DBLAC = 0x38, RBSR = 0x4c, MACCR = 0x50, PHYCR = 0x60, PHYDATA = 0x64;
constexpr uint32_t RX_ON = (1u << 1) | (1u << 3), TX_ON = (1u << 0) | (1u << 2), BROADPKT = 1u << 17;
constexpr uint32_t OWN = 1u << 31, FRS = 1u << 29, LRS = 1u << 28, EDO = 1u << 30;
constexpr hwaddr RAM_BASE = 0x7300'0000;
constexpr size_t RAM_SIZE = 0x10000;

class Ftgmac100Test : public NicTest {
protected:
    Ftgmac100Test() : NicTest(RAM_SIZE, RAM_BASE) {
        create("ftgmac100", [](SysBusDevice* d) { zdev_prop_set_bit(d, "aspeed", true); });
        write(MAC_MADR, 0x5254);
        write(MAC_LADR, 0x00123456);
    }
    ~Ftgmac100Test() override {
        if (mii_) {
            object_unparent(mii_);
            object_unref(mii_);
        }
    }

    void desc(uint32_t at, uint32_t des0, uint32_t des1, uint32_t buffer) {
        const uint32_t words[4] = {des0, des1, 0, uint32_t(RAM_BASE) + buffer};
        std::memcpy(ram_.data() + at, words, 16);
    }
    static std::string frame_to(const std::string& mac, size_t size) {
        std::string frame = mac + std::string("\x02\x00\x00\x00\x00\x01\x08\x00", 8);
        while (frame.size() < size) {
            frame += char(frame.size());
        }
        return frame;
    }
    static std::string fcs(const std::string& frame) {
        const uint32_t crc = uint32_t(crc32(~0u, reinterpret_cast<const uint8_t*>(frame.data()), uInt(frame.size())));
        return {char(crc >> 24), char(crc >> 16), char(crc >> 8), char(crc)};
    }

    SysBusDevice* mii_ = nullptr;
};

const std::string OUR_MAC("\x52\x54\x00\x12\x34\x56", 6);

TEST_F(Ftgmac100Test, ReceiveWithTheFcsAndTheFilter) {
    for (uint32_t i = 0; i < 4; i++) {
        desc(0x100 + 16 * i, i == 3 ? EDO : 0, 0, 0x1000 + 0x100 * i);
    }
    write(RXR_BADR, uint32_t(RAM_BASE) + 0x100);
    write(MACCR, RX_ON);

    const std::string frame = frame_to(OUR_MAC, 60);
    deliver(frame);
    EXPECT_EQ(word(0x100), OWN | FRS | LRS | 64u);
    EXPECT_EQ(std::memcmp(ram_.data() + 0x1000, (frame + fcs(frame)).data(), 64), 0);
    EXPECT_EQ(read(ISR) & 0x3, 0x3u);

    // Buffers of 32 bytes: the FCS follows the data in the second.
    write(RBSR, 32);
    deliver(frame);
    EXPECT_EQ(word(0x110), OWN | FRS | 32u);
    EXPECT_EQ(word(0x120), OWN | LRS | 32u);
    EXPECT_EQ(std::memcmp(ram_.data() + 0x1200, (frame.substr(32) + fcs(frame)).data(), 32), 0);

    // A broadcast is dropped until the MAC takes them, then marked.
    write(RBSR, 0x640);
    const std::string broadcast = frame_to(std::string(6, '\xff'), 60);
    deliver(broadcast);
    EXPECT_EQ(word(0x130), EDO);
    write(MACCR, RX_ON | BROADPKT);
    deliver(broadcast);
    EXPECT_EQ(word(0x130), EDO | OWN | FRS | LRS | (1u << 17) | 64u);

    // The software reset keeps only bits 9 and 19.
    write(MACCR, 0x00080201 | 0x80000000);
    EXPECT_EQ(read(MACCR), 0x00080200u);
    EXPECT_EQ(read(RBSR), 0u);  // not readable
    EXPECT_EQ(read(DBLAC), 0x00022f00u);
}

TEST_F(Ftgmac100Test, ReceiveIntoARingThatIgnoresItsWriteBackEnds) {
    // One descriptor that always reads free and ends the ring, in memory that drops writes; with a buffer size of
    // 0 no descriptor takes a byte of the frame.
    static constexpr MemoryRegionOps rom_ops{
        .read = [](void*, hwaddr offset, unsigned) -> uint64_t { return offset == 0 ? EDO : 0; },
        .write = [](void*, hwaddr, uint64_t, unsigned) {},
        .endianness = DEVICE_ENDIAN_LITTLE,
    };
    MemoryRegion rom;
    memory_region_init_with_ops(&rom, nullptr, &rom_ops, nullptr, "ignored-write-back", 16);
    memory_region_attach_subregion(system_address_space.root, RAM_BASE + RAM_SIZE, &rom);
    write(RXR_BADR, uint32_t(RAM_BASE + RAM_SIZE));
    write(RBSR, 0);
    write(MACCR, RX_ON);
    write(ISR, 0xffffffff);
    deliver(frame_to(OUR_MAC, 60));
    EXPECT_EQ(read(ISR) & (1u << 2), 1u << 2);  // no receive buffer
    memory_region_del_subregion(system_address_space.root, &rom);
    rcu_drain_callbacks();
    object_unparent(&rom);
}

TEST_F(Ftgmac100Test, TransmitWithVlanInsertion) {
    const std::string frame = frame_to(std::string("\x02\x00\x00\x00\x00\x02", 6), 60);
    std::memcpy(ram_.data() + 0x2000, frame.data(), 40);
    std::memcpy(ram_.data() + 0x2100, frame.data() + 40, 20);
    desc(0x200, OWN | FRS | 40, (1u << 16) | 0x0123 | (1u << 30), 0x2000);
    desc(0x210, OWN | LRS | EDO | 20, 0, 0x2100);
    write(NPTXR_BADR, uint32_t(RAM_BASE) + 0x200);
    write(MACCR, TX_ON);
    write(NPTXPD, 1);
    ASSERT_EQ(wire_->frames.size(), 1u);
    const std::string& sent = wire_->frames[0];
    ASSERT_EQ(sent.size(), 64u);
    EXPECT_EQ(sent.substr(12, 4), std::string("\x81\x00\x01\x23", 4));
    EXPECT_EQ(sent.substr(16), frame.substr(12));
    EXPECT_EQ(word(0x200) & OWN, 0u);
    EXPECT_EQ(read(ISR) & 0x70, 0x70u);  // sent, the descriptor's interrupt, the ring exhausted

    write(DBLAC, 0x00012f00);  // 8-byte transmit descriptors
    EXPECT_EQ(read(DBLAC), 0x00022f00u);
}

TEST_F(Ftgmac100Test, PhyThroughMdio) {
    write(PHYCR, (2u << 21) | (1u << 26));  // old interface: read register 2
    EXPECT_EQ(read(PHYDATA) >> 16, 0x001cu);
    EXPECT_EQ(read(PHYCR) & (1u << 26), 0u);

    mii_ = sysbus_new("aspeed-mmi");
    object_property_set_link(mii_, "nic", dev_, &error_abort);
    ASSERT_TRUE(sysbus_realize(mii_, &error_abort));
    resettable_reset(mii_, RESET_TYPE_COLD);
    MemoryRegion* mii = sysbus_mmio_get_region(mii_, 0);
    EXPECT_EQ(read_in(mii, 0x4), 0x10000u);  // idle
    write_in(mii, 0x0, (1u << 31) | (1u << 28) | (2u << 26) | (3u << 16));
    EXPECT_EQ(read_in(mii, 0x4), 0x10000u | 0xc915u);
    EXPECT_EQ(read_in(mii, 0x0) >> 31, 0u);
    // Writing the control register resets the PHY.
    write_in(mii, 0x0, (1u << 31) | (1u << 28) | (1u << 26) | (0u << 16) | 0x8000);
    write_in(mii, 0x0, (1u << 31) | (1u << 28) | (2u << 26) | (0u << 16));
    EXPECT_EQ(read_in(mii, 0x4) & 0xffff, 0x1140u);
}

// The Aspeed MII controller's two words in words, and in the sizes it refuses.
TEST_F(Ftgmac100Test, AspeedMiiEveryRegister) {
    mii_ = sysbus_new("aspeed-mmi");
    object_property_set_link(mii_, "nic", dev_, &error_abort);
    ASSERT_TRUE(sysbus_realize(mii_, &error_abort));
    resettable_reset(mii_, RESET_TYPE_COLD);
    for (const auto& [access, digest] : {std::pair{4u, 0x8a8f4e8957049acaull}, std::pair{2u, 0x5b3962903f781821ull},
                                         std::pair{1u, 0x98c391df183dd09dull}}) {
        const std::string text = register_sweep_transcript({
            .size = 8,
            .step = access,
            .access = access,
            .region = sysbus_mmio_get_region(mii_, 0),
            .reset = [this] { resettable_reset(mii_, RESET_TYPE_COLD); },
        });
        EXPECT_EQ(register_sweep_digest(text), digest) << access;
    }
}

}  // namespace
}  // namespace zova
