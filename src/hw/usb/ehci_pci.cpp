// The PCI EHCI controllers: the abstract "pci-ehci-usb" and its three models, which differ in identification and in
// whether UHCI companions may register on their bus. The core's 4096 bytes are memory BAR 0; it interrupts on INTD.

#include <cstring>

#include "base/util/error.h"
#include "base/util/range.h"
#include "base/vmstate/vmstate.h"
#include "hw/pci/pci.h"
#include "hw/usb/ehci.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/memory/address_space.h"

namespace zova {
namespace {

constexpr char TYPE_PCI_EHCI[] = "pci-ehci-usb";
constexpr uint16_t PCI_VENDOR_ID_INTEL = 0x8086;
constexpr uint8_t EHCI_EECP = 0x68;

struct PCIEHCI : PCIDevice {
    EHCICore ehci;
};

inline constexpr ObjectCast<PCIEHCI> PCI_EHCI{TYPE_PCI_EHCI};

struct EHCIPCIInfo {
    const char* name;
    uint16_t vendor_id;
    uint16_t device_id;
    uint8_t revision;
    bool companion;
};

void usb_ehci_pci_init(PCIEHCI* i) {
    EHCICore* s = &i->ehci;
    s->caps[0x09] = EHCI_EECP;
    s->caps_offset = 0x00;
    s->opreg_offset = 0x20;
    s->ports_offset = 0x44;
    s->port_count = EHCI_NUM_PORTS;
    // Controllers with companions are built into the chipset and cannot be plugged.
    s->companion_enable = !DEVICE_GET_CLASS(i)->hotpluggable;
    ehci_core_init(s, i);
}

void usb_ehci_pci_realize(PCIEHCI* i, Error** errp) {
    EHCICore* s = &i->ehci;
    uint8_t* pci_conf = i->config.data();
    pci_conf[PCI_CLASS_PROG] = 0x20;
    pci_conf[PCI_CAPABILITY_LIST] = 0x00;
    pci_conf[PCI_INTERRUPT_PIN] = 4;  // INTD
    pci_conf[0x3e] = 0;               // minimum grant
    pci_conf[0x3f] = 0;               // maximum latency
    pci_conf[0x60] = 0x20;            // serial bus release number 2.0
    pci_conf[0x61] = 0x20;            // frame length adjustment
    memset(pci_conf + 0x62, 0, 6);
    // The legacy support extended capability, at EECP.
    pci_conf[0x68] = 0x01;
    memset(pci_conf + 0x69, 0, 6);
    pci_conf[0x6f] = 0xc0;

    s->irq = pci_allocate_irq(i);
    s->dma_as = pci_get_address_space(i);
    LocalError err;
    usb_ehci_realize(s, i, err.out());
    if (err) {
        zova_free_irq(s->irq);
        s->irq = nullptr;
        err.forward(errp);
        return;
    }
    pci_register_bar(i, 0, PCI_BASE_ADDRESS_SPACE_MEMORY, &s->mem);
}

void usb_ehci_pci_write_config(PCIDevice* dev, uint32_t addr, uint32_t value, int len) {
    PCIEHCI* i = PCI_EHCI(dev);
    pci_default_write_config(dev, addr, value, len);
    if (!ranges_overlap(addr, uint64_t(len), PCI_COMMAND, 1)) {
        return;
    }
    // With bus mastering off the controller still reaches memory, as the guests it was made for expect, but only
    // through the IOMMU that stands between the device and memory, as the rest of its DMA does.
    const bool busmaster = pci_get_word(dev->config.data() + PCI_COMMAND) & PCI_COMMAND_MASTER;
    i->ehci.dma_as = busmaster ? pci_get_address_space(dev) : pci_device_iommu_address_space(dev);
}

void usb_ehci_pci_exit(PCIEHCI* i) {
    ehci_core_unrealize(&i->ehci, i);
    zova_free_irq(i->ehci.irq);
    i->ehci.irq = nullptr;
}

void usb_ehci_pci_reset(Device* dev) { ehci_core_reset(&PCI_EHCI(dev)->ehci); }

void usb_ehci_pci_finalize(PCIEHCI* i) { ehci_core_finalize(&i->ehci); }

constexpr Property ehci_pci_properties[] = {PROPERTY(PCIEHCI, ehci.maxframes, "maxframes", 128u)};

constexpr VMStateField vmstate_ehci_pci_fields[] = {
    VMSTATE_PARENT(PCIEHCI, PCIDevice, vmstate_pci_device),
    VMSTATE_STRUCT(PCIEHCI, ehci, vmstate_ehci).since(2),
};
constexpr VMStateDescription vmstate_ehci_pci{
    .name = "ehci",
    .version_id = 2,
    .minimum_version_id = 1,
    .fields = vmstate_ehci_pci_fields,
};

void ehci_pci_class_init(PCIDeviceClass* k) {
    k->realize = hook<usb_ehci_pci_realize>;
    k->exit = hook<usb_ehci_pci_exit>;
    k->config_write = usb_ehci_pci_write_config;
    k->class_id = PCI_CLASS_SERIAL_USB;
    k->vmsd = &vmstate_ehci_pci;
    k->reset = usb_ehci_pci_reset;
    k->categories |= DEVICE_CATEGORY_USB;
    device_class_set_props(k, ehci_pci_properties);
}

const TypeRegistration<PCIEHCI> ehci_pci_type{{
    .name = TYPE_PCI_EHCI,
    .parent = TYPE_PCI_DEVICE,
    .instance_init = hook<usb_ehci_pci_init>,
    .instance_finalize = hook<usb_ehci_pci_finalize>,
    .abstract = true,
    .class_init = hook<ehci_pci_class_init>,
    .interfaces = {INTERFACE_CONVENTIONAL_PCI_DEVICE},
}};

constexpr EHCIPCIInfo ehci_pci_models[] = {
    {"usb-ehci", PCI_VENDOR_ID_INTEL, 0x24cd, 0x10, false},
    {"ich9-usb-ehci1", PCI_VENDOR_ID_INTEL, 0x293a, 0x03, true},
    {"ich9-usb-ehci2", PCI_VENDOR_ID_INTEL, 0x293c, 0x03, true},
};

void ehci_pci_model_class_init(PCIDeviceClass* k, const EHCIPCIInfo* info) {
    k->vendor_id = info->vendor_id;
    k->device_id = info->device_id;
    k->revision = info->revision;
    if (info->companion) {
        k->hotpluggable = false;
    }
}

const TypeFamilyRegistration ehci_pci_models_registration{[] {
    for (const EHCIPCIInfo& info : ehci_pci_models) {
        type_register({
            .name = info.name,
            .parent = TYPE_PCI_EHCI,
            .class_init = hook<ehci_pci_model_class_init>,
            .class_data = &info,
        });
    }
}};

}  // namespace
}  // namespace zova
