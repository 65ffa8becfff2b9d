// The soft-float operations behind the code generator's inline double-precision arithmetic.

#include "jit/exec/float_arith.h"

#include <bit>
#include <cstddef>

#include "jit/fpu/softfloat.h"
#include "jit/tcg/runtime.h"

namespace zova {

// The status word that inline double-precision arithmetic checks: the flags, the rounding mode and the flushing of
/// inputs, which are what lets the host's unit compute for the soft-float operations.
static_assert(offsetof(FloatStatus, exception_flags) == 0 && sizeof(FloatStatus::exception_flags) == 2 &&
              offsetof(FloatStatus, rounding_mode) == 2 && sizeof(FloatRoundMode) == 1 &&
              offsetof(FloatStatus, flush_denormal_inputs) == 3);
static_assert(std::endian::native == std::endian::little);

void float_arith_fill_runtime(TCGRuntime* runtime) {
    using enum FloatArith;
    runtime->float_arith[unsigned(sum)] = [](uint64_t a, uint64_t b, FloatStatus* status) -> uint64_t {
        return float_sum<float64>(a, b, status);
    };
    runtime->float_arith[unsigned(difference)] = [](uint64_t a, uint64_t b, FloatStatus* status) -> uint64_t {
        return float_difference<float64>(a, b, status);
    };
    runtime->float_arith[unsigned(product)] = [](uint64_t a, uint64_t b, FloatStatus* status) -> uint64_t {
        return float_product<float64>(a, b, status);
    };
    runtime->float_arith[unsigned(quotient)] = [](uint64_t a, uint64_t b, FloatStatus* status) -> uint64_t {
        return float_quotient<float64>(a, b, status);
    };
    runtime->float_host_mask = float_flag_inexact | 0xffu << 16 | 0xffu << 24;
    runtime->float_host_value = float_flag_inexact | uint32_t(float_round_ties_even) << 16;
}

}  // namespace zova
