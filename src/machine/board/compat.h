// The defaults that each version of the versioned boards changed. A board of one version keeps the
// defaults of its time by adding the rows of every later version, newest first.

#pragma once

#include <span>
#include <string_view>

#include "base/zom/property.h"

namespace zova {

struct CompatProperty {
    const char* driver;
    const char* property;
    const char* value;
    bool optional = false;
};

/// The rows that version `version` ("7.0", "2.12" ...) changed, or nothing for an unknown version.
std::span<const CompatProperty> machine_compat_rows(std::string_view version);

/// Adds, in order, rows of every version from `version` up to the newest.
void machine_add_compat_props(GlobalPropertyList* props, std::string_view version);

}  // namespace zova
