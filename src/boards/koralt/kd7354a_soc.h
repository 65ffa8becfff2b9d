// The KORALT KD7354A SoC: eight Cortex-A53 CPUs, on-chip ROM and RAM, a GICv3, the SD/eMMC host, the ADI
// bridge, two timers and up to five UARTs at fixed addresses. A board embeds it as its child "soc", sets its
// properties and realizes it; the SD bus is then its child bus "sd.bus".

#pragma once

#include <array>

#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct ARMCPU;

inline constexpr char TYPE_KD7354A_SOC[] = "kd7354a";

struct KoraltMemMapEntry {
    hwaddr base;
    hwaddr size;
};

struct KoraltSoCState : SysBusDevice {
    std::array<ARMCPU*, 8> cpus{};
    std::array<MemoryRegion, 16> iram;
    MemoryRegion irom;
    const KoraltMemMapEntry* memmap = nullptr;
    int num_uarts = 0;
    int uart_fifo_size = 0;
    int num_cpus = 0;
    Device* gic = nullptr;
    Device* adi = nullptr;
    Device* timer_apsys = nullptr;
    Device* timer_aongpt = nullptr;
    Device* sdhost = nullptr;
    MemoryRegion* ddr_ram = nullptr;
    bool secure = false;
    bool virtualization = false;
};

inline constexpr ObjectCast<KoraltSoCState> KORALT_SOC{TYPE_KD7354A_SOC};

}  // namespace zova
