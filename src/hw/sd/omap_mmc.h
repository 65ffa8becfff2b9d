// The OMAP1 and OMAP2 MMC/SD host controller: a plain record that the SoC set-up creates and resets, which
// owns its card and calls it directly. Big lock.

#pragma once

#include <cstdint>

#include "hw/misc/omap_block.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct BlockBackend;
struct Device;
struct IRQ;
struct OmapClk;
struct OmapTargetAgent;

struct OmapMmc {
    IRQ* irq = nullptr;
    IRQ** dma = nullptr;
    IRQ* coverswitch = nullptr;
    MemoryRegion iomem;
    OmapClk* clk = nullptr;
    Device* card = nullptr;
    uint16_t last_cmd = 0;
    uint16_t sdio = 0;
    uint16_t rsp[8] = {};
    uint32_t arg = 0;
    int lines = 0;
    int dw = 0;
    int mode = 0;
    int enable = 0;
    int be = 0;
    int rev = 0;
    uint16_t status = 0;
    uint16_t mask = 0;
    uint8_t cto = 0;
    uint16_t dto = 0;
    int clkdiv = 0;
    uint16_t fifo[32] = {};
    int fifo_start = 0;
    int fifo_len = 0;
    uint16_t blen = 0;
    uint16_t blen_counter = 0;
    uint16_t nblk = 0;
    uint16_t nblk_counter = 0;
    int tx_dma = 0;
    int rx_dma = 0;
    int af_level = 0;
    int ae_level = 0;
    int ddir = 0;
    int transfer = 0;
    int cdet_wakeup = 0;
    int cdet_enable = 0;
    int cdet_state = 0;
    IRQ* cdet = nullptr;
};

void omap_mmc_free(OmapMmc* s);
using OmapMmcPtr = std::unique_ptr<OmapMmc, OmapBlockFree<omap_mmc_free>>;
/// `dma` holds the transmit request, then the receive request. A card that cannot be made ends the program.
OmapMmcPtr omap_mmc_init(hwaddr base, MemoryRegion* sysmem, BlockBackend* blk, IRQ* irq, IRQ** dma, OmapClk* clk);
OmapMmcPtr omap2_mmc_init(OmapTargetAgent* ta, BlockBackend* blk, IRQ* irq, IRQ** dma, OmapClk* fclk, OmapClk* iclk);
void omap_mmc_reset(OmapMmc* s);
/// The board's write-protect line and cover switch.
void omap_mmc_set_handlers(OmapMmc* s, IRQ* ro, IRQ* cover);
void omap_mmc_enable(OmapMmc* s, int enable);

}  // namespace zova
