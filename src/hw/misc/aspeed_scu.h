// The system control unit of the Aspeed BMC SoCs: protection key, revision and strap registers, clock and reset
// control storage, and the APB clock that the timer controller counts on.

#pragma once

#include <cstdint>

#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {

inline constexpr char TYPE_ASPEED_SCU[] = "aspeed.scu";
inline constexpr char TYPE_ASPEED_2400_SCU[] = "aspeed.scu-ast2400";
inline constexpr char TYPE_ASPEED_2500_SCU[] = "aspeed.scu-ast2500";
inline constexpr char TYPE_ASPEED_2600_SCU[] = "aspeed.scu-ast2600";
inline constexpr char TYPE_ASPEED_1030_SCU[] = "aspeed.scu-ast1030";

inline constexpr int ASPEED_SCU_NR_REGS = 904;  ///< The AST2600 register file; the older chips use 106 words.
inline constexpr uint32_t ASPEED_SCU_PROT_KEY = 0x7410d2b6;

struct AspeedScu : SysBusDevice {
    MemoryRegion iomem;
    uint32_t regs[ASPEED_SCU_NR_REGS] = {};
    uint32_t silicon_revision = 0;
    uint32_t hw_strap1 = 0;
    uint32_t hw_strap2 = 0;
    uint32_t hw_prot_key = 0;
};

/// The APB clock in Hz, from the PLL and clock-select registers and the straps.
uint32_t aspeed_scu_get_class_clock(AspeedScu* s);

}  // namespace zova
