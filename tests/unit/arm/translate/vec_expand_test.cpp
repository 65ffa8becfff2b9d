// The ARM vector expanders, compiled and run on a bare CPU state, at the edges of their immediates and sizes.

#include "arm/translate/vec_expand.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "arm/translate/a64/translate_a64.h"
#include "jit/tcg/lanes.h"
#include "tests/unit/arm/translate/a64_harness.h"

namespace zova {
namespace {

class VecExpand : public ::testing::Test {
protected:
    std::unique_ptr<ARMCPUState> env = std::make_unique<ARMCPUState>();

    VecExpand() {
        std::mt19937_64 random(99);
        for (auto& reg : env->vfp.zregs) {
            for (int i = 0; i < 32; i++) {
                lane_set<uint64_t>(&reg, i, random());
            }
        }
    }

    template <class Emit>
    void run(Emit emit) {
        const uint8_t* code = a64_test::compile_ops(emit);
        ASSERT_NE(code, nullptr);
        EXPECT_EQ(tcg_tb_exec(env.get(), code), 0u);
    }

    template <class T>
    T lane(int reg, int i) const {
        return lane_get<T>(&env->vfp.zregs[reg], i);
    }
};

using Shift = GVecGen2iFn;

TEST_F(VecExpand, ShiftsAtTheEdgesOfTheirCounts) {
    struct Case {
        Shift* expand;
        int64_t shift;
        /// The expected byte from the old destination byte and the source byte.
        uint8_t (*expected)(uint8_t d, uint8_t a);
    };
    const Case cases[] = {
        {gen_gvec_sli, 0, [](uint8_t, uint8_t a) { return a; }},
        {gen_gvec_sri, 8, [](uint8_t d, uint8_t) { return d; }},
        {gen_gvec_usra, 8, [](uint8_t d, uint8_t) { return d; }},
        {gen_gvec_srsra, 8, [](uint8_t d, uint8_t) { return d; }},
        {gen_gvec_srshr, 8, [](uint8_t, uint8_t) { return uint8_t{0}; }},
        {gen_gvec_urshr, 8, [](uint8_t, uint8_t a) { return uint8_t(a >> 7); }},
        {gen_gvec_ursra, 8, [](uint8_t d, uint8_t a) { return uint8_t(d + (a >> 7)); }},
        {gen_gvec_ssra, 8, [](uint8_t d, uint8_t a) { return uint8_t(d + (int8_t(a) < 0 ? -1 : 0)); }},
        {gen_gvec_sri, 3, [](uint8_t d, uint8_t a) { return uint8_t((d & 0xe0) | (a >> 3)); }},
        {gen_gvec_sli, 5, [](uint8_t d, uint8_t a) { return uint8_t((d & 0x1f) | (a << 5)); }},
    };
    for (const Case& c : cases) {
        const ARMCPUState before = *env;
        run([&] { c.expand(MO_8, vec_full_reg_offset(0), vec_full_reg_offset(1), c.shift, 8, 16); });
        for (int i = 0; i < 8; i++) {
            ASSERT_EQ(lane<uint8_t>(0, i), c.expected(lane_get<uint8_t>(&before.vfp.zregs[0], i),
                                                      lane_get<uint8_t>(&before.vfp.zregs[1], i)))
                << "shift " << c.shift << " lane " << i;
        }
        ASSERT_EQ(lane<uint64_t>(0, 1), 0u) << "the operation is 8 bytes of 16";
    }
}

TEST_F(VecExpand, ShiftByRegisterTakesTheLowByteOfEachLane) {
    for (int i = 0; i < 8; i++) {
        lane_set<uint16_t>(&env->vfp.zregs[2], i, uint16_t(0x3f00 | uint8_t(0x80 + 17 * i)));
        lane_set<uint16_t>(&env->vfp.zregs[1], i, uint16_t(0x8000 + 1000 * i));
    }
    run([&] { gen_gvec_sshl(MO_16, vec_full_reg_offset(0), vec_full_reg_offset(1), vec_full_reg_offset(2), 16, 16); });
    for (int i = 0; i < 8; i++) {
        const int count = int8_t(0x80 + 17 * i);
        const int16_t value = int16_t(0x8000 + 1000 * i);
        const int16_t expected = count <= -16 ? (value < 0 ? -1 : 0) : int16_t(value >> -count);
        ASSERT_EQ(lane<int16_t>(0, i), expected) << count;
    }
}

TEST_F(VecExpand, SaturationOnlySetsTheFlag) {
    env->vfp.qc[0] = 0;
    for (int i = 0; i < 16; i++) {
        lane_set<uint8_t>(&env->vfp.zregs[1], i, 100);
        lane_set<uint8_t>(&env->vfp.zregs[2], i, 27);
    }
    run([&] {
        gen_gvec_sqadd_qc(MO_8, vec_full_reg_offset(0), vec_full_reg_offset(1), vec_full_reg_offset(2), 16, 16);
    });
    EXPECT_EQ(lane<uint8_t>(0, 5), 127);
    EXPECT_EQ(env->vfp.qc[0], 0u);
    lane_set<uint8_t>(&env->vfp.zregs[2], 9, 28);
    run([&] {
        gen_gvec_sqadd_qc(MO_8, vec_full_reg_offset(0), vec_full_reg_offset(1), vec_full_reg_offset(2), 16, 16);
    });
    EXPECT_EQ(lane<uint8_t>(0, 9), 127);
    EXPECT_NE(env->vfp.qc[0], 0u);
}

TEST_F(VecExpand, SveSizedOperationsCoverTheWholeRegister) {
    run([&] {
        gen_gvec_uabd(MO_32, vec_full_reg_offset(0), vec_full_reg_offset(1), vec_full_reg_offset(2), 256, 256);
    });
    for (int i = 0; i < 64; i++) {
        const uint32_t a = lane<uint32_t>(1, i), b = lane<uint32_t>(2, i);
        ASSERT_EQ(lane<uint32_t>(0, i), a > b ? a - b : b - a) << i;
    }
}

}  // namespace
}  // namespace zova
