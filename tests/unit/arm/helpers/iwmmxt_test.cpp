// The iwMMXt helpers at the edges of their lanes, counts and flags.

#include <gtest/gtest.h>

#include "arm/cpu/cpu.h"
#include "arm/helpers/iwmmxt.h"

namespace zova {
namespace {

// Each test hands a helper operands whose result or flags change at a lane boundary and compares
// the outcome with a literal worked out by hand. Helpers that take the CPU state leave flags in
// WCASF, which wcasf() reads from env straight after the call, so a check on it has to come before
// the next helper runs. Helpers without a state argument are checked on their return value alone.
// Most cases sit in tables of function pointers, one table per signature, and the failing operands
// are printed with the message.
struct IwmmxtTest : ::testing::Test {
    ARMCPUState env{};
    uint32_t wcasf() const { return env.iwmmxt.cregs[ARM_IWMMXT_WCASF]; }
};

// In these tables N is 8 and Z is 4 within a nibble, and the nibble of an element is the top one
// of its share of the 32 bits. A byte owns 4 bits, a halfword 8 and a word 16. For minsw the low
// halfword 0x8000 is negative, giving 0x80, and the three zero halfwords give 0x40 each:
// 0x40404080.
TEST_F(IwmmxtTest, LaneOperationsReplaceWcasfWithTheFlagsOfEachElement) {
    struct Case {
        uint64_t (*helper)(ARMCPUState*, uint64_t, uint64_t);
        uint64_t a, b, result;
        uint32_t flags;
    } cases[] = {
        // Equal low words: the low element is all ones (N), the high one zero (Z).
        {helper_iwmmxt_cmpeql, 0x0000000112345678, 0x0000000212345678, 0x00000000ffffffff, 0x40008000},
        // The saturating names do not saturate.
        {helper_iwmmxt_addsb, 0x7f, 0x01, 0x80, 0x44444448},
        {helper_iwmmxt_addub, 0xff, 0x01, 0x00, 0x44444444},
        {helper_iwmmxt_subsl, 0x0000000080000000, 0x0000000000000001, 0x000000007fffffff, 0x40000000},
        {helper_iwmmxt_cmpgtsb, 0x80, 0x7f, 0x00, 0x44444444},
        {helper_iwmmxt_cmpgtub, 0x80, 0x7f, 0xff, 0x44444448},
        {helper_iwmmxt_minsw, 0x0000000000008000, 0x0000000000000001, 0x0000000000008000, 0x40404080},
        {helper_iwmmxt_maxul, 0xffffffff00000001, 0x0000000100000000, 0xffffffff00000001, 0x80000000},
        // Averages have Z flags only.
        {helper_iwmmxt_avgb1, 0xff, 0xfe, 0xff, 0x44444440},
        {helper_iwmmxt_avgw0, 0x0001, 0x0000, 0x0000, 0x40404040},
        // Packs keep the low halves.
        {helper_iwmmxt_packsw, 0x00000000000001ff, 0x0000000000000180, 0x00000080000000ff, 0x44484448},
        {helper_iwmmxt_packuq, 0x1111111122222222, 0x3333333344444444, 0x4444444422222222, 0x00000000},
        {helper_iwmmxt_unpacklb, 0x0000000004030201, 0x000000000c0b0a09, 0x0c040b030a020901, 0x00000000},
        {helper_iwmmxt_unpackhw, 0x8000000100000000, 0x0002000300000000, 0x0002800000030001, 0x00800000},
    };
    // The cases share one env and nothing clears WCASF between them, so a helper that merged its
    // flags into the old ones would fail here.
    for (const Case& c : cases) {
        EXPECT_EQ(c.helper(&env, c.a, c.b), c.result) << std::hex << c.a << " " << c.b;
        EXPECT_EQ(wcasf(), c.flags) << std::hex << c.a << " " << c.b;
    }
}

// Flags are laid out by the width after widening. Byte 0x80 becomes halfword 0xff80 when signed,
// so its flag is N (0x80), but 0x0080 when unsigned, which is neither negative nor zero and leaves
// 0x00. The three zero halfwords above it keep 0x40 each.
TEST_F(IwmmxtTest, WideningUnpacksFlagTheWidenedElements) {
    EXPECT_EQ(helper_iwmmxt_unpacklsb(&env, 0x80), 0x000000000000ff80u);
    EXPECT_EQ(wcasf(), 0x40404080u);
    EXPECT_EQ(helper_iwmmxt_unpacklub(&env, 0x80), 0x0000000000000080u);
    EXPECT_EQ(wcasf(), 0x40404000u);
    // The upper word widens to a single 64-bit element, whose flags take the top nibble of WCASF.
    EXPECT_EQ(helper_iwmmxt_unpackhsl(&env, 0x8000000000000000), 0xffffffff80000000u);
    EXPECT_EQ(wcasf(), 0x80000000u);
}

// A count at or above the element width need not wrap to a small shift. A halfword srlw by 16
// clears the lanes, and sraw by 20 fills them with the sign, whereas sraw by 32 leaves them as
// they were. The word form sral by 40 still fills with the sign; a count reduced modulo 32 would
// have shifted by 8 and given 0xff800000. The quadword forms reduce modulo 64, so rorq by 68
// rotates by 4. For shufh the count is a selector of 2-bit fields: 0x1b reads 3, 2, 1, 0 from the
// bottom, which reverses the halfwords.
TEST_F(IwmmxtTest, ShiftCountsWrapAsTheUnitHasThem) {
    struct Case {
        uint64_t (*helper)(ARMCPUState*, uint64_t, uint32_t);
        uint64_t a;
        uint32_t n;
        uint64_t result;
    } cases[] = {
        {helper_iwmmxt_srlq, 0x8000000000000001, 64, 0x8000000000000001},
        {helper_iwmmxt_srlw, 0xffffffffffffffff, 16, 0},
        {helper_iwmmxt_srll, 0xffffffffffffffff, 65, 0x7fffffff7fffffff},
        {helper_iwmmxt_sllw, 0x0001000100010001, 15, 0x8000800080008000},
        {helper_iwmmxt_sraw, 0x8000400080004000, 32, 0x8000400080004000},
        {helper_iwmmxt_sraw, 0x8000400080004000, 20, 0xffff0000ffff0000},
        {helper_iwmmxt_sral, 0x8000000040000000, 40, 0xffffffff00000000},
        {helper_iwmmxt_sraq, 0x8000000000000000, 63, 0xffffffffffffffff},
        {helper_iwmmxt_rorw, 0x0000000000000001, 1, 0x0000000000008000},
        {helper_iwmmxt_rorl, 0x0000000100000001, 32, 0x0000000100000001},
        {helper_iwmmxt_rorq, 0x0000000000000001, 68, 0x1000000000000000},
        {helper_iwmmxt_shufh, 0x4444333322221111, 0x1b, 0x1111222233334444},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.helper(&env, c.a, c.n), c.result) << std::hex << c.a << " by " << std::dec << c.n;
    }
    // Four zero halfwords.
    helper_iwmmxt_srlw(&env, 0xffffffffffffffff, 16);
    EXPECT_EQ(wcasf(), 0x40404040u);
}

// The sums cross lanes, so the operands put their terms in different halfwords. For sadw the
// differences are 1, 1, 0xffff and 0, together 0x10001, which shows that the sum is wider than a
// halfword. For macuw four times 0xfffe0001 is 0x3fff80004, of which the low 32 bits remain. For
// maddsq the low pair gives 2 * 4 + -1 * 3 = 5.
TEST(Iwmmxt, ProductsSumsAndMovesWithoutFlags) {
    struct Case {
        uint64_t (*helper)(uint64_t, uint64_t);
        uint64_t a, b, result;
    } cases[] = {
        {helper_iwmmxt_sadb, 0, 0x0101010101010101, 8},
        {helper_iwmmxt_sadw, 0x0000ffff00000001, 0x0000000000010000, 0x10001},
        // Four products summing to -1, kept as 32 bits.
        {helper_iwmmxt_macsw, 0x00000000ffff0001, 0x0000000000010000, 0x00000000ffffffff},
        {helper_iwmmxt_macuw, 0xffffffffffffffff, 0xffffffffffffffff, 0x00000000fff80004},
        {helper_iwmmxt_maddsq, 0x00000000ffff0002, 0x0000000000030004, 0x0000000000000005},
        {helper_iwmmxt_madduq, 0xffffffff00000000, 0xffffffff00000000, 0xfffc000200000000},
        {helper_iwmmxt_mulshw, 0x000000000000ffff, 0x0000000000000002, 0x000000000000ffff},
        {helper_iwmmxt_muluhw, 0x000000000000ffff, 0x0000000000000002, 0x0000000000000001},
        {helper_iwmmxt_mulslw, 0x000000000000ffff, 0x000000000000ffff, 0x0000000000000001},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.helper(c.a, c.b), c.result) << std::hex << c.a << " " << c.b;
    }
    // Byte i of a is i and byte i of b is 8 + i, so a wrong byte offset in the joined value shows
    // at once. Count 0 has its own check because the expression used for 3 would then shift b by
    // 64, which C++ leaves undefined.
    const uint64_t a = 0x0706050403020100, b = 0x0f0e0d0c0b0a0908;
    EXPECT_EQ(helper_iwmmxt_align(a, b, 0), a);
    EXPECT_EQ(helper_iwmmxt_align(a, b, 3), (a >> 24) | (b << 40));
    // The mask limits the insertion to one byte: only 0x34 of 0x1234 lands at bit 48, and the byte
    // above it stays 0xff.
    EXPECT_EQ(helper_iwmmxt_insr(0xffffffffffffffff, 0x1234, 0xff, 48), 0xff34ffffffffffffu);
    EXPECT_EQ(helper_iwmmxt_bcstw(0x12345678), 0x5678567856785678u);
    EXPECT_EQ(helper_iwmmxt_addcb(0xffffffffffffffff), 8u * 0xff);
    // Halfwords 1 and 3 have their top bit set, and each contributes the bit of its own index: 2 +
    // 8 = 0xa.
    EXPECT_EQ(helper_iwmmxt_msbw(0x8000000080000000), 0xau);
    EXPECT_EQ(helper_iwmmxt_setpsr_nz(0), 0x40000000u);
    EXPECT_EQ(helper_iwmmxt_setpsr_nz(0x8000000000000000), 0x80000000u);
}

TEST(Iwmmxt, MultiplyAccumulatesOfGeneralRegisters) {
    // The product of MIA is cut to 32 bits before it is added.
    EXPECT_EQ(helper_iwmmxt_muladdsl(1, 0x10000, 0x10000), 1u);
    // The 32-bit product 0xfffffffe is sign-extended before the 64-bit addition, so the
    // accumulator becomes -2.
    EXPECT_EQ(helper_iwmmxt_muladdsl(0, 0xffffffff, 2), 0xfffffffffffffffeu);
    // Both halfword pairs are multiplied as signed values: -1 * 1 from the low halves and -0x8000
    // * -0x8000 = 0x40000000 from the high ones.
    EXPECT_EQ(helper_iwmmxt_muladdsw(0, 0x8000ffff, 0x80000001), 0x3fffffffu);
    // Only the low halfwords count here: 10 + -2 * 3 = 4.
    EXPECT_EQ(helper_iwmmxt_muladdswl(10, 0x0000fffe, 0x00000003), 4u);
}

}  // namespace
}  // namespace zova
