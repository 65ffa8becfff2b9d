// The OMAP system DMA controllers: the OMAP1 controller (versions 3.0 to 3.2, with its LCD channel) and the
// OMAP2 controller (version 4). Plain records made by the SoC set-up, which publish their request lines to the
// processor record; transfers are paced by the SoC DMA engine. Big lock.

#pragma once

#include <cstdint>

#include "hw/misc/omap_block.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct IRQ;
struct OmapClk;
struct OmapDmaState;
struct OmapMpuState;
struct SocDma;

enum OmapDmaModel { omap_dma_3_0 = 0, omap_dma_3_1 = 1, omap_dma_3_2 = 2, omap_dma_4 = 3 };

/// The OMAP1 LCD channel's registers, which the LCD controller reads.
struct OmapDmaLcdChannel {
    int src = 0;  ///< 0 EMIFF, 2 IMIF
    int condition = 0;
    int interrupts = 0;
    int dual = 0;
    IRQ* irq = nullptr;
    int mode = 0;
    int dst = 0;
    int current_frame = 0;
    int active = 0;
    int brust_f1 = 0, pack_f1 = 0, data_type_f1 = 0;
    int brust_f2 = 0, pack_f2 = 0, data_type_f2 = 0;
    int end_prog = 0, repeat = 0, auto_init = 0, priority = 0, fs = 0, running = 0, bs = 0;
    int omap_3_1_compatible_disable = 0;
    int ctrl = 0;
    int lch_type = 0;
    hwaddr src_f1_top = 0, src_f1_bottom = 0, src_f2_top = 0, src_f2_bottom = 0;
    int16_t element_index_f1 = 0, element_index_f2 = 0;
    int32_t frame_index_f1 = 0, frame_index_f2 = 0;
    uint16_t elements_f1 = 0, frames_f1 = 0, elements_f2 = 0, frames_f2 = 0;
};

/// Takes back the request lines and the clock listener, stops the channels, takes the registers out of the memory
/// tree and frees the controller after a grace period. The SoC's `drq` goes with it.
void omap_dma_free(OmapDmaState* s);
using OmapDmaPtr = std::unique_ptr<OmapDmaState, OmapBlockFree<omap_dma_free>>;

/// `irqs` holds 6 lines (versions 3.0 and 3.1) or 16.
OmapDmaPtr omap_dma_init(hwaddr base, IRQ** irqs, MemoryRegion* sysmem, IRQ* lcd_irq, OmapMpuState* mpu, OmapClk* clk,
                         OmapDmaModel model);
/// `irqs` holds the four interrupt lines.
OmapDmaPtr omap_dma4_init(hwaddr base, IRQ** irqs, MemoryRegion* sysmem, OmapMpuState* mpu, int fifo, int chans,
                          OmapClk* iclk, OmapClk* fclk);
/// The SoC DMA engine that paces the controller's transfers, where the SoC registers its RAM.
SocDma* omap_dma_engine(OmapDmaState* s);
OmapDmaLcdChannel* omap_dma_lcd_channel(OmapDmaState* s);
/// The register window, mapped at the base the controller was made with.
MemoryRegion* omap_dma_region(OmapDmaState* s);
void omap_dma_reset_state(OmapDmaState* s);
/// The request line n of the controller.
IRQ* omap_dma_request_line(OmapDmaState* s, int n);

}  // namespace zova
