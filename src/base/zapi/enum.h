// The names of enumeration values.
//
// A schema enumeration is an `enum class` whose constants are visible without the class name: RunState has
// RUN_STATE_RUNNING and so on, and RUN_STATE__MAX counts them.

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zova {

struct Error;

/// Special features of a command, a member or an enumeration value, to which the compatibility policy applies.
enum ZapiSpecialFeature : uint8_t { ZAPI_DEPRECATED = 1, ZAPI_UNSTABLE = 2 };

struct ZEnumLookup {
    std::span<const char* const> names;
    const uint8_t* special_features = nullptr;  ///< One for each name, or null when no value has any.

    constexpr int size() const { return int(names.size()); }
};

const char* zapi_enum_lookup(const ZEnumLookup* lookup, int value);

/// The value called `name`. A null name gives `fallback`; so does an unknown one, with an error.
int zapi_enum_parse(const ZEnumLookup* lookup, const char* name, int fallback, Error** errp);

/// An enumeration that has a table, which an overload of zapi_enum_table() returns.
template <class E>
concept ZapiEnum = requires(E value) {
    zapi_enum_table(value);
};

template <ZapiEnum E>
const char* zapi_enum_name(E value) {
    return zapi_enum_lookup(zapi_enum_table(value), static_cast<int>(value));
}

/// All the names, in the order of the values.
template <ZapiEnum E>
std::span<const char* const> zapi_enum_names() {
    return zapi_enum_table(E{})->names;
}

template <ZapiEnum E>
std::optional<E> zapi_enum_parse(const char* name, Error** errp) {
    const int value = zapi_enum_parse(zapi_enum_table(E{}), name, -1, errp);
    return value < 0 ? std::nullopt : std::optional(static_cast<E>(value));
}

}  // namespace zova
