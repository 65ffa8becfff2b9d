// The description of every device type's saved state, which -dump-vmstate writes so that two builds can be
// compared for migration compatibility.

#pragma once

#include <cstdio>

namespace zova {

/// Writes the JSON text and closes `out`.
void dump_vmstate_json_to_file(FILE* out);

}  // namespace zova
