// The OMAP310 multi-channel buffered serial ports: plain records that the SoC set-up creates and resets, to
// which boards attach an I2S codec. Big lock.

#pragma once

#include <array>
#include <cstdint>

#include "base/async/timer.h"
#include "hw/misc/omap_block.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct I2SCodec;
struct IRQ;
struct OmapClk;

struct OmapMcbspState {
    MemoryRegion iomem;
    IRQ* txirq = nullptr;
    IRQ* rxirq = nullptr;
    IRQ* txdrq = nullptr;
    IRQ* rxdrq = nullptr;

    std::array<uint16_t, 2> spcr{};
    std::array<uint16_t, 2> rcr{};
    std::array<uint16_t, 2> xcr{};
    std::array<uint16_t, 2> srgr{};
    std::array<uint16_t, 2> mcr{};
    uint16_t pcr = 0;
    std::array<uint16_t, 8> rcer{};
    std::array<uint16_t, 8> xcer{};
    int tx_rate = 0;
    int rx_rate = 0;
    int tx_req = 0;
    int rx_req = 0;

    I2SCodec* codec = nullptr;
    Timer source_timer;
    Timer sink_timer;
};

void omap_mcbsp_free(OmapMcbspState* s);
using OmapMcbspPtr = std::unique_ptr<OmapMcbspState, OmapBlockFree<omap_mcbsp_free>>;
OmapMcbspPtr omap_mcbsp_init(MemoryRegion* system_memory, hwaddr base, IRQ* txirq, IRQ* rxirq, IRQ* txdma, IRQ* rxdma,
                             OmapClk* clk);
void omap_mcbsp_reset(OmapMcbspState* s);
/// Gives the codec the port's swallow and start lines, which the port's free function takes back; the codec outlives
/// the port.
void omap_mcbsp_attach_codec(OmapMcbspState* s, I2SCodec* codec);

}  // namespace zova
