// The Stellaris Ethernet controller: received frames in the queue the guest reads a word at a time, with their
// length and CRC; transmit through the FIFO on the threshold, on request, with padding and with a bad length;
// and saved state that cannot point outside the frame buffers.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/async/big_lock.h"
#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "host/net/net.h"
#include "machine/device/resettable.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memop.h"
#include "machine/memory/mmio.h"
#include "machine/runstate/runstate.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/hw/net/nic_fixture.h"

namespace zova {
namespace {

enum : hwaddr {
    RIS = 0x00,
    IM = 0x04,
    RCTL = 0x08,
    TCTL = 0x0c,
    DATA = 0x10,
    IA0 = 0x14,
    THR = 0x1c,
    NP = 0x34,
    TXRQ = 0x38
};

class StellarisEnetTest : public NicTest {
protected:
    StellarisEnetTest() {
        create("stellaris_enet");
        sysbus_connect_irq(dev_, 0, zova_allocate_irq({[out = &irq_](int, int l) { *out = l; }}, 0));
    }

    /// Writes the FIFO image of a frame: its payload length, then the frame.
    void put_frame(const std::string& frame) {
        std::string image(2, '\0');
        const size_t payload = frame.size() - 14;
        image[0] = char(payload);
        image[1] = char(payload >> 8);
        image += frame;
        image.resize((image.size() + 3) & ~size_t(3));
        for (size_t i = 0; i < image.size(); i += 4) {
            uint32_t w;
            std::memcpy(&w, image.data() + i, 4);
            write(DATA, w);
        }
    }
    static std::string frame(size_t size, char fill) { return std::string(size, fill); }

    static inline int irq_ = -1;
};

TEST_F(StellarisEnetTest, ReceivedFramesAreReadWithLengthAndCrc) {
    EXPECT_EQ(read(IM), 0x7fu);
    EXPECT_EQ(read(RCTL), 0x8u);
    EXPECT_EQ(read(THR), 0x3fu);
    EXPECT_EQ(deliver(frame(60, 'a')), -1);  // receiver off
    write(RCTL, 1);
    const std::string f = frame(60, 'b');
    EXPECT_EQ(deliver(f), 60);
    EXPECT_EQ(read(NP), 1u);
    EXPECT_EQ(read(RIS) & 1, 1u);
    EXPECT_EQ(irq_, 1);
    std::string image;
    for (int i = 0; i < 17; i++) {
        const uint32_t w = read(DATA);
        image.append(reinterpret_cast<const char*>(&w), 4);
        EXPECT_EQ(read(NP), i == 16 ? 0u : 1u);
    }
    EXPECT_EQ(uint8_t(image[0]) | uint8_t(image[1]) << 8, 66);
    EXPECT_EQ(image.substr(2, 60), f);
    uint32_t crc;
    std::memcpy(&crc, image.data() + 62, 4);
    EXPECT_EQ(crc, uint32_t(::crc32(~0u, reinterpret_cast<const Bytef*>(f.data()), 60)));
    EXPECT_EQ(image.substr(66), std::string(2, '\0'));
    write(RIS, 1);
    EXPECT_EQ(irq_, 0);

    EXPECT_EQ(deliver(frame(2041, 'c')), 2041);
    EXPECT_EQ(deliver(frame(2042, 'd')), -1);
    EXPECT_EQ(read(RIS) & 8, 8u);
    write(RCTL, 0x11);  // empty the queue
    EXPECT_EQ(read(NP), 0u);
    // The queue holds 31 frames; the 32nd waits in the net layer until the guest has read the queue empty.
    for (int i = 0; i < 31; i++) {
        EXPECT_EQ(deliver(frame(60, char('A' + i % 26))), 60);
    }
    EXPECT_EQ(read(NP), 31u);
    deliver(frame(64, 'z'));
    EXPECT_EQ(read(NP), 31u);
    for (int i = 0; i < 31 * 17; i++) {
        read(DATA);
    }
    EXPECT_EQ(read(NP), 1u);
    EXPECT_EQ(read(DATA) & 0xffff, 70u);
}

TEST_F(StellarisEnetTest, TransmitOnThresholdRequestAndErrors) {
    // At the reset threshold nothing goes until the guest asks.
    const std::string f = frame(64, 'x');
    put_frame(f);
    EXPECT_TRUE(wire_->frames.empty());
    write(TXRQ, 1);
    ASSERT_EQ(wire_->frames.size(), 1u);
    EXPECT_EQ(wire_->frames[0], f);
    EXPECT_EQ(read(RIS) & 4, 4u);

    // With a threshold, a complete frame goes by itself; padding fills a short one to 60 bytes.
    write(THR, 0);
    write(TCTL, 0x2 | 0x4);
    put_frame(frame(20, 'y'));
    ASSERT_EQ(wire_->frames.size(), 2u);
    EXPECT_EQ(wire_->frames[1], frame(20, 'y') + std::string(40, '\0'));

    // A first word with a length beyond the FIFO is an error and is dropped.
    write(DATA, 2033);
    EXPECT_EQ(read(RIS) & 2, 2u);
    write(THR, 0x3f);
    put_frame(frame(30, 'p'));
    write(RIS, 2);  // acknowledging the error throws the partial frame away
    write(THR, 0);
    put_frame(frame(64, 'r'));
    ASSERT_EQ(wire_->frames.size(), 3u);
    EXPECT_EQ(wire_->frames[2], frame(64, 'r'));

    write(IA0, 0x33221100);
    write(IA0 + 4, 0xffff5544);
    EXPECT_EQ(read(IA0), 0x33221100u);
    EXPECT_EQ(read(IA0 + 4), 0x5544u);
}

TEST_F(StellarisEnetTest, SavedStateIsChecked) {
    write(RCTL, 1);
    deliver(frame(60, 'q'));
    read(DATA);
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev_)->vmsd;
    std::vector<uint8_t> bytes = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev_, nullptr); });
    bytes.push_back(0);
    ASSERT_EQ(load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev_, 2); }), 0);
    EXPECT_EQ(read(NP), 1u);
    // The read position and the frame index are the last two words.
    const size_t offset_at = bytes.size() - 1 - 8;
    for (const uint32_t bad : {2045u, 2u}) {
        std::vector<uint8_t> broken = bytes;
        broken[offset_at] = uint8_t(bad >> 24);
        broken[offset_at + 1] = uint8_t(bad >> 16);
        broken[offset_at + 2] = uint8_t(bad >> 8);
        broken[offset_at + 3] = uint8_t(bad);
        EXPECT_NE(load_bytes(broken, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev_, 2); }), 0) << bad;
    }
    std::vector<uint8_t> broken = bytes;
    broken[bytes.size() - 2] = 31;  // next_packet
    EXPECT_NE(load_bytes(broken, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev_, 2); }), 0);
}

}  // namespace
}  // namespace zova
