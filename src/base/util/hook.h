// hook<f> fits a function on a derived type into a slot that passes the base type or an opaque pointer,
// so that callbacks hold no casts. The record may come first, as in a class's slots, or anywhere else, as in
// the callbacks that take what they work on last; each pointer that the slot passes as a base or as `void*`
// reaches the function as the type it takes. Where what a slot passes only leads to the function's record (a
// block node to its driver's state), an overload `hook_target(Self*, Base*)` beside the base type says how.

#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

namespace zova {

/// The record of type Self that `base` is or leads to.
template <class Self, class Base>
constexpr Self* hook_self(Base* base) {
    if constexpr (requires { hook_target(static_cast<Self*>(nullptr), base); }) {
        return hook_target(static_cast<Self*>(nullptr), base);
    } else {
        return static_cast<Self*>(base);
    }
}

namespace hook_detail {

/// Whether what a slot passes as `Passed` reaches a parameter of type `Taken`: the same type, or a pointer to
/// a base or an opaque pointer for a pointer to the record.
template <class Passed, class Taken>
concept Reaches = std::is_same_v<Passed, Taken> ||
    (std::is_pointer_v<Passed>&& std::is_pointer_v<Taken>&& requires(Passed passed) {
        hook_self<std::remove_pointer_t<Taken>>(passed);
    });

template <class Passed, class Taken>
constexpr Taken adapt(Passed passed) {
    if constexpr (std::is_same_v<Passed, Taken>) {
        return std::forward<Passed>(passed);
    } else {
        return hook_self<std::remove_pointer_t<Taken>>(passed);
    }
}

template <class... T>
struct List {};

template <class PassedList, class TakenList>
inline constexpr bool reaches_all = false;

template <class... Passed, class... Taken>
requires(sizeof...(Passed) == sizeof...(Taken)) inline constexpr bool reaches_all<List<Passed...>, List<Taken...>> =
    (Reaches<Passed, Taken> && ...);

}  // namespace hook_detail

template <auto F>
struct Hook;

template <class R, class... Taken, R (*F)(Taken...)>
struct Hook<F> {
    template <class... Passed>
    using Slot = R (*)(Passed...);

    template <class... Passed>
    requires hook_detail::reaches_all<hook_detail::List<Passed...>, hook_detail::List<Taken...>>
    constexpr operator Slot<Passed...>() const {
        return [](Passed... args) -> R { return F(hook_detail::adapt<Passed, Taken>(std::forward<Passed>(args))...); };
    }
};

/// A member function, called on the object that the slot passes first.
template <class R, class Self, class... Args, R (Self::*F)(Args...)>
struct Hook<F> {
    template <class Base>
    using Slot = R (*)(Base*, Args...);

    template <class Base>
    constexpr operator Slot<Base>() const {
        return [](Base* self, Args... args) -> R { return (hook_self<Self>(self)->*F)(std::forward<Args>(args)...); };
    }
};

template <auto F>
inline constexpr Hook<F> hook{};

}  // namespace zova
