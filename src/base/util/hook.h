// hook<f> fits a function on a derived type into a slot that passes the base type or an opaque pointer,
// so that callbacks hold no casts. Where what a slot passes only leads to the function's record (a block
// node to its driver's state), an overload `hook_target(Self*, Base*)` beside the base type says how.

#pragma once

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

template <auto F>
struct Hook;

template <class R, class Self, class... Args, R (*F)(Self*, Args...)>
struct Hook<F> {
    template <class Base>
    using Slot = R (*)(Base*, Args...);

    template <class Base>
    constexpr operator Slot<Base>() const {
        return [](Base* self, Args... args) -> R { return F(hook_self<Self>(self), std::forward<Args>(args)...); };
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
