// The OMAP2420 display subsystem: DSS control, the display controller, the remote framebuffer interface that
// hands pixels to external display chips, and the video encoder and L3 agent stubs. A plain record that the SoC
// set-up creates and resets; boards attach the chips. Big lock.

#pragma once

#include <cstddef>
#include <cstdint>

#include "hw/misc/omap_block.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct IRQ;
struct OmapClk;
struct OmapDssState;
struct OmapTargetAgent;

/// A display chip on the remote framebuffer interface: dc is 0 for a command, 1 for data or a parameter.
struct OmapRfbiChip {
    void* opaque = nullptr;
    void (*write)(void* opaque, int dc, uint16_t value) = nullptr;
    void (*block)(void* opaque, int dc, const uint8_t* data, size_t len, int pitch) = nullptr;
    uint16_t (*read)(void* opaque, int dc) = nullptr;
};

void omap_dss_free(OmapDssState* s);
using OmapDssPtr = std::unique_ptr<OmapDssState, OmapBlockFree<omap_dss_free>>;
OmapDssPtr omap_dss_create(OmapTargetAgent* ta, MemoryRegion* sysmem, hwaddr l3_base, IRQ* irq, IRQ* drq, OmapClk* fck1,
                           OmapClk* fck2, OmapClk* ck54m, OmapClk* ick1, OmapClk* ick2);
void omap_dss_regs_reset(OmapDssState* s);
/// Chip select 0 or 1; another is a hardware error.
void omap_rfbi_attach(OmapDssState* s, int cs, OmapRfbiChip* chip);

}  // namespace zova
