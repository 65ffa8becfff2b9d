// The PXA2xx MMC/SD controller's record, for the SoC that puts a card on its "sd-bus" and for tests. The
// functions that make it are in the SoC's header. Big lock.

#pragma once

#include <cstdint>

#include "hw/arm/pxa.h"
#include "hw/sd/sd.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct PXA2xxMMCIState : SysBusDevice {
    MemoryRegion iomem;
    IRQ* irq = nullptr;
    IRQ* rx_dma = nullptr;
    IRQ* tx_dma = nullptr;
    IRQ* coverswitch = nullptr;
    IRQ* readonly = nullptr;
    SDBus sdbus;

    uint32_t status = 0;
    uint32_t clkrt = 0;
    uint32_t spi = 0;
    uint32_t cmdat = 0;
    uint32_t resp_tout = 0;
    uint32_t read_tout = 0;
    int32_t blklen = 0;
    int32_t numblk = 0;
    uint32_t intmask = 0;
    uint32_t intreq = 0;
    int32_t cmd = 0;
    uint32_t arg = 0;

    int32_t active = 0;
    int32_t bytesleft = 0;
    // Stores wrap at 32, but the partial-buffer toggle moves the head into the second half, from which the next
    // byte is still taken.
    uint8_t tx_fifo[64] = {};
    uint32_t tx_start = 0;
    uint32_t tx_len = 0;
    uint8_t rx_fifo[32] = {};
    uint32_t rx_start = 0;
    uint32_t rx_len = 0;
    uint16_t resp_fifo[9] = {};
    uint32_t resp_len = 0;

    int32_t cmdreq = 0;
};

inline constexpr ObjectCast<PXA2xxMMCIState> PXA2XX_MMCI{TYPE_PXA2XX_MMCI};

}  // namespace zova
