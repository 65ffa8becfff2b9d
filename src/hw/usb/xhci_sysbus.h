// "sysbus-xhci": the xHCI core on the system bus, as boards and other controllers embed it.

#pragma once

#include <cstdint>
#include <vector>

#include "hw/usb/xhci.h"
#include "machine/device/sysbus.h"
#include "machine/memory/address_space.h"

namespace zova {

struct Aml;
struct IRQ;

struct XhciSysbus : SysBusDevice {
    XhciCore xhci;
    std::vector<IRQ*> irq;  ///< One per interrupter.
    AddressSpace dma_as;
};

inline constexpr ObjectCast<XhciSysbus> XHCI_SYSBUS{TYPE_XHCI_SYSBUS};

/// Appends the controller's ACPI device "XHCI" to `scope`.
void xhci_sysbus_acpi_node(Aml* scope, uint32_t mmio, unsigned irq);

}  // namespace zova
