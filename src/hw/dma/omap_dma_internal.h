// What the OMAP system DMA's engine and register files share: the channel and controller records, the channel
// status bits, and the engine's calls that register writes make.

#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "hw/dma/omap_dma.h"
#include "hw/dma/soc_dma.h"
#include "machine/memory/memory_region.h"

namespace zova {

enum OmapDmaPortId { emiff_p = 0, emifs_p, imif_p, tipb_p, local_p, tipb_mpui_p };
enum AddrMode { constant = 0, post_incremented, single_index, double_index };

struct OmapDmaChannel {
    int burst[2] = {};
    int pack[2] = {};
    int endian[2] = {};
    int endian_lock[2] = {};
    int translate[2] = {};
    int port[2] = {};
    hwaddr addr[2] = {};
    int mode[2] = {};
    uint32_t elements = 0;
    uint16_t frames = 0;
    int32_t frame_index[2] = {};
    int16_t element_index[2] = {};
    int data_type = 0;

    int transparent_copy = 0;
    int constant_fill = 0;
    uint32_t color = 0;
    int prefetch = 0;

    int end_prog = 0;
    int repeat = 0;
    int auto_init = 0;
    int link_enabled = 0;
    int link_next_ch = 0;

    int interrupts = 0;
    int status = 0;
    int cstatus = 0;

    int active = 0;
    int enable = 0;
    int sync = 0;
    int src_sync = 0;
    int pending_request = 0;
    int waiting_end_prog = 0;
    uint16_t cpc = 0;
    int set_update = 0;

    int fs = 0;
    int bs = 0;

    int omap_3_1_compatible_disable = 0;

    IRQ* irq = nullptr;
    OmapDmaChannel* sibling = nullptr;

    struct {
        hwaddr src = 0, dest = 0;
        int frame = 0;
        int element = 0;
        int pck_element = 0;
        int frame_delta[2] = {};
        int elem_delta[2] = {};
        int frames = 0;
        int elements = 0;
        int pck_elements = 0;
    } active_set;

    SocDmaChannel* dma = nullptr;

    int write_mode = 0;
    int priority = 0;
    int interleave_disabled = 0;
    int type = 0;
    int suspend = 0;
    int buf_disable = 0;
};

struct OmapDmaState {
    std::unique_ptr<SocDma> dma;
    MemoryRegion iomem;
    OmapMpuState* mpu = nullptr;
    OmapClk* clk = nullptr;
    IRQ* clk_change = nullptr;
    IRQ* irq[4] = {};
    std::vector<IRQ*> drq;  ///< The request inputs, one for each line.
    void (*intr_update)(OmapDmaState* s) = nullptr;
    OmapDmaModel model = omap_dma_3_0;
    int omap_3_1_mapping_disabled = 0;

    uint32_t gcr = 0;
    uint32_t ocp = 0;
    uint32_t caps[5] = {};
    uint32_t irqen[4] = {};
    uint32_t irqstat[4] = {};

    int chans = 0;
    std::array<OmapDmaChannel, 32> ch{};
    OmapDmaLcdChannel lcd_ch;
};

// Channel status bits
constexpr int EVENT_DROP_INTR = 1 << 1;
constexpr int HALF_FRAME_INTR = 1 << 2;
constexpr int END_FRAME_INTR = 1 << 3;
constexpr int LAST_FRAME_INTR = 1 << 4;
constexpr int END_BLOCK_INTR = 1 << 5;
constexpr int SYNC = 1 << 6;
constexpr int END_PKT_INTR = 1 << 7;

// The engine, for the register writes that start, stop and reset channels and raise their interrupts.
void omap_dma_enable_channel(OmapDmaState* s, OmapDmaChannel* ch);
void omap_dma_disable_channel(OmapDmaState* s, OmapDmaChannel* ch);
void omap_dma_channel_end_prog(OmapDmaState* s, OmapDmaChannel* ch);
void omap_dma_interrupts_3_1_update(OmapDmaState* s);
void omap_dma_interrupts_3_2_update(OmapDmaState* s);
void omap_dma_reset(OmapDmaState* s);

// The register files' regions, for the controller's window: the OMAP1 controller's and the OMAP2 controller's.
extern const MemoryRegionOps omap_dma_ops;
extern const MemoryRegionOps omap_dma4_ops;

}  // namespace zova
