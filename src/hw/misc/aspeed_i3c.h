// The I3C block of the AST2600, as the SoC that wires it sees it.

#pragma once

#include "machine/device/sysbus.h"

namespace zova {

inline constexpr int ASPEED_I3C_DEVICES = 6;

/// Device `n` of an "aspeed.i3c" controller, whose output 0 is its interrupt.
SysBusDevice* aspeed_i3c_device(SysBusDevice* i3c, int n);

}  // namespace zova
