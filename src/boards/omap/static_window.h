// The constant-value windows that the OMAP1 boards put over the unused parts of their chip selects.

#pragma once

#include <cstdint>

#include "machine/memory/memory_region.h"

namespace zova {

/// A window of `size` bytes at `base` whose reads return `value` (byte and half-word reads see its pieces) and
/// whose writes are ignored. The record lives as long as the machine.
void omap_static_window(MemoryRegion* sysmem, const char* name, hwaddr base, uint64_t size, uint32_t value);

}  // namespace zova
