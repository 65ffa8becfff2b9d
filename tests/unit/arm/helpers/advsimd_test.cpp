// The half-precision helpers: the paired forms keep their halves apart, and the edge cases of FMULX, rounding and
// conversion to integers.

#include <gtest/gtest.h>

#include "arm/helpers/advsimd.h"

namespace zova {
namespace {

constexpr uint32_t ONE = 0x3c00, TWO = 0x4000, THREE = 0x4200, HALF = 0x3800, INF = 0x7c00, QNAN = 0x7e00;

TEST(AdvsimdHalf, PairedFormsComputeEachHalfAlone) {
    FloatStatus status{};
    EXPECT_EQ(helper_advsimd_addh(ONE, TWO, &status), THREE);
    // An infinity in the low half overflows nothing into the high one.
    EXPECT_EQ(helper_advsimd_add2h(TWO << 16 | INF, ONE << 16 | ONE, &status), THREE << 16 | INF);
    EXPECT_EQ(helper_advsimd_mul2h(HALF << 16 | TWO, TWO << 16 | HALF, &status), ONE << 16 | ONE);
    EXPECT_EQ(helper_advsimd_muladd2h(ONE << 16 | TWO, TWO << 16 | ONE, ONE << 16 | ONE, &status), THREE << 16 | THREE);
    EXPECT_EQ(helper_advsimd_max2h(0x8000 << 16 | ONE, 0x0000 << 16 | TWO, &status), 0x0000u << 16 | TWO);
}

TEST(AdvsimdHalf, EdgeCases) {
    FloatStatus status{};
    // Zero times minus infinity is minus two, with no flag.
    EXPECT_EQ(helper_advsimd_mulxh(0, INF | 0x8000, &status), TWO | 0x8000);
    EXPECT_EQ(status.exception_flags, 0u);
    EXPECT_EQ(helper_advsimd_cge_f16(ONE, ONE, &status), 0xffffu);
    EXPECT_EQ(helper_advsimd_acgt_f16(TWO | 0x8000, ONE, &status), 0xffffu);
    EXPECT_EQ(helper_advsimd_cgt_f16(ONE, ONE, &status), 0u);
    EXPECT_EQ(status.exception_flags, 0u);
    // Ordered comparisons signal on a quiet NaN; equality does not.
    EXPECT_EQ(helper_advsimd_ceq_f16(QNAN, QNAN, &status), 0u);
    EXPECT_EQ(status.exception_flags, 0u);
    EXPECT_EQ(helper_advsimd_cge_f16(QNAN, ONE, &status), 0u);
    EXPECT_EQ(status.exception_flags, unsigned{float_flag_invalid});

    // 2.5 rounds to 2 either way; only the exact form raises inexact.
    status = {};
    EXPECT_EQ(helper_advsimd_rinth(0x4100, &status), TWO);
    EXPECT_EQ(status.exception_flags, 0u);
    EXPECT_EQ(helper_advsimd_rinth_exact(0x4100, &status), TWO);
    EXPECT_EQ(status.exception_flags, unsigned{float_flag_inexact});

    // A NaN converts to 0 and is invalid; a negative value is sign-extended, or gives 0 unsigned.
    status = {};
    EXPECT_EQ(helper_advsimd_f16tosinth(QNAN, &status), 0u);
    EXPECT_EQ(status.exception_flags, unsigned{float_flag_invalid});
    EXPECT_EQ(helper_advsimd_f16tosinth(THREE | 0x8000, &status), 0xfffffffdu);
    EXPECT_EQ(helper_advsimd_f16touinth(THREE | 0x8000, &status), 0u);
    EXPECT_EQ(helper_advsimd_f16touinth(INF, &status), 0xffffu);  // saturates
    EXPECT_EQ(helper_sqrt_f16(0x4400, &status), TWO);             // the root of 4
}

}  // namespace
}  // namespace zova
