// The PCnet-PCI II: the PCnet core behind an I/O BAR and a memory BAR with the same decoding, INTA, and DMA
// through the PCI bus master.

#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "host/net/net.h"
#include "host/net/net_prop.h"
#include "hw/net/pcnet.h"
#include "hw/pci/pci.h"
#include "machine/board/boot_order.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/properties_system.h"

namespace zova {
namespace {

// Puts the PCnet core on the PCI bus. Realize fills in config space, registers two BARs whose
// accesses both end in the core's port handlers, and gives the core its interrupt line and DMA
// functions before pcnet_common_init creates the NIC. From then on guest accesses go straight to
// the core, and the core reaches guest memory through the two hooks back into this wrapper. Reset,
// removal and migration likewise wrap the core's own functions and state.
constexpr const char* TYPE_PCI_PCNET = "pcnet";
constexpr uint16_t PCI_VENDOR_ID_AMD = 0x1022;
constexpr uint16_t PCI_DEVICE_ID_AMD_LANCE = 0x2000;
constexpr unsigned PCNET_IOPORT_SIZE = 0x20;
constexpr unsigned PCNET_PNPMMIO_SIZE = 0x20;
constexpr unsigned PCI_MIN_GNT = 0x3e;
constexpr unsigned PCI_MAX_LAT = 0x3f;

// The region behind the memory BAR sits in the core's state as mmio, so just the I/O region is
// kept here.
struct PCIPCNetState : PCIDevice {
    PCNetState state;
    MemoryRegion io_bar;
};

// The chip's byte-swap mode does not apply on this bus.
void pci_physical_memory_write(PCIPCNetState* d, uint64_t addr, const uint8_t* buf, int len, int) {
    pci_dma_write(d, addr, buf, size_t(len));
}

void pci_physical_memory_read(PCIPCNetState* d, uint64_t addr, uint8_t* buf, int len, int) {
    pci_dma_read(d, addr, buf, size_t(len));
}

constexpr MemoryRegionOps pcnet_io_ops{
    .read = hook<pcnet_ioport_read>,
    .write = hook<pcnet_ioport_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
};

// Guest accesses of 1 to 4 bytes are accepted, and as impl has the same bounds the core sees them
// at the size the guest used.
constexpr MemoryRegionOps pcnet_mmio_ops{
    .read = hook<pcnet_ioport_read>,
    .write = hook<pcnet_ioport_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 1, .max_access_size = 4},
};

constexpr NetClientInfo net_pci_pcnet_info{
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(NICState),
    .receive = pcnet_receive,
    .link_status_changed = pcnet_set_link_status,
};

void pci_pcnet_realize(PCIPCNetState* d, Error**) {
    PCNetState* s = &d->state;
    uint8_t* config = d->config.data();
    pci_set_word(config + PCI_STATUS, 0x0280);
    pci_set_word(config + PCI_SUBSYSTEM_VENDOR_ID, 0);
    pci_set_word(config + PCI_SUBSYSTEM_ID, 0);
    // Pin 1 is INTA#; 0 would tell the guest that the function has no interrupt pin.
    config[PCI_INTERRUPT_PIN] = 1;
    config[PCI_MIN_GNT] = 0x06;
    config[PCI_MAX_LAT] = 0xff;

    // The device owns both regions, while the pointer handed to the handlers is the core, which is
    // what they take as their first argument.
    memory_region_init_with_ops(&d->io_bar, d, &pcnet_io_ops, s, "pcnet-io", PCNET_IOPORT_SIZE);
    memory_region_init_with_ops(&s->mmio, d, &pcnet_mmio_ops, s, "pcnet-mmio", PCNET_PNPMMIO_SIZE);
    pci_register_bar(d, 0, PCI_BASE_ADDRESS_SPACE_IO, &d->io_bar);
    pci_register_bar(d, 1, PCI_BASE_ADDRESS_SPACE_MEMORY, &s->mmio);

    s->irq = pci_allocate_irq(d);
    s->phys_mem_read = {pci_physical_memory_read, d};
    s->phys_mem_write = {pci_physical_memory_write, d};

    pcnet_common_init(s, d, &net_pci_pcnet_info);
}

void pci_pcnet_uninit(PCIPCNetState* d) {
    PCNetState* s = &d->state;
    // The line goes before the core is cleaned up, and the pointer is cleared so that the core
    // keeps no reference to a freed line.
    zova_free_irq(s->irq);
    s->irq = nullptr;
    pcnet_common_cleanup(s);
}

void pci_pcnet_reset(Device* dev) { pcnet_hard_reset(&static_cast<PCIPCNetState*>(dev)->state); }

// The boot index is registered for each instance as it is created, so it does not appear in
// pcnet_properties.
void pcnet_instance_init(PCIPCNetState* d) {
    bootindex_property_add(d, &d->state.conf.bootindex, "bootindex", "/ethernet-phy@0", d);
}

constexpr VMStateField pci_pcnet_fields[] = {
    VMSTATE_PARENT(PCIPCNetState, PCIDevice, vmstate_pci_device),
    VMSTATE_STRUCT(PCIPCNetState, state, vmstate_pcnet),
};

constexpr VMStateDescription vmstate_pci_pcnet{
    .name = "pcnet",
    .version_id = 3,
    .minimum_version_id = 2,
    .fields = pci_pcnet_fields,
};

constexpr Property pcnet_properties[] = {
    PROPERTY_AS(PCIPCNetState, state.conf.macaddr, "mac", zdev_prop_macaddr),
    PROPERTY(PCIPCNetState, state.conf.peers, "netdev"),
};

void pcnet_class_init(PCIDeviceClass* k) {
    k->realize = hook<pci_pcnet_realize>;
    k->exit = hook<pci_pcnet_uninit>;
    k->romfile = "efi-pcnet.rom";
    k->vendor_id = PCI_VENDOR_ID_AMD;
    k->device_id = PCI_DEVICE_ID_AMD_LANCE;
    k->revision = 0x10;
    k->class_id = PCI_CLASS_NETWORK_ETHERNET;
    k->reset = pci_pcnet_reset;
    k->vmsd = &vmstate_pci_pcnet;
    k->categories |= DEVICE_CATEGORY_NETWORK;
    device_class_set_props(k, pcnet_properties);
}

const TypeRegistration<PCIPCNetState, PCIDeviceClass> pcnet_type{{
    .name = TYPE_PCI_PCNET,
    .parent = TYPE_PCI_DEVICE,
    .instance_init = hook<pcnet_instance_init>,
    .class_init = hook<pcnet_class_init>,
    .interfaces = {INTERFACE_CONVENTIONAL_PCI_DEVICE},
}};

}  // namespace
}  // namespace zova
