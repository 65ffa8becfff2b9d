// The AArch32 helpers, against the values that the architecture gives for their edge cases.

#include <gtest/gtest.h>

#include "arm/cpu/cpu.h"
#include "arm/cpu/m_profile.h"
#include "arm/cpu/psr.h"
#include "arm/helpers/aarch32.h"

namespace zova {
namespace {

// Each test gets a fresh fixture whose CPU state starts zeroed, so a test sets only the fields it
// needs.
struct FlagsTest : ::testing::Test {
    ARMCPUState env{};
};

TEST_F(FlagsTest, SaturationSetsQOnlyWhenItClamps) {
    struct Case {
        uint32_t (*helper)(ARMCPUState*, uint32_t, uint32_t);
        // For ssat, b is the index of the sign bit: 7 gives the range -128 to 127, so 0x80 (128)
        // clamps to 0x7f.
        uint32_t a, b, result;
        bool q;
    } cases[] = {
        {helper_ssat, 0x80, 7, 0x7f, true},
        {helper_ssat, 0xffffff80, 7, 0xffffff80, false},
        {helper_ssat, 0xffffff7f, 7, 0xffffff80, true},
        {helper_usat16, 0x80000100, 8, 0x000000ff, true},
        {helper_add_saturate, 0x7fffffff, 1, 0x7fffffff, true},
        {helper_sub_usaturate, 1, 2, 0, true},
        {helper_add_usaturate, 0xffffffff, 1, 0xffffffff, true},
        {helper_add_setq, 0x7fffffff, 1, 0x80000000, true},
        {helper_add_setq, 1, 2, 3, false},
    };
    for (const Case& c : cases) {
        // Q is sticky, so one left set by an earlier case would hide a helper that fails to set
        // it.
        env.QF = 0;
        EXPECT_EQ(c.helper(&env, c.a, c.b), c.result) << std::hex << c.a;
        EXPECT_EQ(env.QF, c.q) << std::hex << c.a;
    }
}

TEST_F(FlagsTest, RegisterShiftsSetCarry) {
    struct Case {
        uint32_t (*helper)(ARMCPUState*, uint32_t, uint32_t);
        // Only the low byte of count is used: 0x120 shifts by 32, whose carry is bit 0 of x, while
        // 33 leaves neither result nor carry.
        uint32_t x, count, result, carry;
    } cases[] = {
        {helper_shl_cc, 0x80000001, 32, 0, 1},          {helper_shl_cc, 0x80000001, 0x120, 0, 1},
        {helper_shl_cc, 0xffffffff, 33, 0, 0},          {helper_shl_cc, 0x40000000, 2, 0, 1},
        {helper_shr_cc, 0x80000000, 32, 0, 1},          {helper_sar_cc, 0x80000000, 40, 0xffffffff, 1},
        {helper_ror_cc, 0x80000001, 32, 0x80000001, 1}, {helper_ror_cc, 0x00000003, 1, 0x80000001, 1},
    };
    for (const Case& c : cases) {
        // 7 is no valid carry, so a helper that leaves CF unwritten fails every case.
        env.CF = 7;
        EXPECT_EQ(c.helper(&env, c.x, c.count), c.result);
        EXPECT_EQ(env.CF, c.carry);
    }
    // A count of 0 leaves C alone.
    env.CF = 7;
    EXPECT_EQ(helper_ror_cc(&env, 5, 0x100), 5u);
    EXPECT_EQ(env.CF, 7u);
}

TEST(ParallelArithmetic, LanesAndGe) {
    uint32_t ge = 0;
    EXPECT_EQ(helper_qadd16(0x7fff0001, 0x00010001), 0x7fff0002u);
    EXPECT_EQ(helper_qsub8(0x80, 0x01) & 0xff, 0x80u);
    EXPECT_EQ(helper_uqsub8(0x01020304, 0x02020202), 0x00000102u);
    // The high lanes sum to -65536, which is negative and clears GE[3:2]; the low lanes give 2 and
    // set GE[1:0].
    EXPECT_EQ(helper_sadd16(0x80000001, 0x80000001, &ge), 0x00000002u);
    EXPECT_EQ(ge, 0b0011u);
    EXPECT_EQ(helper_uadd8(0xff000001, 0x01000001, &ge), 0x00000002u);
    EXPECT_EQ(ge, 0b1000u);
    // The difference is halved at full width: -65535 / 2 rounds down to -32768, or 0x8000.
    EXPECT_EQ(helper_shsub16(0x80000000, 0x7fff0000) >> 16, 0x8000u);
    EXPECT_EQ(helper_uhsub8(0x00, 0x01) & 0xff, 0xffu);
    // ASX: high = a.hi + b.lo, low = a.lo - b.hi.
    EXPECT_EQ(helper_uaddsubx(0x00050003, 0x00010002, &ge), 0x00070002u);
    // The unsigned sum 5 + 2 has no carry, so GE[3:2] is clear; 3 - 1 does not borrow, so GE[1:0]
    // is set.
    EXPECT_EQ(ge, 0b0011u);
    // Each set flag takes that byte from the first operand: here bytes 0 and 2, 0xdd and 0xbb.
    EXPECT_EQ(helper_sel_flags(0b0101, 0xaabbccdd, 0x11223344), 0x11bb33ddu);
    EXPECT_EQ(helper_usad8(0x00ff0000, 0xff000000), 0x1feu);
    EXPECT_EQ(helper_sxtb16(0x00800080), 0xff80ff80u);
    EXPECT_EQ(helper_rbit(1), 0x80000000u);
}

TEST(Division, ZeroAndOverflow) {
    ARMCPUState env{};
    EXPECT_EQ(helper_sdiv(&env, 5, 0), 0);
    // The quotient 2^31 does not fit and wraps to INT32_MIN, where a plain C++ division would be
    // undefined.
    EXPECT_EQ(helper_sdiv(&env, INT32_MIN, -1), INT32_MIN);
    EXPECT_EQ(helper_sdiv(&env, -7, 2), -3);
    EXPECT_EQ(helper_udiv(&env, 7, 0), 0u);
    // CRC-32 of one byte 0x61 from the usual starting value, with the inversions done by hand.
    EXPECT_EQ(~helper_crc32(0xffffffff, 'a', 1), 0xe8b7be43u);
    EXPECT_EQ(~helper_crc32c(0xffffffff, 'a', 1), 0xc1d04330u);
}

TEST_F(FlagsTest, BankedRegistersAndNeonTable) {
    // FIQ mode banks r8 to r12, so the User r8 has to come from usr_regs.
    env.cpsr_rest = ARM_MODE_FIQ;
    env.usr_regs[0] = 0x88;
    EXPECT_EQ(helper_get_user_reg(&env, 8), 0x88u);
    env.banked_r13[BANK_SVC] = 0x13;
    env.cpsr_rest = ARM_MODE_MON;
    EXPECT_EQ(helper_mrs_banked(&env, ARM_MODE_SVC, 13), 0x13u);
    // Register number 17 with Hyp mode selects ELR_hyp, which is kept in elr_el[2].
    helper_msr_banked(&env, 0x99, ARM_MODE_HYP, 17);
    EXPECT_EQ(env.elr_el[2], 0x99u);

    // One D register of table: an index of 8 keeps the default byte.
    env.vfp.zregs[1].d[0] = 0x0706050403020100;
    const uint32_t desc = 2 << 2;  // D2, one register
    // Byte 0 has index 1 and reads 0x01; index 8 and the 0xff indices are out of range and keep
    // 0xaa.
    EXPECT_EQ(helper_neon_tbl(&env, desc, 0xffffffffffff0801, 0xaaaaaaaaaaaaaaaa), 0xaaaaaaaaaaaaaa01u);
}

}  // namespace
}  // namespace zova
