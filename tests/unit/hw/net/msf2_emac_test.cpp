// The SmartFusion2 MAC between guest memory and a test back end: the address filter, receive descriptors and
// their counts, transmit chains with loopback, and the PHY behind MII.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/async/big_lock.h"
#include "base/async/rcu.h"
#include "base/util/error.h"
#include "base/zom/property.h"
#include "host/net/net.h"
#include "machine/device/resettable.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memop.h"
#include "machine/memory/mmio.h"
#include "machine/runstate/runstate.h"
#include "tests/unit/hw/net/nic_fixture.h"

namespace zova {
namespace {

// Drives the MAC as a guest would: a test lays out descriptors and frames in ram_, writes the
// registers, and reads the outcome from the status registers, ram_ and wire_->frames. A frame for
// kMac is taken only after start_receive and a matching station address. A transmit chain must be
// complete in ram_ before DMA_TX_CTL is written, and the checks follow directly, without waiting.
constexpr hwaddr CFG1 = 0x000, MII_CMD = 0x024, MII_ADDR = 0x028, MII_STS = 0x030, STA1 = 0x040, STA2 = 0x044,
                 FIFO_CFG4 = 0x058, FIFO_CFG5 = 0x05c, DMA_TX_CTL = 0x180, DMA_TX_DESC = 0x184, DMA_TX_STATUS = 0x188,
                 DMA_RX_CTL = 0x18c, DMA_RX_DESC = 0x190, DMA_RX_STATUS = 0x194;
// Bit 31 of a descriptor's size word. On receive it marks a buffer the MAC may fill; on transmit
// it marks a descriptor with nothing to send.
constexpr uint32_t EMPTY = 1u << 31;
constexpr size_t RAM_SIZE = 0x10000;

class Msf2EmacTest : public NicTest {
protected:
    Msf2EmacTest() : NicTest(RAM_SIZE) {
        create("msf2-emac",
               [this](SysBusDevice* d) { object_property_set_link(d, "ahb-bus", &ram_region_, &error_abort); });
    }

    void descriptor(uint32_t at, uint32_t buffer, uint32_t size, uint32_t next) {
        const uint32_t words[3] = {buffer, size, next};
        std::memcpy(ram_.data() + at, words, sizeof words);
    }
    void start_receive() {
        // Four descriptors 12 bytes apart, from 0x100 to 0x124. The last one links to 0x130, which
        // is never made EMPTY, so a fifth frame has nowhere to go.
        for (uint32_t i = 0; i < 4; i++) {
            descriptor(0x100 + 12 * i, 0x1000 + 0x800 * i, EMPTY, 0x100 + 12 * (i + 1));
        }
        write(CFG1, 1 << 2 | 1 << 0);
        write(DMA_RX_DESC, 0x100);
        write(DMA_RX_CTL, 1);
    }
    uint32_t received() { return (read(DMA_RX_STATUS) >> 16) & 0xff; }
};

// The length is given because the address holds zero bytes, at which a plain C string would end.
const std::string kMac("\x02\x00\x00\x00\x00\x07", 6);

TEST_F(Msf2EmacTest, TheFilterAndTheReceiveCounts) {
    start_receive();
    const std::string payload(54, 'p');
    // The station address is zero until the guest sets it.
    deliver(kMac + payload);
    EXPECT_EQ(received(), 0u);
    // The address goes in from the top byte down: STA1 takes 02 00 00 00 and the upper half of
    // STA2 takes 00 07.
    write(STA1, 0x02000000);
    write(STA2, 0x00070000);
    deliver(kMac + payload);
    EXPECT_EQ(received(), 1u);
    // The size word now holds the frame length, 6 + 54 = 60, with EMPTY clear.
    EXPECT_EQ(word(0x104), 60u);
    EXPECT_EQ(std::memcmp(ram_.data() + 0x1000, (kMac + payload).data(), 60), 0);

    const std::string broadcast(6, '\xff');
    write(FIFO_CFG4, 1 << 9);
    write(FIFO_CFG5, 0);
    deliver(broadcast + payload);
    EXPECT_EQ(received(), 1u);
    write(FIFO_CFG5, 1 << 9);
    deliver(broadcast + payload);
    EXPECT_EQ(received(), 2u);
    // Two acknowledgements take the count and the received bit away.
    write(DMA_RX_STATUS, 1);
    // Each write of 1 takes one frame off the count of two, and bit 0 stays set until none is
    // left.
    EXPECT_TRUE(read(DMA_RX_STATUS) & 1);
    write(DMA_RX_STATUS, 1);
    EXPECT_EQ(read(DMA_RX_STATUS) & 0xff0001, 0u);

    // Without an empty descriptor the receiver stops and reports the overflow.
    deliver(kMac + payload);
    deliver(kMac + payload);
    EXPECT_EQ(received(), 2u);
    // Four accepted frames have used the four descriptors; the refused ones used none.
    deliver(kMac + payload);
    EXPECT_EQ(read(DMA_RX_CTL) & 1, 0u);
    EXPECT_TRUE(read(DMA_RX_STATUS) & (1 << 2));
}

TEST_F(Msf2EmacTest, TransmitChainsAndLoopback) {
    const std::string one = kMac + std::string(60, '1'), two = kMac + std::string(80, '2');
    std::memcpy(ram_.data() + 0x4000, one.data(), one.size());
    std::memcpy(ram_.data() + 0x5000, two.data(), two.size());
    descriptor(0x300, 0x4000, uint32_t(one.size()), 0x30c);
    descriptor(0x30c, 0x5000, uint32_t(two.size()), 0x318);
    descriptor(0x318, 0, EMPTY, 0);
    write(CFG1, 1);
    write(DMA_TX_DESC, 0x300);
    write(DMA_TX_CTL, 1);
    EXPECT_EQ(wire_->frames, (std::vector<std::string>{one, two}));
    EXPECT_TRUE(word(0x304) & EMPTY);
    EXPECT_EQ(read(DMA_TX_STATUS), 2u << 16 | 1 << 1 | 1 << 0);
    EXPECT_EQ(read(DMA_TX_CTL) & 1, 0u);
    // The register keeps the start of the chain, so the loopback run below can restart without
    // writing it again.
    EXPECT_EQ(read(DMA_TX_DESC), 0x300u);

    // Looped back into its own receive path.
    start_receive();
    write(STA1, 0x02000000);
    write(STA2, 0x00070000);
    write(CFG1, 1 << 8 | 1 << 2 | 1);
    // Only this descriptor is made ready again. The one at 0x30c still has the EMPTY bit from the
    // first run and ends the chain after one frame.
    descriptor(0x300, 0x4000, uint32_t(one.size()), 0x30c);
    write(DMA_TX_CTL, 1);
    EXPECT_EQ(wire_->frames.size(), 2u);
    EXPECT_EQ(received(), 1u);
}

TEST_F(Msf2EmacTest, ThePhyAnswersAtOneAddressOnly) {
    const uint32_t expected[][2] = {{0, 0x1140}, {1, 0x796c}, {2, 0x0022}, {3, 0x1550}, {4, 0x01e1}, {5, 0xcde1}};
    for (const auto& [reg, value] : expected) {
        // The PHY address sits above bit 8 and the register number below it, so 0x101 is register
        // 1 of PHY 1.
        write(MII_ADDR, 1 << 8 | reg);
        write(MII_CMD, 1);
        EXPECT_EQ(read(MII_STS), value) << reg;
    }
    write(MII_ADDR, 2 << 8 | 1);
    write(MII_CMD, 1);
    EXPECT_EQ(read(MII_STS), 0xffffu);
}

TEST(Msf2Emac, TheBusIsRequired) {
    // The fixture would set the link, so this test takes the lock and creates the device itself.
    BigLockGuard lock;
    SysBusDevice* dev = sysbus_new("msf2-emac");
    LocalError err;
    EXPECT_FALSE(sysbus_realize_and_unref(dev, err.out()));
    EXPECT_STREQ(err.message(), "MSS_EMAC 'ahb-bus' link not set");
}

}  // namespace
}  // namespace zova
