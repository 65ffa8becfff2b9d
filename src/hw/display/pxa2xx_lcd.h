// The LCD controller of the PXA255/PXA270 SoCs, a plain record that the SoC creates and owns. Everything runs in
// the main thread under the global lock.

#pragma once

#include <memory>

#include "base/vmstate/vmstate.h"
#include "machine/device/irq.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct PXA2xxLCDState;

/// Takes the controller off the bus and out of the saved state, gives its console back and lets go of the frame it
/// scanned out; the record itself goes after a grace period, as the flat views of a moment ago may still lead to it.
struct PXA2xxLCDDeleter {
    void operator()(PXA2xxLCDState* s) const;
};
using PXA2xxLCDPtr = std::unique_ptr<PXA2xxLCDState, PXA2xxLCDDeleter>;

/// Maps the register window at `base` of `sysmem` and creates the controller's console.
PXA2xxLCDPtr pxa2xx_lcdc_create(MemoryRegion* sysmem, hwaddr base, IRQ* irq);
/// The line that every display refresh raises.
void pxa2xx_lcdc_set_vsync_cb(PXA2xxLCDState* s, IRQ* handler);

/// The controller's saved state, registered by `pxa2xx_lcdc_create`.
extern const VMStateDescription vmstate_pxa2xx_lcdc;

}  // namespace zova
