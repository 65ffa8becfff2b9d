// The NPCM7xx BMC SoC: two Cortex-A9 cores with the MPCore peripherals, the global control, clock and memory
// controllers, the OTP arrays, timers, UARTs, GPIO banks, SMBus controllers, USB hosts, PWM and fan tachometer
// modules, Ethernet controllers, flash interface units and the SD host, at fixed addresses. The NPCM750 and NPCM730
// differ only in the modules their fuses disable. A board adds the chip as its child "soc", links its DRAM through
// "dram-mr", sets "power-on-straps" and realizes it.

#pragma once

#include <array>

#include "boards/arm/boot.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct ARMCPU;
struct I2CBus;

inline constexpr char TYPE_NPCM7XX[] = "npcm7xx";
inline constexpr char TYPE_NPCM750[] = "npcm750";
inline constexpr char TYPE_NPCM730[] = "npcm730";

inline constexpr int NPCM7XX_MAX_NUM_CPUS = 2;
inline constexpr int NPCM7XX_NR_TIMERS = 3;
inline constexpr int NPCM7XX_NR_GPIOS = 8;
inline constexpr int NPCM7XX_NR_SMBUS = 16;
inline constexpr int NPCM7XX_NR_PWM_MODULES = 2;
inline constexpr int NPCM7XX_PWM_PER_MODULE = 4;
inline constexpr int NPCM7XX_NR_MFT = 8;
inline constexpr int NPCM7XX_NR_EMC = 2;
inline constexpr int NPCM7XX_NR_UARTS = 4;

struct Npcm7xx : Device {
    std::array<ARMCPU*, NPCM7XX_MAX_NUM_CPUS> cpu{};
    SysBusDevice* a9mpcore = nullptr;
    SysBusDevice* gcr = nullptr;
    SysBusDevice* clk = nullptr;
    SysBusDevice* key_storage = nullptr;
    SysBusDevice* fuse_array = nullptr;
    SysBusDevice* mc = nullptr;
    SysBusDevice* rng = nullptr;
    SysBusDevice* adc = nullptr;
    std::array<SysBusDevice*, NPCM7XX_NR_TIMERS> tim{};
    std::array<SysBusDevice*, NPCM7XX_NR_GPIOS> gpio{};
    std::array<SysBusDevice*, NPCM7XX_NR_SMBUS> smbus{};
    SysBusDevice* ehci = nullptr;
    SysBusDevice* ohci = nullptr;
    std::array<SysBusDevice*, 2> fiu{};  ///< Flash interface units 0 and 3.
    std::array<SysBusDevice*, NPCM7XX_NR_PWM_MODULES> pwm{};
    std::array<SysBusDevice*, NPCM7XX_NR_MFT> mft{};
    std::array<SysBusDevice*, NPCM7XX_NR_EMC> emc{};
    SysBusDevice* mmc = nullptr;
    MemoryRegion sram;
    MemoryRegion ram3;
    MemoryRegion irom;
    MemoryRegion* dram = nullptr;
};

struct Npcm7xxClass : DeviceClass {
    uint32_t disabled_modules = 0;  ///< What the chip's fuses disable; the GCR reports it.
    uint32_t num_cpus = 0;
};

inline constexpr ObjectCast<Npcm7xx> NPCM7XX{TYPE_NPCM7XX};
inline constexpr ClassOf<Npcm7xxClass> NPCM7XX_GET_CLASS{TYPE_NPCM7XX};

/// The boot description that every NPCM7xx board uses; the board fills in the RAM size.
ArmBootInfo& npcm7xx_binfo();

/// The interrupt input `n` of the SoC's MPCore block.
IRQ* npcm7xx_irq(Npcm7xx* s, int n);

}  // namespace zova
