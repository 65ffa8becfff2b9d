// "pci-ohci": the OHCI core as a PCI function, its registers in memory BAR 0 and its interrupt on INTA. An
// unrecoverable error also reports a parity error in the PCI status word.

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "hw/pci/pci.h"
#include "hw/usb/ohci.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

// Puts one OHCICore inside a PCI device. Realize writes the class and interrupt-pin bytes, starts
// the core on the device's PCI address space, and connects the interrupt and the register BAR once
// the core is up. Exit takes the core down in a fixed order: frames, the pending packet,
// endpoints, the bus, the frame timer and last the interrupt. The core reaches its PCI wrapper
// only through the error callback given to it at realize.
ZOVA_TRACE_EVENT(usb_ohci_exit, "%s");

constexpr char TYPE_PCI_OHCI[] = "pci-ohci";
constexpr uint16_t PCI_VENDOR_ID_APPLE = 0x106b;
constexpr uint16_t PCI_DEVICE_ID_APPLE_IPID_USB = 0x003f;
constexpr uint16_t PCI_STATUS_DETECTED_PARITY = 0x8000;

struct PCIOHCI : PCIDevice {
    OHCICore state;
    std::string masterbus;
    uint32_t num_ports = 3;
    uint32_t firstport = 0;
};

inline constexpr ObjectCast<PCIOHCI> PCI_OHCI{TYPE_PCI_OHCI};

void ohci_die_pci(OHCICore* ohci) {
    // The callback receives only the core, so the device is found by stepping back over the offset
    // of state. This holds only for a core embedded in a PCIOHCI.
    PCIOHCI* dev = reinterpret_cast<PCIOHCI*>(reinterpret_cast<char*>(ohci) - offsetof(PCIOHCI, state));
    ohci_die_sysbus(ohci);
    pci_set_word(dev->config.data() + PCI_STATUS, PCI_STATUS_DETECTED_PARITY);
}

void ohci_pci_realize(PCIOHCI* dev, Error** errp) {
    dev->config[PCI_CLASS_PROG] = 0x10;  // OHCI
    dev->config[PCI_INTERRUPT_PIN] = 0x01;
    LocalError err;
    // The 0 is the DMA offset, so descriptor addresses are used unshifted. An empty masterbus is
    // passed as null.
    usb_ohci_init(&dev->state, dev, dev->num_ports, 0, dev->masterbus.empty() ? nullptr : dev->masterbus.c_str(),
                  dev->firstport, pci_get_address_space(dev), ohci_die_pci, err.out());
    if (err) {
        err.forward(errp);
        return;
    }
    // Interrupt and BAR follow the error check, so a failed start registers neither.
    dev->state.irq = pci_allocate_irq(dev);
    pci_register_bar(dev, 0, 0, &dev->state.mem);
}

void ohci_pci_exit(PCIOHCI* dev) {
    OHCICore* s = &dev->state;
    trace_usb_ohci_exit(s->name.c_str());
    ohci_stop_frames(s);
    // A TD may be waiting although its packet has already completed, so the packet is cancelled
    // only while it is still in flight.
    if (s->async_td) {
        if (usb_packet_is_inflight(&s->usb_packet)) {
            usb_cancel_packet(&s->usb_packet);
        }
        s->async_td = 0;
        s->async_complete = false;
    }
    ohci_stop_all_endpoints(s);
    if (s->own_bus) {
        usb_bus_release(&s->bus);
    }
    // The flag keeps exit from touching a timer that was not set up.
    if (s->eof_timer_ready) {
        timer_cancel(&s->eof_timer);
        timer_deinit(&s->eof_timer);
        s->eof_timer_ready = false;
    }
    zova_free_irq(s->irq);
    s->irq = nullptr;
}

void ohci_pci_reset(Device* d) { ohci_full_reset(&PCI_OHCI(d)->state); }

constexpr Property ohci_pci_properties[] = {
    PROPERTY(PCIOHCI, masterbus, "masterbus"),
    PROPERTY(PCIOHCI, num_ports, "num-ports", 3u),
    PROPERTY(PCIOHCI, firstport, "firstport", 0u),
};

constexpr VMStateField vmstate_ohci_fields[] = {
    VMSTATE_PARENT(PCIOHCI, PCIDevice, vmstate_pci_device),
    VMSTATE_STRUCT(PCIOHCI, state, vmstate_ohci_state),
};
constexpr VMStateDescription vmstate_ohci{
    .name = "ohci",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_ohci_fields,
};

void ohci_pci_class_init(PCIDeviceClass* k) {
    k->realize = hook<ohci_pci_realize>;
    k->exit = hook<ohci_pci_exit>;
    k->vendor_id = PCI_VENDOR_ID_APPLE;
    k->device_id = PCI_DEVICE_ID_APPLE_IPID_USB;
    k->class_id = PCI_CLASS_SERIAL_USB;
    k->categories |= DEVICE_CATEGORY_USB;
    k->desc = "Apple USB Controller";
    k->vmsd = &vmstate_ohci;
    k->reset = ohci_pci_reset;
    k->hotpluggable = false;
    device_class_set_props(k, ohci_pci_properties);
}

const TypeRegistration<PCIOHCI> ohci_pci_type{{
    .name = TYPE_PCI_OHCI,
    .parent = TYPE_PCI_DEVICE,
    .class_init = hook<ohci_pci_class_init>,
    .interfaces = {INTERFACE_CONVENTIONAL_PCI_DEVICE},
}};

}  // namespace
}  // namespace zova
