// The soft-float operations behind the code generator's inline double-precision arithmetic.

#include "jit/exec/float_arith.h"

#include <bit>
#include <cstddef>
#include <cstring>

#include "jit/fpu/softfloat.h"
#include "jit/tcg/runtime.h"

namespace zova {

// The status word that inline double-precision arithmetic checks: the flags, the rounding mode and the flushing of
/// inputs, which are what lets the host's unit compute for the soft-float operations.
static_assert(offsetof(FloatStatus, exception_flags) == 0 && sizeof(FloatStatus::exception_flags) == 2 &&
              offsetof(FloatStatus, rounding_mode) == 2 && sizeof(FloatRoundMode) == 1 &&
              offsetof(FloatStatus, flush_denormal_inputs) == 3);
// The host mask and value below place the rounding mode at bit 16 and the input flushing at bit 24
// of the status word. Bytes 2 and 3 of the structure land there only on a little-endian host.
static_assert(std::endian::native == std::endian::little);

namespace {

/// One element of a float_vec: the addend comes first, as the guest's accumulating forms have it.
template <FloatVecArith Kind, class F>
F float_vec_element(F addend, F a, F b, FloatStatus* status) {
    using enum FloatVecArith;
    switch (Kind) {
    case sum: return float_sum(a, b, status);
    case difference: return float_difference(a, b, status);
    case product: return float_product(a, b, status);
    case multiply_add: return float_fused_multiply_add(a, b, addend, 0, status);
    // Left for multiply_subtract: negating `a` gives addend - a * b with a single rounding. An
    // addend of 10 with a = 2 and b = 3 gives 4.
    default: return float_fused_multiply_add(float_negate(a), b, addend, 0, status);
    }
}

// `operands` holds three vectors of 16 bytes: the addends, then `a`, then `b`. Results overwrite
// the addends, and elements from `count` on keep their old bytes. Element 1 of a float32 vector is
// read at offsets 4, 20 and 36, and its result goes to 4. At most 4 float32 or 2 float64 elements
// fit.
template <FloatVecArith Kind, class F>
void float_vec_soft(uint8_t* operands, FloatStatus* status, uint32_t count) {
    for (uint32_t i = 0; i < count; i++) {
        F addend, a, b;
        std::memcpy(&addend, operands + i * sizeof(F), sizeof(F));
        std::memcpy(&a, operands + 16 + i * sizeof(F), sizeof(F));
        std::memcpy(&b, operands + 32 + i * sizeof(F), sizeof(F));
        const F result = float_vec_element<Kind>(addend, a, b, status);
        std::memcpy(operands + i * sizeof(F), &result, sizeof(F));
    }
}

template <FloatVecArith Kind>
void fill_float_vec(TCGRuntime* runtime) {
    // The second index selects the element type: 0 for float32, 1 for float64.
    runtime->float_vec[unsigned(Kind)][0] = float_vec_soft<Kind, float32>;
    runtime->float_vec[unsigned(Kind)][1] = float_vec_soft<Kind, float64>;
}

}  // namespace

void float_arith_fill_runtime(TCGRuntime* runtime) {
    fill_float_vec<FloatVecArith::sum>(runtime);
    fill_float_vec<FloatVecArith::difference>(runtime);
    fill_float_vec<FloatVecArith::product>(runtime);
    fill_float_vec<FloatVecArith::multiply_add>(runtime);
    fill_float_vec<FloatVecArith::multiply_subtract>(runtime);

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
    // The second operand is ignored; it is there so that this entry has the same signature as the
    // others.
    runtime->float_arith[unsigned(square_root)] = [](uint64_t a, uint64_t, FloatStatus* status) -> uint64_t {
        return float_square_root<float64>(a, status);
    };
    // Selects the inexact flag and the whole bytes of the rounding mode and input flushing. The
    // other exception flags stay outside the mask, so their state does not affect the comparison.
    runtime->float_host_mask = float_flag_inexact | 0xffu << 16 | 0xffu << 24;
    // Matches when inexact is already raised, rounding is to nearest even and the flushing byte is
    // zero. With flush_denormal_inputs set, bit 24 is 1 and the masked word differs.
    runtime->float_host_value = float_flag_inexact | uint32_t(float_round_ties_even) << 16;
}

}  // namespace zova
