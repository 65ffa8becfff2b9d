// pvpanic-pci: the pvpanic register in a memory BAR of a plain PCI function.

#include "base/vmstate/vmstate.h"
#include "hw/misc/pvpanic.h"
#include "hw/pci/pci.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

// Puts the shared pvpanic register behind BAR 0 of a PCI function. Class setup fills in the PCI
// identity, the properties and the realize hook; realize then builds the register region inside
// the embedded PVPanicState and hands it to the PCI core. Guest accesses go straight to the shared
// read and write handlers, so no access code is needed here.
struct PVPanicPCIState : PCIDevice {
    PVPanicState pvpanic;
};

[[maybe_unused]] constexpr ObjectCast<PVPanicPCIState> PVPANIC_PCI_DEVICE{TYPE_PVPANIC_PCI_DEVICE};

void pvpanic_pci_realize(PVPanicPCIState* s, Error**) {
    // The region must be initialised before pci_register_bar receives its address. Its two bytes
    // behave alike, because the shared handlers ignore the offset.
    pvpanic_setup_io(&s->pvpanic, s, 2);
    pci_register_bar(s, 0, PCI_BASE_ADDRESS_SPACE_MEMORY, &s->pvpanic.mr);
}

constexpr Property pvpanic_pci_properties[] = {
    PROPERTY(PVPanicPCIState, pvpanic.events, "events", PVPANIC_EVENTS),
};

// The supported-events byte is configuration set through the property, so the saved state holds
// just the PCI parent.
constexpr VMStateField pvpanic_pci_fields[] = {
    VMSTATE_PARENT(PVPanicPCIState, PCIDevice, vmstate_pci_device),
};
constexpr VMStateDescription pvpanic_pci_vmstate{
    .name = "pvpanic-pci", .version_id = 1, .minimum_version_id = 1, .fields = pvpanic_pci_fields};

void pvpanic_pci_class_init(PCIDeviceClass* k) {
    k->categories |= DEVICE_CATEGORY_MISC;
    device_class_set_props(k, pvpanic_pci_properties);
    k->vmsd = &pvpanic_pci_vmstate;
    k->realize = hook<pvpanic_pci_realize>;
    k->vendor_id = PCI_VENDOR_ID_ZOVA;
    k->device_id = PCI_DEVICE_ID_ZOVA_PVPANIC;
    k->revision = 1;
    k->class_id = PCI_CLASS_SYSTEM_OTHER;
}

const TypeRegistration<PVPanicPCIState> pvpanic_pci_type{{
    .name = TYPE_PVPANIC_PCI_DEVICE,
    .parent = TYPE_PCI_DEVICE,
    .class_init = hook<pvpanic_pci_class_init>,
    .interfaces = {INTERFACE_CONVENTIONAL_PCI_DEVICE},
}};

}  // namespace
}  // namespace zova
