// The PL011 UART, for boards that place one.

#pragma once

#include "machine/device/sysbus.h"

namespace zova {

struct Chardev;

inline constexpr char TYPE_PL011[] = "pl011";
inline constexpr char TYPE_PL011_LUMINARY[] = "pl011_luminary";

/// A realized PL011 at `addr` whose combined interrupt drives `irq`, on `chr` (which may be null).
SysBusDevice* pl011_create(hwaddr addr, IRQ* irq, Chardev* chr);

}  // namespace zova
