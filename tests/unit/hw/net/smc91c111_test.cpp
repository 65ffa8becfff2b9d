// The SMC91C111 through its banked byte registers: the bank select, buffer allocation, transmit with the done
// FIFO, and received frames in the buffer layout the guest driver reads.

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

class Smc91c111Test : public NicTest {
protected:
    Smc91c111Test() {
        create("smc91c111");
        sysbus_connect_irq(dev_, 0, zova_allocate_irq({[out = &irq_](int, int l) { *out = l; }}, 0));
    }

    // The chip's registers are bytes.
    uint32_t read(hwaddr addr, MemOp op = MO_8) { return read_in(mr_, addr, op); }
    void write(hwaddr addr, uint32_t value, MemOp op = MO_8) { write_in(mr_, addr, value, op); }
    void bank(int n) { write(14, uint32_t(n)); }
    /// Bytes of the buffer at the head of the receive FIFO.
    std::string rx_bytes(int count) {
        bank(2);
        write(6, 0, MO_16);
        write(6, 0x8000 | 0x4000, MO_16);  // receive area, auto-increment, from 0
        std::string bytes;
        for (int i = 0; i < count; i++) {
            bytes.push_back(char(read(8)));
        }
        return bytes;
    }

    static inline int irq_ = -1;
};

uint16_t le16(const std::string& b, size_t at) { return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8); }

TEST_F(Smc91c111Test, BankSelectAndIdentity) {
    bank(3);
    EXPECT_EQ(read(14, MO_16), 0x3303u);
    EXPECT_EQ(read(10), 0x91u);
    write(12, 0xffffff02, MO_32);  // only the bank changes
    EXPECT_EQ(read(14), 0xffu);
    bank(3);
    EXPECT_EQ(read(12), 0x1fu);  // ercv untouched
    bank(1);
    EXPECT_EQ(read(0, MO_16), 0xa0b1u);
    EXPECT_EQ(read(12, MO_16), 0x1210u);
    bank(2);
    write(12, 0x0102, MO_16);  // a 16-bit write: acknowledge at 12, the mask at 13
    EXPECT_EQ(read(13), 0x01u);
    EXPECT_EQ(read(12), 0x04u);  // TX_EMPTY after reset
}

TEST_F(Smc91c111Test, AllocationWaitsForAFreeBuffer) {
    bank(2);
    for (int i = 0; i < 4; i++) {
        write(0, 1 << 5);
        EXPECT_EQ(read(3), uint32_t(i));
    }
    bank(0);
    EXPECT_EQ(read(9), 4u);
    bank(0);
    write(5, 0x01);  // RXEN
    EXPECT_FALSE(zova_can_receive_packet(card_));
    bank(2);
    write(13, 0x08);  // ALLOC_INT
    write(0, 1 << 5);
    EXPECT_EQ(read(3), 0x80u);
    EXPECT_EQ(read(12) & 0x08, 0u);
    EXPECT_EQ(irq_, 0);
    write(2, 2);
    write(0, 5 << 5);  // release buffer 2: the allocation completes
    EXPECT_EQ(read(3), 2u);
    EXPECT_EQ(read(12) & 0x08, 0x08u);
    EXPECT_EQ(irq_, 1);
}

TEST_F(Smc91c111Test, TransmitThroughTheDoneFifo) {
    bank(0);
    write(0, 0x01);  // TXEN
    bank(2);
    write(0, 1 << 5);
    const int n = int(read(3));
    write(2, uint32_t(n));
    write(6, 0x4000, MO_16);
    const std::string frame(61, 'x');  // odd: the last byte goes in the control word
    const uint32_t count = uint32_t(frame.size() - 1 + 6);
    for (uint8_t b : {uint8_t(0), uint8_t(0), uint8_t(count), uint8_t(count >> 8)}) {
        write(8, b);
    }
    for (size_t i = 0; i + 1 < frame.size(); i++) {
        write(8, uint8_t(frame[i]));
    }
    write(8, uint8_t(frame.back()));
    write(8, 0x20);
    write(0, 6 << 5);  // enqueue
    ASSERT_EQ(wire_->frames.size(), 1u);
    EXPECT_EQ(wire_->frames[0], frame);
    EXPECT_EQ(read(4), uint32_t(n));  // in the done FIFO
    EXPECT_EQ(read(12) & 0x02, 0x02u);
    write(12, 0x02);  // acknowledge: the done FIFO empties
    EXPECT_EQ(read(4), 0x80u);
}

TEST_F(Smc91c111Test, AutoReleaseSendsTheFrameBeforeTheBufferIsReused) {
    bank(0);
    write(0, 0x01);  // TXEN
    write(5, 0x01);  // RXEN
    bank(1);
    write(13, 0x08);  // AUTO_RELEASE
    bank(2);
    for (int i = 0; i < 4; i++) {
        write(0, 1 << 5);
    }
    write(2, 0);
    write(6, 0x4000, MO_16);
    const std::string frame(64, 't');
    const uint32_t count = uint32_t(frame.size() + 6);
    for (uint8_t b : {uint8_t(0), uint8_t(0), uint8_t(count), uint8_t(count >> 8)}) {
        write(8, b);
    }
    for (char c : frame) {
        write(8, uint8_t(c));
    }
    write(8, 0);
    write(8, 0);
    // Every buffer is taken: the received frame waits in the network layer until one is released.
    EXPECT_EQ(deliver(std::string(80, 'r')), 0);
    write(0, 6 << 5);  // enqueue buffer 0: sent, then released, and only then refilled
    ASSERT_EQ(wire_->frames.size(), 1u);
    EXPECT_EQ(wire_->frames[0], frame);
    EXPECT_EQ(read(5), 0u);  // the waiting frame took the released buffer
}

TEST_F(Smc91c111Test, ReceivedFramesInTheBufferLayout) {
    bank(0);
    write(5, 0x01);  // RXEN, CRC kept
    std::string frame(60, '\0');
    for (size_t i = 0; i < frame.size(); i++) {
        frame[i] = char(i + 1);
    }
    EXPECT_EQ(deliver(frame), 64);  // padded
    std::string b = rx_bytes(4 + 64 + 4 + 2);
    EXPECT_EQ(le16(b, 0), 0u);
    EXPECT_EQ(le16(b, 2), 74u);
    std::string padded = frame + std::string(4, '\0');
    EXPECT_EQ(b.substr(4, 64), padded);
    const uint32_t crc = uint32_t(crc32(~0u, reinterpret_cast<const uint8_t*>(padded.data()), 64));
    EXPECT_EQ(uint32_t(uint8_t(b[68]) | uint8_t(b[69]) << 8 | uint8_t(b[70]) << 16 | uint32_t(uint8_t(b[71])) << 24),
              crc);
    EXPECT_EQ(le16(b, 72), 0x4000u);
    bank(2);
    write(0, 4 << 5);  // release and remove

    // An odd frame with the CRC stripped.
    bank(0);
    write(5, 0x03);
    std::string odd(101, 'a');
    odd.back() = 'z';
    EXPECT_EQ(deliver(odd), 101);
    b = rx_bytes(4 + 100 + 2);
    EXPECT_EQ(le16(b, 0), 0x1000u);
    EXPECT_EQ(le16(b, 2), 106u);
    EXPECT_EQ(b.substr(4, 100), odd.substr(0, 100));
    EXPECT_EQ(le16(b, 104), 0x6000u | uint8_t('z'));
    bank(2);
    write(0, 4 << 5);

    // An odd frame with the CRC kept: the CRC covers the last byte too, which follows it in the buffer, and not
    // what the buffer held there before.
    bank(0);
    write(5, 0x01);
    odd.back() = 'y';
    EXPECT_EQ(deliver(odd), 101);
    b = rx_bytes(4 + 100 + 4 + 2);
    EXPECT_EQ(le16(b, 2), 110u);
    EXPECT_EQ(b.substr(4, 100), odd.substr(0, 100));
    const uint32_t odd_crc = uint32_t(crc32(~0u, reinterpret_cast<const uint8_t*>(odd.data()), 101));
    EXPECT_EQ(
        uint32_t(uint8_t(b[104]) | uint8_t(b[105]) << 8 | uint8_t(b[106]) << 16 | uint32_t(uint8_t(b[107])) << 24),
        odd_crc);
    EXPECT_EQ(le16(b, 108), 0x6000u | uint8_t('y'));
    bank(2);
    write(0, 4 << 5);

    // Too long for a buffer: dropped.
    bank(0);
    EXPECT_EQ(deliver(std::string(2044, 'q')), -1);  // byte count 2050
    bank(2);
    EXPECT_EQ(read(5), 0x80u);
}

// A saved state whose allocation map marks buffers beyond the four is refused: the next allocation took the lowest
// clear bit as the buffer's number, and a received frame was written past the buffers.
TEST_F(Smc91c111Test, ALoadRefusesAnAllocationMapBeyondTheBuffers) {
    bank(2);
    write(0, 1 << 5);
    ASSERT_EQ(reload(), 0);
    for (const int32_t allocated : {0x1f, 0x10, int32_t(0x80000001), -1}) {
        saved_member<int32_t>("allocated") = allocated;
        EXPECT_EQ(reload(), -1) << allocated;
    }
    saved_member<int32_t>("allocated") = 0xf;
    EXPECT_EQ(reload(), 0);
}

}  // namespace
}  // namespace zova
