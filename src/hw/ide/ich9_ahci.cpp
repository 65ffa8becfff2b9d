// "ich9-ahci": the six-port SATA controller of the ICH9 south bridge, a PCI function with the AHCI registers in
// BAR 5, their index/data window in BAR 4, and MSI.

#include <cerrno>

#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "hw/ide/ahci.h"
#include "hw/pci/msi.h"
#include "hw/pci/pci.h"

namespace zova {

inline constexpr char TYPE_ICH9_AHCI[] = "ich9-ahci";

namespace {

constexpr int ICH9_AHCI_PORTS = 6;
constexpr uint8_t ICH9_MSI_CAP_OFFSET = 0x80;
constexpr uint8_t ICH9_SATA_CAP_OFFSET = 0xa8;
constexpr uint8_t PCI_CAP_ID_SATA = 0x12;
constexpr int ICH9_IDP_BAR = 4;
constexpr int ICH9_MEM_BAR = 5;
constexpr uint32_t ICH9_IDP_INDEX = 0x10;
constexpr uint32_t ICH9_IDP_INDEX_LOG2 = 0x04;

struct ICH9AHCI : PCIDevice {
    AHCIState ahci;
};

constexpr ObjectCast<ICH9AHCI> ICH9_AHCI{TYPE_ICH9_AHCI};

void pci_ich9_reset(ICH9AHCI* d) { ahci_reset(&d->ahci); }

void pci_ich9_ahci_init(ICH9AHCI* d) { ahci_init_regions(&d->ahci, d); }

void pci_ich9_ahci_realize(ICH9AHCI* d, Error** errp) {
    ahci_create_ports(&d->ahci, d, pci_get_address_space(d), ICH9_AHCI_PORTS);
    d->config[PCI_CLASS_PROG] = 0x01;  // AHCI 1.0.
    d->config[PCI_CACHE_LINE_SIZE] = 0x08;
    d->config[PCI_LATENCY_TIMER] = 0x00;
    d->config[PCI_INTERRUPT_PIN] = 0x01;
    d->config[0x90] = 1 << 6;  // Address map: AHCI mode.
    d->ahci.irq = pci_allocate_irq(d);
    pci_register_bar(d, ICH9_IDP_BAR, PCI_BASE_ADDRESS_SPACE_IO, &d->ahci.idp);
    pci_register_bar(d, ICH9_MEM_BAR, PCI_BASE_ADDRESS_SPACE_MEMORY, &d->ahci.mem);
    LocalError err;
    const int sata_cap_offset = pci_add_capability(d, PCI_CAP_ID_SATA, ICH9_SATA_CAP_OFFSET, 8, err.out());
    if (sata_cap_offset < 0) {
        err.forward(errp);
        ahci_free_ports(&d->ahci);
        return;
    }
    uint8_t* sata_cap = d->config.data() + sata_cap_offset;
    store_le<uint16_t>(sata_cap + 2, 0x10);  // Revision 1.0.
    store_le<uint32_t>(sata_cap + 4, (ICH9_IDP_BAR + 0x4) | (ICH9_IDP_INDEX_LOG2 << 4));
    d->ahci.index_register_offset = ICH9_IDP_INDEX;
    // Without MSI in the interrupt controller the function works with INTx alone.
    LocalError msi_err;
    const int ret = msi_init(d, ICH9_MSI_CAP_OFFSET, 1, true, false, msi_err.out());
    assert(!ret || ret == -ENOTSUP);
}

void pci_ich9_uninit(ICH9AHCI* d) {
    msi_uninit(d);
    ahci_free_ports(&d->ahci);
    zova_free_irq(d->ahci.irq);
    d->ahci.irq = nullptr;
}

constexpr VMStateField ich9_ahci_fields[] = {
    VMSTATE_PARENT(ICH9AHCI, PCIDevice, vmstate_pci_device),
    VMSTATE_STRUCT(ICH9AHCI, ahci, vmstate_ahci),
};
constexpr VMStateDescription vmstate_ich9_ahci{
    .name = "ich9_ahci", .version_id = 1, .minimum_version_id = 0, .fields = ich9_ahci_fields};

void ich9_ahci_class_init(PCIDeviceClass* k) {
    k->realize = hook<pci_ich9_ahci_realize>;
    k->exit = hook<pci_ich9_uninit>;
    k->vendor_id = 0x8086;
    k->device_id = 0x2922;
    k->revision = 0x02;
    k->class_id = 0x0106;  // SATA.
    k->vmsd = &vmstate_ich9_ahci;
    k->DeviceClass::reset = hook<pci_ich9_reset>;
    k->categories |= DEVICE_CATEGORY_STORAGE;
}

const TypeRegistration<ICH9AHCI> ich9_ahci_type{{
    .name = TYPE_ICH9_AHCI,
    .parent = TYPE_PCI_DEVICE,
    .instance_init = hook<pci_ich9_ahci_init>,
    .class_init = hook<ich9_ahci_class_init>,
    .interfaces = {INTERFACE_CONVENTIONAL_PCI_DEVICE},
}};

}  // namespace

int32_t ahci_port_count(PCIDevice* dev) { return ICH9_AHCI(dev)->ahci.ports; }

void ahci_add_drives(PCIDevice* dev, DriveInfo** hd) {
    AHCIState* ahci = &ICH9_AHCI(dev)->ahci;
    for (int i = 0; i < ahci->ports; i++) {
        if (hd[i]) {
            ide_bus_add_drive(&ahci->dev[i].port, 0, hd[i]);
        }
    }
}

}  // namespace zova
