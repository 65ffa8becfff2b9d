// Run-time helpers: host functions that translated code calls, and the emitters of those calls.
//
// An emitter is an ordinary function whose parameters follow from the helper's own: a handle for the result,
// if there is one, then a handle for each argument. So a wrong call does not compile, and emitters go into
// tables of function pointers beside the inline ones.
//
//     ZOVA_HELPER(sxtb16, TCG_CALL_PURE, uint32_t, (uint32_t x));   // in a header
//     uint32_t helper_sxtb16(uint32_t x) { ... }                    // in its source file
//     gen_helper_sxtb16(result, x);                                 // in a translator
//
// Any function will do, so a family is one template:
//
//     constexpr GVecHelper3* add[] = {tcg_helper<vec_add<uint8_t>, TCG_CALL_NO_READ_GLOBALS>, ...};

#pragma once

#include <initializer_list>
#include <type_traits>

#include "jit/tcg/value.h"

namespace zova {

/// What a helper promises. With no flags it may read and write the CPU state behind the globals, and raise
/// exceptions.
enum TCGCallFlags : unsigned {
    TCG_CALL_NO_READ_GLOBALS = 1,   ///< Neither reads nor writes globals, and so raises no exception either.
    TCG_CALL_NO_WRITE_GLOBALS = 2,  ///< May read globals or raise an exception, but writes none and returns.
    TCG_CALL_NO_SIDE_EFFECTS = 4,   ///< The call may be dropped when its result is unused.
    TCG_CALL_NO_RETURN = 8,
    TCG_CALL_PURE = TCG_CALL_NO_READ_GLOBALS | TCG_CALL_NO_SIDE_EFFECTS,
};

constexpr unsigned TCG_MAX_CALL_ARGS = 9;

struct TCGHelperInfo {
    const void* (*func)();       ///< Gives the helper's address.
    const char* (*signature)();  ///< Gives a text that holds the helper's name; see tcg_helper_name().
    unsigned flags;
};

/// Emits a call. `func` is normally the helper of `info`, but may be another function of the same shape.
/// `result` is 0 when there is none.
void tcg_gen_call(const void* func, const TCGHelperInfo& info, TCGTempIdx result,
                  std::initializer_list<TCGTempIdx> args);

namespace helper_detail {

template <auto F>
const void* address() {
    return reinterpret_cast<const void*>(F);
}

template <auto F>
const char* signature() {
    return __PRETTY_FUNCTION__;
}

template <class T>
struct Handle {
    // Arguments travel in general registers, and are not narrowed on the way.
    static_assert((sizeof(T) == 4 || sizeof(T) == 8) && !std::is_floating_point_v<T> && std::is_trivially_copyable_v<T>,
                  "helpers take and return pointers and 32- or 64-bit integers");
    using type = std::conditional_t<sizeof(T) == 4, TCGv_i32, TCGv_i64>;
};

template <class T>
struct Handle<T*> {
    using type = TCGv_ptr;
};

}  // namespace helper_detail

/// The kind of handle that carries a helper's argument or result of type T.
template <class T>
using TCGHandleFor = typename helper_detail::Handle<T>::type;

template <auto F, unsigned Flags>
inline constexpr TCGHelperInfo tcg_helper_info{helper_detail::address<F>, helper_detail::signature<F>, Flags};

namespace helper_detail {

template <auto F, unsigned Flags, class Result, class... Args>
struct Emitter {
    static void emit(TCGHandleFor<Result> result, TCGHandleFor<Args>... args) {
        tcg_gen_call(address<F>(), tcg_helper_info<F, Flags>, result.index, {args.index...});
    }
};

template <auto F, unsigned Flags, class... Args>
struct Emitter<F, Flags, void, Args...> {
    static void emit(TCGHandleFor<Args>... args) {
        tcg_gen_call(address<F>(), tcg_helper_info<F, Flags>, 0, {args.index...});
    }
};

template <auto F, unsigned Flags, class Result, class... Args>
requires(sizeof...(Args) <= TCG_MAX_CALL_ARGS) Emitter<F, Flags, Result, Args...> emitter_for(Result (*)(Args...));

}  // namespace helper_detail

/// The emitter of calls to F, as a pointer to a function.
template <auto F, unsigned Flags>
inline constexpr auto tcg_helper = &decltype(helper_detail::emitter_for<F, Flags>(F))::emit;

/// Declares the function helper_<name> and its emitter gen_helper_<name>.
#define ZOVA_HELPER(name, flags, Result, parameters) \
    Result helper_##name parameters;                 \
    inline constexpr auto gen_helper_##name = ::zova::tcg_helper<helper_##name, (flags)>

}  // namespace zova
