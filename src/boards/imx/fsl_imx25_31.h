// The i.MX25 (ARM926) and i.MX31 (ARM1136) SoCs, each a single core behind the i.MX vectored interrupt controller
// with a fixed set of i.MX peripherals. A board adds one as its child "soc" and realizes it.

#pragma once

#include <array>

#include "hw/timer/imx_epit.h"
#include "hw/timer/imx_gpt.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct ARMCPU;

inline constexpr char TYPE_FSL_IMX25[] = "fsl-imx25";
inline constexpr char TYPE_FSL_IMX31[] = "fsl-imx31";

inline constexpr int FSL_IMX25_NUM_UARTS = 5;
inline constexpr int FSL_IMX25_NUM_GPTS = 4;
inline constexpr int FSL_IMX25_NUM_EPITS = 2;
inline constexpr int FSL_IMX25_NUM_I2CS = 3;
inline constexpr int FSL_IMX25_NUM_GPIOS = 4;
inline constexpr int FSL_IMX25_NUM_ESDHCS = 2;
inline constexpr int FSL_IMX25_NUM_USBS = 2;

inline constexpr int FSL_IMX31_NUM_UARTS = 2;
inline constexpr int FSL_IMX31_NUM_EPITS = 2;
inline constexpr int FSL_IMX31_NUM_I2CS = 3;
inline constexpr int FSL_IMX31_NUM_GPIOS = 3;

/// Both boards put their DDR here, in two banks of 256 MiB.
inline constexpr hwaddr FSL_IMX25_31_SDRAM0_ADDR = 0x80000000;
inline constexpr uint64_t FSL_IMX25_31_SDRAM_BANK_SIZE = 0x10000000;
inline constexpr int FSL_IMX31_AVIC_ETHERNET_IRQ = 52;

struct FslImx25 : Device {
    ARMCPU* cpu = nullptr;
    SysBusDevice* avic = nullptr;
    SysBusDevice* ccm = nullptr;
    std::array<SysBusDevice*, FSL_IMX25_NUM_UARTS> uart{};
    std::array<IMXGPT*, FSL_IMX25_NUM_GPTS> gpt{};
    std::array<ImxEpit*, FSL_IMX25_NUM_EPITS> epit{};
    SysBusDevice* fec = nullptr;
    SysBusDevice* rngc = nullptr;
    std::array<SysBusDevice*, FSL_IMX25_NUM_I2CS> i2c{};
    std::array<SysBusDevice*, FSL_IMX25_NUM_GPIOS> gpio{};
    std::array<SysBusDevice*, FSL_IMX25_NUM_ESDHCS> esdhc{};
    std::array<SysBusDevice*, FSL_IMX25_NUM_USBS> usb{};
    SysBusDevice* wdt = nullptr;
    MemoryRegion rom[2];
    MemoryRegion iram;
    MemoryRegion iram_alias;
    uint32_t phy_num = 0;
};

struct FslImx31 : Device {
    ARMCPU* cpu = nullptr;
    SysBusDevice* avic = nullptr;
    SysBusDevice* ccm = nullptr;
    std::array<SysBusDevice*, FSL_IMX31_NUM_UARTS> uart{};
    IMXGPT* gpt = nullptr;
    std::array<ImxEpit*, FSL_IMX31_NUM_EPITS> epit{};
    std::array<SysBusDevice*, FSL_IMX31_NUM_I2CS> i2c{};
    std::array<SysBusDevice*, FSL_IMX31_NUM_GPIOS> gpio{};
    SysBusDevice* wdt = nullptr;
    MemoryRegion secure_rom;
    MemoryRegion rom;
    MemoryRegion iram;
    MemoryRegion iram_alias;
};

inline constexpr ObjectCast<FslImx25> FSL_IMX25{TYPE_FSL_IMX25};
inline constexpr ObjectCast<FslImx31> FSL_IMX31{TYPE_FSL_IMX31};

/// Maps `ram` at the first bank and mirrors it over what it leaves of the two banks. The alias record is the
/// board's.
void fsl_imx25_31_map_sdram(MemoryRegion* ram, uint64_t ram_size, MemoryRegion* alias, Object* owner);

}  // namespace zova
