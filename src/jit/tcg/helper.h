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
// Any function will do, so a family is one template, and each member is given its registry name where its
// emitter is made:
//
//     constexpr GVecHelper3* add[] = {tcg_named_helper<vec_add<uint8_t>, "gvec_add8", TCG_CALL_NO_READ_GLOBALS>, ...};
//
// Every record is in the registry as the program starts (tcg_helper_registry()), so that a walk over it finds a
// helper that was left with the name of its template.

#pragma once

#include <cstddef>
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

struct TCGHelperRegistration;

struct TCGHelperInfo {
    const void* (*func)();       ///< Gives the helper's address.
    const char* (*signature)();  ///< Gives a text that holds the helper's name; see tcg_helper_name().
    unsigned flags;
    const TCGHelperRegistration* registration;  ///< Its place in the registry, which holds every record.
};

/// A record's place in the registry: a list that the records join as the program starts.
struct TCGHelperRegistration {
    explicit TCGHelperRegistration(const TCGHelperInfo& info);
    const TCGHelperInfo& info;
    const TCGHelperRegistration* next;
};

/// The first of the registered records; each gives the next.
const TCGHelperRegistration* tcg_helper_registry();

/// A registry name, given at compile time: a template parameter holds it, as the text that tcg_helper_name()
/// takes apart. The name may end before its array does.
template <size_t N>
struct TCGHelperName {
    char text[N + 3] = {};
    constexpr TCGHelperName(const char (&name)[N]) {
        text[0] = '=';
        text[1] = ' ';
        size_t i = 0;
        for (; i + 1 < N && name[i] != 0; i++) {
            text[2 + i] = name[i];
        }
        text[2 + i] = ']';
    }
    constexpr TCGHelperName() = default;
    /// The length of the name.
    constexpr size_t length() const {
        size_t i = 0;
        while (text[2 + i] != ']') {
            i++;
        }
        return i;
    }
    static constexpr size_t capacity = N;
};

/// A name joined from pieces, any of which may be empty.
template <size_t N = 40>
constexpr TCGHelperName<N> tcg_helper_name_of(std::initializer_list<const char*> pieces) {
    char joined[N] = {};
    size_t length = 0;
    for (const char* piece : pieces) {
        for (; *piece != 0; piece++) {
            joined[length++] = *piece;
        }
    }
    return TCGHelperName<N>(joined);
}

/// `pattern` with its '%' replaced by the bits of an element of 2^vece bytes: "gvec_shl%i" gives "gvec_shl8i".
template <size_t N>
constexpr TCGHelperName<N + 1> tcg_sized_helper_name(const TCGHelperName<N>& pattern, unsigned vece) {
    constexpr const char* bits[] = {"8", "16", "32", "64"};
    char joined[N + 1] = {};
    size_t length = 0;
    for (size_t i = 0; i < pattern.length(); i++) {
        if (pattern.text[2 + i] == '%') {
            for (const char* b = bits[vece]; *b != 0; b++) {
                joined[length++] = *b;
            }
        } else {
            joined[length++] = pattern.text[2 + i];
        }
    }
    return TCGHelperName<N + 1>(joined);
}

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

template <TCGHelperName Name>
const char* given_name() {
    return Name.text;
}

template <auto F, const char* (*Signature)(), unsigned Flags>
struct Record {
    static const TCGHelperRegistration registration;
    static constexpr TCGHelperInfo info{address<F>, Signature, Flags, &registration};
};

template <auto F, const char* (*Signature)(), unsigned Flags>
const TCGHelperRegistration Record<F, Signature, Flags>::registration{info};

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

/// The registry record of F, under the name of its function.
template <auto F, unsigned Flags>
inline constexpr const TCGHelperInfo& tcg_helper_info =
    helper_detail::Record<F, helper_detail::signature<F>, Flags>::info;

/// The registry record of F under `Name`, as a member of a family has it.
template <auto F, TCGHelperName Name, unsigned Flags>
inline constexpr const TCGHelperInfo& tcg_named_helper_info =
    helper_detail::Record<F, helper_detail::given_name<Name>, Flags>::info;

namespace helper_detail {

template <auto F, const TCGHelperInfo& Info, class Result, class... Args>
struct Emitter {
    static void emit(TCGHandleFor<Result> result, TCGHandleFor<Args>... args) {
        tcg_gen_call(address<F>(), Info, result.index, {args.index...});
    }
};

template <auto F, const TCGHelperInfo& Info, class... Args>
struct Emitter<F, Info, void, Args...> {
    static void emit(TCGHandleFor<Args>... args) { tcg_gen_call(address<F>(), Info, 0, {args.index...}); }
};

template <auto F, const TCGHelperInfo& Info, class Result, class... Args>
requires(sizeof...(Args) <= TCG_MAX_CALL_ARGS) Emitter<F, Info, Result, Args...> emitter_for(Result (*)(Args...));

}  // namespace helper_detail

/// The emitter of calls to F, as a pointer to a function.
template <auto F, unsigned Flags>
inline constexpr auto tcg_helper = &decltype(helper_detail::emitter_for<F, tcg_helper_info<F, Flags>>(F))::emit;

/// The emitter of calls to F under the registry name `Name`: the form for an instance of a template.
template <auto F, TCGHelperName Name, unsigned Flags = TCG_CALL_NO_READ_GLOBALS>
inline constexpr auto tcg_named_helper =
    &decltype(helper_detail::emitter_for<F, tcg_named_helper_info<F, Name, Flags>>(F))::emit;

/// Declares the function helper_<name> and its emitter gen_helper_<name>.
#define ZOVA_HELPER(name, flags, Result, parameters) \
    Result helper_##name parameters;                 \
    inline constexpr auto gen_helper_##name = ::zova::tcg_helper<helper_##name, (flags)>

}  // namespace zova
