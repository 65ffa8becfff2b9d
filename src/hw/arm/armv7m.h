// The core of every Cortex-M board: one M-profile CPU with its NVIC, SysTicks and private peripheral bus, and the
// optional bit-band aliases, in a container that is the CPU's view of memory.

#pragma once

#include <array>
#include <string>

#include "hw/arm/armv7m_ras.h"
#include "hw/intc/armv7m_nvic.h"
#include "hw/timer/armv7m_systick.h"
#include "machine/device/sysbus.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct ARMCPU;
struct Clock;

inline constexpr char TYPE_ARMV7M[] = "armv7m";
inline constexpr char TYPE_BITBAND[] = "ARM-bitband-memory";

/// A 32 MiB alias in which each word is one bit of a 1 MiB window.
struct BitBandState : SysBusDevice {
    MemoryRegion iomem;
    AddressSpace source_as{};
    uint32_t base = 0;
    MemoryRegion* source_memory = nullptr;
};

struct ARMv7MState : SysBusDevice {
    NVICState nvic;
    std::array<BitBandState, 2> bitband;
    ARMCPU* cpu = nullptr;
    ARMv7MRAS ras;  ///< Only for a CPU with the RAS extension.
    /// Non-secure, then Secure (only with the Security Extension).
    std::array<SysTickState, 2> systick;

    MemoryRegion container;
    MemoryRegion systickmem;
    MemoryRegion systick_ns_mem;
    MemoryRegion sysreg_ns_mem;
    MemoryRegion defaultmem;

    Clock* refclk = nullptr;
    Clock* cpuclk = nullptr;

    // Properties.
    std::string cpu_type;
    MemoryRegion* board_memory = nullptr;
    Object* idau = nullptr;
    uint32_t init_svtor = 0;
    uint32_t init_nsvtor = 0;
    bool enable_bitband = false;
    bool start_powered_off = false;
    bool vfp = true;
    bool dsp = true;
};

/// Loads the firmware `filename` (ELF, or else raw at `mem_base`, at most `mem_size` bytes) where `cpu` sees
/// it, and makes every system reset reset the CPU, which then fetches its vector table. Without a file only the
/// reset is registered.
inline constexpr ObjectCast<ARMv7MState> ARMV7M{TYPE_ARMV7M};
inline constexpr ObjectCast<BitBandState> BITBAND{TYPE_BITBAND};

void armv7m_boot_image_load(ARMCPU* cpu, const char* filename, hwaddr mem_base, int mem_size);

}  // namespace zova
