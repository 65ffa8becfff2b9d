// FixedVector: up to N values in place, with their count, for records that may hold no allocation (translator
// state, which a guest fault leaves by a long jump). Pushing onto a full one is an assertion failure.

#pragma once

#include <algorithm>
#include <array>
#include <cstddef>

#include "base/util/assertions.h"

namespace zova {

template <class T, size_t N>
class FixedVector {
public:
    static constexpr size_t capacity() { return N; }
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    bool full() const { return count_ == N; }

    void push_back(const T& value) {
        assert(!full());
        items_[count_++] = value;
    }
    void pop_back() {
        assert(!empty());
        count_--;
    }
    void clear() { count_ = 0; }
    /// Removes the value at `position`, and keeps the others in their order.
    T* erase(T* position) {
        assert(position >= begin() && position < end());
        std::copy(position + 1, end(), position);
        count_--;
        return position;
    }
    /// Removes the values that `pred` holds for, and keeps the others in their order.
    template <class Pred>
    void erase_if(Pred pred) {
        count_ = size_t(std::remove_if(begin(), end(), pred) - begin());
    }

    T& operator[](size_t i) {
        assert(i < count_);
        return items_[i];
    }
    const T& operator[](size_t i) const {
        assert(i < count_);
        return items_[i];
    }

    T& back() { return (*this)[count_ - 1]; }
    const T& back() const { return (*this)[count_ - 1]; }

    T* begin() { return items_.data(); }
    T* end() { return items_.data() + count_; }
    const T* begin() const { return items_.data(); }
    const T* end() const { return items_.data() + count_; }

private:
    std::array<T, N> items_{};
    size_t count_ = 0;
};

}  // namespace zova
