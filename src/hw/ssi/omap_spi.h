// The OMAP2 multichannel SPI controller in master mode: a plain record that the SoC set-up creates on an L4
// target agent and resets with the SoC. Boards attach an exchange function to each chip select. Big lock.

#pragma once

#include <cstdint>

#include "base/util/callback.h"
#include "hw/misc/omap_block.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct IRQ;
struct OmapTargetAgent;

/// Exchanges one word of `len` bits with the peripheral on a chip select and returns the word it sent back.
using OmapMcspiExchange = Callback<uint32_t(uint32_t data, int len)>;

struct OmapMcspiChannel {
    IRQ* txdrq = nullptr;
    IRQ* rxdrq = nullptr;
    OmapMcspiExchange txrx;

    uint32_t tx = 0;
    uint32_t rx = 0;
    uint32_t config = 0;
    uint32_t status = 0;
    uint32_t control = 0;
};

struct OmapMcspiState {
    MemoryRegion iomem;
    IRQ* irq = nullptr;
    int chnum = 0;

    uint32_t sysconfig = 0;
    uint32_t systest = 0;
    uint32_t irqst = 0;
    uint32_t irqen = 0;
    uint32_t wken = 0;
    uint32_t control = 0;

    OmapMcspiChannel ch[4];
};

void omap_mcspi_free(OmapMcspiState* s);
using OmapMcspiPtr = std::unique_ptr<OmapMcspiState, OmapBlockFree<omap_mcspi_free>>;
/// `drq` holds two lines per channel: the transmit request, then the receive request.
OmapMcspiPtr omap_mcspi_init(OmapTargetAgent* ta, int chnum, IRQ* irq, IRQ** drq);
/// A chip select the controller lacks is a hardware error.
void omap_mcspi_attach(OmapMcspiState* s, OmapMcspiExchange txrx, int chipselect);
void omap_mcspi_reset(OmapMcspiState* s);

}  // namespace zova
