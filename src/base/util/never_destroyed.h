// NeverDestroyed<T>: process-wide state that other threads may still use while one of them exits.

#pragma once

#include <utility>

namespace zova {

/// Use as `constinit NeverDestroyed<std::vector<int>> ids;`, or as a function's static local where
/// T's constructor is not constexpr.
template <class T>
class NeverDestroyed {
public:
    template <class... Args>
    constexpr explicit NeverDestroyed(Args&&... args) : value_(std::forward<Args>(args)...) {}
    NeverDestroyed(const NeverDestroyed&) = delete;
    NeverDestroyed& operator=(const NeverDestroyed&) = delete;
    constexpr ~NeverDestroyed() {}

    constexpr T* get() { return &value_; }
    constexpr T* operator->() { return &value_; }
    constexpr T& operator*() { return value_; }
    constexpr const T* operator->() const { return &value_; }
    constexpr const T& operator*() const { return value_; }

private:
    union {
        T value_;
    };
};

}  // namespace zova
