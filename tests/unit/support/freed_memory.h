// What the program hands back to the allocator, for cases that check that a secret is wiped before its memory is
// freed. The program's own allocations go through the replaceable allocation functions, which this file's source
// replaces with plain malloc and free; a sanitizer's allocator is its own, and there the watch is not available.

#pragma once

#include <cstddef>
#include <string_view>

namespace zova {

class FreedMemoryWatch {
public:
    /// Counts, from now on, the blocks freed through operator delete that still hold `pattern` (at most 64 bytes).
    explicit FreedMemoryWatch(std::string_view pattern);
    FreedMemoryWatch(const FreedMemoryWatch&) = delete;
    FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;
    ~FreedMemoryWatch();

    /// The freed blocks seen so far that held the pattern.
    size_t hits() const;

    /// Whether freed memory can be watched in this build.
    static bool available();
};

}  // namespace zova
