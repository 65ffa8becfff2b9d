// Byte order: swaps, unaligned loads and stores, and integer types for wire and disk layouts.

#pragma once

#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace zova {

static_assert(std::endian::native == std::endian::little, "the host is x86-64");

template <class T>
constexpr T byte_swap(T value) {
    if constexpr (sizeof(T) == 1) {
        return value;
    } else if constexpr (sizeof(T) == 2) {
        return static_cast<T>(__builtin_bswap16(static_cast<uint16_t>(value)));
    } else if constexpr (sizeof(T) == 4) {
        return static_cast<T>(__builtin_bswap32(static_cast<uint32_t>(value)));
    } else if constexpr (sizeof(T) == 8) {
        return static_cast<T>(__builtin_bswap64(static_cast<uint64_t>(value)));
    } else {
        static_assert(sizeof(T) == 16);
        return T{byte_swap(static_cast<uint64_t>(value))} << 64 | byte_swap(static_cast<uint64_t>(value >> 64));
    }
}

/// Converts between the host's order and `Order`, in either direction.
template <std::endian Order, class T>
constexpr T to_order(T value) {
    if constexpr (Order == std::endian::native) {
        return value;
    } else {
        return byte_swap(value);
    }
}

template <class T>
T load_unaligned(const void* from) {
    T value;
    std::memcpy(&value, from, sizeof value);
    return value;
}

/// Stores name their width, `store_le<uint16_t>(p, v)`, so that integer promotion cannot change it.
template <class T>
void store_unaligned(void* to, std::type_identity_t<T> value) {
    std::memcpy(to, &value, sizeof value);
}

template <class T>
T load_le(const void* from) {
    return load_unaligned<T>(from);
}

template <class T>
T load_be(const void* from) {
    return byte_swap(load_unaligned<T>(from));
}

template <class T>
void store_le(void* to, std::type_identity_t<T> value) {
    store_unaligned<T>(to, value);
}

template <class T>
void store_be(void* to, std::type_identity_t<T> value) {
    store_unaligned<T>(to, byte_swap(value));
}

/// One access of 1, 2, 4 or 8 bytes, for where the width is known only at run time.
inline uint64_t load_le_sized(const void* from, unsigned size) {
    switch (size) {
    case 1: return load_le<uint8_t>(from);
    case 2: return load_le<uint16_t>(from);
    case 4: return load_le<uint32_t>(from);
    default: assert(size == 8); return load_le<uint64_t>(from);
    }
}

inline void store_le_sized(void* to, unsigned size, uint64_t value) {
    switch (size) {
    case 1: store_le<uint8_t>(to, value); break;
    case 2: store_le<uint16_t>(to, value); break;
    case 4: store_le<uint32_t>(to, value); break;
    default: assert(size == 8); store_le<uint64_t>(to, value);
    }
}

/// Reverses the low `size` bytes, 1 to 8 of them, and drops the rest.
constexpr uint64_t byte_swap_sized(uint64_t value, unsigned size) { return byte_swap(value) >> (64 - 8 * size); }

/// An integer kept in a fixed byte order. It needs no alignment, so a record of these has no padding.
template <class T, std::endian Order>
class OrderedInt {
public:
    OrderedInt() = default;
    constexpr OrderedInt(T value) : bytes_(std::bit_cast<Bytes>(to_order<Order>(value))) {}

    constexpr T get() const { return to_order<Order>(std::bit_cast<T>(bytes_)); }
    constexpr operator T() const { return get(); }

    constexpr OrderedInt& operator+=(T value) { return *this = static_cast<T>(get() + value); }
    constexpr OrderedInt& operator-=(T value) { return *this = static_cast<T>(get() - value); }
    constexpr OrderedInt& operator|=(T value) { return *this = static_cast<T>(get() | value); }
    constexpr OrderedInt& operator&=(T value) { return *this = static_cast<T>(get() & value); }

private:
    struct Bytes {
        uint8_t at[sizeof(T)];
    };
    Bytes bytes_;
};

using be16 = OrderedInt<uint16_t, std::endian::big>;
using be32 = OrderedInt<uint32_t, std::endian::big>;
using be64 = OrderedInt<uint64_t, std::endian::big>;
using le16 = OrderedInt<uint16_t, std::endian::little>;
using le32 = OrderedInt<uint32_t, std::endian::little>;
using le64 = OrderedInt<uint64_t, std::endian::little>;

}  // namespace zova
