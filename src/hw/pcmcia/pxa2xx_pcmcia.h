// The PXA2xx PCMCIA socket's record, for tests and for boards that look at the card it holds. The functions that
// make and use it are in the SoC's header. Big lock.

#pragma once

#include "hw/arm/pxa.h"
#include "hw/pcmcia/pcmcia.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct PXA2xxSocket : SysBusDevice {
    PCMCIASlot slot;
    MemoryRegion container_mem;
    MemoryRegion common_iomem;
    MemoryRegion attr_iomem;
    MemoryRegion iomem;

    IRQ* irq = nullptr;     ///< The board's card interrupt, or null.
    IRQ* cd_irq = nullptr;  ///< The board's card-detect line, or null.

    PCMCIACard* card = nullptr;
};

inline constexpr ObjectCast<PXA2xxSocket> PXA2XX_PCMCIA{TYPE_PXA2XX_PCMCIA};

}  // namespace zova
