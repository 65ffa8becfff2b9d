// SPI NOR flash: one device type for each chip of the part table, named after the part ("n25q256a", "w25q256",
// "sst25vf016b" ...), all derived from the abstract TYPE_M25P80. A board creates the chip on an SSI bus, sets
// "drive" to the "mtd" drive it has, and drives the active-low chip select "ssi-gpio-cs" (and "WP#" if wired).
// The whole chip is held in memory; erases and programmed pages are written back to the drive. Big lock.

#pragma once

namespace zova {

inline constexpr char TYPE_M25P80[] = "m25p80-generic";
/// The write-protect input, active low.
inline constexpr char M25P80_WP_PIN[] = "WP#";

}  // namespace zova
