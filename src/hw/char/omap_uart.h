// The OMAP UARTs: a 16550 core with, on OMAP2, a window of OMAP extension registers above it. A plain record
// that the SoC set-up creates and resets; the core is a device that migrates itself. Big lock.

#pragma once

#include <cstdint>

#include "hw/char/serial.h"
#include "hw/misc/omap_block.h"

namespace zova {

struct Chardev;
struct IRQ;
struct OmapClk;
struct OmapTargetAgent;

struct OmapUartState {
    MemoryRegion iomem;
    hwaddr base = 0;
    SerialMM* serial = nullptr;
    OmapTargetAgent* ta = nullptr;
    OmapClk* fclk = nullptr;
    IRQ* irq = nullptr;

    uint8_t eblr = 0;
    uint8_t syscontrol = 0;
    uint8_t wkup = 0;
    uint8_t cfps = 0;
    uint8_t mdr[2] = {};
    uint8_t scr = 0;
    uint8_t clksel = 0;
};

void omap_uart_free(OmapUartState* s);
using OmapUartPtr = std::unique_ptr<OmapUartState, OmapBlockFree<omap_uart_free>>;
/// A UART core at `base`, clocked at the functional clock's rate; without a character device it gets a null
/// one named after `label`. The interface clock and the DMA lines are not used.
OmapUartPtr omap_uart_init(hwaddr base, IRQ* irq, OmapClk* fclk, OmapClk* iclk, IRQ* txdma, IRQ* rxdma,
                           const char* label, Chardev* chr);
/// The same at the agent's first region, with the extension window 0x20 bytes above the core.
OmapUartPtr omap2_uart_init(MemoryRegion* sysmem, OmapTargetAgent* ta, IRQ* irq, OmapClk* fclk, OmapClk* iclk,
                            IRQ* txdma, IRQ* rxdma, const char* label, Chardev* chr);
/// A further core at the same address over another character device.
void omap_uart_attach(OmapUartState* s, Chardev* chr);
void omap_uart_reset(OmapUartState* s);

}  // namespace zova
