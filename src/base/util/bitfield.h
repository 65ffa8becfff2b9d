// Fields of bits within a word: by position and length, or named once as a BitField.

#pragma once

#include <cassert>
#include <cstdint>
#include <type_traits>

namespace zova {

/// `length` ones, 0 to 64 of them, starting at bit `start`.
constexpr uint64_t bit_mask(unsigned start, unsigned length) {
    return length == 0 ? 0 : (~uint64_t{0} >> (64 - length)) << start;
}

// The field is at least one bit long and lies within the word.

constexpr uint64_t extract64(uint64_t value, int start, int length) {
    assert(start >= 0 && length > 0 && length <= 64 - start);
    return (value >> start) & (~uint64_t{0} >> (64 - length));
}

constexpr uint32_t extract32(uint32_t value, int start, int length) {
    assert(start >= 0 && length > 0 && length <= 32 - start);
    return (value >> start) & (~uint32_t{0} >> (32 - length));
}

/// The field, sign-extended.
constexpr int64_t sextract64(uint64_t value, int start, int length) {
    assert(start >= 0 && length > 0 && length <= 64 - start);
    return static_cast<int64_t>(value << (64 - length - start)) >> (64 - length);
}

constexpr int32_t sextract32(uint32_t value, int start, int length) {
    assert(start >= 0 && length > 0 && length <= 32 - start);
    return static_cast<int32_t>(value << (32 - length - start)) >> (32 - length);
}

/// `value` with the field replaced by the low bits of `field`.
[[nodiscard]] constexpr uint64_t deposit64(uint64_t value, int start, int length, uint64_t field) {
    assert(start >= 0 && length > 0 && length <= 64 - start);
    const uint64_t mask = bit_mask(start, length);
    return (value & ~mask) | ((field << start) & mask);
}

[[nodiscard]] constexpr uint32_t deposit32(uint32_t value, int start, int length, uint32_t field) {
    assert(length <= 32 - start);
    return deposit64(value, start, length, field);
}

/// A named field of a register:
///
///     constexpr BitField CTRL_MODE{4, 2};
///     switch (CTRL_MODE.get(s->ctrl)) ...
///     CTRL_MODE.set(s->ctrl, 3);
struct BitField {
    unsigned shift;
    unsigned length = 1;

    constexpr uint64_t mask() const { return bit_mask(shift, length); }

    template <class T>
    constexpr T get(T word) const {
        return static_cast<T>((static_cast<uint64_t>(word) & mask()) >> shift);
    }

    constexpr int64_t get_signed(uint64_t word) const { return sextract64(word, shift, length); }

    /// `value` moved to the field's place, for building a word with `|`.
    constexpr uint64_t make(uint64_t value) const { return (value << shift) & mask(); }

    /// `word` with the field replaced.
    template <class T>
    [[nodiscard]] constexpr T with(T word, uint64_t value) const {
        return static_cast<T>((static_cast<uint64_t>(word) & ~mask()) | make(value));
    }

    template <class T>
    constexpr void set(T& word, uint64_t value) const {
        word = with(word, value);
    }
};

}  // namespace zova
