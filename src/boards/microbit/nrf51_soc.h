// The nRF51 SoC, for the boards that carry one.

#pragma once

namespace zova {

struct ARMCPU;
struct Device;
struct MemoryRegion;

/// The CPU's view of memory, in which the board maps what lies on the SoC's buses.
MemoryRegion* nrf51_soc_container(Device* soc);
ARMCPU* nrf51_soc_cpu(Device* soc);

}  // namespace zova
