// The OMAP2 L4 interconnect with its target agents, the SDRAM controller's register block and the TAP block.
// Plain records made by the SoC set-up that live as long as the machine. Main thread, big lock.

#pragma once

#include <cstdint>
#include <memory>

#include "hw/misc/omap_block.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct OmapMpuState;

/// A region of the L4 window, at an offset from its base.
struct OmapL4Region {
    hwaddr offset;
    uint64_t size;
    int access;  ///< the widths the peripheral takes, for the table's reader only
};

/// A target agent as the SoC's table describes it.
struct OmapL4Agent {
    int ta;
    int region;  ///< index of the agent's first region in the region table
    int regions;
    int ta_region;  ///< the region holding the agent's own registers, counted from its first
};

struct OmapL4;

struct OmapTargetAgent {
    MemoryRegion iomem;
    OmapL4* bus = nullptr;
    int regions = 0;
    const OmapL4Region* start = nullptr;
    uint32_t component = 0;
    uint32_t control = 0;
    uint32_t status = 0;
};

/// Releases the agents' own windows; the blocks behind them release theirs.
struct OmapL4 {
    OmapL4() = default;
    OmapL4(const OmapL4&) = delete;
    OmapL4& operator=(const OmapL4&) = delete;
    ~OmapL4();

    MemoryRegion* address_space = nullptr;
    hwaddr base = 0;
    int ta_num = 0;
    std::unique_ptr<OmapTargetAgent[]> ta;
};

/// Takes the agents' windows out of the memory tree now and frees the bus after a grace period.
void omap_l4_free(OmapL4* bus);
using OmapL4Ptr = std::unique_ptr<OmapL4, OmapBlockFree<omap_l4_free>>;

OmapL4Ptr omap_l4_create(MemoryRegion* address_space, hwaddr base, int ta_num);
/// Fills and maps the agent of that id; an id the table lacks ends the program.
OmapTargetAgent* omap_l4ta_get(OmapL4* bus, const OmapL4Region* regions, const OmapL4Agent* agents, int ta_id);
/// The guest address of one of the agent's regions, where `region` is mapped when one is given. A bad index
/// ends the program.
hwaddr omap_l4_attach(OmapTargetAgent* ta, int region, MemoryRegion* mr);
hwaddr omap_l4ta_region_base(OmapTargetAgent* ta, int region);
uint64_t omap_l4ta_region_size(OmapTargetAgent* ta, int region);

struct OmapSdrc {
    MemoryRegion iomem;
    uint32_t config = 0x10;
};

void omap_sdrc_free(OmapSdrc* s);
using OmapSdrcPtr = std::unique_ptr<OmapSdrc, OmapBlockFree<omap_sdrc_free>>;
OmapSdrcPtr omap_sdrc_create(MemoryRegion* address_space, hwaddr base);
void omap_sdrc_regs_reset(OmapSdrc* s);

/// The identification block, read for the SoC's model; its region is the SoC's `tap` member.
void omap_tap_create(OmapTargetAgent* ta, OmapMpuState* mpu);

}  // namespace zova
