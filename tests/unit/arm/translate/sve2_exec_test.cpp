// SVE2 integer instructions, translated, compiled and run on a bare CPU state at several vector lengths, against
// what the architecture's definitions give element by element. The words are the assembler's encodings of the
// instructions in the comments.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

#include "arm/helpers/crypto.h"
#include "tests/unit/arm/translate/a64_harness.h"

namespace zova {
namespace {

using u64 = uint64_t;
using u32 = uint32_t;

// Runs single instruction words against random register contents and compares the destination with
// a scalar recomputation. SetUp fills the Z and P registers and copies the whole state into
// `before`; run() translates one word for the current vector length and executes it on `env`.
// Expected values then come from old() and active(), which read the copy, and results from now(),
// which reads `env`. A test must copy `env` again before a run whose expected values depend on
// registers changed since the last copy.
class Sve2Exec : public ::testing::TestWithParam<int> {
protected:
    std::unique_ptr<ARMCPUState> env = std::make_unique<ARMCPUState>();
    std::mt19937_64 random{24680};
    int vl = GetParam();

    void SetUp() override {
        a64_test::translator().vector_length = vl;
        for (auto& z : env->vfp.zregs) {
            for (int i = 0; i < vl / 8; i++) {
                z.d[i] = random();
            }
        }
        for (auto& p : env->vfp.pregs) {
            for (int i = 0; i < vl / 64 + 1; i++) {
                p.p[i] = random();
            }
            // A predicate holds one bit per vector byte, so bits from vl up are cleared: at 48
            // bytes, bits 48 to 255.
            for (int i = vl / 8 * 8; i < 256; i++) {
                p.p[i / 64] &= ~(u64{1} << (i % 64));
            }
        }
        before = *env;
    }
    // The translator is shared between tests, so the length goes back to 16 for those that do not
    // set it.
    void TearDown() override { a64_test::translator().vector_length = 16; }

    // A failed ASSERT here leaves only run(); the calling test carries on.
    void run(u32 insn) {
        const uint8_t* code = nullptr;
        ASSERT_TRUE(a64_test::translator().translate(insn, &code, true)) << std::hex << insn;
        ASSERT_NE(code, nullptr);
        EXPECT_EQ(tcg_tb_exec(env.get(), code), 0u);
    }

    template <class T>
    T get(const ARMCPUState& state, int reg, int i) const {
        T value;
        std::memcpy(&value, reinterpret_cast<const char*>(state.vfp.zregs[reg].d) + i * sizeof(T), sizeof(T));
        return value;
    }
    template <class T>
    T now(int reg, int i) const {
        return get<T>(*env, reg, i);
    }
    template <class T>
    T old(int reg, int i) const {
        return get<T>(before, reg, i);
    }
    // The lowest bit of an element's group governs it: element 5 of 4-byte elements is bit 20.
    bool active(int p, int i, int size) const { return before.vfp.pregs[p].p[i * size / 64] >> (i * size % 64) & 1; }

    ARMCPUState before;
};

TEST_P(Sve2Exec, NarrowingAndWideningHalves) {
    run(0x452f1c41);  // rshrnt z1.b, z2.h, #1
    for (int k = 0; k < vl / 2; k++) {
        const uint16_t x = old<uint16_t>(2, k);
        // Rounds without a wider sum: 5 gives 2 + 1 = 3. The result is truncated, not saturated,
        // so 0x1ff gives 0.
        ASSERT_EQ(now<uint8_t>(1, 2 * k + 1), uint8_t((x >> 1) + (x & 1))) << k;
        ASSERT_EQ(now<uint8_t>(1, 2 * k), old<uint8_t>(1, 2 * k)) << "the bottom bytes are kept";
    }
    // No new copy is needed: only z1 has changed, and the remaining checks read z2 and z3.
    run(0x455fac41);  // ushllt z1.d, z2.s, #31
    for (int k = 0; k < vl / 8; k++) {
        ASSERT_EQ(now<u64>(1, k), u64{old<u32>(2, 2 * k + 1)} << 31) << k;
    }
    run(0x45039441);  // eortb z1.b, z2.b, z3.b
    for (int p = 0; p < vl / 2; p++) {
        ASSERT_EQ(now<uint8_t>(1, 2 * p + 1), uint8_t(old<uint8_t>(2, 2 * p + 1) ^ old<uint8_t>(3, 2 * p))) << p;
    }
}

TEST_P(Sve2Exec, CarriesDotProductsAndIndexedLongMultiplies) {
    run(0x4503d041);  // adclb z1.s, z2.s, z3.s
    for (int k = 0; k < vl / 8; k++) {
        // The carry in is bit 0 of the odd word of z3. Comparing 64 bits also checks the carry
        // out, which lands in the odd word: 0xffffffff + 0 + 1 leaves 0 below and 1 above.
        const u64 sum = u64{old<u32>(1, 2 * k)} + old<u32>(2, 2 * k) + (old<u32>(3, 2 * k + 1) & 1);
        ASSERT_EQ(now<u64>(1, k), sum) << k;
    }
    before = *env;
    run(0x44c30441);  // udot z1.d, z2.h, z3.h
    for (int i = 0; i < vl / 8; i++) {
        u64 sum = old<u64>(1, i);
        for (int k = 0; k < 4; k++) {
            sum += u64{old<uint16_t>(2, 4 * i + k)} * old<uint16_t>(3, 4 * i + k);
        }
        ASSERT_EQ(now<u64>(1, i), sum) << i;
    }
    before = *env;
    run(0x44bb2841);  // sqdmlalb z1.s, z2.h, z3.h[7]
    for (int i = 0; i < vl / 4; i++) {
        // The index picks a halfword within each 16-byte segment: for i = 5, 4 * 2 + 7 = 15, the
        // last of segment 1.
        const int64_t product = 2 * int64_t{old<int16_t>(2, 2 * i)} * old<int16_t>(3, (i & ~3) * 2 + 7);
        // The doubled product saturates before the addition. -32768 squared and doubled is 2^31,
        // clamped to 0x7fffffff; adding -1 gives 0x7ffffffe, where a single final clamp would give
        // 0x7fffffff.
        const int64_t sum = std::clamp<int64_t>(old<int32_t>(1, i) + std::clamp<int64_t>(product, INT32_MIN, INT32_MAX),
                                                INT32_MIN, INT32_MAX);
        ASSERT_EQ(now<int32_t>(1, i), sum) << i;
    }
}

TEST_P(Sve2Exec, HistogramsAndCryptographyBySegment) {
    for (int i = 0; i < vl / 4; i++) {
        // Values from 0 to 2 make matches frequent, even in short vectors.
        const u32 small = u32(random() % 3);
        std::memcpy(reinterpret_cast<char*>(env->vfp.zregs[3].d) + 4 * i, &small, 4);
        const u32 other = u32(random() % 3);
        std::memcpy(reinterpret_cast<char*>(env->vfp.zregs[4].d) + 4 * i, &other, 4);
    }
    before = *env;
    run(0x45a4c861);  // histcnt z1.s, p2/z, z3.s, z4.s
    for (int i = 0; i < vl / 4; i++) {
        u32 count = 0;
        // Counts matches up to and including element i; an inactive i ends the loop at once and
        // expects zero.
        for (int j = 0; j <= i && active(2, i, 4); j++) {
            count += active(2, j, 4) && old<u32>(4, j) == old<u32>(3, i);
        }
        ASSERT_EQ(now<u32>(1, i), count) << i;
    }
    before = *env;
    run(0x4522e061);  // aese z1.b, z1.b, z3.b
    for (int seg = 0; seg < vl / 16; seg++) {
        uint8_t state[16], key[16];
        std::memcpy(state, reinterpret_cast<const char*>(before.vfp.zregs[1].d) + 16 * seg, 16);
        std::memcpy(key, reinterpret_cast<const char*>(before.vfp.zregs[3].d) + 16 * seg, 16);
        // The helper, run on one 16-byte segment at a time, gives the expected bytes, so a segment
        // that used another's state or key would show.
        helper_crypto_aese(state, key, simd_desc(16, 16, 0));
        ASSERT_EQ(std::memcmp(state, reinterpret_cast<const char*>(env->vfp.zregs[1].d) + 16 * seg, 16), 0) << seg;
    }
}

// Lengths are in bytes; 48 is not a power of two, and 64 fills exactly one predicate word.
INSTANTIATE_TEST_SUITE_P(VectorLengths, Sve2Exec, ::testing::Values(16, 48, 64, 256));

}  // namespace
}  // namespace zova
