// SVE instructions, translated, compiled and run on a bare CPU state at several vector lengths. The words are the
// assembler's encodings of the instructions in the comments; expected values are worked out here from the
// architecture's definitions.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

#include "arm/cpu/psr.h"
#include "tests/unit/arm/translate/a64_harness.h"

namespace zova {
namespace {

using u64 = uint64_t;
using u32 = uint32_t;

class SveExec : public ::testing::TestWithParam<int> {
protected:
    std::unique_ptr<ARMCPUState> env = std::make_unique<ARMCPUState>();
    std::mt19937_64 random{4321};
    int vl = GetParam();

    void SetUp() override { a64_test::translator().vector_length = vl; }
    void TearDown() override { a64_test::translator().vector_length = 16; }

    void run(u32 insn) {
        const uint8_t* code = nullptr;
        ASSERT_TRUE(a64_test::translator().translate(insn, &code, true)) << std::hex << insn;
        ASSERT_NE(code, nullptr);
        EXPECT_EQ(tcg_tb_exec(env.get(), code), 0u);
    }

    /// Fills the live part of every P register at random, keeping the bits beyond the vector zero.
    void randomize_predicates() {
        for (auto& p : env->vfp.pregs) {
            std::memset(&p, 0, sizeof(p));
            for (int byte = 0; byte < vl / 8; byte++) {
                reinterpret_cast<uint8_t*>(&p)[byte] = uint8_t(random());
            }
        }
    }

    bool pbit(int reg, int bit) const { return env->vfp.pregs[reg].p[bit / 64] >> (bit % 64) & 1; }
    u32 nzcv() const { return arm_nzcv_read(env.get()); }
};

constexpr u32 N = 1u << 31, Z = 1u << 30, C = 1u << 29;

TEST_P(SveExec, VectorLengthReadsAndStackAllocation) {
    env->xregs[31] = 0x10000;
    run(0x04bf5061);  // rdvl x1, #3
    EXPECT_EQ(env->xregs[1], u64(3 * vl));
    run(0x047f5762);  // addpl x2, sp, #-5
    EXPECT_EQ(env->xregs[2], u64(0x10000 - 5 * vl / 8));
}

TEST_P(SveExec, PtrueCountsThePatternAndSetsTheFlags) {
    randomize_predicates();
    run(0x2599e063);  // ptrues p3.s, vl3
    const int words = vl / 4;
    for (int i = 0; i < vl; i++) {
        EXPECT_EQ(pbit(3, i), i % 4 == 0 && i / 4 < 3 && words >= 3) << i;
    }
    for (int i = vl; i < 256; i++) {
        ASSERT_FALSE(pbit(3, i)) << "bits beyond the vector stay zero";
    }
    // The last of the active elements is false unless there are exactly three.
    EXPECT_EQ(nzcv(), words == 3 ? N : N | C);
}

TEST_P(SveExec, PredicateLogicAndTests) {
    randomize_predicates();
    ARMCPUState before = *env;
    run(0x25444861);  // ands p1.b, p2/z, p3.b, p4.b
    int first = -1, last = -1;
    bool any = false;
    for (int i = 0; i < vl; i++) {
        const bool g = before.vfp.pregs[2].p[i / 64] >> (i % 64) & 1;
        const bool value = g && (before.vfp.pregs[3].p[i / 64] & before.vfp.pregs[4].p[i / 64]) >> (i % 64) & 1;
        ASSERT_EQ(pbit(1, i), value) << i;
        if (g) {
            first = first < 0 ? i : first;
            last = i;
            any |= value;
        }
    }
    const u32 expected = (first >= 0 && pbit(1, first) ? N : 0) | (any ? 0 : Z) | (last < 0 || !pbit(1, last) ? C : 0);
    EXPECT_EQ(nzcv(), expected);

    // With nothing active a test gives Z and C.
    std::memset(&env->vfp.pregs[2], 0, sizeof(env->vfp.pregs[2]));
    run(0x2550c440);  // ptest p1, p2.b
    EXPECT_EQ(nzcv(), Z | C);
}

TEST_P(SveExec, FirstFaultRegisterMoves) {
    randomize_predicates();
    run(0x252c9000);  // setffr
    for (int i = 0; i < 256; i++) {
        ASSERT_EQ(pbit(FFR_PRED_NUM, i), i < vl) << i;
    }
    run(0x25289040);  // wrffr p2.b
    run(0x2519f001);  // rdffr p1.b
    EXPECT_EQ(std::memcmp(&env->vfp.pregs[1], &env->vfp.pregs[2], sizeof(ARMPredicateReg)), 0);
    run(0x2518e405);  // pfalse p5.b
    for (u64 word : env->vfp.pregs[5].p) {
        EXPECT_EQ(word, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(VectorLengths, SveExec, ::testing::Values(16, 48, 64, 256));

}  // namespace
}  // namespace zova
