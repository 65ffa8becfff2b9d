// The NE2000 on PCI, as the RTL8029 presents it: the DP8390 core behind a 256-byte I/O BAR and INTA.

#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "host/net/net.h"
#include "host/net/net_prop.h"
#include "hw/net/ne2000.h"
#include "hw/pci/pci.h"
#include "machine/board/boot_order.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/properties_system.h"

namespace zova {
namespace {

// Puts the core from ne2000.h on the PCI bus and registers it as a device type. Class setup fills
// in the identity, hooks and properties, instance setup adds the boot index, and realize then
// wires the core's I/O region, interrupt line and NIC together. From there, guest accesses go
// through the BAR into the core, and received frames reach it through net_ne2000_info. Exit undoes
// the NIC and interrupt line.
constexpr const char* TYPE_NE2K_PCI = "ne2k_pci";
constexpr uint16_t PCI_VENDOR_ID_REALTEK = 0x10ec;
constexpr uint16_t PCI_DEVICE_ID_REALTEK_8029 = 0x8029;
constexpr unsigned NE2000_PCI_IO_SIZE = 0x100;

struct Ne2kPciState : PCIDevice {
    NE2000State ne2000;
};

void pci_ne2000_realize(Ne2kPciState* d, Error**) {
    NE2000State* s = &d->ne2000;
    d->config[PCI_INTERRUPT_PIN] = 1;

    ne2000_setup_io(s, d, NE2000_PCI_IO_SIZE);
    pci_register_bar(d, 0, PCI_BASE_ADDRESS_SPACE_IO, &s->io);
    s->irq = pci_allocate_irq(d);

    // The MAC must be settled before the reset, which copies it into the PROM image that the guest
    // reads and that unicast filtering compares against.
    zova_macaddr_default_if_unset(&s->c.macaddr);
    ne2000_reset(s);

    // The NIC comes last because a received frame uses the ring state and raises s->irq. Passing s
    // as the opaque pointer is what lets ne2000_receive find the core.
    s->nic = zova_new_nic<NICState>(&net_ne2000_info, &s->c, object_get_typename(d), DEVICE(d)->id.c_str(), s);
    zova_format_nic_info_str(zova_get_queue(s->nic), s->c.macaddr.a.data());
}

void pci_ne2000_exit(Ne2kPciState* d) {
    NE2000State* s = &d->ne2000;
    // The NIC goes before the interrupt line, since a frame delivered in between would drive a
    // freed line.
    zova_del_nic(s->nic);
    s->nic = nullptr;
    zova_free_irq(s->irq);
    s->irq = nullptr;
}

void ne2000_instance_init(Ne2kPciState* d) {
    bootindex_property_add(d, &d->ne2000.c.bootindex, "bootindex", "/ethernet-phy@0", d);
}

constexpr VMStateField pci_ne2000_fields[] = {
    VMSTATE_PARENT(Ne2kPciState, PCIDevice, vmstate_pci_device),
    VMSTATE_STRUCT(Ne2kPciState, ne2000, vmstate_ne2000),
};

// Streams older than version 3 are refused here; this number is separate from the core
// description's own version 2.
constexpr VMStateDescription vmstate_pci_ne2000{
    .name = "ne2000",
    .version_id = 3,
    .minimum_version_id = 3,
    .fields = pci_ne2000_fields,
};

constexpr Property ne2000_properties[] = {
    PROPERTY_AS(Ne2kPciState, ne2000.c.macaddr, "mac", zdev_prop_macaddr),
    PROPERTY(Ne2kPciState, ne2000.c.peers, "netdev"),
};

void ne2000_class_init(PCIDeviceClass* k) {
    k->realize = hook<pci_ne2000_realize>;
    k->exit = hook<pci_ne2000_exit>;
    k->romfile = "efi-ne2k_pci.rom";
    k->vendor_id = PCI_VENDOR_ID_REALTEK;
    k->device_id = PCI_DEVICE_ID_REALTEK_8029;
    k->class_id = PCI_CLASS_NETWORK_ETHERNET;
    k->categories |= DEVICE_CATEGORY_NETWORK;
    k->vmsd = &vmstate_pci_ne2000;
    device_class_set_props(k, ne2000_properties);
}

const TypeRegistration<Ne2kPciState, PCIDeviceClass> ne2000_type{{
    .name = TYPE_NE2K_PCI,
    .parent = TYPE_PCI_DEVICE,
    .instance_init = hook<ne2000_instance_init>,
    .class_init = hook<ne2000_class_init>,
    .interfaces = {INTERFACE_CONVENTIONAL_PCI_DEVICE},
}};

}  // namespace
}  // namespace zova
