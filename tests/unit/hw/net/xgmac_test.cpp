// The XGMAC between system memory and a test back end: the version and address registers, receive into owned
// descriptors, transmit chains and the descriptors that stop them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/async/big_lock.h"
#include "base/async/rcu.h"
#include "base/util/error.h"
#include "base/zom/property.h"
#include "host/net/net.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memop.h"
#include "machine/memory/mmio.h"
#include "machine/runstate/runstate.h"
#include "tests/unit/hw/net/nic_fixture.h"

namespace zova {
namespace {

constexpr hwaddr VERSION = 0x020, ADDR_HI = 0x040, ADDR_LO = 0x044, TX_POLL = 0xf04, RX_BASE = 0xf0c, TX_BASE = 0xf10,
                 STATUS = 0xf14, CONTROL = 0xf18, CUR_TX = 0xf48;
constexpr uint32_t OWN = 1u << 31, LS = 1u << 29, TER = 1u << 21;
constexpr uint32_t RI = 1 << 6, RU = 1 << 7, TI = 1 << 0;
constexpr hwaddr RAM_BASE = 0x7000'0000;
constexpr size_t RAM_SIZE = 0x10000;

class XgmacTest : public NicTest {
protected:
    XgmacTest() : NicTest(RAM_SIZE, RAM_BASE) {
        create(
            "xgmac", [](SysBusDevice* d) { zdev_prop_set_string(d, "mac", "52:54:00:12:34:56"); }, false);
    }

    void descriptor(uint32_t at, uint32_t ctl, uint32_t sizes, uint32_t buffer) {
        const uint32_t words[8] = {ctl, sizes, uint32_t(RAM_BASE) + buffer, 0, 0, 0, 0, 0};
        std::memcpy(ram_.data() + at, words, sizeof words);
    }
};

TEST_F(XgmacTest, RegistersAndReceive) {
    write(VERSION, 0);
    EXPECT_EQ(read(VERSION), 0x1012u);
    EXPECT_EQ(read(ADDR_HI), 0x5634u);
    EXPECT_EQ(read(ADDR_LO), 0x12005452u);

    // Disabled: dropped, and no status changes.
    deliver(std::string(60, 'a'));
    EXPECT_EQ(read(STATUS), 0u);
    descriptor(0x100, OWN, 2048, 0x1000);
    descriptor(0x120, OWN, 2048 | 1 << 15, 0x2000);
    write(RX_BASE, uint32_t(RAM_BASE) + 0x100);
    write(CONTROL, 1 << 1);
    // Too short to store, yet it says a frame came.
    deliver(std::string(10, 'b'));
    EXPECT_EQ(read(STATUS), RI | 1u << 16);
    write(STATUS, 0xffffffff);
    const std::string frame = std::string(6, '\xff') + std::string(54, 'c');
    deliver(frame);
    EXPECT_EQ(word(0x100), 64u << 16 | 0x300);
    EXPECT_EQ(std::memcmp(ram_.data() + 0x1000, frame.data(), frame.size()), 0);
    deliver(frame);
    EXPECT_EQ(word(0x120) & OWN, 0u);
    // The second descriptor ends the ring: the first is next, and no longer owned.
    write(STATUS, 0xffffffff);
    deliver(frame);
    EXPECT_EQ(read(STATUS) & (RU | 1u << 15), RU | 1u << 15);
}

TEST_F(XgmacTest, ReceiveWritesNoMoreThanTheBuffersHold) {
    struct Case {
        uint32_t sizes;  // buffer 2 size << 16 | buffer 1 size
        size_t frame;
        bool stored;
    };
    const Case cases[] = {
        {64, 64, true}, {63, 64, false}, {0, 60, false}, {40 | 24u << 16, 64, true}, {40 | 23u << 16, 64, false},
    };
    write(CONTROL, 1 << 1);
    for (const Case& c : cases) {
        std::memset(ram_.data() + 0x1000, 0, 0x2000);
        const uint32_t words[8] = {OWN, c.sizes | 1u << 15, uint32_t(RAM_BASE) + 0x1000, uint32_t(RAM_BASE) + 0x2000};
        std::memcpy(ram_.data() + 0x100, words, sizeof words);
        write(RX_BASE, uint32_t(RAM_BASE) + 0x100);
        const std::string frame(c.frame, 'f');
        deliver(frame);
        const size_t room1 = c.sizes & 0xfff, room2 = c.sizes >> 16;
        SCOPED_TRACE(c.sizes);
        EXPECT_EQ((word(0x100) & OWN) == 0, c.stored);
        // Nothing lands behind either buffer.
        EXPECT_EQ(ram_[0x1000 + room1], 0);
        EXPECT_EQ(ram_[0x2000 + room2], 0);
        if (c.stored) {
            const size_t first = std::min(c.frame, room1);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(ram_.data() + 0x1000), first) +
                          std::string(reinterpret_cast<char*>(ram_.data() + 0x2000), c.frame - first),
                      frame);
        }
    }
}

TEST_F(XgmacTest, TransmitGathersAndStopsAtMalformedDescriptors) {
    const std::string frame(300, 'f');
    std::memcpy(ram_.data() + 0x4000, frame.data(), frame.size());
    descriptor(0x200, OWN, 100, 0x4000);
    descriptor(0x220, OWN, 100, 0x4064);
    descriptor(0x240, OWN | LS, 100, 0x40c8);
    descriptor(0x260, OWN | LS | TER, 10 | 1 << 16, 0x4000);
    write(TX_BASE, uint32_t(RAM_BASE) + 0x200);
    write(TX_POLL, 1);
    EXPECT_EQ(wire_->frames, std::vector<std::string>{frame});
    EXPECT_EQ(word(0x240) & OWN, 0u);
    // Buffer 2 is not supported: that descriptor stays the device's, and the ring stops there.
    EXPECT_EQ(word(0x260) & OWN, OWN);
    EXPECT_EQ(read(CUR_TX), uint32_t(RAM_BASE) + 0x260);
    EXPECT_TRUE(read(STATUS) & TI);
    // A ring that ends goes back to its base.
    descriptor(0x260, OWN | LS | TER, 20, 0x4000);
    descriptor(0x200, 0, 0, 0);
    write(TX_POLL, 1);
    EXPECT_EQ(wire_->frames.size(), 2u);
    EXPECT_EQ(read(CUR_TX), uint32_t(RAM_BASE) + 0x200);
}

}  // namespace
}  // namespace zova
