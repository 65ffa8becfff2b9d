// The RAS register block of an M-profile CPU with the RAS extension: it has no error records.

#pragma once

#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {

inline constexpr char TYPE_ARMV7M_RAS[] = "armv7m-ras";

struct ARMv7MRAS : SysBusDevice {
    MemoryRegion iomem;
};

inline constexpr ObjectCast<ARMv7MRAS> ARMV7M_RAS{TYPE_ARMV7M_RAS};

}  // namespace zova
