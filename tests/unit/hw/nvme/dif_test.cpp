// The guards of NVMe protection information against the published check values of their CRCs.

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "hw/nvme/ctrl_internal.h"

namespace zova {
namespace {

std::span<const uint8_t> bytes_of_text(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(NvmeDif, GuardsMatchTheCheckValuesOfTheirCrcs) {
    EXPECT_EQ(crc16_t10dif(0, bytes_of_text("123456789")), 0xd0db);
    EXPECT_EQ(crc64_nvme(0, bytes_of_text("123456789")), 0xae8b14860a799888ULL);
    // The guard that a block of 4096 zero bytes carries with the 64-bit format.
    const std::vector<uint8_t> zeroes(4096, 0);
    EXPECT_EQ(crc64_nvme(0, zeroes), 0x6482d367eb22b64eULL);
    // Continuing over a split gives the CRC of the whole.
    const std::span<const uint8_t> text = bytes_of_text("123456789");
    EXPECT_EQ(crc16_t10dif(crc16_t10dif(0, text.first(4)), text.subspan(4)), 0xd0db);
    EXPECT_EQ(crc64_nvme(crc64_nvme(0, text.first(4)), text.subspan(4)), 0xae8b14860a799888ULL);
}

}  // namespace
}  // namespace zova
