// The OMAP2420 system trace interface: a register block and a FIFO window whose byte writes go to a character
// device as the guest's debug output. A plain record that the SoC set-up creates. Big lock.

#pragma once

#include "hw/misc/omap_block.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct Chardev;
struct IRQ;
struct OmapClk;
struct OmapStiState;
struct OmapTargetAgent;

void omap_sti_free(OmapStiState* s);
using OmapStiPtr = std::unique_ptr<OmapStiState, OmapBlockFree<omap_sti_free>>;
OmapStiPtr omap_sti_init(OmapTargetAgent* ta, MemoryRegion* sysmem, hwaddr channel_base, IRQ* irq, OmapClk* clk,
                         Chardev* chr);

}  // namespace zova
