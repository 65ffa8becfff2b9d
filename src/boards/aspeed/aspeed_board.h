// What the Aspeed boards share: the flash chips on a SoC's flash and SPI controllers, and the firmware that the
// boards copy from the first one into their boot ROM.

#pragma once

#include <cstdint>
#include <vector>

#include "machine/device/sysbus.h"

namespace zova {

struct DriveInfo;
struct Error;

/// Creates `count` flash chips of `flashtype` on the controller's SPI bus, backed by the MTD drives from unit
/// `unit0` where there are such drives, and wires their chip selects after the controller's interrupt.
void aspeed_board_init_flashes(SysBusDevice* controller, const char* flashtype, uint32_t count, int unit0);

/// The first `max_size` bytes of the drive's image, or all of it where it is shorter; empty with `errp` set when
/// it cannot be read.
std::vector<uint8_t> aspeed_board_read_boot_image(DriveInfo* dinfo, uint64_t max_size, Error** errp);

}  // namespace zova
