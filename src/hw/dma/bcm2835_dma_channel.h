// A channel of the BCM2835 DMA controller, which walks chains of control blocks in memory: its control and status,
// the address of its block, and the block's words as the channel loaded them. The KD7354A's controller has the
// same channels.

#pragma once

#include <cstdint>

#include "base/vmstate/vmstate.h"
#include "machine/device/irq.h"

namespace zova {

struct BCM2835DMAChannel {
    uint32_t cs = 0;
    uint32_t conblk_ad = 0;
    uint32_t ti = 0;
    uint32_t source_ad = 0;
    uint32_t dest_ad = 0;
    uint32_t txfr_len = 0;
    uint32_t stride = 0;
    uint32_t nextconbk = 0;
    uint32_t debug = 0;
    IRQ* irq = nullptr;
};

/// The saved registers of a channel, for the description that each controller names.
inline constexpr VMStateField bcm2835_dma_channel_fields[] = {
    VMSTATE(BCM2835DMAChannel, cs),        VMSTATE(BCM2835DMAChannel, conblk_ad), VMSTATE(BCM2835DMAChannel, ti),
    VMSTATE(BCM2835DMAChannel, source_ad), VMSTATE(BCM2835DMAChannel, dest_ad),   VMSTATE(BCM2835DMAChannel, txfr_len),
    VMSTATE(BCM2835DMAChannel, stride),    VMSTATE(BCM2835DMAChannel, nextconbk), VMSTATE(BCM2835DMAChannel, debug),
};

}  // namespace zova
