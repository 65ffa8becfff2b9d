// "bcm2835-fb": the framebuffer that the VideoCore firmware offers the ARM side of the BCM2835 family. The
// mailbox's property channel reads `config`, `vcram_base` and `vcram_size` directly and changes the mode with
// `bcm2835_fb_clamp_config` and `bcm2835_fb_apply_config`, under the global lock.

#pragma once

#include <cstdint>

#include "machine/device/sysbus.h"
#include "machine/memory/address_space.h"
#include "machine/memory/flatview.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct ZovaConsole;

inline constexpr char TYPE_BCM2835_FB[] = "bcm2835-fb";

struct BCM2835FBConfig {
    uint32_t xres = 0;
    uint32_t yres = 0;
    uint32_t xres_virtual = 0;
    uint32_t yres_virtual = 0;
    uint32_t xoffset = 0;
    uint32_t yoffset = 0;
    uint32_t bpp = 0;
    uint32_t base = 0;
    uint32_t pixo = 0;  ///< 1 RGB, 0 BGR.
    uint32_t alpha = 0;
};

struct BCM2835FBState : SysBusDevice {
    uint32_t vcram_base = 0;
    uint32_t vcram_size = 0;
    MemoryRegion* dma_mr = nullptr;
    AddressSpace dma_as;
    bool dma_as_ready = false;
    MemoryRegion iomem;
    MemoryRegionSection fbsection;
    ZovaConsole* con = nullptr;
    IRQ* mbox_irq = nullptr;

    bool lock = false;        ///< A new configuration is being installed: refreshes draw nothing.
    bool invalidate = false;  ///< Look the frame up again and redraw all of it.
    bool pending = false;     ///< A request was taken and its answer not yet read.

    BCM2835FBConfig config;
    BCM2835FBConfig initial_config;
};

inline constexpr ObjectCast<BCM2835FBState> BCM2835_FB{TYPE_BCM2835_FB};

/// Brings a requested configuration into the sizes the firmware offers.
void bcm2835_fb_clamp_config(BCM2835FBConfig* config);
/// Installs `config` and resizes the console to it.
void bcm2835_fb_apply_config(BCM2835FBState* s, const BCM2835FBConfig* config);

}  // namespace zova
