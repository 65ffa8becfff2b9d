// What the OMAP1 and OMAP2 SoCs share with their on-chip blocks: the processor record, the model numbers and the
// handlers for register accesses of the wrong width. Main thread, big lock.

#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "machine/memory/memory_region.h"

namespace zova {

struct ARMCPU;
struct Device;
struct IRQ;
struct OmapClk;

/// The CPU model numbers that the blocks receive as their "mpu_model" property.
enum OmapMpuModel : int {
    omap310 = 0,
    omap1510 = 1,
    omap1610 = 2,
    omap1710 = 3,
    omap2410 = 4,
    omap2420 = 5,
    omap2422 = 6,
    omap2423 = 7,
    omap3430 = 8,
    omap3530 = 9,
};

/// The bus ports a DMA transfer can name, in the order of the processor's port table.
enum OmapDmaPort : int {
    emiff = 0,
    emifs,
    imif,
    tipb,
    local,
    tipb_mpui,
    omap_dma_port_last,
};

struct OmapMpuState;

/// Whether a port of the SoC reaches the address.
using OmapPortCheck = bool (*)(OmapMpuState* mpu, hwaddr addr);

struct OmapPortInfo {
    OmapPortCheck addr_valid = nullptr;
};

struct OmapMpuState {
    int mpu_model = omap310;
    ARMCPU* cpu = nullptr;
    IRQ* wakeup = nullptr;
    uint64_t sdram_size = 0;
    uint64_t sram_size = 0;

    /// The clock table, ended by a record without a name.
    std::unique_ptr<OmapClk[]> clks;
    std::array<OmapPortInfo, omap_dma_port_last> port{};
    /// The DMA request lines, made by the DMA controller when it is created (32 on OMAP1, 64 on OMAP2).
    IRQ** drq = nullptr;

    Device* ih[2] = {};
    /// The OMAP2 die identification block.
    MemoryRegion tap;
};

// Register blocks check the width of an access before they decode it, and hand one of another width to the
// accessor named after their own width: it logs the access as a guest error and performs it, at that width, on
// the system address space at the offset it was given.
uint64_t omap_badwidth_read8(void* opaque, hwaddr addr);
void omap_badwidth_write8(void* opaque, hwaddr addr, uint64_t value);
uint64_t omap_badwidth_read16(void* opaque, hwaddr addr);
void omap_badwidth_write16(void* opaque, hwaddr addr, uint64_t value);
uint64_t omap_badwidth_read32(void* opaque, hwaddr addr);
void omap_badwidth_write32(void* opaque, hwaddr addr, uint64_t value);

}  // namespace zova
