// The PL022 synchronous serial port: what a saved state may hold of its FIFOs.

#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "tests/unit/hw/gpio/gpio_fixture.h"

namespace zova {
namespace {

constexpr hwaddr CR0 = 0x00, CR1 = 0x04, DR = 0x08, SR = 0x0c;
constexpr uint32_t CR1_LBM = 1u << 0, CR1_SSE = 1u << 1;

class Pl022Test : public GpioDeviceTest {
protected:
    void SetUp() override { create("pl022", 1, 0); }

    /// The saved state, with the lengths of the transmit and the receive FIFO replaced.
    std::vector<uint8_t> saved_with_lengths(int32_t tx_len, int32_t rx_len) {
        const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
        std::vector<uint8_t> bytes =
            saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
        bytes.push_back(0);  // the end of the subsections
        // Seven words of registers and the two heads come first; the lengths follow, big-endian.
        constexpr size_t lengths_at = 9 * 4;
        for (int i = 0; i < 4; i++) {
            bytes[lengths_at + size_t(i)] = uint8_t(uint32_t(tx_len) >> (24 - 8 * i));
            bytes[lengths_at + 4 + size_t(i)] = uint8_t(uint32_t(rx_len) >> (24 - 8 * i));
        }
        return bytes;
    }
    int load(const std::vector<uint8_t>& bytes) {
        const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
        return load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, vmsd->version_id); });
    }
};

// A length becomes the count of the transfer loop and of the reads: one outside the eight words of a FIFO is
// refused, where a negative one had the port exchange words some two thousand million times.
TEST_F(Pl022Test, ALoadRefusesFifoLengthsPastTheEightWords) {
    write(CR0, 0xf);  // 16-bit words
    write(CR1, CR1_LBM | CR1_SSE);
    write(DR, 0x1234);
    write(DR, 0x5678);
    struct Case {
        int32_t tx_len, rx_len;
        bool accepted;
    };
    constexpr Case cases[] = {
        {0, 2, true}, {8, 0, true}, {0, 8, true}, {-1, INT_MIN, false}, {1, -1, false}, {9, 0, false}, {0, 9, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(load(saved_with_lengths(c.tx_len, c.rx_len)) == 0, c.accepted) << c.tx_len << " " << c.rx_len;
    }
    // The state as saved still loads and goes on.
    ASSERT_EQ(load(saved_with_lengths(0, 2)), 0);
    EXPECT_EQ(read(SR), 0x07u);  // both FIFOs hold words: RNE, TNF and TFE
    EXPECT_EQ(read(DR), 0x1234u);
    EXPECT_EQ(read(DR), 0x5678u);
}

}  // namespace
}  // namespace zova
