// OneNAND flash: a NAND array behind BootRAM, two DataRAMs and a register file, as one memory-mapped device
// ("onenand") with one MMIO region of 0x10000 << "shift" bytes and one interrupt output. A board sets
// "manufacturer_id", "device_id", "version_id", "shift" and "drive", maps the region and may fill the OTP area
// before the guest starts. Big lock.

#pragma once

#include <cstdint>
#include <span>

namespace zova {

struct Device;

inline constexpr char TYPE_ONENAND[] = "onenand";

/// The one-time-programmable area: 256 sectors of main data, then their spare bytes.
std::span<uint8_t> onenand_otp_area(Device* dev);

}  // namespace zova
