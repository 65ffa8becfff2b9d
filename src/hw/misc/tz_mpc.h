// The TrustZone memory protection controller: an IOMMU in front of one memory that passes or blocks each access
// by the security configuration of the block it falls in.

#pragma once

#include <vector>

#include "machine/device/sysbus.h"
#include "machine/memory/address_space.h"
#include "machine/memory/iommu.h"

namespace zova {

inline constexpr char TYPE_TZ_MPC[] = "tz-mpc";
inline constexpr char TYPE_TZ_MPC_IOMMU_MEMORY_REGION[] = "tz-mpc-iommu-memory-region";

struct TZMPC : SysBusDevice {
    uint32_t ctrl = 0;
    uint32_t blk_idx = 0;
    uint32_t int_stat = 0;
    uint32_t int_en = 0;
    uint32_t int_info1 = 0;
    uint32_t int_info2 = 0;
    /// Bit i of word w configures block 32 w + i: 1 non-secure, 0 secure.
    std::vector<uint32_t> blk_lut;

    IRQ* irq = nullptr;
    MemoryRegion* downstream = nullptr;
    uint64_t blocksize = 0;
    uint32_t blk_max = 0;  ///< Words of the LUT.

    MemoryRegion regmr;
    IOMMUMemoryRegion upstream;
    MemoryRegion blocked_io;
    AddressSpace downstream_as;
    AddressSpace blocked_io_as;
};

inline constexpr ObjectCast<TZMPC> TZ_MPC{TYPE_TZ_MPC};

}  // namespace zova
