// The block of on-chip peripherals that the BCM283x SoCs share: one 16 MiB container with every peripheral at
// its offset, and the bus address space that the VideoCore side sees (guest RAM four times over, with the
// peripherals at 0x7e000000), in which the DMA engine, framebuffer, property channel and USB controller work.
// The SoC sets the "ram" link, realizes it and maps region 0 at its peripheral base; the container's interrupt
// outputs are those of its interrupt controller.

#pragma once

#include <array>

#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {

inline constexpr char TYPE_BCM2835_PERIPHERALS[] = "bcm2835-peripherals";

struct Bcm2835Peripherals : SysBusDevice {
    MemoryRegion peri_mr;
    MemoryRegion peri_mr_alias;
    MemoryRegion gpu_bus_mr;
    MemoryRegion mbox_mr;
    std::array<MemoryRegion, 4> ram_alias;

    SysBusDevice* ic = nullptr;
    SysBusDevice* systmr = nullptr;
    SysBusDevice* uart0 = nullptr;
    SysBusDevice* aux = nullptr;
    SysBusDevice* mboxes = nullptr;
    SysBusDevice* fb = nullptr;
    SysBusDevice* property = nullptr;
    SysBusDevice* rng = nullptr;
    SysBusDevice* sdhci = nullptr;
    SysBusDevice* sdhost = nullptr;
    SysBusDevice* dma = nullptr;
    Device* orgated_dma_irq = nullptr;
    SysBusDevice* thermal = nullptr;
    SysBusDevice* gpio = nullptr;
    SysBusDevice* mphi = nullptr;
    SysBusDevice* dwc2 = nullptr;
    SysBusDevice* cprman = nullptr;
    SysBusDevice* powermgt = nullptr;
};

inline constexpr ObjectCast<Bcm2835Peripherals> BCM2835_PERIPHERALS{TYPE_BCM2835_PERIPHERALS};

}  // namespace zova
