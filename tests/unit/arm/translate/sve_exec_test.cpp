// SVE instructions, translated, compiled and run on a bare CPU state at several vector lengths. The words are the
// assembler's encodings of the instructions in the comments; expected values are worked out here from the
// architecture's definitions.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "arm/cpu/features.h"
#include "arm/cpu/psr.h"
#include "arm/cpu/syndrome.h"
#include "arm/helpers/mte.h"
#include "jit/tcg/dump.h"
#include "jit/tcg/lanes.h"
#include "jit/tcg/op_vec.h"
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

TEST_P(SveExec, InstructionsBeyond128BitsMarkTheHighBitsLive) {
    // What narrowing on an exception return relies on to skip its work.
    env->vfp.sve_high_clear = true;
    run(0x2518e3e0);  // ptrue p0.b
    EXPECT_EQ(env->vfp.sve_high_clear, vl == 16);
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

/// The number of leading true elements of a predicate of 2^esz-byte elements, and whether the rest are false.
int leading_true(const ARMCPUState& env, int reg, unsigned esz, int vl, bool* rest_false) {
    int count = 0;
    *rest_false = true;
    bool ended = false;
    for (int i = 0; i < vl; i += 1 << esz) {
        const bool bit = env.vfp.pregs[reg].p[i / 64] >> (i % 64) & 1;
        if (bit && ended) {
            *rest_false = false;
        }
        ended |= !bit;
        count += bit && !ended;
    }
    return count;
}

TEST_P(SveExec, WhileCountsAndItsInclusiveForms) {
    a64_test::Translator& translator = a64_test::translator();
    const u64 saved_zfr0 = translator.isar.id_aa64zfr0;
    translator.isar.id_aa64zfr0 = 1;  // SVE2, for WHILEGE and the conflict tests
    struct Case {
        u32 insn;
        const char* name;
        u64 rn, rm;
        unsigned esz;
        int expected;  ///< Elements, or -1 for all of them.
    } cases[] = {
        {0x25e31451, "whilele p1.d, x2, x3", 5, 7, 3, 3},
        {0x25e31451, "whilele p1.d, x2, x3 to the largest value", u64(INT64_MAX) - 1, u64(INT64_MAX), 3, -1},
        {0x25e31451, "whilele p1.d, x2, x3 past the end", 8, 7, 3, 0},
        {0x25a30c51, "whilels p1.s, w2, w3", 0xfffffffe, 0xffffffff, 2, -1},
        {0x25a30c51, "whilels p1.s, w2, w3 of equal values", 9, 9, 2, 1},
        {0x25a31c41, "whilelo p1.s, x2, x3", 3, 5, 2, 2},
        {0x25a31041, "whilege p1.s, x2, x3", 4, 4, 2, 1},
        {0x25a31041, "whilege p1.s, x2, x3 down to the smallest", u64(INT64_MIN) + 1, u64(INT64_MIN), 2, -1},
    };
    for (const Case& c : cases) {
        env->xregs[2] = c.rn;
        env->xregs[3] = c.rm;
        run(c.insn);
        const int elements = vl >> c.esz;
        const int expected = c.expected < 0 ? elements : std::min(c.expected, elements);
        bool rest_false;
        int count;
        if (c.insn == 0x25a31041) {
            // The decrementing forms fill the predicate from the top.
            count = 0;
            for (int i = elements - 1; i >= 0 && pbit(1, i << c.esz); i--) {
                count++;
            }
        } else {
            count = leading_true(*env, 1, c.esz, vl, &rest_false);
            EXPECT_TRUE(rest_false) << c.name;
        }
        EXPECT_EQ(count, expected) << c.name;
        EXPECT_EQ(nzcv() & Z, expected == 0 ? Z : 0u) << c.name;
    }

    // Addresses less than one element apart cannot conflict: all elements are true, so a loop always advances.
    env->xregs[2] = 0x1000;
    env->xregs[3] = 0x1002;
    run(0x25a33051);  // whilerw p1.s, x2, x3
    bool rest_false;
    EXPECT_EQ(leading_true(*env, 1, 2, vl, &rest_false), vl / 4);
    env->xregs[3] = 0x1000 + 16;
    run(0x25e33041);  // whilewr p1.d, x2, x3
    EXPECT_EQ(leading_true(*env, 1, 3, vl, &rest_false), std::min(2, vl / 8));
    translator.isar.id_aa64zfr0 = saved_zfr0;
}

/// WHILE by its definition: the operand steps by one in its width, and each element is true while every test so far
/// has held; the counting-down forms walk from the last element. Returns the flags of the result's test.
u32 while_by_definition(u64 rn, u64 rm, bool sf, bool is_unsigned, bool lt, bool eq, unsigned esz, int vl, bool* bits) {
    const int elements = vl >> esz;
    const unsigned width = sf ? 64 : 32;
    const u64 mask = sf ? ~u64{0} : 0xffffffffu;
    const auto value = [&](u64 x) -> __int128 {
        x &= mask;
        if (is_unsigned) {
            return __int128(x);
        }
        return width == 64 ? __int128(int64_t(x)) : __int128(int32_t(uint32_t(x)));
    };
    u64 op1 = rn;
    bool going = true;
    for (int step = 0; step < elements; step++) {
        const __int128 a = value(op1), b = value(rm);
        const bool holds = lt ? (eq ? a <= b : a < b) : (eq ? a > b : a >= b);
        going = going && holds;
        bits[lt ? step : elements - 1 - step] = going;
        op1 = lt ? op1 + 1 : op1 - 1;
    }
    bool any = false;
    for (int i = 0; i < elements; i++) {
        any |= bits[i];
    }
    return (bits[0] ? N : 0) | (any ? 0 : Z) | (bits[elements - 1] ? 0 : C);
}

TEST_P(SveExec, WhileOfEveryFormSizeAndWidthMatchesItsDefinition) {
    a64_test::Translator& translator = a64_test::translator();
    const u64 saved_zfr0 = translator.isar.id_aa64zfr0;
    translator.isar.id_aa64zfr0 = 1;  // SVE2, for the counting-down forms
    const u64 edges[] = {0,
                         1,
                         2,
                         3,
                         7,
                         0x7ffffffe,
                         0x7fffffff,
                         0x80000000,
                         0xfffffffe,
                         0xffffffff,
                         0x100000000,
                         u64(INT64_MAX) - 2,
                         u64(INT64_MAX),
                         u64(INT64_MIN),
                         u64(INT64_MIN) + 1,
                         ~u64{0} - 1,
                         ~u64{0}};
    for (unsigned form = 0; form < 8; form++) {
        const bool is_unsigned = form & 1, lt = form & 2, eq = form & 4;
        for (unsigned sf = 0; sf < 2; sf++) {
            for (unsigned esz = 0; esz < 4; esz++) {
                const u32 insn = 0x25200000 | esz << 22 | 3 << 16 | sf << 12 | u32(is_unsigned) << 11 | u32(lt) << 10 |
                                 2 << 5 | u32(eq) << 4 | 1;
                const int elements = vl >> esz;
                std::vector<std::pair<u64, u64>> operands;
                for (u64 e : edges) {
                    // Distances around every count of elements from the edge values.
                    for (int d = -2; d <= elements + 2; d += 1 + elements / 8) {
                        operands.push_back({e, e + u64(int64_t(d))});
                        operands.push_back({e + u64(int64_t(d)), e});
                    }
                    // Far from a limit of either type, which the inclusive forms never pass, in either width; a
                    // 32-bit form ignores the upper bits.
                    for (u64 limit : {u64(INT64_MAX), ~u64{0}, u64(INT64_MIN), u64{0}, u64{0x7fffffff}, u64{0xffffffff},
                                      u64{0x80000000}, u64{0xdead00007fffffff}}) {
                        operands.push_back({e, limit});
                    }
                }
                for (int i = 0; i < 40; i++) {
                    operands.push_back({random(), random()});
                }
                for (const auto& [rn, rm] : operands) {
                    randomize_predicates();
                    env->xregs[2] = rn;
                    env->xregs[3] = rm;
                    run(insn);
                    bool bits[256] = {};
                    const u32 flags = while_by_definition(rn, rm, sf, is_unsigned, lt, eq, esz, vl, bits);
                    for (int bit = 0; bit < 256; bit++) {
                        const bool want = bit < vl && bit % (1 << esz) == 0 && bits[bit >> esz];
                        ASSERT_EQ(pbit(1, bit), want)
                            << std::hex << insn << " rn " << rn << " rm " << rm << std::dec << " bit " << bit;
                    }
                    ASSERT_EQ(nzcv(), flags) << std::hex << insn << " rn " << rn << " rm " << rm;
                }
            }
        }
    }
    translator.isar.id_aa64zfr0 = saved_zfr0;
}

TEST_P(SveExec, PredicatedArithmeticMergesAndDividesSafely) {
    randomize_predicates();
    for (int i = 0; i < vl / 4; i++) {
        lane_set<uint32_t>(&env->vfp.zregs[1], i, uint32_t(random()));
        lane_set<int32_t>(&env->vfp.zregs[3], i, i % 3 == 0 ? 0 : i % 3 == 1 ? -1 : int32_t(random()) | 1);
    }
    lane_set<int32_t>(&env->vfp.zregs[1], 1, INT32_MIN);
    const ARMCPUState before = *env;
    run(0x04940861);  // sdiv z1.s, p2/m, z1.s, z3.s
    for (int i = 0; i < vl / 4; i++) {
        const int32_t n = lane_get<int32_t>(&before.vfp.zregs[1], i), m = lane_get<int32_t>(&before.vfp.zregs[3], i);
        int32_t expected = n;
        if (pbit(2, 4 * i)) {
            expected = m == 0 ? 0 : m == -1 ? int32_t(0u - uint32_t(n)) : n / m;
        }
        EXPECT_EQ(lane_get<int32_t>(&env->vfp.zregs[1], i), expected) << i;
    }

    // A reduction of bytes widens, and the rest of the register is zero.
    u64 sum = 0;
    for (int i = 0; i < vl; i++) {
        sum += pbit(2, i) ? lane_get<uint8_t>(&before.vfp.zregs[3], i) : 0;
    }
    run(0x04012861);  // uaddv d1, p2, z3.b
    EXPECT_EQ(env->vfp.zregs[1].d[0], sum);
    for (int i = 1; i < vl / 8; i++) {
        EXPECT_EQ(env->vfp.zregs[1].d[i], 0u);
    }
}

TEST_P(SveExec, PnextWalksTheActiveElements) {
    std::memset(env->vfp.pregs, 0, sizeof(env->vfp.pregs));
    env->vfp.pregs[4].p[0] = 0xb100;  // elements 8, 12, 13 and 15
    for (int expected : {8, 12, 13, 15, -1}) {
        run(0x2519c480);  // pnext p0.b, p4, p0.b
        for (int i = 0; i < vl; i++) {
            ASSERT_EQ(pbit(0, i), i == expected) << i << " after " << expected;
        }
        EXPECT_EQ(nzcv() & Z, expected < 0 ? Z : 0u);
    }
}

TEST_P(SveExec, PselWrapsItsIndexAndRevdSwapsDoublewords) {
    // Only streaming mode has them.
    struct Streaming {
        Streaming() { a64_test::translator().streaming = true; }
        ~Streaming() { a64_test::translator().streaming = false; }
    } const streaming;
    randomize_predicates();
    const int words = vl / 4;
    for (u64 w12 : {u64{0}, u64{2}, u64(words) - 1, u64(3 * words + 5), u64{0xffffffff}}) {
        env->xregs[12] = w12;
        const ARMCPUState before = *env;
        run(0x25704861);  // psel p1, p2, p3.s[w12, 1]
        const int element = int((uint32_t(w12) + 1) % unsigned(words));
        const bool chosen = before.vfp.pregs[3].p[element * 4 / 64] >> (element * 4 % 64) & 1;
        for (int i = 0; i < vl; i++) {
            ASSERT_EQ(pbit(1, i), chosen && (before.vfp.pregs[2].p[i / 64] >> (i % 64) & 1)) << i;
        }
    }
    for (int i = 0; i < vl / 8; i++) {
        env->vfp.zregs[3].d[i] = random();
        env->vfp.zregs[1].d[i] = random();
    }
    const ARMCPUState before = *env;
    run(0x052e8861);  // revd z1.q, p2/m, z3.q
    for (int q = 0; q < vl / 16; q++) {
        const bool active = pbit(2, 16 * q);
        EXPECT_EQ(env->vfp.zregs[1].d[2 * q], active ? before.vfp.zregs[3].d[2 * q + 1] : before.vfp.zregs[1].d[2 * q]);
        EXPECT_EQ(env->vfp.zregs[1].d[2 * q + 1],
                  active ? before.vfp.zregs[3].d[2 * q] : before.vfp.zregs[1].d[2 * q + 1]);
    }
}

TEST_P(SveExec, QuadwordTransposesTakeTheirHalvesOfEachPair) {
    // At 16 bytes there is no pair of quadwords, and the forms are undefined.
    if (vl < 32) {
        GTEST_SKIP();
    }
    for (int i = 0; i < vl / 8; i++) {
        env->vfp.zregs[2].d[i] = 0x2000 + i;
        env->vfp.zregs[3].d[i] = 0x3000 + i;
    }
    const int pairs = vl / 32;
    for (const auto& [insn, part] : {std::pair{0x05a31841u, 0}, std::pair{0x05a31c41u, 1}}) {  // trn1, trn2 z1.q
        std::memset(&env->vfp.zregs[1], 0xee, sizeof(env->vfp.zregs[1]));
        run(insn);
        for (int q = 0; q < vl / 16; q++) {
            // Quadword 2e takes quadword 2e + part of Zn, and 2e + 1 that of Zm; one beyond the last pair is zero.
            const int from = (q & ~1) + part;
            const u64 base = q >= 2 * pairs ? 0 : q % 2 ? 0x3000 : 0x2000;
            EXPECT_EQ(env->vfp.zregs[1].d[2 * q], base ? base + 2 * from : 0) << std::hex << insn << " " << q;
            EXPECT_EQ(env->vfp.zregs[1].d[2 * q + 1], base ? base + 2 * from + 1 : 0) << std::hex << insn << " " << q;
        }
    }
    // Between UZP2 and TRN1 there is nothing.
    EXPECT_FALSE(a64_test::translator().translate(0x05a31041));
    EXPECT_FALSE(a64_test::translator().translate(0x05a31441));
}

TEST_P(SveExec, FexpaGivesPowersOfTwo) {
    lane_set<uint32_t>(&env->vfp.zregs[2], 0, 127 * 64);
    lane_set<uint32_t>(&env->vfp.zregs[2], 1, 127 * 64 + 32);
    run(0x04a0b841);  // fexpa z1.s, z2.s
    EXPECT_EQ(lane_get<uint32_t>(&env->vfp.zregs[1], 0), 0x3f800000u);
    EXPECT_EQ(lane_get<uint32_t>(&env->vfp.zregs[1], 1), 0x3fb504f3u);
    lane_set<uint16_t>(&env->vfp.zregs[2], 0, 15 * 32 + 16);
    run(0x0460b841);  // fexpa z1.h, z2.h
    EXPECT_EQ(lane_get<uint16_t>(&env->vfp.zregs[1], 0), 0x3da8u);
}

TEST_P(SveExec, IndexWrapsAtTheElementWidth) {
    run(0x043041e1);  // index z1.b, #15, #-16
    for (int i = 0; i < vl; i++) {
        ASSERT_EQ(lane_get<uint8_t>(&env->vfp.zregs[1], i), uint8_t(15 - 16 * i)) << i;
    }
}

TEST_P(SveExec, AdvSimdNarrowingAndConversionsZeroTheRestOfTheVector) {
    const struct {
        u32 insn;
        int kept;  ///< Bytes of the destination that the instruction writes or keeps.
    } cases[] = {
        {0x0f0f8420, 8},   // shrn v0.8b, v1.8h, #1
        {0x4f0c8420, 16},  // shrn2 v0.16b, v1.8h, #4
        {0x5e61d820, 8},   // scvtf d0, d1
        {0x7e21d820, 4},   // ucvtf s0, s1
        {0x5f76e420, 8},   // scvtf d0, d1, #10
    };
    for (const auto& c : cases) {
        std::memset(&env->vfp.zregs[0], 0xa5, sizeof(env->vfp.zregs[0]));
        std::memset(&env->vfp.zregs[1], 0x3c, sizeof(env->vfp.zregs[1]));
        run(c.insn);
        for (int i = c.kept; i < vl; i++) {
            ASSERT_EQ(lane_get<uint8_t>(&env->vfp.zregs[0], i), 0) << std::hex << c.insn << " byte " << std::dec << i;
        }
    }
}

/// The helpers that translated code calls carry the names of the registry, which dumps of the ops show.
TEST(SveHelpers, CallsNameTheirHelpers) {
    a64_test::Translator& translator = a64_test::translator();
    const struct {
        u32 insn;
        const char* helper;
    } cases[] = {
        {0x04800041, "sve_add_zpzz_s"},    // add z1.s, p0/m, z1.s, z2.s
        {0xa400a021, "sve_ld1bb_r"},       // ld1b {z1.b}, p0/z, [x1]
        {0xa5024021, "sve_ld1hds_le_r"},   // ld1sh {z1.d}, p0/z, [x1, x2, lsl #1]
        {0x85224021, "sve_ldss_le_zsu"},   // ld1w {z1.s}, p0/z, [x1, z2.s, uxtw #2]
        {0xc5e2e021, "sve_ldffdd_le_zd"},  // ldff1d {z1.d}, p0/z, [x1, z2.d, lsl #3]
        {0xe4c0e021, "sve_st1hs_le_r"},    // st1h {z1.s}, p0, [x1]
        {0xe550e021, "sve_st3ss_le_r"},    // st3w {z1.s, z2.s, z3.s}, p0, [x1]
        {0xe582c021, "sve_stdd_le_zss"},   // st1d {z1.d}, p0, [x1, z2.d, sxtw]
        {0x2460c031, "sve_cmphi_ppzi_h"},  // cmphi p1.h, p0/z, z1.h, #3
        {0x25c34251, "sve_nand_pppp"},     // nands p1.b, p0/z, p2.b, p3.b
        {0x05e36441, "sve_zip_d"},         // zip2 z1.d, z2.d, z3.d
        {0x04412041, "sve_uaddv_h"},       // uaddv d1, p0, z2.h
    };
    translator.vector_length = 32;
    for (const auto& c : cases) {
        ASSERT_TRUE(translator.translate(c.insn)) << std::hex << c.insn;
        char* text = nullptr;
        size_t size = 0;
        FILE* dump = open_memstream(&text, &size);
        tcg_dump_ops(tcg_ctx, dump, false);
        fclose(dump);
        const std::string ops(text, size);
        free(text);
        EXPECT_NE(ops.find(std::string("call ") + c.helper + ","), std::string::npos) << c.helper << " in\n" << ops;
    }
    translator.vector_length = 16;
}

TEST(SveFeatures, NeitherSveNorSmeMakesEveryWordUndefined) {
    a64_test::Translator& translator = a64_test::translator();
    const ARMIdRegisters saved = translator.isar;
    translator.isar.id_aa64pfr0 = ID_AA64PFR0::SVE.with(translator.isar.id_aa64pfr0, 0);
    translator.isar.id_aa64pfr1 = ID_AA64PFR1::SME.with(translator.isar.id_aa64pfr1, 0);
    translator.isar.id_aa64zfr0 = 1;                 // still says SVE2
    EXPECT_FALSE(translator.translate(0x04bf5061));  // rdvl x1, #3
    EXPECT_FALSE(translator.translate(0x04233841));  // eor3 z1.d, z1.d, z3.d, z2.d
    EXPECT_FALSE(translator.translate(0x25a33051));  // whilerw p1.s, x2, x3
    translator.isar = saved;
}

/// The ops of the word last translated.
std::string last_ops() {
    char* text = nullptr;
    size_t size = 0;
    FILE* dump = open_memstream(&text, &size);
    tcg_dump_ops(tcg_ctx, dump, false);
    fclose(dump);
    std::string ops(text, size);
    free(text);
    return ops;
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        count++;
    }
    return count;
}

std::string syndrome_operand(uint32_t syndrome) {
    char text[32];
    snprintf(text, sizeof text, "$0x%x", syndrome);
    return text;
}

TEST(SmeFeatures, WithSmeEnabledAndFpTrappedAnSmeWordTakesTheFpTrapOnce) {
    a64_test::Translator& translator = a64_test::translator();
    const std::string fp_trap = syndrome_operand(syn_fp_access_trap());
    for (u32 insn : {0xc00800ffu, 0x80800000u}) {  // zero {za}; fmopa za0.s, p0/m, p0/m, z0.s, z0.s
        translator.streaming = true;
        translator.fp_excp_el = 1;
        ASSERT_TRUE(translator.translate(insn)) << std::hex << insn;
        const std::string ops = last_ops();
        translator.fp_excp_el = 0;
        translator.streaming = false;
        EXPECT_EQ(count_of(ops, "exception_with_syndrome"), 1u) << std::hex << insn << "\n" << ops;
        EXPECT_EQ(count_of(ops, fp_trap), 1u) << std::hex << insn << "\n" << ops;
    }
}

TEST(SmeFeatures, TheSveWordsOfSmeTrapOutsideStreamingModeWithoutSve21) {
    a64_test::Translator& translator = a64_test::translator();
    const ARMIdRegisters saved = translator.isar;
    const std::string not_streaming = syndrome_operand(syn_sme_trap(SmeTrapKind::NotStreaming));
    const std::string disabled = syndrome_operand(syn_sme_trap(SmeTrapKind::Access));
    // sclamp z0.s, z1.s, z2.s; uclamp z0.b, z1.b, z2.b; psel p1, p2, p3.s[w12, 1]; revd z1.q, p2/m, z3.q
    for (u32 insn : {0x4482c020u, 0x4402c420u, 0x25704861u, 0x052e8861u}) {
        struct Case {
            bool streaming, sve2p1;
            int sme_excp_el;
            const std::string* syndrome;  ///< Of the one trap, or null for none.
        } const cases[] = {
            {false, false, 0, &not_streaming},
            {false, false, 1, &disabled},
            {true, false, 0, nullptr},
            {false, true, 0, nullptr},
        };
        for (const Case& c : cases) {
            translator.streaming = c.streaming;
            translator.sme_excp_el = c.sme_excp_el;
            translator.isar.id_aa64zfr0 = ID_AA64ZFR0::SVEVER.with(saved.id_aa64zfr0, c.sve2p1 ? 2 : 1);
            ASSERT_TRUE(translator.translate(insn)) << std::hex << insn;
            const std::string ops = last_ops();
            EXPECT_EQ(count_of(ops, "exception_with_syndrome"), c.syndrome ? 1u : 0u) << std::hex << insn << "\n"
                                                                                      << ops;
            if (c.syndrome) {
                EXPECT_EQ(count_of(ops, *c.syndrome), 1u) << std::hex << insn << "\n" << ops;
            }
        }
    }
    translator.streaming = false;
    translator.sme_excp_el = 0;
    translator.isar = saved;
}

TEST(SveFeatures, QuadwordPermutesNeedTwoQuadwordsAndAreNotForStreamingMode) {
    a64_test::Translator& translator = a64_test::translator();
    for (u32 insn : {0x05a30041u, 0x05a31841u}) {  // zip1 z1.q, z2.q, z3.q; trn1 z1.q, z2.q, z3.q
        translator.vector_length = 16;
        ASSERT_TRUE(translator.translate(insn)) << std::hex << insn;
        EXPECT_EQ(count_of(last_ops(), syndrome_operand(syn_uncategorized())), 1u) << std::hex << insn;
        translator.vector_length = 32;
        translator.streaming = true;
        ASSERT_TRUE(translator.translate(insn)) << std::hex << insn;
        EXPECT_EQ(count_of(last_ops(), syndrome_operand(syn_sme_trap(SmeTrapKind::Streaming))), 1u) << std::hex << insn;
        translator.streaming = false;
        ASSERT_TRUE(translator.translate(insn)) << std::hex << insn;
        EXPECT_EQ(count_of(last_ops(), "exception_with_syndrome"), 0u) << std::hex << insn;
    }
    translator.vector_length = 16;
}

TEST(SveMte, AByteLoadLoadsByItsMaskOnlyWhereNoTagIsCheckedAndNeverForAFirstFaultOrNonFaultLoad) {
    // The loads by a mask read memory behind the tag checks and the first-fault and non-fault rules: LD1B alone
    // takes them, and only where ordinary accesses are not tag-checked; the others call their helpers.
    a64_test::Translator& translator = a64_test::translator();
    const struct {
        u32 insn;
        bool mte;
        const char* helper;  ///< Called for every predicate, or null where the mask loads most.
    } cases[] = {
        {0xa400a021, false, nullptr},             // ld1b {z1.b}, p0/z, [x1]
        {0xa4024021, false, nullptr},             // ld1b {z1.b}, p0/z, [x1, x2]
        {0xa400a021, true, "sve_ld1bb_r_mte"},    // ld1b {z1.b}, p0/z, [x1]
        {0xa4024021, true, "sve_ld1bb_r_mte"},    // ld1b {z1.b}, p0/z, [x1, x2]
        {0xa4026021, false, "sve_ldff1bb_r"},     // ldff1b {z1.b}, p0/z, [x1, x2]
        {0xa410a021, false, "sve_ldnf1bb_r"},     // ldnf1b {z1.b}, p0/z, [x1]
        {0xa4026021, true, "sve_ldff1bb_r_mte"},  // ldff1b {z1.b}, p0/z, [x1, x2]
    };
    translator.vector_length = 32;
    const bool masks = tcg_can_emit_vecop_list({TCGOpcode::ld_masked_vec}, TCG_TYPE_V256, MO_8);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.insn << (c.mte ? ", tag-checked" : ""));
        translator.mte = c.mte;
        ASSERT_TRUE(translator.translate(c.insn));
        const std::string ops = last_ops();
        EXPECT_EQ(count_of(ops, "ld_masked_vec"), c.helper || !masks ? 0u : 1u) << ops;
        if (c.helper) {
            EXPECT_EQ(count_of(ops, std::string("call ") + c.helper + ","), 1u) << ops;
            EXPECT_EQ(count_of(ops, "zova_page_addend"), 0u) << ops;
        }
    }
    translator.mte = false;
    translator.vector_length = 16;
}

TEST(SveMte, ContiguousLoadsAndStoresCheckTheTagsOfEveryByteOfAStructure) {
    a64_test::Translator& translator = a64_test::translator();
    const struct {
        u32 insn;
        const char* helper;
        unsigned bytes;  ///< Of one structure, or of one element for the replicating loads.
    } cases[] = {
        {0xa5c0e021, "sve_ld3dd_le_r_mte", 24},  // ld3d {z1.d, z2.d, z3.d}, p0/z, [x1]
        {0xa420e021, "sve_ld2bb_r_mte", 2},      // ld2b {z1.b, z2.b}, p0/z, [x1]
        {0xa560e021, "sve_ld4ss_le_r_mte", 16},  // ld4w {z1.s - z4.s}, p0/z, [x1]
        {0xe5d0e021, "sve_st3dd_le_r_mte", 24},  // st3d {z1.d, z2.d, z3.d}, p0, [x1]
        {0xa5802021, "sve_ld1dd_le_r_mte", 8},   // ld1rqd {z1.d}, p0/z, [x1]
        {0xa4202021, "sve_ld1bb_r_mte", 1},      // ld1rob {z1.b}, p0/z, [x1]
    };
    translator.mte = true;
    translator.vector_length = 32;
    for (const auto& c : cases) {
        ASSERT_TRUE(translator.translate(c.insn)) << std::hex << c.insn;
        const std::string ops = last_ops();
        const size_t call = ops.find(std::string("call ") + c.helper + ",");
        ASSERT_NE(call, std::string::npos) << c.helper << " in\n" << ops;
        // The descriptor is the call's last operand.
        const std::string line = ops.substr(call, ops.find('\n', call) - call);
        const uint32_t desc = uint32_t(std::stoul(line.substr(line.rfind("$0x") + 3), nullptr, 16));
        const uint32_t mtedesc = uint32_t(simd_data(desc)) >> 5;
        EXPECT_EQ(MteDesc::SIZEM1.get(mtedesc), c.bytes - 1) << c.helper;
        EXPECT_EQ(MteDesc::MIDX.get(mtedesc), unsigned(ARMMMUIdx_E10_1 & 0xf)) << c.helper;
    }
    translator.mte = false;
    translator.vector_length = 16;
}

INSTANTIATE_TEST_SUITE_P(VectorLengths, SveExec, ::testing::Values(16, 48, 64, 256));

}  // namespace
}  // namespace zova
