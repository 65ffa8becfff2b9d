// The MUSB dual-role controller core in host role, for the bus wrappers that embed it: a register file of byte,
// 16-bit and 32-bit registers, sixteen endpoints with FIFO windows in a shared FIFO RAM, and one root port on a USB
// bus of its own. The wrapper maps the registers, receives the twelve interrupt lines and drives transfer sizes.
// Everything runs under the big lock.

#pragma once

#include <cstdint>
#include <memory>

#include "machine/memory/memory_region.h"

namespace zova {

struct Device;
struct MUSBState;

/// The core's interrupt lines, as the wrapper's input lines base + n.
enum : int {
    MUSB_IRQ_SUSPEND = 0,
    MUSB_IRQ_RESUME,
    MUSB_IRQ_RESET_BABBLE,
    MUSB_IRQ_SOF,
    MUSB_IRQ_CONNECT,
    MUSB_IRQ_DISCONNECT,
    MUSB_IRQ_SESSION_REQUEST,
    MUSB_IRQ_VBUS_ERROR,
    MUSB_IRQ_RX,
    MUSB_IRQ_TX,
    MUSB_LINE_VBUS,
    MUSB_LINE_SESSION,
    MUSB_LINES,
};

/// Releases the core; its bus, a child of the wrapper, must have gone first.
void musb_free(MUSBState* s);
struct MUSBDeleter {
    void operator()(MUSBState* s) const { musb_free(s); }
};
using MUSBPtr = std::unique_ptr<MUSBState, MUSBDeleter>;

/// Allocates the core inside `parent_device`, whose input lines base .. base + 11 receive its interrupts.
MUSBPtr musb_init(Device* parent_device, int gpio_base);
void musb_reset(MUSBState* s);
/// The endpoint interrupts: RX bits from 15 up, TX bits below.
uint32_t musb_core_intr_get(MUSBState* s);
/// Keeps only the endpoint interrupts in `mask` (same layout).
void musb_core_intr_clear(MUSBState* s, uint32_t mask);
/// The size of the next transfer of an endpoint, set by the wrapper.
void musb_set_size(MUSBState* s, int epnum, int size, bool is_tx);

uint32_t musb_readb(MUSBState* s, hwaddr addr);
uint32_t musb_readh(MUSBState* s, hwaddr addr);
uint32_t musb_readw(MUSBState* s, hwaddr addr);
void musb_writeb(MUSBState* s, hwaddr addr, uint32_t value);
void musb_writeh(MUSBState* s, hwaddr addr, uint32_t value);
void musb_writew(MUSBState* s, hwaddr addr, uint32_t value);

}  // namespace zova
