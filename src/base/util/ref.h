// Ref<T>: an owning pointer to something that counts its own references.

#pragma once

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace zova {

/// Holds one reference. T takes part through `ref_acquire(T*)` and `ref_release(T*)`, which are found
/// by argument-dependent lookup; deriving from RefCounted supplies both.
template <class T>
class Ref {
public:
    constexpr Ref() = default;
    constexpr Ref(std::nullptr_t) {}

    /// Takes a new reference.
    explicit Ref(T* target) : target_(target) {
        if (target_) {
            ref_acquire(target_);
        }
    }

    /// Takes over a reference that the caller holds.
    static Ref adopt(T* target) {
        Ref ref;
        ref.target_ = target;
        return ref;
    }

    Ref(const Ref& other) : Ref(other.target_) {}
    constexpr Ref(Ref&& other) noexcept : target_(other.release()) {}

    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    Ref(Ref<U> other) : target_(other.release()) {}

    Ref& operator=(Ref other) noexcept {
        std::swap(target_, other.target_);
        return *this;
    }

    ~Ref() { reset(); }

    void reset() {
        if (T* target = release()) {
            ref_release(target);
        }
    }

    /// Hands the reference to the caller.
    [[nodiscard]] constexpr T* release() { return std::exchange(target_, nullptr); }

    T* get() const { return target_; }
    T* operator->() const { return target_; }
    T& operator*() const { return *target_; }
    explicit operator bool() const { return target_ != nullptr; }

    bool operator==(const Ref&) const = default;
    bool operator==(const T* other) const { return target_ == other; }

private:
    T* target_ = nullptr;
};

/// A thread-safe count for a heap object, which starts with one reference and is deleted with the last.
template <class T>
class RefCounted {
public:
    RefCounted() = default;
    RefCounted(const RefCounted&) = delete;
    RefCounted& operator=(const RefCounted&) = delete;

    uint32_t ref_count() const { return count_.load(std::memory_order_relaxed); }

    friend void ref_acquire(const RefCounted* self) { self->count_.fetch_add(1, std::memory_order_relaxed); }

    friend void ref_release(const RefCounted* self) {
        const uint32_t before = self->count_.fetch_sub(1, std::memory_order_acq_rel);
        assert(before > 0);
        if (before == 1) {
            delete static_cast<const T*>(self);
        }
    }

protected:
    ~RefCounted() = default;

private:
    mutable std::atomic<uint32_t> count_{1};
};

template <class T, class... Args>
Ref<T> make_ref(Args&&... args) {
    return Ref<T>::adopt(new T(std::forward<Args>(args)...));
}

}  // namespace zova
