// The constant-value windows that the OMAP1 boards put over the unused parts of their chip selects.

#pragma once

#include <cstdint>

#include "hw/misc/omap_block.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct OmapStaticWindow;
void omap_static_window_free(OmapStaticWindow* s);
using OmapStaticWindowPtr = std::unique_ptr<OmapStaticWindow, OmapBlockFree<omap_static_window_free>>;

/// A window of `size` bytes at `base` whose reads return `value` (byte and half-word reads see its pieces) and
/// whose writes are ignored. The board keeps it.
OmapStaticWindowPtr omap_static_window(MemoryRegion* sysmem, const char* name, hwaddr base, uint64_t size,
                                       uint32_t value);

}  // namespace zova
