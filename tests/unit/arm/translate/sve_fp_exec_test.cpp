// SVE floating-point instructions, translated, compiled and run on a bare CPU state at several vector lengths, against
// what the host computes element by element. The words are the assembler's encodings of the instructions in the
// comments.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>

#include "tests/unit/arm/translate/a64_harness.h"

namespace zova {
namespace {

using u64 = uint64_t;
using u32 = uint32_t;

class SveFpExec : public ::testing::TestWithParam<int> {
protected:
    std::unique_ptr<ARMCPUState> env = std::make_unique<ARMCPUState>();
    std::mt19937_64 random{97531};
    int vl = GetParam();

    void SetUp() override {
        a64_test::translator().vector_length = vl;
        // Every register holds random singles or doubles of moderate size, and every predicate random bits.
        for (auto& z : env->vfp.zregs) {
            for (int i = 0; i < vl / 4; i++) {
                set<float>(z, i, float(int(random() % 2001) - 1000) / 8.0f);
            }
        }
        for (auto& p : env->vfp.pregs) {
            for (int i = 0; i < vl / 64 + 1; i++) {
                p.p[i] = random();
            }
            const int bits = vl / 8 * 8;
            for (int i = bits; i < 256; i++) {
                p.p[i / 64] &= ~(u64{1} << (i % 64));
            }
        }
    }
    void TearDown() override { a64_test::translator().vector_length = 16; }

    void run(u32 insn) {
        const uint8_t* code = nullptr;
        ASSERT_TRUE(a64_test::translator().translate(insn, &code, true)) << std::hex << insn;
        ASSERT_NE(code, nullptr);
        EXPECT_EQ(tcg_tb_exec(env.get(), code), 0u);
    }

    template <class T>
    static T get(const ARMVectorReg& z, int i) {
        T value;
        std::memcpy(&value, reinterpret_cast<const char*>(z.d) + i * sizeof(T), sizeof(T));
        return value;
    }
    template <class T>
    static void set(ARMVectorReg& z, int i, T value) {
        std::memcpy(reinterpret_cast<char*>(z.d) + i * sizeof(T), &value, sizeof(T));
    }
    bool active(int p, int i, int size) const { return env->vfp.pregs[p].p[i * size / 64] >> (i * size % 64) & 1; }
    ARMVectorReg& z(int n) { return env->vfp.zregs[n]; }
};

TEST_P(SveFpExec, PredicatedArithmeticKeepsInactiveElements) {
    const ARMCPUState before = *env;
    run(0x65808440);  // fadd z0.s, p1/m, z0.s, z2.s
    for (int i = 0; i < vl / 4; i++) {
        const float expected = active(1, i, 4) ? get<float>(before.vfp.zregs[0], i) + get<float>(z(2), i)
                                               : get<float>(before.vfp.zregs[0], i);
        ASSERT_EQ(get<float>(z(0), i), expected) << i;
    }
    if (vl < 256) {
        EXPECT_EQ(get<u32>(z(0), vl / 4), get<u32>(before.vfp.zregs[0], vl / 4)) << "nothing beyond the vector";
    }

    // FDIVR divides Zm by Zdn; FMUL by the immediate 2.0.
    const ARMCPUState second = *env;
    run(0x658c8861);  // fdivr z1.s, p2/m, z1.s, z3.s
    run(0x659a8821);  // fmul z1.s, p2/m, z1.s, #2.0
    for (int i = 0; i < vl / 4; i++) {
        const float old = get<float>(second.vfp.zregs[1], i);
        const float expected = active(2, i, 4) ? get<float>(z(3), i) / old * 2.0f : old;
        ASSERT_EQ(std::bit_cast<u32>(get<float>(z(1), i)), std::bit_cast<u32>(expected)) << i;
    }
}

TEST_P(SveFpExec, FusedMultiplyAddsRoundOnce) {
    for (int i = 0; i < vl / 8; i++) {
        set<double>(z(3), i, 1.0 + std::ldexp(double(random() % 1000), -40));
        set<double>(z(4), i, 1.0 - std::ldexp(double(random() % 1000), -40));
        set<double>(z(1), i, -1.0);
    }
    const ARMCPUState before = *env;
    run(0x65e40861);  // fmla z1.d, p2/m, z3.d, z4.d
    for (int i = 0; i < vl / 8; i++) {
        const double old = get<double>(before.vfp.zregs[1], i);
        const double expected = active(2, i, 8) ? std::fma(get<double>(z(3), i), get<double>(z(4), i), old) : old;
        ASSERT_EQ(get<double>(z(1), i), expected) << i;
    }

    // By element: each segment of Zm gives its word 1.
    for (int i = 0; i < vl / 4; i++) {
        set<float>(z(1), i, float(i) - 3.5f);
    }
    const ARMCPUState second = *env;
    run(0x64ab0041);  // fmla z1.s, z2.s, z3.s[1]
    for (int i = 0; i < vl / 4; i++) {
        const float expected =
            std::fma(get<float>(z(2), i), get<float>(z(3), (i & ~3) + 1), get<float>(second.vfp.zregs[1], i));
        ASSERT_EQ(get<float>(z(1), i), expected) << i;
    }
}

TEST_P(SveFpExec, ReductionsAndOrderedAddition) {
    run(0x65802861);  // faddv s1, p2, z3.s
    // The tree over the vector length rounded up to a power of two, inactive elements and padding being +0.0.
    float slots[64] = {};
    const int count = int(std::bit_ceil(unsigned(vl))) / 4;
    for (int i = 0; i < vl / 4; i++) {
        slots[i] = active(2, i, 4) ? get<float>(z(3), i) : 0.0f;
    }
    for (int width = count; width > 1; width /= 2) {
        for (int i = 0; i < width / 2; i++) {
            slots[i] = slots[2 * i] + slots[2 * i + 1];
        }
    }
    EXPECT_EQ(get<u64>(z(1), 0), u64{std::bit_cast<u32>(slots[0])});
    for (int i = 1; i < vl / 8; i++) {
        ASSERT_EQ(get<u64>(z(1), i), 0u) << "the rest of the register is zeroed";
    }

    for (int i = 0; i < vl / 8; i++) {
        set<double>(z(3), i, double(int(random() % 2001) - 1000) / 3.0);
    }
    set<double>(z(1), 0, 0.25);
    run(0x65d82861);  // fadda d1, p2, d1, z3.d
    double sum = 0.25;
    for (int i = 0; i < vl / 8; i++) {
        if (active(2, i, 8)) {
            sum += get<double>(z(3), i);
        }
    }
    EXPECT_EQ(get<double>(z(1), 0), sum);

    run(0x65472861);  // fminv h1, p2, z3.h
    EXPECT_EQ(get<u64>(z(1), 1), 0u);
}

TEST_P(SveFpExec, ComparesWritePredicates) {
    for (int i = 0; i < vl / 4; i += 3) {
        set<float>(z(4), i, get<float>(z(3), i));  // Some equal pairs.
    }
    const ARMCPUState before = *env;
    run(0x65844861);  // fcmge p1.s, p2/z, z3.s, z4.s
    for (int i = 0; i < vl; i++) {
        const bool expected = i % 4 == 0 && active(2, i / 4, 4) && get<float>(z(3), i / 4) >= get<float>(z(4), i / 4);
        ASSERT_EQ(bool(env->vfp.pregs[1].p[i / 64] >> (i % 64) & 1), expected) << i;
    }
    for (int i = vl; i < 256; i++) {
        ASSERT_FALSE(env->vfp.pregs[1].p[i / 64] >> (i % 64) & 1) << "bits beyond the vector stay zero";
    }
    EXPECT_EQ(std::memcmp(&before.vfp.pregs[2], &env->vfp.pregs[2], sizeof(ARMPredicateReg)), 0);
}

TEST_P(SveFpExec, ConversionsAndRounding) {
    for (int i = 0; i < vl / 8; i++) {
        set<double>(z(3), i, double(int64_t(random() % 20001) - 10000) / 7.0);
    }
    const ARMCPUState before = *env;
    run(0x65d8a861);  // fcvtzs z1.s, p2/m, z3.d
    for (int i = 0; i < vl / 8; i++) {
        const u64 expected =
            active(2, i, 8) ? u64(int64_t(int32_t(get<double>(z(3), i)))) : get<u64>(before.vfp.zregs[1], i);
        ASSERT_EQ(get<u64>(z(1), i), expected) << i;
    }
    run(0x65d0a861);  // scvtf z1.d, p2/m, z3.s
    for (int i = 0; i < vl / 8; i++) {
        if (active(2, i, 8)) {
            ASSERT_EQ(get<double>(z(1), i), double(get<int32_t>(z(3), 2 * i))) << i;
        }
    }

    // FRINTA rounds ties away whatever FPCR says, and leaves FPCR's mode as it was.
    for (int i = 0; i < vl / 4; i++) {
        set<float>(z(3), i, float(int(random() % 41) - 20) / 2.0f);
    }
    run(0x6584a861);  // frinta z1.s, p2/m, z3.s
    for (int i = 0; i < vl / 4; i++) {
        if (active(2, i, 4)) {
            ASSERT_EQ(get<float>(z(1), i), std::round(get<float>(z(3), i))) << i;
        }
    }
    EXPECT_EQ(env->vfp.fp_status.rounding_mode, float_round_ties_even);

    run(0x6588a861);  // fcvt z1.h, p2/m, z3.s
    for (int i = 0; i < vl / 4; i++) {
        if (active(2, i, 4)) {
            ASSERT_EQ(get<u32>(z(1), i) >> 16, 0u) << i;
        }
    }
}

TEST_P(SveFpExec, WideningBFloat16AndIndexedComplexForms) {
    const ARMCPUState before = *env;
    run(0x64e38441);  // bfmlalt z1.s, z2.h, z3.h
    for (int i = 0; i < vl / 4; i++) {
        const float x = std::bit_cast<float>(u32{get<uint16_t>(z(2), 2 * i + 1)} << 16);
        const float y = std::bit_cast<float>(u32{get<uint16_t>(z(3), 2 * i + 1)} << 16);
        const float expected = std::fma(x, y, get<float>(before.vfp.zregs[1], i));
        ASSERT_EQ(std::bit_cast<u32>(get<float>(z(1), i)), std::bit_cast<u32>(expected)) << i;
    }
    const ARMCPUState second = *env;
    run(0x64fd1c41);  // fcmla z1.s, z2.s, z13.s[1], #270
    for (int i = 0; i < vl / 4; i += 2) {
        const int pair = (i & ~3) + 2;
        const float n_imag = get<float>(z(2), i + 1);
        const float real = std::fma(n_imag, get<float>(z(13), pair + 1), get<float>(second.vfp.zregs[1], i));
        const float imag = std::fma(n_imag, -get<float>(z(13), pair), get<float>(second.vfp.zregs[1], i + 1));
        ASSERT_EQ(get<float>(z(1), i), real) << i;
        ASSERT_EQ(get<float>(z(1), i + 1), imag) << i;
    }
}

/// Streaming mode without the whole instruction set refuses the forms that it does not have, and no others.
TEST(SveFpStreaming, NonStreamingFormsTrapInStreamingMode) {
    a64_test::Translator& translator = a64_test::translator();
    translator.streaming = true;
    const struct {
        u32 insn;
        bool traps;
    } cases[] = {
        {0x65d82861, true},   // fadda d1, p2, d1, z3.d
        {0x65958061, true},   // ftmad z1.s, z1.s, z3.s, #5
        {0x65830c41, true},   // ftsmul z1.s, z2.s, z3.s
        {0x64a3e441, true},   // fmmla z1.s, z2.s, z3.s
        {0x45248861, true},   // match p1.b, p2/z, z3.b, z4.b
        {0x4503b041, true},   // bext z1.b, z2.b, z3.b
        {0x4522e061, true},   // aese z1.b, z1.b, z3.b
        {0x65802861, false},  // faddv s1, p2, z3.s
        {0x65808440, false},  // fadd z0.s, p1/m, z0.s, z2.s
        {0x44834041, false},  // smlalb z1.s, z2.h, z3.h
        {0x80844463, false},  // fmopa za3.s, p1/m, p2/m, z3.s, z4.s
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(translator.translate(c.insn)) << std::hex << c.insn;
        EXPECT_EQ(translator.last_jump_type == DISAS_NORETURN, c.traps) << std::hex << c.insn;
    }
    translator.streaming = false;
    // Outside streaming mode the SME instructions trap instead.
    EXPECT_TRUE(translator.translate(0x80844463));
    EXPECT_EQ(translator.last_jump_type, DISAS_NORETURN);
    EXPECT_TRUE(translator.translate(0x65d82861));
    EXPECT_NE(translator.last_jump_type, DISAS_NORETURN);
}

INSTANTIATE_TEST_SUITE_P(VectorLengths, SveFpExec, ::testing::Values(16, 48, 64, 256));

}  // namespace
}  // namespace zova
