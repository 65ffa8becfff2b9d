// Callback and Closure: what to call later, together with what it works on.

#pragma once

#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace zova {

template <class Signature>
class Callback;

/// A copyable value that owns nothing and never allocates. It is made from a function and its first
/// argument, `{uart_tick, s}`, or from a lambda with at most three plain captures, `[s, n] { ... }`.
template <class R, class... Args>
class Callback<R(Args...)> {
    static constexpr size_t CAPACITY = 3 * sizeof(void*);

public:
    template <class F>
    static constexpr bool fits =
        sizeof(F) <= CAPACITY &&
        alignof(F) <= alignof(void*) && std::is_trivially_copyable_v<F>&& std::is_invocable_r_v<R, const F&, Args...>;

    constexpr Callback() = default;
    constexpr Callback(std::nullptr_t) {}

    template <class F>
    requires(!std::is_same_v<F, Callback> && fits<F>) Callback(F function) {
        if constexpr (std::is_pointer_v<F>) {
            if (!function) {
                return;
            }
        }
        new (storage_) F(function);
        invoke_ = [](const void* storage, Args... args) -> R {
            return static_cast<R>((*static_cast<const F*>(storage))(std::forward<Args>(args)...));
        };
    }

    template <class Self>
    Callback(R (*function)(Self*, Args...), std::type_identity_t<Self>* self)
        : Callback([function, self](Args... args) { return function(self, std::forward<Args>(args)...); }) {}

    constexpr explicit operator bool() const { return invoke_ != nullptr; }

    /// Whether two callbacks make the same call: made alike from one function and one first argument (or
    /// copied from one callback), or both empty. What a lambda captures is compared byte for byte.
    friend bool operator==(const Callback& a, const Callback& b) {
        return a.invoke_ == b.invoke_ && std::memcmp(a.storage_, b.storage_, CAPACITY) == 0;
    }

    /// The call works on a copy, so the callee may replace or destroy this callback.
    R operator()(Args... args) const {
        const Callback copy = *this;
        return copy.invoke_(copy.storage_, std::forward<Args>(args)...);
    }

private:
    R (*invoke_)(const void*, Args...) = nullptr;
    alignas(void*) unsigned char storage_[CAPACITY] = {};
};

template <class Signature>
class Closure;

/// Like Callback, but move-only and the owner of its captures, which may be anything: a Ref, a
/// unique_ptr, a string. It allocates only for what would not fit a Callback.
template <class R, class... Args>
class Closure<R(Args...)> {
    using Call = Callback<R(Args...)>;

public:
    constexpr Closure() = default;
    constexpr Closure(std::nullptr_t) {}
    Closure(Call call) : call_(call) {}

    template <class F>
    requires(!std::is_same_v<F, Closure> && !std::is_same_v<F, Call> && std::is_invocable_r_v<R, F&, Args...>)
        Closure(F function) {
        if constexpr (Call::template fits<F>) {
            call_ = function;
        } else {
            F* owned = new F(std::move(function));
            call_ = [owned](Args... args) { return (*owned)(std::forward<Args>(args)...); };
            owned_ = owned;
            destroy_ = [](void* target) { delete static_cast<F*>(target); };
        }
    }

    template <class Self>
    Closure(R (*function)(Self*, Args...), std::type_identity_t<Self>* self) : call_(function, self) {}

    Closure(Closure&& other) noexcept
        : call_(std::exchange(other.call_, nullptr)),
          owned_(std::exchange(other.owned_, nullptr)),
          destroy_(other.destroy_) {}

    Closure& operator=(Closure other) noexcept {
        std::swap(call_, other.call_);
        std::swap(owned_, other.owned_);
        std::swap(destroy_, other.destroy_);
        return *this;
    }

    ~Closure() {
        if (owned_) {
            destroy_(owned_);
        }
    }

    constexpr explicit operator bool() const { return static_cast<bool>(call_); }
    R operator()(Args... args) const { return call_(std::forward<Args>(args)...); }

private:
    Call call_;
    void* owned_ = nullptr;
    void (*destroy_)(void*) = nullptr;
};

}  // namespace zova
