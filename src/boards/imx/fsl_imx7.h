// The i.MX7 Dual SoC: up to two Cortex-A7 cores behind the A15-style MPCore block, the clock, analog, power and
// security blocks, seven GPIO banks, four general purpose timers, four SPI and four I2C controllers, seven UARTs,
// two Ethernet MACs, three SD hosts, four watchdogs, the PCIe root complex and three USB controllers; placeholder
// regions stand for the blocks that are not modelled. A board adds it as its child "soc" and realizes it.

#pragma once

#include <array>

#include "hw/timer/imx_gpt.h"
#include "machine/device/device.h"

namespace zova {

struct ARMCPU;

inline constexpr char TYPE_FSL_IMX7[] = "fsl-imx7";

inline constexpr int FSL_IMX7_NUM_CPUS = 2;
inline constexpr int FSL_IMX7_NUM_UARTS = 7;
inline constexpr int FSL_IMX7_NUM_ETHS = 2;
inline constexpr int FSL_IMX7_NUM_USDHCS = 3;
inline constexpr int FSL_IMX7_NUM_WDTS = 4;
inline constexpr int FSL_IMX7_NUM_GPTS = 4;
inline constexpr int FSL_IMX7_NUM_IOMUXCS = 2;
inline constexpr int FSL_IMX7_NUM_GPIOS = 7;
inline constexpr int FSL_IMX7_NUM_I2CS = 4;
inline constexpr int FSL_IMX7_NUM_ECSPIS = 4;
inline constexpr int FSL_IMX7_NUM_USBS = 3;
inline constexpr int FSL_IMX7_NUM_ADCS = 2;

inline constexpr hwaddr FSL_IMX7_MMDC_ADDR = 0x80000000;
inline constexpr uint64_t FSL_IMX7_MMDC_SIZE = 0x80000000;

struct FslImx7 : Device {
    std::array<ARMCPU*, FSL_IMX7_NUM_CPUS> cpu{};
    SysBusDevice* a7mpcore = nullptr;
    std::array<IMXGPT*, FSL_IMX7_NUM_GPTS> gpt{};
    std::array<SysBusDevice*, FSL_IMX7_NUM_GPIOS> gpio{};
    SysBusDevice* ccm = nullptr;
    SysBusDevice* analog = nullptr;
    SysBusDevice* snvs = nullptr;
    SysBusDevice* gpcv2 = nullptr;
    std::array<SysBusDevice*, FSL_IMX7_NUM_ECSPIS> spi{};
    std::array<SysBusDevice*, FSL_IMX7_NUM_I2CS> i2c{};
    std::array<SysBusDevice*, FSL_IMX7_NUM_UARTS> uart{};
    std::array<SysBusDevice*, FSL_IMX7_NUM_ETHS> eth{};
    std::array<SysBusDevice*, FSL_IMX7_NUM_USDHCS> usdhc{};
    std::array<SysBusDevice*, FSL_IMX7_NUM_WDTS> wdt{};
    SysBusDevice* gpr = nullptr;
    SysBusDevice* pcie = nullptr;
    std::array<SysBusDevice*, FSL_IMX7_NUM_USBS> usb{};
    uint32_t fec1_phy_num = 0;
    uint32_t fec2_phy_num = 1;
    int num_cpus = 0;
};

inline constexpr ObjectCast<FslImx7> FSL_IMX7{TYPE_FSL_IMX7};

}  // namespace zova
