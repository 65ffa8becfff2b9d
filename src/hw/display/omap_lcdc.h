// The OMAP310 LCD controller, which fetches its frames through the DMA controller's LCD channel. A plain record
// that the SoC set-up creates and resets. Main thread, big lock.

#pragma once

#include <cstdint>

#include "hw/misc/omap_block.h"
#include "machine/memory/flatview.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct IRQ;
struct OmapClk;
struct OmapDmaLcdChannel;
struct OmapMpuState;
struct ZovaConsole;

struct OmapLcdPanelState {
    MemoryRegion* sysmem = nullptr;
    MemoryRegion iomem;
    MemoryRegionSection fbsection;
    IRQ* irq = nullptr;
    ZovaConsole* con = nullptr;
    OmapMpuState* mpu = nullptr;

    int plm = 0;
    int tft = 0;
    int mono = 0;
    int enable = 0;
    int width = 0;
    int height = 0;
    int interrupts = 0;
    uint32_t timing[3] = {};
    uint32_t subpanel = 0;
    uint32_t ctrl = 0;

    OmapDmaLcdChannel* dma = nullptr;
    uint16_t palette[256] = {};
    int palette_done = 0;
    int frame_done = 0;
    int invalidate = 0;
    int sync_error = 0;
    hwaddr frame_base[2] = {};
    // What the frame section was looked up for.
    hwaddr tracked_base = 0;
    int tracked_step = -1;
    int tracked_rows = -1;
};

void omap_lcdc_free(OmapLcdPanelState* s);
using OmapLcdcPtr = std::unique_ptr<OmapLcdPanelState, OmapBlockFree<omap_lcdc_free>>;
/// `mpu` answers the frame addresses' port checks.
OmapLcdcPtr omap_lcdc_create(MemoryRegion* sysmem, hwaddr base, IRQ* irq, OmapDmaLcdChannel* dma, OmapClk* clk,
                             OmapMpuState* mpu);
void omap_lcdc_regs_reset(OmapLcdPanelState* s);

}  // namespace zova
