// The LCD controller of the PXA255/PXA270 SoCs, a plain record that the SoC creates and that lives until the
// program ends. Everything runs in the main thread under the global lock.

#pragma once

#include "base/vmstate/vmstate.h"
#include "machine/device/irq.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct PXA2xxLCDState;

/// Maps the register window at `base` of `sysmem` and creates the controller's console.
PXA2xxLCDState* pxa2xx_lcdc_create(MemoryRegion* sysmem, hwaddr base, IRQ* irq);
/// The line that every display refresh raises.
void pxa2xx_lcdc_set_vsync_cb(PXA2xxLCDState* s, IRQ* handler);

/// The controller's saved state, registered by `pxa2xx_lcdc_create`.
extern const VMStateDescription vmstate_pxa2xx_lcdc;

}  // namespace zova
