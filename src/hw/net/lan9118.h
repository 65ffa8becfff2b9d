// A FIFO-based Ethernet controller without DMA: frames go in through a transmit data FIFO and come out of receive
// FIFOs, all through a 256-byte register window.

#pragma once

#include "machine/device/irq.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct NICDescription;

inline constexpr char TYPE_LAN9118[] = "lan9118";

/// Creates the controller for `nd`, whose model must be "lan9118", maps it at `base` and wires its interrupt.
void lan9118_init(NICDescription* nd, hwaddr base, IRQ* irq);

}  // namespace zova
