// The two halves of a PCI Express switch: "x3130-upstream", the port towards the root, and
// "xio3130-downstream", a port with a hot-pluggable slot. Both signal with one MSI vector.

#include <cerrno>

#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "hw/pci/msi.h"
#include "hw/pci/pcie.h"
#include "hw/pci/pcie_aer.h"
#include "hw/pci/pcie_port.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

// Realizes, resets, saves and tears down the two ports of a switch, which differ in little but
// their slot. Both realize functions begin with xio3130_common_realize, which builds the bridge,
// MSI, subsystem id and PCI Express capability, and then add what is their own, with error
// reporting last. Each failure undoes the steps already taken, so a port is either complete or
// absent. The exit functions end in xio3130_common_exit, and the class init functions fill in the
// ids and hooks through which the device core reaches this code.
constexpr uint16_t PCI_VENDOR_ID_TI = 0x104c;
constexpr uint8_t XIO3130_MSI_OFFSET = 0x70;
// With a single vector, the 64-bit MSI capability at 0x70 takes 14 bytes and ends at 0x7e, just
// below the subsystem ids at 0x80. Per-vector masking would stretch it to 24 bytes, up to 0x88,
// and overlap them.
constexpr unsigned XIO3130_MSI_NR_VECTOR = 1;
constexpr uint8_t XIO3130_SSVID_OFFSET = 0x80;
constexpr uint8_t XIO3130_EXP_OFFSET = 0x90;
constexpr uint16_t XIO3130_AER_OFFSET = 0x100;
constexpr uint8_t PCI_EXP_TYPE_UPSTREAM_PORT = 0x5;

// The steps that both ports share, up to the PCI Express capability of `type`. False with `errp` set and
// everything undone.
bool xio3130_common_realize(PCIEPort* p, uint8_t type, Error** errp) {
    PCIDevice* d = p;
    if (!pci_bridge_initfn(d, TYPE_PCIE_BUS, errp)) {
        return false;
    }
    pcie_port_init_reg(d);
    // The two flags ask for 64-bit addresses and no per-vector masking, which the space before
    // XIO3130_SSVID_OFFSET depends on.
    int rc = msi_init(d, XIO3130_MSI_OFFSET, XIO3130_MSI_NR_VECTOR, true, false, errp);
    if (rc < 0) {
        // Only a lack of MSI support is accepted as a failure here. Any other code would mean that
        // the fixed offsets above do not fit, so it trips the assertion.
        assert(rc == -ENOTSUP);
        pci_bridge_exitfn(d);
        return false;
    }
    rc = pci_bridge_ssvid_init(d, XIO3130_SSVID_OFFSET, 0, 0, errp);
    // The Express capability is tried only if the subsystem id went in, so rc holds the first
    // failure and the one check below serves both steps.
    if (rc >= 0) {
        rc = pcie_cap_init(d, XIO3130_EXP_OFFSET, type, p->port, errp);
    }
    if (rc < 0) {
        // Undone in reverse order: MSI was added to a bridge that already existed, so the bridge
        // goes last.
        msi_uninit(d);
        pci_bridge_exitfn(d);
        return false;
    }
    pcie_cap_flr_init(d);
    pcie_cap_deverr_init(d);
    return true;
}

// Undoes xio3130_common_realize, and the error reporting added after it.
void xio3130_common_exit(PCIDevice* d) {
    pcie_aer_exit(d);
    pcie_cap_exit(d);
    msi_uninit(d);
    pci_bridge_exitfn(d);
}

// Ids and category common to both ports. The category is or-ed in, so bits that the parent type
// has set survive.
void xio3130_class_init(PCIDeviceClass* k, uint16_t device_id, uint8_t revision, const char* desc) {
    k->is_bridge = true;
    k->vendor_id = PCI_VENDOR_ID_TI;
    k->device_id = device_id;
    k->revision = revision;
    k->categories |= DEVICE_CATEGORY_BRIDGE;
    k->desc = desc;
}

// The upstream port.

constexpr char TYPE_X3130_UPSTREAM[] = "x3130-upstream";
constexpr uint16_t PCI_DEVICE_ID_TI_XIO3130U = 0x8232;

// Each handler gets the same write and picks out the registers it looks after. The bridge's
// handler goes first, the function-level reset and error reporting handlers follow.
void xio3130_upstream_write_config(PCIDevice* d, uint32_t address, uint32_t val, int len) {
    pci_bridge_write_config(d, address, val, len);
    pcie_cap_flr_write_config(d, address, val, len);
    pcie_aer_write_config(d, address, val, len);
}

// An upstream port has no slot, so the bridge and the device error bits are all there is to reset
// here.
void xio3130_upstream_reset(Device* base) {
    pci_bridge_reset(base);
    pcie_cap_deverr_reset(PCI_DEVICE(base));
}

void xio3130_upstream_realize(PCIEPort* p, Error** errp) {
    PCIDevice* d = p;
    if (!xio3130_common_realize(p, PCI_EXP_TYPE_UPSTREAM_PORT, errp)) {
        return;
    }
    // Error reporting is the last step, so its failure has to undo everything that the common part
    // built.
    if (pcie_aer_init(d, PCI_ERR_VER, XIO3130_AER_OFFSET, PCI_ERR_SIZEOF, errp) < 0) {
        xio3130_common_exit(d);
    }
}

void xio3130_upstream_exit(PCIEPort* p) { xio3130_common_exit(p); }

// The error log is listed apart from the PCI device because it is kept in the port's exp member.
constexpr VMStateField xio3130_upstream_fields[] = {
    VMSTATE_PARENT(PCIEPort, PCIDevice, vmstate_pci_device),
    VMSTATE_STRUCT(PCIEPort, exp.aer_log, vmstate_pcie_aer_log),
};
constexpr VMStateDescription xio3130_upstream_vmstate{.name = "xio3130-express-upstream-port",
                                                      .version_id = 1,
                                                      .minimum_version_id = 1,
                                                      .fields = xio3130_upstream_fields};

void xio3130_upstream_class_init(PCIDeviceClass* k) {
    xio3130_class_init(k, PCI_DEVICE_ID_TI_XIO3130U, 2, "TI X3130 Upstream Port of PCI Express Switch");
    k->config_write = xio3130_upstream_write_config;
    // The realize and exit functions take a PCIEPort pointer and so go through hook, while the
    // write and reset functions already have the plain signature.
    k->realize = hook<xio3130_upstream_realize>;
    k->exit = hook<xio3130_upstream_exit>;
    k->reset = xio3130_upstream_reset;
    k->vmsd = &xio3130_upstream_vmstate;
}

const TypeRegistration<PCIEPort> xio3130_upstream_type{{
    .name = TYPE_X3130_UPSTREAM,
    .parent = TYPE_PCIE_PORT,
    .class_init = hook<xio3130_upstream_class_init>,
    .interfaces = {INTERFACE_PCIE_DEVICE},
}};

// The downstream port.

constexpr char TYPE_XIO3130_DOWNSTREAM[] = "xio3130-downstream";
constexpr uint16_t PCI_DEVICE_ID_TI_XIO3130D = 0x8233;

// Beyond the device error bits, this port has slot and ARI forwarding state, both of which
// xio3130_downstream_realize set up in the Express capability.
void xio3130_downstream_reset(Device* base) {
    PCIDevice* d = PCI_DEVICE(base);
    pcie_cap_deverr_reset(d);
    pcie_cap_slot_reset(d);
    pcie_cap_arifwd_reset(d);
    pci_bridge_reset(base);
}

void xio3130_downstream_realize(PCIESlot* s, Error** errp) {
    PCIDevice* d = s;
    if (!xio3130_common_realize(s, PCI_EXP_TYPE_DOWNSTREAM, errp)) {
        return;
    }
    // The slot and ARI forwarding calls extend the Express capability, so they must come after
    // xio3130_common_realize has created it.
    pcie_cap_slot_init(d, s);
    pcie_cap_arifwd_init(d);
    // The chassis has to exist before the slot can be entered in it.
    pcie_chassis_create(s->chassis);
    if (const int rc = pcie_chassis_add_slot(s); rc < 0) {
        error_set_msg(errp, "Can't add chassis slot, error %d", rc);
        // The slot never got into the chassis, so pcie_chassis_del_slot is not called on this
        // path.
        pcie_cap_exit(d);
        msi_uninit(d);
        pci_bridge_exitfn(d);
        return;
    }
    if (pcie_aer_init(d, PCI_ERR_VER, XIO3130_AER_OFFSET, PCI_ERR_SIZEOF, errp) < 0) {
        // By now the slot is registered, and it must leave the chassis before the port behind it
        // is taken apart.
        pcie_chassis_del_slot(s);
        xio3130_common_exit(d);
    }
}

// The slot goes first, so the chassis never lists a port that is half torn down.
void xio3130_downstream_exit(PCIESlot* s) {
    pcie_chassis_del_slot(s);
    xio3130_common_exit(s);
}

// The property is bit 7 (mask 0x80) of cap_present and is on by default. That word also carries
// other capability flags, so the bit must stay clear of them.
constexpr Property xio3130_downstream_properties[] = {
    PROPERTY_BIT(PCIDevice, cap_present, "power_controller_present", 7, true),
};

constexpr VMStateField xio3130_downstream_fields[] = {
    VMSTATE_PARENT(PCIESlot, PCIDevice, vmstate_pci_device),
    VMSTATE_STRUCT(PCIESlot, exp.aer_log, vmstate_pcie_aer_log),
};
// Unlike the upstream port, this one has a post_load step, because a loaded slot has state to
// bring in line with the restored registers.
constexpr VMStateDescription xio3130_downstream_vmstate{.name = "xio3130-express-downstream-port",
                                                        .version_id = 1,
                                                        .minimum_version_id = 1,
                                                        .post_load = hook<pcie_cap_slot_post_load>,
                                                        .fields = xio3130_downstream_fields};

void xio3130_downstream_class_init(PCIDeviceClass* k) {
    xio3130_class_init(k, PCI_DEVICE_ID_TI_XIO3130D, 1, "TI X3130 Downstream Port of PCI Express Switch");
    k->config_write = pcie_slot_port_write_config;
    k->realize = hook<xio3130_downstream_realize>;
    k->exit = hook<xio3130_downstream_exit>;
    k->reset = xio3130_downstream_reset;
    k->vmsd = &xio3130_downstream_vmstate;
    device_class_set_props(k, xio3130_downstream_properties);
}

const TypeRegistration<PCIESlot> xio3130_downstream_type{{
    .name = TYPE_XIO3130_DOWNSTREAM,
    .parent = TYPE_PCIE_SLOT,
    .class_init = hook<xio3130_downstream_class_init>,
    .interfaces = {INTERFACE_PCIE_DEVICE},
}};

}  // namespace
}  // namespace zova
