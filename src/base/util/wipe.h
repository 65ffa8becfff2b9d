// Overwriting memory that held a secret before it is reused or goes back to the allocator.

#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace zova {

/// Sets `len` bytes at `buf` to zero. The stores are kept even where nothing reads the memory afterwards.
void wipe_secret(void* buf, size_t len);

inline void wipe_secret(std::string& text) { wipe_secret(text.data(), text.size()); }

/// An allocator whose blocks are wiped before they are freed, for containers of text that may hold a secret. What a
/// string keeps within itself is wiped only with the block that holds the string.
template <class T>
struct WipingAllocator {
    using value_type = T;

    WipingAllocator() = default;
    template <class U>
    constexpr WipingAllocator(const WipingAllocator<U>&) noexcept {}

    T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* block, size_t n) noexcept {
        wipe_secret(block, n * sizeof(T));
        std::allocator<T>().deallocate(block, n);
    }

    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

/// Text whose buffers are wiped as they are given up, when the string grows as well as when it goes.
using WipedString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

}  // namespace zova
