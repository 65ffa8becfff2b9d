// A device's settings, as a table. Each row takes its kind from the member's own type:
//
//     constexpr Property uart_properties[] = {
//         PROPERTY(UartState, fifo_depth, "fifo-depth", 16),
//         PROPERTY(UartState, chr, "chardev"),
//         PROPERTY_LINK(UartState, dma, "dma", TYPE_MEMORY_REGION),
//     };
//
// Settings are written before the device is realized, under the big lock. system_properties.h has more kinds.

#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/util/member_type.h"
#include "base/zom/object.h"

namespace zova {

enum class OnOffAuto;
struct Device;
struct DeviceClass;
struct Property;

/// A kind of setting.
struct PropertyInfo {
    using Accessor = void (*)(Object* obj, Visitor* v, const char* name, const Property* prop, Error** errp);

    const char* name = nullptr;  ///< The type that the object model shows.
    const char* description = nullptr;
    const ZEnumLookup* enum_table = nullptr;
    bool realized_set_allowed = false;
    /// The text of a read-only "legacy-" twin of the property.
    std::string (*print)(Object* obj, const Property* prop) = nullptr;
    void (*set_default_value)(ObjectProperty* op, const Property* prop) = nullptr;
    /// Adds the class property itself, in place of the three hooks below.
    ObjectProperty* (*create)(ObjectClass* klass, const char* name, const Property* prop) = nullptr;
    Accessor get = nullptr;
    Accessor set = nullptr;
    void (*release)(Object* obj, const char* name, const Property* prop) = nullptr;
};

/// A kind whose member is a T.
template <class T>
struct PropertyInfoFor : PropertyInfo {};

/// The operations on the vector behind a PROPERTY_ARRAY.
struct PropertyArray {
    size_t element_size;
    size_t (*size)(const void* vector);
    /// Returns the first element.
    void* (*resize)(void* vector, size_t count);
};

/// One row of a table.
struct Property {
    const char* name = nullptr;
    const PropertyInfo* info = nullptr;
    ptrdiff_t offset = 0;
    uint8_t bitnr = 0;
    uint64_t bitmask = 0;
    bool set_default = false;
    uint64_t defval = 0;
    const PropertyInfo* arrayinfo = nullptr;
    const PropertyArray* array = nullptr;
    const char* link_type = nullptr;
};

/// The member that a row names, for the hooks of its kind.
template <class T>
T* zdev_prop_field_ptr(Object* obj, const Property* prop) {
    return reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(obj) + prop->offset);
}

extern const PropertyInfoFor<bool> zdev_prop_bool;
extern const PropertyInfoFor<uint8_t> zdev_prop_uint8;
extern const PropertyInfoFor<uint16_t> zdev_prop_uint16;
extern const PropertyInfoFor<uint32_t> zdev_prop_uint32, zdev_prop_bit, zdev_prop_size32;
extern const PropertyInfoFor<int32_t> zdev_prop_int32;
extern const PropertyInfoFor<uint64_t> zdev_prop_uint64, zdev_prop_bit64, zdev_prop_size, zdev_prop_uint64_checkmask;
extern const PropertyInfoFor<int64_t> zdev_prop_int64;
extern const PropertyInfoFor<std::string> zdev_prop_string;
/// For a text whose absence differs from the empty one.
extern const PropertyInfoFor<std::optional<std::string>> zdev_prop_optional_string;
extern const PropertyInfoFor<OnOffAuto> zdev_prop_on_off_auto;
extern const PropertyInfo zdev_prop_link, zdev_prop_arraylen;

/// The kind that PROPERTY gives a member of type T. A component that brings a kind specialises this in its header.
template <class T>
struct PropertyKind;

template <const auto& Info>
struct PropertyKindIs {
    static constexpr const auto& info = Info;
};

// clang-format off
template <> struct PropertyKind<bool>                       : PropertyKindIs<zdev_prop_bool> {};
template <> struct PropertyKind<uint8_t>                    : PropertyKindIs<zdev_prop_uint8> {};
template <> struct PropertyKind<uint16_t>                   : PropertyKindIs<zdev_prop_uint16> {};
template <> struct PropertyKind<uint32_t>                   : PropertyKindIs<zdev_prop_uint32> {};
template <> struct PropertyKind<int32_t>                    : PropertyKindIs<zdev_prop_int32> {};
template <> struct PropertyKind<uint64_t>                   : PropertyKindIs<zdev_prop_uint64> {};
template <> struct PropertyKind<int64_t>                    : PropertyKindIs<zdev_prop_int64> {};
template <> struct PropertyKind<std::string>                : PropertyKindIs<zdev_prop_string> {};
template <> struct PropertyKind<std::optional<std::string>> : PropertyKindIs<zdev_prop_optional_string> {};
template <> struct PropertyKind<OnOffAuto>                  : PropertyKindIs<zdev_prop_on_off_auto> {};
// clang-format on

// Hooks for whoever defines a kind.

void zdev_propinfo_set_default_value_int(ObjectProperty* op, const Property* prop);
void zdev_propinfo_set_default_value_uint(ObjectProperty* op, const Property* prop);
void zdev_propinfo_set_default_value_enum(ObjectProperty* op, const Property* prop);
void zdev_propinfo_visit_enum(Object* obj, Visitor* v, const char* name, const Property* prop, Error** errp);
void zdev_propinfo_get_size32(Object* obj, Visitor* v, const char* name, const Property* prop, Error** errp);

/// The kind of an enumeration whose names are in `table`.
template <class E>
constexpr PropertyInfoFor<E> zdev_prop_enum(const char* type_name, const char* description, const ZEnumLookup* table) {
    static_assert(sizeof(E) == sizeof(int));
    return {{
        .name = type_name,
        .description = description,
        .enum_table = table,
        .set_default_value = zdev_propinfo_set_default_value_enum,
        .get = zdev_propinfo_visit_enum,
        .set = zdev_propinfo_visit_enum,
    }};
}

/// Explains why `value` was refused: -ENOENT, -EEXIST or any other code but 0.
void error_set_from_zdev_prop_error(Error** errp, int code, Object* obj, const char* name, const char* value);
void zdev_prop_set_after_realize(Device* dev, const char* name, Error** errp);
/// The check of links that may be set only before the device is realized.
void zdev_prop_allow_set_link_before_realize(Object* obj, const char* name, Object* target, Error** errp);

inline constexpr std::string_view PROP_ARRAY_LEN_PREFIX = "len-";
inline constexpr uint32_t PROP_ARRAY_MAX_LEN = 65535;

/// What the row macros expand to.
namespace property_row {

template <class T>
constexpr Property plain(const char* name, ptrdiff_t offset, const PropertyInfoFor<T>& info) {
    return {.name = name, .info = &info, .offset = offset};
}

/// Not constexpr: a table whose default does not fit its member calls it, and so does not compile.
void property_default_out_of_range();

template <class T, class V>
requires std::is_convertible_v<V, T>
constexpr Property plain(const char* name, ptrdiff_t offset, const PropertyInfoFor<T>& info, V value) {
    if constexpr (std::is_integral_v<T> && std::is_integral_v<V> && !std::is_same_v<T, bool>) {
        if (!std::in_range<T>(value)) {
            property_default_out_of_range();
        }
    }
    return {.name = name,
            .info = &info,
            .offset = offset,
            .set_default = true,
            .defval = static_cast<uint64_t>(static_cast<T>(value))};
}

template <class T>
constexpr Property bit(const char* name, ptrdiff_t offset, uint8_t bitnr, bool value) {
    static_assert(std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>, "a bit is of a 32- or 64-bit word");
    const PropertyInfo* narrow = &zdev_prop_bit;
    const PropertyInfo* info = std::is_same_v<T, uint32_t> ? narrow : &zdev_prop_bit64;
    return {.name = name, .info = info, .offset = offset, .bitnr = bitnr, .set_default = true, .defval = value};
}

template <class T>
constexpr Property masked(const char* name, ptrdiff_t offset, uint64_t mask) {
    Property row = plain<T>(name, offset, zdev_prop_uint64_checkmask);
    row.bitmask = mask;
    return row;
}

template <class T>
constexpr Property link(const char* name, ptrdiff_t offset, const char* type_name) {
    static_assert(std::is_pointer_v<T> && std::is_class_v<std::remove_pointer_t<T>>, "a link points at an object");
    return {.name = name, .info = &zdev_prop_link, .offset = offset, .link_type = type_name};
}

template <class T>
inline constexpr PropertyArray vector_operations{
    sizeof(T),
    [](const void* vector) { return static_cast<const std::vector<T>*>(vector)->size(); },
    [](void* vector, size_t count) -> void* {
        return (*static_cast<std::vector<T>*>(vector) = std::vector<T>(count)).data();
    },
};

template <class Vector, class T = typename Vector::value_type>
constexpr Property array(const char* name, ptrdiff_t offset,
                         const PropertyInfoFor<typename Vector::value_type>& info = PropertyKind<T>::info) {
    static_assert(std::is_same_v<Vector, std::vector<T>>);
    return {.name = name,
            .info = &zdev_prop_arraylen,
            .offset = offset,
            .set_default = true,
            .arrayinfo = &info,
            .array = &vector_operations<T>};
}

}  // namespace property_row

#define PROPERTY_ROW(shape, Record, member, name, ...) \
    ::zova::property_row::shape<MEMBER_TYPE(Record, member)>(name, offsetof(Record, member) __VA_OPT__(, ) __VA_ARGS__)

/// With a default or, without one, starting as the member's own initial value.
#define PROPERTY(Record, member, name, ...) \
    PROPERTY_AS(Record, member, name, ::zova::PropertyKind<MEMBER_TYPE(Record, member)>::info, __VA_ARGS__)
/// The same with another kind than the type's usual one: `PROPERTY_AS(State, ram, "ram", zdev_prop_size, 4 * MiB)`.
#define PROPERTY_AS(Record, member, name, info, ...) \
    PROPERTY_ROW(plain, Record, member, name, info __VA_OPT__(, ) __VA_ARGS__)
/// One bit of a word, as a boolean.
#define PROPERTY_BIT(Record, member, name, bitnr, value) PROPERTY_ROW(bit, Record, member, name, bitnr, value)
/// A 64-bit word that may have no bits outside `mask`.
#define PROPERTY_MASKED(Record, member, name, mask) PROPERTY_ROW(masked, Record, member, name, mask)
/// A pointer to an object of the type `type_name`, on which the device holds a reference.
#define PROPERTY_LINK(Record, member, name, type_name) PROPERTY_ROW(link, Record, member, name, type_name)
/// A vector, which the device must not resize: "len-NAME" is set first, and then "NAME[0]", "NAME[1]" and so on.
/// The elements' kind may follow the name.
#define PROPERTY_ARRAY(Record, member, name, ...) PROPERTY_ROW(array, Record, member, "len-" name, __VA_ARGS__)

// Installing rows, which must last as long as what they are installed in.

void device_class_set_props(DeviceClass* dc, std::span<const Property> props);
/// Gives one device a row of its own, and sets its default.
void zdev_property_add_static(Device* dev, const Property* prop);
/// Shows all the settings of `source`, an inner device, on `target`.
void zdev_alias_all_properties(Device* source, Object* target);

// For boards, where a wrong name or value is a programming error.

void zdev_prop_set_bit(Device* dev, std::string_view name, bool value);
void zdev_prop_set_uint8(Device* dev, std::string_view name, uint8_t value);
void zdev_prop_set_uint16(Device* dev, std::string_view name, uint16_t value);
void zdev_prop_set_uint32(Device* dev, std::string_view name, uint32_t value);
void zdev_prop_set_int32(Device* dev, std::string_view name, int32_t value);
void zdev_prop_set_uint64(Device* dev, std::string_view name, uint64_t value);
void zdev_prop_set_string(Device* dev, std::string_view name, std::string_view value);
void zdev_prop_set_enum(Device* dev, std::string_view name, int value);

template <class E>
requires std::is_enum_v<E>
void zdev_prop_set_enum(Device* dev, std::string_view name, E value) {
    zdev_prop_set_enum(dev, name, static_cast<int>(value));
}

// Values for every new device of a type, from -global and from CPU features.

void zdev_prop_register_global(GlobalPropertyEntry entry);
void zdev_prop_set_globals(Device* dev);
/// The first entry that sets this property of this object, or null.
const GlobalPropertyEntry* zdev_prop_find_global(Object* obj, std::string_view name);
/// Warns of entries that can never apply, and tells whether there were any.
bool zdev_prop_check_globals();

}  // namespace zova
