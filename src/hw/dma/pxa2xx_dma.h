// The PXA2xx DMA controller, created by the PXA255 and PXA27x SoC models through these helpers. Each makes a
// realized "pxa2xx-dma" with 32 channels, maps it at `base` and connects its interrupt to `irq`; the SoC holds
// the returned device. Failure to realize ends the program. Big lock.

#pragma once

#include "machine/device/irq.h"
#include "machine/device/sysbus.h"

namespace zova {

inline constexpr char TYPE_PXA2XX_DMA[] = "pxa2xx-dma";

SysBusDevice* pxa2xx_dma_init(hwaddr base, IRQ* irq);
SysBusDevice* pxa255_dma_init(hwaddr base, IRQ* irq);
SysBusDevice* pxa27x_dma_init(hwaddr base, IRQ* irq);

}  // namespace zova
