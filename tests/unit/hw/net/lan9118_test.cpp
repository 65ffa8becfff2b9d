// The LAN9118's receive FIFOs as the guest drains them, and saved states whose FIFO sizes, heads and counts would
// index past the FIFOs.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "tests/unit/hw/net/nic_fixture.h"

namespace zova {
namespace {

constexpr hwaddr RX_DATA = 0x00, RX_CFG = 0x6c, RX_FIFO_INF = 0x7c, MAC_CSR_CMD = 0xa4, MAC_CSR_DATA = 0xa8;
constexpr uint32_t MAC_CR_RXEN = 0x4, MAC_CR_PRMS = 0x40000;

class Lan9118Test : public NicTest {
protected:
    Lan9118Test() { create("lan9118"); }

    void receive_all() {
        write(MAC_CSR_DATA, MAC_CR_RXEN | MAC_CR_PRMS);
        write(MAC_CSR_CMD, 0x80000001);
    }
    uint32_t rx_words() { return (read(RX_FIFO_INF) & 0xffff) >> 2; }
};

TEST_F(Lan9118Test, DumpedFramesAreNotReadAgain) {
    receive_all();
    const std::string frame(60, 'f');
    const uint32_t words = (60 + 4 + 3) / 4;  // the frame and its CRC
    EXPECT_EQ(deliver(frame), 60);
    EXPECT_EQ(deliver(frame), 60);
    EXPECT_EQ(rx_words(), 2 * words);
    // A frame half read goes with the others.
    for (int i = 0; i < 3; i++) {
        read(RX_DATA);
    }
    write(RX_CFG, 0x8000);  // RX_DUMP
    EXPECT_EQ(rx_words(), 0u);
    EXPECT_EQ(deliver(frame), 60);
    for (uint32_t i = 0; i < words; i++) {
        read(RX_DATA);
    }
    // Reading on finds no frame: the sizes of the dumped frames are not taken for new ones.
    EXPECT_EQ(read(RX_DATA), 0u);
    EXPECT_EQ(rx_words(), 0u);
    EXPECT_EQ(deliver(frame), 60);
    EXPECT_EQ(rx_words(), words);
}

TEST_F(Lan9118Test, LoadRefusesFifoIndexesOutOfRange) {
    receive_all();
    EXPECT_EQ(deliver(std::string(60, 'f')), 60);
    ASSERT_EQ(reload(), 0);
    struct Case {
        const char* member;
        int32_t value;
    };
    const Case cases[] = {
        {"tx_fifo_size", 0},
        {"tx_fifo_size", 4609},
        {"tx_packet.len", 2049},
        {"tx_packet.len", -1},
        {"tx_packet.offset", -1},
        {"tx_packet.buffer_size", -5},
        {"tx_packet.fifo_used", 4609},
        {"tx_status_fifo_used", 513},
        {"tx_status_fifo_head", 512},
        {"rx_status_fifo_size", 897},
        {"rx_status_fifo_size", 0},
        {"rx_status_fifo_used", 177},
        {"rx_status_fifo_head", -1},
        {"rx_fifo_size", 3361},
        {"rx_fifo_used", 2641},
        {"rx_fifo_used", -1},
        {"rx_fifo_head", 2640},
        {"rx_packet_size_head", 1024},
        {"rx_packet_size_tail", -1},
        {"rxp_size", 17},
        {"rxp_size", -1},
    };
    for (const Case& c : cases) {
        int32_t& member = saved_member<int32_t>(c.member);
        const int32_t kept = member;
        member = c.value;
        EXPECT_EQ(reload(), -EINVAL) << c.member << " " << c.value;
        member = kept;
        ASSERT_EQ(reload(), 0) << c.member;
    }
    // A queued frame larger than the words in the FIFO.
    saved_member<int32_t>("rx_fifo_used") = 15;
    EXPECT_EQ(reload(), -EINVAL);
}

}  // namespace
}  // namespace zova
