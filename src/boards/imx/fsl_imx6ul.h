// The i.MX6UltraLite SoC: one Cortex-A7 core behind the A15-style MPCore block, the clock, reset, power, SNVS and
// general-purpose register blocks, five GPIO banks, two general purpose and two periodic timers, four SPI and four
// I2C controllers, eight UARTs, two Ethernet MACs, two USB PHYs and USB controllers, two SD hosts, three watchdogs,
// the boot ROM, the CAAM area and the on-chip RAM; placeholder regions stand for the blocks that are not modelled.

#pragma once

#include <array>

#include "hw/timer/imx_epit.h"
#include "hw/timer/imx_gpt.h"
#include "machine/device/device.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct ARMCPU;

inline constexpr char TYPE_FSL_IMX6UL[] = "fsl-imx6ul";

inline constexpr int FSL_IMX6UL_NUM_CPUS = 1;
inline constexpr int FSL_IMX6UL_NUM_UARTS = 8;
inline constexpr int FSL_IMX6UL_NUM_ETHS = 2;
inline constexpr int FSL_IMX6UL_NUM_USDHCS = 2;
inline constexpr int FSL_IMX6UL_NUM_WDTS = 3;
inline constexpr int FSL_IMX6UL_NUM_GPTS = 2;
inline constexpr int FSL_IMX6UL_NUM_EPITS = 2;
inline constexpr int FSL_IMX6UL_NUM_GPIOS = 5;
inline constexpr int FSL_IMX6UL_NUM_I2CS = 4;
inline constexpr int FSL_IMX6UL_NUM_ECSPIS = 4;
inline constexpr int FSL_IMX6UL_NUM_USB_PHYS = 2;
inline constexpr int FSL_IMX6UL_NUM_USBS = 2;
inline constexpr int FSL_IMX6UL_NUM_ADCS = 2;

inline constexpr hwaddr FSL_IMX6UL_MMDC_ADDR = 0x80000000;
inline constexpr uint64_t FSL_IMX6UL_MMDC_SIZE = 0x80000000;

struct FslImx6ul : Device {
    ARMCPU* cpu = nullptr;
    SysBusDevice* a7mpcore = nullptr;
    SysBusDevice* ccm = nullptr;
    SysBusDevice* src = nullptr;
    SysBusDevice* gpcv2 = nullptr;
    SysBusDevice* snvs = nullptr;
    SysBusDevice* gpr = nullptr;
    std::array<SysBusDevice*, FSL_IMX6UL_NUM_GPIOS> gpio{};
    std::array<IMXGPT*, FSL_IMX6UL_NUM_GPTS> gpt{};
    std::array<ImxEpit*, FSL_IMX6UL_NUM_EPITS> epit{};
    std::array<SysBusDevice*, FSL_IMX6UL_NUM_ECSPIS> spi{};
    std::array<SysBusDevice*, FSL_IMX6UL_NUM_I2CS> i2c{};
    std::array<SysBusDevice*, FSL_IMX6UL_NUM_UARTS> uart{};
    std::array<SysBusDevice*, FSL_IMX6UL_NUM_ETHS> eth{};
    std::array<SysBusDevice*, FSL_IMX6UL_NUM_USB_PHYS> usbphy{};
    std::array<SysBusDevice*, FSL_IMX6UL_NUM_USBS> usb{};
    std::array<SysBusDevice*, FSL_IMX6UL_NUM_USDHCS> usdhc{};
    std::array<SysBusDevice*, FSL_IMX6UL_NUM_WDTS> wdt{};
    MemoryRegion rom;
    MemoryRegion caam;
    MemoryRegion ocram;
    MemoryRegion ocram_alias;
    uint32_t fec1_phy_num = 0;
    uint32_t fec2_phy_num = 1;
};

inline constexpr ObjectCast<FslImx6ul> FSL_IMX6UL{TYPE_FSL_IMX6UL};

}  // namespace zova
