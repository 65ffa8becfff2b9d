// The Scoop2 ASIC of the Zaurus boards, and the boot-parameter block that those boards place in guest memory.

#pragma once

#include "machine/memory/hwaddr.h"

namespace zova {

inline constexpr char TYPE_SCOOP[] = "scoop";

/// Writes the 64-byte Zaurus boot-parameter block into system memory at `base`.
void scoop_param_block_write(hwaddr base);

}  // namespace zova
