// A bank-switched Ethernet controller with four on-chip packet buffers that the guest fills and empties through
// a pointer and a data port, in a 16-byte register window. There is no DMA.

#pragma once

#include "machine/device/irq.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct NICDescription;

inline constexpr char TYPE_SMC91C111[] = "smc91c111";

/// Creates the controller for `nd`, whose model must be "smc91c111", maps it at `base` and wires its interrupt.
void smc91c111_init(NICDescription* nd, hwaddr base, IRQ* irq);

}  // namespace zova
