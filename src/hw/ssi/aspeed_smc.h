// The flash controllers of the Aspeed BMC SoCs, as the SoCs and boards that use them see them.

#pragma once

#include <cstdint>

#include "hw/ssi/ssi.h"
#include "machine/device/sysbus.h"

namespace zova {

/// The SPI bus on which the board puts one flash chip per chip select.
SSIBus* aspeed_smc_get_spi(SysBusDevice* controller);
/// Where the SoC maps the flash window (MMIO region 1).
uint64_t aspeed_smc_window_base(SysBusDevice* controller);
/// The window region of chip select `cs`, which a board may alias as a boot ROM.
MemoryRegion* aspeed_smc_flash_region(SysBusDevice* controller, int cs);

}  // namespace zova
