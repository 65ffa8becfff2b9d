// The Cadence GEM between guest memory and a test back end: the register masks, receive with padding and CRC,
// the hash and specific-address filters, screening into another queue's ring, and transmit chains.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/async/big_lock.h"
#include "base/async/rcu.h"
#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "base/zom/property.h"
#include "host/net/net.h"
#include "machine/device/properties.h"
#include "machine/device/resettable.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memop.h"
#include "machine/memory/mmio.h"
#include "machine/runstate/runstate.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/hw/net/nic_fixture.h"

namespace zova {
namespace {

constexpr hwaddr NWCTRL = 0x000, NWCFG = 0x004, DMACFG = 0x010, RXQBASE = 0x018, TXQBASE = 0x01c, ISR = 0x024,
                 IER = 0x028, IDR = 0x02c, IMR = 0x030, HASHLO = 0x080, HASHHI = 0x084, SPADDR2LO = 0x090,
                 SPADDR2HI = 0x094, RXQ1 = 0x480, SCREEN1_0 = 0x500;
constexpr uint32_t RXENA = 1 << 2, TXENA = 1 << 3, TXSTART = 1 << 9;
constexpr uint32_t OWN = 1, WRAP = 2, USED = 1u << 31, LAST = 1u << 15, TXWRAP = 1u << 30;
constexpr size_t RAM_SIZE = 0x20000;

class GemTest : public NicTest {
protected:
    GemTest() : NicTest(RAM_SIZE) {
        create("cadence_gem", [this](SysBusDevice* d) {
            zdev_prop_set_string(d, "mac", "02:00:00:00:00:01");
            zdev_prop_set_uint8(d, "num-priority-queues", 4);
            object_property_set_link(d, "dma", &ram_region_, &error_abort);
        });
    }

    void desc(uint32_t at, uint32_t w0, uint32_t w1) {
        const uint32_t words[2] = {w0, w1};
        std::memcpy(ram_.data() + at, words, 8);
    }
    void start_receive() {
        for (uint32_t q = 0; q < 4; q++) {
            desc(0x100 * (q + 1), 0x1000 * (q + 1), 0);
            desc(0x100 * (q + 1) + 8, (0x1000 * (q + 1) + 0x800) | WRAP, 0);
        }
        write(RXQBASE, 0x100);
        for (uint32_t q = 1; q < 4; q++) {
            write(RXQ1 + 4 * (q - 1), 0x100 * (q + 1));
        }
        // The station address is in SPADDR1 from reset; writing its high word makes it active.
        write(0x088, read(0x088));
        write(0x08c, read(0x08c));
        write(NWCTRL, RXENA);
    }
};

const std::string kMac("\x02\x00\x00\x00\x00\x01", 6);

TEST_F(GemTest, InterruptRegistersAndAShortFrame) {
    EXPECT_EQ(read(IMR), 0x07ffffffu);
    write(IER, 0x2);
    EXPECT_EQ(read(IMR), 0x07fffffdu);
    start_receive();
    const std::string frame = kMac + std::string(24, 'a');
    deliver(frame);
    // Padded to 60, then the CRC (zlib's, from 0, little-endian): 64 bytes.
    EXPECT_EQ(word(0x104) & 0x1fff, 64u);
    EXPECT_EQ(word(0x104) & (1u << 14 | 1u << 15), 1u << 14 | 1u << 15);
    EXPECT_EQ(word(0x100) & OWN, OWN);
    std::string padded = frame + std::string(30, '\0');
    const uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const uint8_t*>(padded.data()), 60));
    EXPECT_EQ(std::memcmp(ram_.data() + 0x1000, padded.data(), 60), 0);
    EXPECT_EQ(word(0x1000 + 60), crc);
    // Reading ISR gives the cause and clears it; writing it does nothing.
    EXPECT_EQ(read(ISR) & 0x2, 0x2u);
    EXPECT_EQ(read(ISR), 0u);
    write(IDR, 0x2);
    EXPECT_EQ(read(IMR), 0x07ffffffu);
}

TEST_F(GemTest, HashAndSpecificAddresses) {
    start_receive();
    const std::string group = std::string("\x01\x00\x5e\x00\x00\x07", 6) + std::string(54, 'm');
    deliver(group);
    EXPECT_EQ(word(0x100) & OWN, 0u);
    // The hash: bit j is the XOR of every sixth address bit from j.
    unsigned index = 0;
    for (int j = 0; j < 6; j++) {
        unsigned bit = 0;
        for (int i = j; i < 48; i += 6) {
            bit ^= (uint8_t(group[i / 8]) >> (i % 8)) & 1;
        }
        index |= bit << j;
    }
    write(index < 32 ? HASHLO : HASHHI, 1u << (index % 32));
    write(NWCFG, 0x00080000 | 1 << 6);
    deliver(group);
    EXPECT_EQ(word(0x104) & (1u << 30), 1u << 30);

    const std::string to_second = std::string("\x02\x00\x00\x00\x00\x22", 6) + std::string(54, 's');
    write(SPADDR2LO, 0x00000002);
    write(SPADDR2HI, 0x2200);
    deliver(to_second);
    EXPECT_EQ(word(0x10c) & (1u << 27 | 3u << 25), 1u << 27 | 1u << 25);
    // Writing the low word again deactivates it.
    write(SPADDR2LO, 0x00000002);
    desc(0x100, 0x1000, 0);
    desc(0x108, 0x1800 | WRAP, 0);
    write(NWCTRL, RXENA);
    deliver(to_second);
    EXPECT_EQ(word(0x100) & OWN, 0u);
}

TEST_F(GemTest, ScreeningPicksAQueue) {
    start_receive();
    // Screener 2: UDP port 0x1234 to queue 3.
    write(SCREEN1_0 + 8, 1u << 29 | 0x1234u << 12 | 3);
    std::string udp = kMac + kMac + std::string("\x08\x00", 2) + std::string(50, '\0');
    udp[36] = 0x12;
    udp[37] = 0x34;
    deliver(udp);
    EXPECT_EQ(word(0x400) & OWN, OWN);
    EXPECT_EQ(word(0x100) & OWN, 0u);
}

TEST_F(GemTest, AScreenerNamingAMissingQueueUsesTheFirst) {
    start_receive();
    write(SCREEN1_0, 1u << 29 | 0x1234u << 12 | 9);
    std::string udp = kMac + kMac + std::string("\x08\x00", 2) + std::string(50, '\0');
    udp[36] = 0x12;
    udp[37] = 0x34;
    deliver(udp);
    EXPECT_EQ(word(0x100) & OWN, OWN);
}

TEST_F(GemTest, FramesTooShortForAnAddressAreNotStored) {
    start_receive();
    write(NWCFG, 0x00080000 | 1 << 4);  // copy all frames
    for (size_t size : {0, 1, 5}) {
        EXPECT_EQ(deliver(std::string(size, '\x02')), ssize_t(size)) << size;
        EXPECT_EQ(word(0x100) & OWN, 0u) << size;
    }
    // From six bytes on, a frame is taken.
    deliver(std::string(6, '\x02'));
    EXPECT_EQ(word(0x100) & OWN, OWN);
}

TEST_F(GemTest, AFullQueueDropsItsFramesWhateverTheOtherQueues) {
    start_receive();
    const std::string first = kMac + std::string(54, '1');
    deliver(first);
    deliver(kMac + std::string(54, '2'));
    // Queue 0 has no free descriptor left; queue 1 still has.
    ASSERT_EQ(word(0x100) & OWN, OWN);
    ASSERT_EQ(word(0x200) & OWN, 0u);
    // The frame is taken from the back end and lost, as the chip loses it.
    EXPECT_EQ(deliver(kMac + std::string(54, '3')), 60);
    EXPECT_EQ(std::memcmp(ram_.data() + 0x1000, first.data(), first.size()), 0);
    EXPECT_EQ(word(0x204), 0u);
}

TEST_F(GemTest, ALoadedControllerReadsItsCurrentDescriptors) {
    start_receive();
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev_)->vmsd;
    std::vector<uint8_t> stream = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev_, nullptr); });
    stream.push_back(0);  // no subsection follows
    // A second controller over the same memory, as on the destination of a migration.
    SysBusDevice* dest = sysbus_new("cadence_gem");
    zdev_prop_set_string(dest, "mac", "02:00:00:00:00:01");
    zdev_prop_set_uint8(dest, "num-priority-queues", 4);
    object_property_set_link(dest, "dma", &ram_region_, &error_abort);
    ASSERT_TRUE(sysbus_realize(dest, &error_abort));
    resettable_reset(dest, RESET_TYPE_COLD);
    ASSERT_EQ(load_bytes(stream, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dest, 4); }), 0);
    NetClientState* card = nullptr;
    for (NetClientState* nc : net_clients()) {
        if (nc->model == "cadence_gem" && !nc->peer) {
            card = nc;
        }
    }
    ASSERT_NE(card, nullptr);
    Wire* wire = zova_new_net_client<Wire>(&wire_info, card, "wire", "cadence_gem-second-wire");
    const std::string frame = kMac + std::string(54, 'm');
    zova_send_packet(wire, reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
    // The frame lands in the buffer of the guest's descriptor, not at address 0.
    EXPECT_EQ(std::memcmp(ram_.data() + 0x1000, frame.data(), frame.size()), 0);
    EXPECT_EQ(word(0), 0u);
    EXPECT_EQ(word(0x100) & OWN, OWN);
    zova_del_net_client(wire);
    object_unparent(dest);
    object_unref(dest);
}

TEST_F(GemTest, TransmitMarksTheFirstDescriptorUsed) {
    const std::string frame(90, 't');
    std::memcpy(ram_.data() + 0x5000, frame.data(), frame.size());
    desc(0x300, 0x5000, 30);
    desc(0x308, 0x501e, 30);
    desc(0x310, 0x503c, 30 | LAST);
    desc(0x318, 0, USED | TXWRAP);
    write(TXQBASE, 0x300);
    write(NWCTRL, TXENA);
    write(NWCTRL, TXENA | TXSTART);
    EXPECT_EQ(wire_->frames, std::vector<std::string>{frame});
    EXPECT_EQ(word(0x304) & USED, USED);
    EXPECT_EQ(word(0x30c) & USED, 0u);
    EXPECT_EQ(word(0x314) & USED, 0u);
}

// Each direction counts into its own statistics registers: the octets, high word first, the frames, broadcast and
// multicast frames, and the size bins.
TEST_F(GemTest, StatisticsCountEachDirectionApart) {
    start_receive();
    deliver(kMac + std::string(24, 'a'));                    // 64 bytes with padding and CRC
    deliver(std::string(6, '\xff') + std::string(94, 'b'));  // 104 bytes, broadcast
    EXPECT_EQ(read(0x150), 0u);
    EXPECT_EQ(read(0x154), 64u + 104u);
    EXPECT_EQ(read(0x158), 2u);
    EXPECT_EQ(read(0x15c), 1u);
    EXPECT_EQ(read(0x160), 0u);
    EXPECT_EQ(read(0x168), 1u);  // 64 bytes or less
    EXPECT_EQ(read(0x16c), 1u);  // below 128

    const std::string frame = "\x01" + std::string(89, 't');
    std::memcpy(ram_.data() + 0x5000, frame.data(), frame.size());
    desc(0x300, 0x5000, 90 | LAST);
    desc(0x308, 0, USED | TXWRAP);
    write(TXQBASE, 0x300);
    write(NWCTRL, RXENA | TXENA);
    write(NWCTRL, RXENA | TXENA | TXSTART);
    ASSERT_EQ(wire_->frames, std::vector<std::string>{frame});
    EXPECT_EQ(read(0x100), 0u);
    EXPECT_EQ(read(0x104), 90u);
    EXPECT_EQ(read(0x108), 1u);
    EXPECT_EQ(read(0x10c), 0u);
    EXPECT_EQ(read(0x110), 1u);  // the first byte marks a group address
    EXPECT_EQ(read(0x11c), 1u);  // below 128
    EXPECT_EQ(read(0x158), 2u);  // receive's counts are left alone
}

TEST_F(GemTest, SavedState) {
    write(SPADDR2LO, 0x00000002);
    write(SPADDR2HI, 0x2200);
    write(IER, 0x82);
    write(RXQBASE, 0x100);
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev_)->vmsd;
    std::vector<uint8_t> stream = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev_, nullptr); });
    stream.push_back(0);  // no subsection follows
    resettable_reset(dev_, RESET_TYPE_COLD);
    EXPECT_EQ(read(IMR), 0x07ffffffu);
    ASSERT_EQ(load_bytes(stream, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev_, 4); }), 0);
    EXPECT_EQ(read(IMR), 0x07ffff7du);
    // The specific address that was active still takes frames.
    start_receive();
    deliver(std::string("\x02\x00\x00\x00\x00\x22", 6) + std::string(54, 's'));
    EXPECT_EQ(word(0x104) & (1u << 27), 1u << 27);
}

TEST(Gem, RealizeChecksItsSettings) {
    BigLockGuard lock;
    struct Case {
        const char* property;
        unsigned value;
        const char* message;
    };
    const Case cases[] = {
        {"num-priority-queues", 9, "Invalid num-priority-queues value: 9"},
        {"num-type1-screeners", 17, "Invalid num-type1-screeners value: 11"},
        {"num-type2-screeners", 17, "Invalid num-type2-screeners value: 11"},
    };
    for (const Case& c : cases) {
        SysBusDevice* dev = sysbus_new("cadence_gem");
        zdev_prop_set_uint8(dev, c.property, uint8_t(c.value));
        LocalError err;
        EXPECT_FALSE(sysbus_realize_and_unref(dev, err.out()));
        EXPECT_STREQ(err.message(), c.message);
    }
    SysBusDevice* dev = sysbus_new("cadence_gem");
    zdev_prop_set_uint16(dev, "jumbo-max-len", 16384);
    LocalError err;
    EXPECT_FALSE(sysbus_realize_and_unref(dev, err.out()));
    EXPECT_STREQ(err.message(), "jumbo-max-len is greater than 16383");
}

}  // namespace
}  // namespace zova
