// The OMAP2 general-purpose memory controller: it maps the devices of eight chip selects where their
// configuration says, and gives NAND chips their ports, a prefetch engine and an ECC block. A plain record that
// the SoC set-up creates and resets. Big lock.

#pragma once

#include "hw/misc/omap_block.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct Device;
struct IRQ;
struct OmapGpmc;
struct OmapMpuState;

void omap_gpmc_free(OmapGpmc* s);
using OmapGpmcPtr = std::unique_ptr<OmapGpmc, OmapBlockFree<omap_gpmc_free>>;
OmapGpmcPtr omap_gpmc_create(OmapMpuState* mpu, hwaddr base, IRQ* irq, IRQ* drq);
void omap_gpmc_regs_reset(OmapGpmc* s);
/// A memory-like device on a chip select; a chip select beyond 7 ends the program.
void omap_gpmc_attach(OmapGpmc* s, int cs, MemoryRegion* iomem);
void omap_gpmc_attach_nand(OmapGpmc* s, int cs, Device* nand);

}  // namespace zova
