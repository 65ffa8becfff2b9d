// Views of records, arrays and text as plain bytes.

#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

namespace zova {

/// The bytes of a record, a number or an array of them; writable unless it is const.
template <class T>
requires std::is_trivially_copyable_v<T> &&(!std::is_pointer_v<T>)&&(!requires(T view) { view.size_bytes(); }) &&
    (!std::is_same_v<std::remove_const_t<T>, std::string_view>)auto bytes_of(T& object) {
    using Byte = std::conditional_t<std::is_const_v<T>, const uint8_t, uint8_t>;
    return std::span<Byte>(reinterpret_cast<Byte*>(&object), sizeof object);
}

/// The bytes of the elements.
template <class T, size_t N>
auto bytes_of(std::span<T, N> elements) {
    using Byte = std::conditional_t<std::is_const_v<T>, const uint8_t, uint8_t>;
    return std::span<Byte>(reinterpret_cast<Byte*>(elements.data()), elements.size_bytes());
}

inline std::span<const uint8_t> bytes_of(std::string_view text) { return bytes_of(std::span(text)); }

inline std::string_view text_of(std::span<const uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace zova
