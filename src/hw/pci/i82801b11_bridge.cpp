// "i82801b11-bridge": a DMI-to-PCI bridge that opens a conventional bus with subtractive decode.

#include "base/vmstate/vmstate.h"
#include "hw/pci/pci_bridge.h"

namespace zova {
namespace {

// Registers a PCI bridge type that leaves configuration writes, reset and most setup to the
// generic bridge code. Its own part is the identity values, a subsystem ID capability and the
// programming interface byte. Realize builds the bridge first and adds the capability second, and
// exit tears the bridge down.
constexpr uint16_t PCI_VENDOR_ID_INTEL = 0x8086;
constexpr uint16_t PCI_DEVICE_ID_INTEL_82801BA_11 = 0x244e;
constexpr uint8_t I82801BA_REVISION = 0x92;
constexpr uint8_t I82801BA_SSVID_OFFSET = 0x50;
constexpr uint8_t PCI_CLASS_BRIDGE_PCI_INF_SUB = 0x01;

void i82801b11_bridge_realize(PCIBridge* d, Error** errp) {
    if (!pci_bridge_initfn(d, TYPE_PCI_BUS, errp)) {
        return;
    }
    // The bridge already exists at this point, so a failure here must undo it before returning.
    if (pci_bridge_ssvid_init(d, I82801BA_SSVID_OFFSET, 0, 0, errp) < 0) {
        pci_bridge_exitfn(d);
        return;
    }
    d->config[PCI_CLASS_PROG] = PCI_CLASS_BRIDGE_PCI_INF_SUB;
}

void i82801b11_bridge_exit(PCIBridge* d) { pci_bridge_exitfn(d); }

// Saves the embedded PCIDevice state alone. The section name below is a string of its own, spelled
// differently from the type name.
constexpr VMStateField i82801b11_bridge_fields[] = {VMSTATE_PARENT(PCIBridge, PCIDevice, vmstate_pci_device)};
constexpr VMStateDescription i82801b11_bridge_vmstate{
    .name = "i82801b11_bridge", .version_id = 1, .minimum_version_id = 1, .fields = i82801b11_bridge_fields};

void i82801b11_bridge_class_init(PCIDeviceClass* k) {
    k->vendor_id = PCI_VENDOR_ID_INTEL;
    k->device_id = PCI_DEVICE_ID_INTEL_82801BA_11;
    k->revision = I82801BA_REVISION;
    k->realize = hook<i82801b11_bridge_realize>;
    k->exit = hook<i82801b11_bridge_exit>;
    k->config_write = pci_bridge_write_config;
    k->vmsd = &i82801b11_bridge_vmstate;
    k->reset = pci_bridge_reset;
    k->categories |= DEVICE_CATEGORY_BRIDGE;
}

const TypeRegistration<PCIBridge> i82801b11_bridge_type{{
    .name = "i82801b11-bridge",
    .parent = TYPE_PCI_BRIDGE,
    .class_init = hook<i82801b11_bridge_class_init>,
    .interfaces = {INTERFACE_CONVENTIONAL_PCI_DEVICE},
}};

}  // namespace
}  // namespace zova
