// The i.MX6 Quad SoC: up to four Cortex-A9 cores behind the A9 MPCore peripherals, the clock and reset controllers,
// five UARTs, the general purpose and two periodic timers, three I2C controllers, seven GPIO banks, four SD hosts,
// two USB PHYs and four USB controllers, five SPI controllers, the Ethernet MAC, two watchdogs, the boot ROM, the
// CAAM area and the on-chip RAM. A board adds it as its child "soc", sets "fec-phy-num" and realizes it.

#pragma once

#include <array>

#include "hw/timer/imx_epit.h"
#include "hw/timer/imx_gpt.h"
#include "machine/device/device.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct ARMCPU;

inline constexpr char TYPE_FSL_IMX6[] = "fsl-imx6";

inline constexpr int FSL_IMX6_NUM_CPUS = 4;
inline constexpr int FSL_IMX6_NUM_UARTS = 5;
inline constexpr int FSL_IMX6_NUM_EPITS = 2;
inline constexpr int FSL_IMX6_NUM_I2CS = 3;
inline constexpr int FSL_IMX6_NUM_GPIOS = 7;
inline constexpr int FSL_IMX6_NUM_ESDHCS = 4;
inline constexpr int FSL_IMX6_NUM_ECSPIS = 5;
inline constexpr int FSL_IMX6_NUM_WDTS = 2;
inline constexpr int FSL_IMX6_NUM_USB_PHYS = 2;
inline constexpr int FSL_IMX6_NUM_USBS = 4;

inline constexpr hwaddr FSL_IMX6_MMDC_ADDR = 0x10000000;
inline constexpr uint64_t FSL_IMX6_MMDC_SIZE = 0xf0000000;

struct FslImx6 : Device {
    std::array<ARMCPU*, FSL_IMX6_NUM_CPUS> cpu{};
    SysBusDevice* a9mpcore = nullptr;
    SysBusDevice* ccm = nullptr;
    SysBusDevice* src = nullptr;
    std::array<SysBusDevice*, FSL_IMX6_NUM_UARTS> uart{};
    IMXGPT* gpt = nullptr;
    std::array<ImxEpit*, FSL_IMX6_NUM_EPITS> epit{};
    std::array<SysBusDevice*, FSL_IMX6_NUM_I2CS> i2c{};
    std::array<SysBusDevice*, FSL_IMX6_NUM_GPIOS> gpio{};
    std::array<SysBusDevice*, FSL_IMX6_NUM_ESDHCS> esdhc{};
    std::array<SysBusDevice*, FSL_IMX6_NUM_ECSPIS> spi{};
    std::array<SysBusDevice*, FSL_IMX6_NUM_WDTS> wdt{};
    std::array<SysBusDevice*, FSL_IMX6_NUM_USB_PHYS> usbphy{};
    std::array<SysBusDevice*, FSL_IMX6_NUM_USBS> usb{};
    SysBusDevice* eth = nullptr;
    MemoryRegion rom;
    MemoryRegion caam;
    MemoryRegion ocram;
    MemoryRegion ocram_alias;
    uint32_t phy_num = 0;
    int num_cpus = 0;
};

inline constexpr ObjectCast<FslImx6> FSL_IMX6{TYPE_FSL_IMX6};

}  // namespace zova
