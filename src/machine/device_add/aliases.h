// Short names for device types.

#pragma once

#include <string_view>

namespace zova {

struct DeviceClass;

// Both return null where there is no alias.
const char* zdev_alias_to_typename(std::string_view alias);
const char* zdev_class_alias(const DeviceClass* dc);

/// The type that the user means: `driver` itself, unless it is no type but an alias.
const char* zdev_resolve_driver(const char* driver);

}  // namespace zova
