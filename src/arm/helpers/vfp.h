// Scalar floating-point run-time helpers. Any element operation of softfloat.h or float_ops.h can be one:
//
//     fp_helper<float_sum<float16>>(result, a, b, fpstatus_ptr(FP_STATUS_FPCR_HALF));
//
// An operand is cut down to the operation's own type, so the bits above it may be anything.

#pragma once

#include "arm/helpers/float_ops.h"
#include "jit/tcg/helper.h"

namespace zova {

struct ARMCPUState;

namespace fp_helper_detail {

/// The type that carries a T between translated code and the helper: at least a `Word`.
template <class T, class Word>
using Carrier = std::conditional_t<(sizeof(T) < sizeof(Word)), Word, T>;

template <auto Operation, class Word>
struct Widened;

template <class Word, class Result, class... Args, Result (*Operation)(Args...)>
struct Widened<Operation, Word> {
    [[gnu::flatten]] static Carrier<Result, Word> call(Carrier<Args, Word>... args) {
        return Operation(static_cast<Args>(args)...);
    }
};

}  // namespace fp_helper_detail

/// The emitter of calls to an operation. Halves and other narrow values travel in 32-bit temporaries, and a narrow
/// result is extended as its type says.
template <auto Operation>
inline constexpr auto fp_helper =
    tcg_helper<fp_helper_detail::Widened<Operation, uint32_t>::call, TCG_CALL_NO_READ_GLOBALS>;

/// The same with every value in a 64-bit temporary, so that all precisions have one shape.
template <auto Operation>
inline constexpr auto fp_helper_i64 =
    tcg_helper<fp_helper_detail::Widened<Operation, uint64_t>::call, TCG_CALL_NO_READ_GLOBALS>;

// clang-format off
/// Replaces the flags of FPSCR with the top four bits of `nzcv`, as AArch32's VCMP does with its result.
ZOVA_HELPER(vfp_set_nzcv, TCG_CALL_NO_READ_GLOBALS, void, (ARMCPUState* env, uint32_t nzcv));

/// VJCVT, which sets the flags of FPSCR to just Z if the value was kept exactly, and else clears them.
ZOVA_HELPER(vjcvt, TCG_CALL_NO_READ_GLOBALS, uint32_t, (float64 value, ARMCPUState* env));

/// Traps a VMRS of the ID register `reg` if HCR_EL2 asks for that. The PC must be up to date.
ZOVA_HELPER(check_hcr_el2_trap, TCG_CALL_NO_WRITE_GLOBALS, void, (ARMCPUState* env, uint32_t rt, uint32_t reg));
// clang-format on

}  // namespace zova
