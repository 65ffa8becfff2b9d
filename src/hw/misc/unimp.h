// A placeholder that boards map over the blocks of a SoC that are not modelled: reads give 0, writes are
// dropped, and each access is logged under "unimp".

#pragma once

#include <cstdint>

#include "machine/memory/hwaddr.h"

namespace zova {

inline constexpr char TYPE_UNIMPLEMENTED_DEVICE[] = "unimplemented-device";

/// Creates the placeholder and maps it at `base` below any real device that overlaps it. Exits on failure.
void create_unimplemented_device(const char* name, hwaddr base, hwaddr size);

}  // namespace zova
