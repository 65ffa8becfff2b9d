// The half-precision helpers of AdvSIMD and of A64 scalar floating point, under their registry names. A half is the
// low 16 bits of a 32-bit value, and results have the bits above it clear; the paired forms work on the two halves of
// a word apart, the low one from bits 15:0, and put the two results together.

#pragma once

#include <cstdint>

#include "jit/fpu/softfloat.h"
#include "jit/tcg/helper.h"

namespace zova {

// clang-format off
ZOVA_HELPER(advsimd_addh, TCG_CALL_NO_READ_GLOBALS, uint32_t, (uint32_t a, uint32_t b, FloatStatus* fpst));
ZOVA_HELPER(advsimd_subh, TCG_CALL_NO_READ_GLOBALS, uint32_t, (uint32_t a, uint32_t b, FloatStatus* fpst));
ZOVA_HELPER(advsimd_mulh, TCG_CALL_NO_READ_GLOBALS, uint32_t, (uint32_t a, uint32_t b, FloatStatus* fpst));
ZOVA_HELPER(advsimd_divh, TCG_CALL_NO_READ_GLOBALS, uint32_t, (uint32_t a, uint32_t b, FloatStatus* fpst));
ZOVA_HELPER(advsimd_minh, TCG_CALL_NO_READ_GLOBALS, uint32_t, (uint32_t a, uint32_t b, FloatStatus* fpst));
ZOVA_HELPER(advsimd_maxh, TCG_CALL_NO_READ_GLOBALS, uint32_t, (uint32_t a, uint32_t b, FloatStatus* fpst));
ZOVA_HELPER(advsimd_minnumh, TCG_CALL_NO_READ_GLOBALS, uint32_t, (uint32_t a, uint32_t b, FloatStatus* fpst));
ZOVA_HELPER(advsimd_maxnumh, TCG_CALL_NO_READ_GLOBALS, uint32_t, (uint32_t a, uint32_t b, FloatStatus* fpst));
/// FMULX: zero times infinity is two, with the sign of the product.
ZOVA_HELPER(advsimd_mulxh, TCG_CALL_NO_READ_GLOBALS, uint32_t, (uint32_t a, uint32_t b, FloatStatus* fpst));
/// a * b + c, fused.
ZOVA_HELPER(advsimd_muladdh, TCG_CALL_NO_READ_GLOBALS, uint32_t, (uint32_t a, uint32_t b, uint32_t c, FloatStatus* fpst));

ZOVA_HELPER(advsimd_add2h, TCG_CALL_NO_READ_GLOBALS, uint32_t, (uint32_t a, uint32_t b, FloatStatus* fpst));
ZOVA_HELPER(advsimd_sub2h, TCG_CALL_NO_READ_GLOBALS, uint32_t, (uint32_t a, uint32_t b, FloatStatus* fpst));
ZOVA_HELPER(advsimd_mul2h, TCG_CALL_NO_READ_GLOBALS, uint32_t, (uint32_t a, uint32_t b, FloatStatus* fpst));
ZOVA_HELPER(advsimd_div2h, TCG_CALL_NO_READ_GLOBALS, uint32_t, (uint32_t a, uint32_t b, FloatStatus* fpst));
ZOVA_HELPER(advsimd_min2h, TCG_CALL_NO_READ_GLOBALS, uint32_t, (uint32_t a, uint32_t b, FloatStatus* fpst));
ZOVA_HELPER(advsimd_max2h, TCG_CALL_NO_READ_GLOBALS, uint32_t, (uint32_t a, uint32_t b, FloatStatus* fpst));
ZOVA_HELPER(advsimd_minnum2h, TCG_CALL_NO_READ_GLOBALS, uint32_t, (uint32_t a, uint32_t b, FloatStatus* fpst));
ZOVA_HELPER(advsimd_maxnum2h, TCG_CALL_NO_READ_GLOBALS, uint32_t, (uint32_t a, uint32_t b, FloatStatus* fpst));
ZOVA_HELPER(advsimd_mulx2h, TCG_CALL_NO_READ_GLOBALS, uint32_t, (uint32_t a, uint32_t b, FloatStatus* fpst));
ZOVA_HELPER(advsimd_muladd2h, TCG_CALL_NO_READ_GLOBALS, uint32_t, (uint32_t a, uint32_t b, uint32_t c, FloatStatus* fpst));

/// 0xffff when the comparison holds, else 0; the ge and gt forms signal on quiet NaNs, and the ac forms compare
/// magnitudes.
ZOVA_HELPER(advsimd_ceq_f16, TCG_CALL_NO_READ_GLOBALS, uint32_t, (uint32_t a, uint32_t b, FloatStatus* fpst));
ZOVA_HELPER(advsimd_cge_f16, TCG_CALL_NO_READ_GLOBALS, uint32_t, (uint32_t a, uint32_t b, FloatStatus* fpst));
ZOVA_HELPER(advsimd_cgt_f16, TCG_CALL_NO_READ_GLOBALS, uint32_t, (uint32_t a, uint32_t b, FloatStatus* fpst));
ZOVA_HELPER(advsimd_acge_f16, TCG_CALL_NO_READ_GLOBALS, uint32_t, (uint32_t a, uint32_t b, FloatStatus* fpst));
ZOVA_HELPER(advsimd_acgt_f16, TCG_CALL_NO_READ_GLOBALS, uint32_t, (uint32_t a, uint32_t b, FloatStatus* fpst));

/// To an integral value in the status's mode: the exact form raises inexact, the other leaves that flag as it was.
ZOVA_HELPER(advsimd_rinth_exact, TCG_CALL_NO_READ_GLOBALS, uint32_t, (uint32_t a, FloatStatus* fpst));
ZOVA_HELPER(advsimd_rinth, TCG_CALL_NO_READ_GLOBALS, uint32_t, (uint32_t a, FloatStatus* fpst));
/// To a 16-bit integer in the status's mode, extended to 32 bits; a NaN is invalid and gives 0.
ZOVA_HELPER(advsimd_f16tosinth, TCG_CALL_NO_READ_GLOBALS, uint32_t, (uint32_t a, FloatStatus* fpst));
ZOVA_HELPER(advsimd_f16touinth, TCG_CALL_NO_READ_GLOBALS, uint32_t, (uint32_t a, FloatStatus* fpst));
ZOVA_HELPER(sqrt_f16, TCG_CALL_NO_READ_GLOBALS, uint32_t, (uint32_t a, FloatStatus* fpst));
// clang-format on

}  // namespace zova
