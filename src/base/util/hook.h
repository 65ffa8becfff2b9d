// hook<f> fits a function on a derived type into a slot that passes the base type or an opaque pointer,
// so that callbacks hold no casts.

#pragma once

#include <utility>

namespace zova {

template <auto F>
struct Hook;

template <class R, class Self, class... Args, R (*F)(Self*, Args...)>
struct Hook<F> {
    template <class Base>
    using Slot = R (*)(Base*, Args...);

    template <class Base>
    constexpr operator Slot<Base>() const {
        return [](Base* self, Args... args) -> R { return F(static_cast<Self*>(self), std::forward<Args>(args)...); };
    }
};

/// A member function, called on the object that the slot passes first.
template <class R, class Self, class... Args, R (Self::*F)(Args...)>
struct Hook<F> {
    template <class Base>
    using Slot = R (*)(Base*, Args...);

    template <class Base>
    constexpr operator Slot<Base>() const {
        return
            [](Base* self, Args... args) -> R { return (static_cast<Self*>(self)->*F)(std::forward<Args>(args)...); };
    }
};

template <auto F>
inline constexpr Hook<F> hook{};

}  // namespace zova
