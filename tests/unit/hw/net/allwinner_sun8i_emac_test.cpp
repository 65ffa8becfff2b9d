// The sun8i EMAC between guest memory and a test back end: receive descriptors with their counts and flags,
// frames across descriptors, small buffers skipped, transmit chains, and the PHY.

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

constexpr hwaddr INT_STA = 0x08, TX_CTL1 = 0x14, TX_DESC_LIST = 0x20, RX_CTL0 = 0x24, RX_DESC_LIST = 0x34,
                 MII_CMD = 0x48, MII_DATA = 0x4c, TX_CUR_BUF = 0xb8;
constexpr uint32_t OWN = 1u << 31, FIRST = 1 << 9, LAST = 1 << 8;
constexpr size_t RAM_SIZE = 0x20000;

class Sun8iEmacTest : public NicTest {
protected:
    Sun8iEmacTest() : NicTest(RAM_SIZE) {
        create("allwinner-sun8i-emac",
               [this](SysBusDevice* d) { object_property_set_link(d, "dma-memory", &ram_region_, &error_abort); });
    }

    void descriptor(uint32_t at, uint32_t status, uint32_t control, uint32_t buffer, uint32_t next) {
        const uint32_t words[4] = {status, control, buffer, next};
        std::memcpy(ram_.data() + at, words, sizeof words);
    }
};

TEST_F(Sun8iEmacTest, ReceiveCountsFlagsAndChains) {
    // A descriptor too small for a minimum frame is passed by.
    descriptor(0x100, OWN, 32, 0x1000, 0x110);
    descriptor(0x110, OWN, 2047, 0x2000, 0x120);
    descriptor(0x120, OWN, 1600, 0x3000, 0x130);
    descriptor(0x130, OWN, 1600, 0x4000, 0x100);
    write(RX_DESC_LIST, 0x100);
    write(RX_CTL0, 1u << 31);
    const std::string small(40, 's');
    deliver(small);
    EXPECT_EQ(word(0x100), OWN);
    EXPECT_EQ(word(0x110), FIRST | LAST | 68u << 16);
    EXPECT_EQ(std::memcmp(ram_.data() + 0x2000, small.data(), small.size()), 0);
    EXPECT_TRUE(read(INT_STA) & (1 << 8));

    std::string big(3000, 'b');
    for (size_t i = 0; i < big.size(); i++) {
        big[i] = char(i * 7);
    }
    deliver(big);
    EXPECT_EQ(word(0x120), FIRST | 1600u << 16);
    EXPECT_EQ(word(0x130), LAST | 1404u << 16);
    EXPECT_EQ(std::memcmp(ram_.data() + 0x3000, big.data(), 1600), 0);
    EXPECT_EQ(std::memcmp(ram_.data() + 0x4000, big.data() + 1600, 1400), 0);
}

TEST_F(Sun8iEmacTest, TheBufferThatHoldsTheRestEndsTheFrame) {
    // 130 bytes: 64 in the first buffer, and the remaining 66 in a second one of 66 to 69 bytes, which is the last.
    std::string frame(130, 'f');
    for (size_t i = 0; i < frame.size(); i++) {
        frame[i] = char(i + 1);
    }
    for (uint32_t second : {66u, 67u, 69u, 70u}) {
        SCOPED_TRACE(second);
        std::memset(ram_.data() + 0x1000, 0, 0x4000);
        descriptor(0x100, OWN, 64, 0x1000, 0x110);
        descriptor(0x110, OWN, second, 0x2000, 0x120);
        descriptor(0x120, OWN, 1600, 0x3000, 0x100);
        write(RX_DESC_LIST, 0x100);
        write(RX_CTL0, 1u << 31);
        deliver(frame);
        EXPECT_EQ(word(0x100), FIRST | 64u << 16);
        EXPECT_EQ(word(0x110), LAST | 70u << 16);
        EXPECT_EQ(word(0x120), OWN);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(ram_.data() + 0x1000), 64) +
                      std::string(reinterpret_cast<char*>(ram_.data() + 0x2000), 66),
                  frame);
        EXPECT_EQ(ram_[0x2000 + 66], 0);
    }
}

TEST_F(Sun8iEmacTest, TransmitChainsAndThePhy) {
    EXPECT_EQ(read(TX_CUR_BUF), 0u);
    const std::string frame(100, 't');
    std::memcpy(ram_.data() + 0x5000, frame.data(), frame.size());
    descriptor(0x200, OWN, 60, 0x5000, 0x210);
    descriptor(0x210, OWN, 40 | 1u << 30, 0x503c, 0x220);
    descriptor(0x220, 0, 0, 0, 0);
    write(TX_DESC_LIST, 0x200);
    write(TX_CTL1, 1u << 30);
    EXPECT_EQ(wire_->frames, std::vector<std::string>{frame});
    EXPECT_EQ(word(0x200) & OWN, 0u);
    EXPECT_TRUE(read(INT_STA) & 1);

    write(MII_CMD, 0 << 12 | 3 << 4);
    EXPECT_EQ(read(MII_DATA), 0x1400u);
    write(MII_CMD, 0 << 12 | 1 << 4);
    EXPECT_EQ(read(MII_DATA), 0xfe2cu);
    write(MII_DATA, 0x1234);
    write(MII_CMD, 5 << 12 | 0 << 4);
    EXPECT_EQ(read(MII_DATA), 0x1234u);
    EXPECT_EQ(read(MII_CMD), 5u << 12);
}

TEST_F(Sun8iEmacTest, AListThatLoopsPastItsStartIsWalkedABoundedWay) {
    // The walk starts at 0x300, which leads into a loop of 0x310 and 0x320 that never comes back to it.
    descriptor(0x300, 0, 1600, 0x1000, 0x310);
    descriptor(0x310, 0, 1600, 0x2000, 0x320);
    descriptor(0x320, 0, 1600, 0x3000, 0x310);
    write(RX_DESC_LIST, 0x300);
    write(RX_CTL0, 1u << 31);
    deliver(std::string(60, 'l'));
    EXPECT_EQ(word(0x310), 0u);
    // The frame that found no descriptor is lost; once the guest gives one back, the next frame goes in.
    descriptor(0x310, OWN, 1600, 0x2000, 0x320);
    write(0x28, 1u << 30);
    EXPECT_EQ(word(0x310), OWN);
    deliver(std::string(60, 'm'));
    EXPECT_EQ(word(0x310), FIRST | LAST | 68u << 16);
}

}  // namespace
}  // namespace zova
