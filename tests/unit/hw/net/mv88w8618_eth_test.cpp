// The 88W8618 Ethernet controller between guest memory and a test back end: receive rings with the two-byte
// offset and buffers too small, transmit queues in order, the PHY behind SMI, and the interrupt line.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/async/big_lock.h"
#include "base/async/rcu.h"
#include "base/util/error.h"
#include "base/util/hook.h"
#include "base/zom/property.h"
#include "host/net/net.h"
#include "machine/device/irq.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memop.h"
#include "machine/memory/mmio.h"
#include "machine/runstate/runstate.h"
#include "tests/unit/hw/net/nic_fixture.h"

namespace zova {
namespace {

constexpr hwaddr SMIR = 0x010, PCXR = 0x408, SDCMR = 0x448, ICR = 0x450, IMR = 0x458, CRDP0 = 0x4a0, CTDP0 = 0x4e0;
constexpr uint32_t OWN = 1u << 31;
constexpr size_t RAM_SIZE = 0x10000;

int irq_level = 0;
// Where a test watches guest memory, the word there as it stood when the line last rose.
const uint8_t* watched = nullptr;
uint32_t watched_at_rise = 0;

class Mv88w8618EthTest : public NicTest {
protected:
    Mv88w8618EthTest() : NicTest(RAM_SIZE) {
        create(
            "mv88w8618_eth",
            [this](SysBusDevice* d) { object_property_set_link(d, "dma-memory", &ram_region_, &error_abort); }, false);
        irq_ = zova_allocate_irq(
            [](int, int level) {
                if (level && !irq_level && watched) {
                    std::memcpy(&watched_at_rise, watched, sizeof watched_at_rise);
                }
                irq_level = level;
            },
            0);
        sysbus_connect_irq(dev_, 0, irq_);
        irq_level = 0;
        watched = nullptr;
    }
    ~Mv88w8618EthTest() override {
        watched = nullptr;
        destroy();
        zova_free_irq(irq_);
    }

    void descriptor(uint32_t at, uint32_t cmdstat, uint16_t bytes, uint16_t size, uint32_t buffer, uint32_t next) {
        uint32_t words[4] = {cmdstat, uint32_t(bytes) | uint32_t(size) << 16, buffer, next};
        std::memcpy(ram_.data() + at, words, sizeof words);
    }

    IRQ* irq_ = nullptr;
};

TEST_F(Mv88w8618EthTest, TheLineRisesOnceTheReceiveDescriptorIsBack) {
    descriptor(0x100, OWN, 0, 128, 0x1000, 0x100);
    write(CRDP0, 0x100);
    write(IMR, 1);
    watched = ram_.data() + 0x100;
    watched_at_rise = OWN;
    deliver(std::string(60, 'x'));
    ASSERT_EQ(irq_level, 1);
    EXPECT_EQ(watched_at_rise & OWN, 0u);
}

TEST_F(Mv88w8618EthTest, ReceiveSkipsSmallBuffersAndHonoursTheOffset) {
    // A ring of three: the first is too small, the second takes the frame two bytes in.
    descriptor(0x100, OWN, 0, 32, 0x1000, 0x110);
    descriptor(0x110, OWN, 0, 128, 0x2000, 0x120);
    descriptor(0x120, OWN, 0, 128, 0x3000, 0x100);
    write(CRDP0, 0x100);
    write(PCXR, 1u << 28);
    write(IMR, 1);
    const std::string frame(60, 'x');
    deliver(frame);
    EXPECT_EQ(word(0x100), OWN);
    EXPECT_EQ(word(0x110) & OWN, 0u);
    EXPECT_EQ(word(0x114) & 0xffff, 62u);
    EXPECT_EQ(std::memcmp(ram_.data() + 0x2002, frame.data(), frame.size()), 0);
    EXPECT_EQ(read(ICR), 1u);
    EXPECT_EQ(irq_level, 1);
    // The next frame goes on from there.
    deliver(std::string(40, 'y'));
    EXPECT_EQ(word(0x120) & OWN, 0u);
    // Clearing the causes takes the line down.
    write(ICR, 0);
    EXPECT_EQ(read(ICR), 0u);
    EXPECT_EQ(irq_level, 0);
    // A ring whose descriptors never lead back is walked a bounded distance.
    descriptor(0x200, 0, 0, 0, 0, 0x200 + 0x10);
    for (uint32_t at = 0x210; at < 0x8000; at += 0x10) {
        descriptor(at, 0, 0, 0, 0, at + 0x10);
    }
    write(CRDP0, 0x200);
    deliver(frame);
}

TEST_F(Mv88w8618EthTest, TransmitQueuesHighFirstAndThePhy) {
    const std::string hi(64, 'h'), lo(70, 'l');
    std::memcpy(ram_.data() + 0x1000, hi.data(), hi.size());
    std::memcpy(ram_.data() + 0x2000, lo.data(), lo.size());
    descriptor(0x300, OWN, 0, uint16_t(lo.size()), 0x2000, 0x310);
    descriptor(0x310, 0, 0, 0, 0, 0x300);
    descriptor(0x400, OWN, 0, uint16_t(hi.size()), 0x1000, 0x400);
    write(CTDP0, 0x300);
    write(CTDP0 + 4, 0x400);
    write(IMR, 0xc);
    write(SDCMR, 1u << 22 | 1u << 23);
    EXPECT_EQ(wire_->frames, (std::vector<std::string>{hi, lo}));
    EXPECT_EQ(word(0x300) & OWN, 0u);
    EXPECT_EQ(read(ICR), 0xcu);
    EXPECT_EQ(irq_level, 1);
    // Only descriptors the device owns go out.
    write(SDCMR, 1u << 22);
    EXPECT_EQ(wire_->frames.size(), 2u);

    EXPECT_EQ(read(SMIR), 0u);
    const uint32_t answers[][2] = {{1, 0x0800000c}, {2, 0x08000141}, {3, 0x08000e20}, {4, 0x08000000}};
    for (const auto& [reg, answer] : answers) {
        write(SMIR, 1u << 26 | 1u << 21 | reg << 16);
        EXPECT_EQ(read(SMIR), answer);
    }
}

TEST(Mv88w8618Eth, DmaMemoryIsRequired) {
    BigLockGuard lock;
    SysBusDevice* dev = sysbus_new("mv88w8618_eth");
    LocalError err;
    EXPECT_FALSE(sysbus_realize_and_unref(dev, err.out()));
    EXPECT_STREQ(err.message(), "mv88w8618_eth 'dma-memory' link not set");
}

}  // namespace
}  // namespace zova
