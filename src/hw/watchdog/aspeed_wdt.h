// The watchdogs of the Aspeed BMC SoCs, as the SoCs that place them see them.

#pragma once

#include <cstdint>

namespace zova {

/// The spacing of a chip's watchdog register blocks, from the watchdog type's class.
uint32_t aspeed_wdt_class_offset(const char* type_name);

}  // namespace zova
