// "dpcd": the DisplayPort configuration data of a sink that is always trained, as an AUX target. A source maps
// it at AUX address 0.

#pragma once

namespace zova {

inline constexpr char TYPE_DPCD[] = "dpcd";

/// Size of the DPCD address space, and of the part of it that holds registers.
inline constexpr unsigned DPCD_ADDRESS_SPACE = 0x80000;
inline constexpr unsigned DPCD_READABLE_AREA = 0x600;

}  // namespace zova
