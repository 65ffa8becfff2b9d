// Between enumeration values and their names.

#include "base/zapi/enum.h"

#include <cassert>

#include "base/util/error.h"

namespace zova {

// Turns values into names by indexing the table and names into values by searching it, so a table
// must list its names in value order from 0, with no gap or null entry.
const char* zapi_enum_lookup(const ZEnumLookup* lookup, int value) {
    assert(value >= 0 && value < lookup->size());
    return lookup->names[value];
}

int zapi_enum_parse(const ZEnumLookup* lookup, const char* name, int fallback, Error** errp) {
    if (!name) {
        return fallback;
    }
    for (int value = 0; value < lookup->size(); value++) {
        if (std::string_view(name) == lookup->names[value]) {
            return value;
        }
    }
    error_set_msg(errp, "invalid parameter value: %s", name);
    return fallback;
}

}  // namespace zova
