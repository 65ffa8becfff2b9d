// Scalar floating-point run-time helpers. Any element operation of softfloat.h or float_ops.h can be one:
//
//     fp_helper<float_sum<float16>>(result, a, b, fpstatus_ptr(FP_STATUS_FPCR_HALF));
//
// An operand is cut down to the operation's own type, so the bits above it may be anything.

#pragma once

#include <type_traits>

#include "arm/helpers/float_ops.h"
#include "jit/tcg/helper.h"
#include "machine/memory/memop.h"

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

/// The emitter of calls to an operation, under the registry name `Name`. Halves and other narrow values travel in
/// 32-bit temporaries, and a narrow result is extended as its type says.
template <auto Operation, TCGHelperName Name>
inline constexpr auto fp_helper =
    tcg_named_helper<fp_helper_detail::Widened<Operation, uint32_t>::call, Name, TCG_CALL_NO_READ_GLOBALS>;

/// The same with every value in a 64-bit temporary, so that all precisions have one shape.
template <auto Operation, TCGHelperName Name>
inline constexpr auto fp_helper_i64 =
    tcg_named_helper<fp_helper_detail::Widened<Operation, uint64_t>::call, Name, TCG_CALL_NO_READ_GLOBALS>;

/// `pattern` with each '%' replaced by the letter of a precision of 2^size bytes: h, s or d ("vfp_add%" names
/// "vfp_adds"), and each '@' by the sign and width of the integer type I: "sh", "sl", "sq", "uh" ...
template <class I = int32_t, size_t N>
constexpr TCGHelperName<N + 8> fp_helper_name(const TCGHelperName<N>& pattern, unsigned size) {
    constexpr const char* precisions[] = {"", "h", "s", "d"};
    const char integer[3] = {std::is_signed_v<I> ? 's' : 'u', sizeof(I) == 2 ? 'h' : sizeof(I) == 4 ? 'l' : 'q', 0};
    char joined[N + 8] = {};
    size_t length = 0;
    for (size_t i = 0; i < pattern.length(); i++) {
        const char c = pattern.text[2 + i];
        const char* piece = c == '%' ? precisions[size] : integer;
        if (c == '%' || c == '@') {
            for (; *piece != 0; piece++) {
                joined[length++] = *piece;
            }
        } else {
            joined[length++] = c;
        }
    }
    return TCGHelperName<N + 8>(joined);
}

/// The sign bit of a floating-point value of 2^`size` bytes.
constexpr uint64_t fp_sign_bit(MemOp size) { return uint64_t{1} << ((8 << size) - 1); }

/// The emitter of an operation for a precision of 2^`size` bytes, from its instances for each, under the name that
/// `Pattern` gives it (see fp_helper_name()).
template <TCGHelperName Pattern, auto Half, auto Single, auto Double, class I = int32_t>
auto fp_helper_for(MemOp size) {
    return size == MO_16   ? fp_helper_i64<Half, fp_helper_name<I>(Pattern, MO_16)>
           : size == MO_32 ? fp_helper_i64<Single, fp_helper_name<I>(Pattern, MO_32)>
                           : fp_helper_i64<Double, fp_helper_name<I>(Pattern, MO_64)>;
}

/// The same for the instances of a template whose first argument is the precision: `operation<float16, ...>` and the
/// others. A macro, since a template of functions cannot be an argument.
#define FP_HELPER_FOR_PRECISION(size, pattern, operation, ...)            \
    fp_helper_for<pattern, operation<float16 __VA_OPT__(, ) __VA_ARGS__>, \
                  operation<float32 __VA_OPT__(, ) __VA_ARGS__>, operation<float64 __VA_OPT__(, ) __VA_ARGS__>>(size)

// clang-format off
/// Replaces the flags of FPSCR with the top four bits of `nzcv`, as AArch32's VCMP does with its result.
ZOVA_HELPER(vfp_set_nzcv, TCG_CALL_NO_READ_GLOBALS, void, (ARMCPUState* env, uint32_t nzcv));

/// VJCVT, which sets the flags of FPSCR to just Z if the value was kept exactly, and else clears them.
ZOVA_HELPER(vjcvt, TCG_CALL_NO_READ_GLOBALS, uint32_t, (float64 value, ARMCPUState* env));

/// Traps a VMRS of the ID register `reg` if HCR_EL2 asks for that. The PC must be up to date.
ZOVA_HELPER(check_hcr_el2_trap, TCG_CALL_NO_WRITE_GLOBALS, void, (ARMCPUState* env, uint32_t rt, uint32_t reg));
// clang-format on

}  // namespace zova
