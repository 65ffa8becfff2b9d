// "pcie-pci-bridge": a PCI Express to PCI bridge, so that conventional functions can sit below a PCI Express
// port. Its slots are hot-pluggable through a standard hot-plug controller.

#include <cerrno>

#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "hw/pci/msi.h"
#include "hw/pci/pci_bridge.h"
#include "hw/pci/pcie.h"
#include "hw/pci/pcie_aer.h"
#include "hw/pci/shpc.h"
#include "machine/device/hotplug.h"
#include "machine/device/properties.h"
#include "schema/common_fwd.h"

namespace zova {
namespace {

constexpr char TYPE_PCIE_PCI_BRIDGE_DEV[] = "pcie-pci-bridge";
constexpr uint16_t PCI_DEVICE_ID_ZOVA_PCIE_PCI_BRIDGE = 0x000e;
constexpr uint8_t PCI_CAP_ID_PM = 0x01;
constexpr uint8_t PCI_PM_SIZEOF = 8;
constexpr unsigned PCI_PM_PMC = 2;
constexpr uint16_t PCI_PM_CAP_VER_1_2 = 0x0003;
// Extended capabilities begin at 0x100, right after the 256 bytes of conventional configuration
// space, so AER does not compete for room with the capabilities added below that point.
constexpr uint16_t PCIE_PCI_BRIDGE_AER_OFFSET = 0x100;

struct PCIEPCIBridgeDev : PCIBridge {
    MemoryRegion shpc_bar;
    // AUTO tries MSI and carries on without it, ON turns its absence into a realize error, and OFF
    // skips the attempt.
    OnOffAuto msi = OnOffAuto::ON_OFF_AUTO_AUTO;
};

// Builds the device in layers: bridge, hot-plug controller, PCI Express capability, power
// management, AER, MSI. The error branches unwind in reverse, so a new step that needs undoing has
// to be added to the branches of the steps after it.
void pcie_pci_bridge_realize(PCIEPCIBridgeDev* pcie_br, Error** errp) {
    PCIDevice* d = pcie_br;
    PCIBridge* br = pcie_br;
    if (!pci_bridge_initfn(d, TYPE_PCI_BUS, errp)) {
        return;
    }
    d->config[PCI_INTERRUPT_PIN] = 0x1;
    memory_region_init_container(&pcie_br->shpc_bar, d, "shpc-bar", shpc_bar_size(d));
    // The controller manages the secondary bus, which belongs to the bridge, so this has to follow
    // pci_bridge_initfn.
    int rc = shpc_init(d, &br->sec_bus, &pcie_br->shpc_bar, 0, errp);
    if (rc) {
        pci_bridge_exitfn(d);
        return;
    }
    rc = pcie_cap_init(d, 0, PCI_EXP_TYPE_PCI_BRIDGE, 0, errp);
    if (rc < 0) {
        shpc_cleanup(d, &pcie_br->shpc_bar);
        pci_bridge_exitfn(d);
        return;
    }
    // Offset 0 leaves the placement to the callee. The returned offset is kept in pm_cap and also
    // locates the version word: a capability placed at 0x40 has it at 0x42.
    const int pos = pci_add_capability(d, PCI_CAP_ID_PM, 0, PCI_PM_SIZEOF, errp);
    if (pos < 0) {
        pcie_cap_exit(d);
        shpc_cleanup(d, &pcie_br->shpc_bar);
        pci_bridge_exitfn(d);
        return;
    }
    d->exp.pm_cap = uint8_t(pos);
    pci_set_word(&d->config[pos + PCI_PM_PMC], PCI_PM_CAP_VER_1_2);
    pcie_cap_arifwd_init(d);
    pcie_cap_deverr_init(d);
    rc = pcie_aer_init(d, PCI_ERR_VER, PCIE_PCI_BRIDGE_AER_OFFSET, PCI_ERR_SIZEOF, errp);
    if (rc < 0) {
        pcie_cap_exit(d);
        shpc_cleanup(d, &pcie_br->shpc_bar);
        pci_bridge_exitfn(d);
        return;
    }
    if (pcie_br->msi != OnOffAuto::ON_OFF_AUTO_OFF) {
        LocalError local_err;
        rc = msi_init(d, 0, 1, true, true, local_err.out());
        // Lack of MSI support is the one failure expected here. Under AUTO the error stays in
        // local_err and realize goes on, which is why the reset and configuration-write paths ask
        // msi_present first.
        assert(!rc || rc == -ENOTSUP);
        if (rc && pcie_br->msi == OnOffAuto::ON_OFF_AUTO_ON) {
            local_err.forward(errp);
            pcie_aer_exit(d);
            pcie_cap_exit(d);
            shpc_cleanup(d, &pcie_br->shpc_bar);
            pci_bridge_exitfn(d);
            return;
        }
    }
    pci_register_bar(d, 0, PCI_BASE_ADDRESS_SPACE_MEMORY | PCI_BASE_ADDRESS_MEM_TYPE_64, &pcie_br->shpc_bar);
}

void pcie_pci_bridge_exit(PCIEPCIBridgeDev* pcie_br) {
    PCIDevice* d = pcie_br;
    pcie_cap_exit(d);
    shpc_cleanup(d, &pcie_br->shpc_bar);
    pci_bridge_exitfn(d);
}

// The controller's storage is released when the object is destroyed, separately from the
// shpc_cleanup done in exit.
void pcie_pci_bridge_instance_finalize(PCIEPCIBridgeDev* pcie_br) { shpc_free(pcie_br); }

void pcie_pci_bridge_reset(Device* base) {
    PCIDevice* d = PCI_DEVICE(base);
    pci_bridge_reset(base);
    if (msi_present(d)) {
        msi_reset(d);
    }
    shpc_reset(d);
}

// The bridge handles the write first; the MSI and hot-plug code then get the same address and
// value, so that they can act on their own capabilities.
void pcie_pci_bridge_write_config(PCIDevice* d, uint32_t address, uint32_t val, int len) {
    pci_bridge_write_config(d, address, val, len);
    if (msi_present(d)) {
        msi_write_config(d, address, val, len);
    }
    shpc_cap_write_config(d, address, val, len);
}

// The hot-plug controller travels as an entry of its own, whose handler is given the whole device
// rather than a single field.
constexpr VMStateField pcie_pci_bridge_fields[] = {
    VMSTATE_PARENT(PCIEPCIBridgeDev, PCIDevice, vmstate_pci_device),
    VMSTATE_WHOLE(PCIDevice, "shpc", vmstate_info_shpc),
};
constexpr VMStateDescription pcie_pci_bridge_vmstate{
    .name = TYPE_PCIE_PCI_BRIDGE_DEV, .version_id = 1, .minimum_version_id = 1, .fields = pcie_pci_bridge_fields};

constexpr Property pcie_pci_bridge_properties[] = {
    PROPERTY(PCIEPCIBridgeDev, msi, "msi", OnOffAuto::ON_OFF_AUTO_AUTO),
};

void pcie_pci_bridge_class_init(PCIDeviceClass* k) {
    k->is_bridge = true;
    k->vendor_id = PCI_VENDOR_ID_ZOVA;
    k->device_id = PCI_DEVICE_ID_ZOVA_PCIE_PCI_BRIDGE;
    k->realize = hook<pcie_pci_bridge_realize>;
    k->exit = hook<pcie_pci_bridge_exit>;
    k->config_write = pcie_pci_bridge_write_config;
    k->vmsd = &pcie_pci_bridge_vmstate;
    k->reset = pcie_pci_bridge_reset;
    k->categories |= DEVICE_CATEGORY_BRIDGE;
    device_class_set_props(k, pcie_pci_bridge_properties);
    // The controller is always there.
    HotplugHandlerClass* hc = HOTPLUG_HANDLER_CLASS(k);
    // The bridge acts as hot-plug handler for its slots, and these callbacks pass the requests on
    // to the controller set up in realize.
    hc->plug = shpc_device_plug_cb;
    hc->unplug = shpc_device_unplug_cb;
    hc->unplug_request = shpc_device_unplug_request_cb;
}

const TypeRegistration<PCIEPCIBridgeDev> pcie_pci_bridge_type{{
    .name = TYPE_PCIE_PCI_BRIDGE_DEV,
    .parent = TYPE_PCI_BRIDGE,
    .instance_finalize = hook<pcie_pci_bridge_instance_finalize>,
    .class_init = hook<pcie_pci_bridge_class_init>,
    .interfaces = {TYPE_HOTPLUG_HANDLER, INTERFACE_PCIE_DEVICE},
}};

}  // namespace
}  // namespace zova
