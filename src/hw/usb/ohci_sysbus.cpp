// "sysbus-ohci": the OHCI core on the system bus, for boards; one MMIO region and one interrupt line, and an
// optional offset added to every address the controller reaches in memory.

#include "base/util/error.h"
#include "hw/usb/ohci.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/address_space.h"

namespace zova {
namespace {

// Puts one OHCICore inside a system-bus device. Realize passes the properties to the core along
// with the system address space and the plain error handler, then exposes the core's interrupt and
// register region to the board. Reset goes straight to the core.
constexpr char TYPE_SYSBUS_OHCI[] = "sysbus-ohci";

struct SysbusOHCI : SysBusDevice {
    OHCICore ohci;
    std::string masterbus;
    uint32_t num_ports = 3;
    uint32_t firstport = 0;
    uint64_t dma_offset = 0;
};

inline constexpr ObjectCast<SysbusOHCI> SYSBUS_OHCI{TYPE_SYSBUS_OHCI};

void ohci_sysbus_realize(SysbusOHCI* s, Error** errp) {
    LocalError err;
    // An empty masterbus is passed as null. dma_offset is 0 unless the board sets it; with
    // 0x80000000, for example, a descriptor address of 0x1000 is looked up at 0x80001000.
    usb_ohci_init(&s->ohci, s, s->num_ports, s->dma_offset, s->masterbus.empty() ? nullptr : s->masterbus.c_str(),
                  s->firstport, &system_address_space, ohci_die_sysbus, err.out());
    if (err) {
        err.forward(errp);
        return;
    }
    // Runs only after the core has started without error, so a failed realize offers the board
    // neither an interrupt nor a region.
    sysbus_init_irq(s, &s->ohci.irq);
    sysbus_init_mmio(s, &s->ohci.mem);
}

void ohci_sysbus_reset(Device* dev) { ohci_full_reset(&SYSBUS_OHCI(dev)->ohci); }

constexpr Property ohci_sysbus_properties[] = {
    PROPERTY(SysbusOHCI, masterbus, "masterbus"),
    PROPERTY(SysbusOHCI, num_ports, "num-ports", 3u),
    PROPERTY(SysbusOHCI, firstport, "firstport", 0u),
    PROPERTY(SysbusOHCI, dma_offset, "dma-offset", uint64_t(0)),
};

void ohci_sysbus_class_init(DeviceClass* dc) {
    dc->realize = hook<ohci_sysbus_realize>;
    dc->categories |= DEVICE_CATEGORY_USB;
    dc->desc = "OHCI USB Controller";
    dc->reset = ohci_sysbus_reset;
    device_class_set_props(dc, ohci_sysbus_properties);
}

const TypeRegistration<SysbusOHCI> ohci_sysbus_type{{
    .name = TYPE_SYSBUS_OHCI,
    .parent = TYPE_SYS_BUS_DEVICE,
    .class_init = hook<ohci_sysbus_class_init>,
}};

}  // namespace
}  // namespace zova
