// The register-file helpers of the Intel gigabit controllers: the address filter's hash, the oversize rule,
// saturating counters, size classes, buffer sizes and the EEPROM checksum.

#include "hw/net/e1000x_common.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace zova {
namespace {

// Checks the controllers' shared helpers one at a time on a bare array of registers, with no
// device or bus behind them. A test that needs registers builds a MacFile, which starts at zero,
// sets the few that matter, passes span() to the helper and reads the outcome back from regs,
// including the statistics the helper counts on the side. Cases run in a loop over registers take
// a fresh MacFile, so a counter raised by one cannot satisfy or spoil the next.
struct MacFile {
    std::vector<uint32_t> regs = std::vector<uint32_t>(0x8000);
    E1000MacRegs span() { return regs; }
};

// The hash is 12 bits of the last two address bytes, 0xfb00 here. Offset 0 shifts them right by 4
// to 0xfb0: word 0xfb0 >> 5 = 125, and the low five bits give bit 16. Offset 3 does not shift, so
// 0xb00 gives word 88, bit 0.
TEST(E1000xCommon, MulticastHashSelectsTheMtaBitByOffset) {
    const uint8_t frame[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb};
    struct Case {
        unsigned mo;
        unsigned word;
        unsigned bit;
    } cases[] = {{0, 125, 16}, {3, 88, 0}};
    for (const Case& c : cases) {
        MacFile mac;
        mac.regs[RCTL] = c.mo << E1000_RCTL_MO_SHIFT;
        EXPECT_FALSE(e1000x_rx_group_filter(mac.span(), frame));
        mac.regs[MTA + c.word] = 1u << c.bit;
        EXPECT_TRUE(e1000x_rx_group_filter(mac.span(), frame)) << c.mo;
        EXPECT_EQ(mac.regs[MPRC], 1u);
    }
}

TEST(E1000xCommon, ReceiveAddressMatchesOnlyWhenValid) {
    const uint8_t frame[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
    MacFile mac;
    // The address lies low byte first in the second register pair, so the filter must look past
    // the empty first one.
    mac.regs[RA + 2] = 0x12005452;
    mac.regs[RA + 3] = 0x5634;
    EXPECT_FALSE(e1000x_rx_group_filter(mac.span(), frame));
    mac.regs[RA + 3] |= E1000_RAH_AV;
    EXPECT_TRUE(e1000x_rx_group_filter(mac.span(), frame));
    EXPECT_EQ(mac.regs[MPRC], 0u);
}

TEST(E1000xCommon, OversizeDependsOnLongPacketsAndStoreBad) {
    struct Case {
        uint32_t rctl;
        size_t size;
        bool oversized;
    } cases[] = {
        {0, 1522, false},
        {0, 1523, true},
        {E1000_RCTL_SBP, 1523, false},
        {E1000_RCTL_LPE, 16384, false},
        {E1000_RCTL_LPE, 16385, true},
    };
    for (const Case& c : cases) {
        MacFile mac;
        mac.regs[RCTL] = c.rctl;
        EXPECT_EQ(e1000x_is_oversized(mac.span(), c.size), c.oversized) << c.size;
        EXPECT_EQ(mac.regs[ROC], c.oversized ? 1u : 0u);
    }
}

TEST(E1000xCommon, CountersSaturate) {
    MacFile mac;
    mac.regs[TPR] = 0xffffffff;
    e1000x_inc_reg_if_not_full(mac.span(), TPR);
    EXPECT_EQ(mac.regs[TPR], 0xffffffffu);
    // The carry out of the low half has nowhere to go when the high half is full, so both halves
    // stay at all ones instead of wrapping.
    mac.regs[TORL] = 0xfffffff0;
    mac.regs[TORH] = 0xffffffff;
    e1000x_grow_8reg_if_not_full(mac.span(), TORL, 0x100);
    EXPECT_EQ(mac.regs[TORL], 0xffffffffu);
    EXPECT_EQ(mac.regs[TORH], 0xffffffffu);
    mac.regs[TORL] = 0xffffffff;
    mac.regs[TORH] = 0;
    e1000x_grow_8reg_if_not_full(mac.span(), TORL, 1);
    EXPECT_EQ(mac.regs[TORL], 0u);
    EXPECT_EQ(mac.regs[TORH], 1u);
}

TEST(E1000xCommon, SizeClassesAndTotals) {
    static constexpr unsigned classes[] = {PRC64, PRC127, PRC255, PRC511, PRC1023, PRC1522};
    struct Case {
        size_t size;
        int index;  ///< -1: no class
    } cases[] = {{63, -1}, {64, 0}, {65, 1}, {127, 1}, {128, 2}, {511, 3}, {512, 4}, {1023, 4}, {1024, 5}};
    for (const Case& c : cases) {
        MacFile mac;
        e1000x_increase_size_stats(mac.span(), classes, c.size);
        for (int i = 0; i < 6; i++) {
            EXPECT_EQ(mac.regs[classes[i]], i == c.index ? 1u : 0u) << c.size;
        }
    }
    MacFile mac;
    // 60 bytes alone would fall in no class; the 64 with the CRC decides.
    e1000x_update_rx_total_stats(mac.span(), 60, 64);
    EXPECT_EQ(mac.regs[PRC64], 1u);
    EXPECT_EQ(mac.regs[GPRC], 1u);
    EXPECT_EQ(mac.regs[GORCL], 64u);  // the CRC is always counted
}

TEST(E1000xCommon, BufferSizes) {
    // BSEX multiplies a size by 16, as 256 to 4096, except for code 0, which stays at 2048.
    const uint32_t bsex = E1000_RCTL_BSEX;
    const uint32_t sizes[][2] = {{2048, 2048}, {1024, 16384}, {512, 8192}, {256, 4096}};
    for (uint32_t bsize = 0; bsize < 4; bsize++) {
        EXPECT_EQ(e1000x_rxbufsize(bsize << E1000_RCTL_BSIZE_SHIFT), sizes[bsize][0]);
        EXPECT_EQ(e1000x_rxbufsize(bsex | bsize << E1000_RCTL_BSIZE_SHIFT), sizes[bsize][1]);
    }
}

TEST(E1000xCommon, EepromSumsToTheSignature) {
    std::array<uint16_t, E1000_EEPROM_WORDS> templ{};
    templ.fill(0x1234);
    std::array<uint16_t, E1000_EEPROM_WORDS> eeprom{};
    const uint8_t mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
    e1000x_core_prepare_eeprom(eeprom.data(), templ.data(), sizeof templ, 0x100e, mac);
    EXPECT_EQ(eeprom[0], 0x5452);
    EXPECT_EQ(eeprom[2], 0x5634);
    EXPECT_EQ(eeprom[11], 0x100e);
    EXPECT_EQ(eeprom[13], 0x100e);
    // The sum is kept to 16 bits on each step, since the signature holds modulo 0x10000.
    uint16_t sum = 0;
    for (uint16_t word : eeprom) {
        sum = uint16_t(sum + word);
    }
    EXPECT_EQ(sum, E1000_EEPROM_SUM);
}

}  // namespace
}  // namespace zova
