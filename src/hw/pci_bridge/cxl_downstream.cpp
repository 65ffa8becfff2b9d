// The downstream port of a CXL switch: a PCI Express downstream port with a slot, the CXL DVSECs for ports and
// a component register block in BAR 0.

#include "base/util/error.h"
#include "base/util/scope_guard.h"
#include "hw/cxl/cxl_port.h"
#include "hw/pci/pcie.h"
#include "hw/pci/pcie_aer.h"
#include "hw/pci/pcie_port.h"
#include "hw/pci_bridge/cxl_port_internal.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

// Builds a switch port that is both a PCI Express slot and a CXL component. Realize goes from the
// shared switch port setup through the slot, its chassis entry and error reporting to the CXL
// registers, with scope guards that undo finished steps on failure. Configuration writes and
// resets then cover the PCI Express side and the CXL component state together, so the two stay in
// step. Exit takes the steps back.
constexpr uint16_t PCI_VENDOR_ID_HUAWEI = 0x19E5;
constexpr uint16_t CXL_DOWNSTREAM_PORT_DID = 0xA129;
// The 64-bit MSI capability with per-vector masking reaches past 0x80, where the TI port has its subsystem ids.
constexpr CXLSwitchPortLayout DOWNSTREAM_LAYOUT{
    .msi_offset = 0x70, .msi_vectors = 1, .exp_offset = 0x90, .exp_type = PCI_EXP_TYPE_DOWNSTREAM};
constexpr uint16_t CXL_DOWNSTREAM_PORT_AER_OFFSET = 0x100;
// The DVSECs start right behind the error reporting capability, so a larger one moves them along
// without an overlap.
constexpr uint16_t CXL_DOWNSTREAM_PORT_DVSEC_OFFSET = CXL_DOWNSTREAM_PORT_AER_OFFSET + PCI_ERR_SIZEOF;

// The component state is part of the device object, so the hooks get from the PCIDevice they are
// given to the CXL registers with a static cast.
struct CXLDownstreamPort : PCIESlot {
    CXLComponentState cxl_cstate;
};

// Passed to cxl_port_component_init, which is given the offset of the first DVSEC. Each body is
// made with the same length constant as its DVSEC, and the two must agree. The chained calls take
// an offset and a value, so u16(0x0A, 0x27) puts 0x27 at offset 0x0A.
void build_dvsecs(CXLComponentState* cxl) {
    cxl_component_create_dvsec(cxl, CXL2_DOWNSTREAM_PORT, EXTENSIONS_PORT_DVSEC_LENGTH, EXTENSIONS_PORT_DVSEC, 0,
                               CXLDvsecBody(EXTENSIONS_PORT_DVSEC_LENGTH).bytes);
    cxl_component_create_dvsec(cxl, CXL2_DOWNSTREAM_PORT, PCIE_FLEXBUS_PORT_DVSEC_LENGTH, PCIE_FLEXBUS_PORT_DVSEC,
                               PCIE_FLEXBUS_PORT_DVSEC_REVID,
                               CXLDvsecBody(PCIE_FLEXBUS_PORT_DVSEC_LENGTH)
                                   .u16(0x0A, 0x27)
                                   .u16(0x0C, 0x02)
                                   .u16(0x0E, 0x26)
                                   .u32(0x10, 0xEF)
                                   .bytes);
    cxl_component_create_dvsec(cxl, CXL2_DOWNSTREAM_PORT, GPF_PORT_DVSEC_LENGTH, GPF_PORT_DVSEC, 0,
                               CXLDvsecBody(GPF_PORT_DVSEC_LENGTH).u16(0x0C, 0x0001).u16(0x0E, 0x0001).bytes);
    // The register locator tells the guest where to find the component registers.
    cxl_component_create_dvsec(cxl, CXL2_DOWNSTREAM_PORT, REG_LOC_DVSEC_LENGTH, REG_LOC_DVSEC, 0,
                               CXLDvsecBody(REG_LOC_DVSEC_LENGTH).u32(0x0C, REG_LOC_COMPONENT_REGISTERS).bytes);
}

// The cast holds because only this type's class installs the function.
void cxl_dsp_config_write(PCIDevice* d, uint32_t address, uint32_t val, int len) {
    cxl_slot_port_write_config(d, &static_cast<CXLDownstreamPort*>(d)->cxl_cstate, address, val, len);
}

void cxl_dsp_reset(Device* dev) {
    auto* dsp = static_cast<CXLDownstreamPort*>(dev);
    pcie_cap_deverr_reset(dsp);
    pcie_cap_slot_reset(dsp);
    pcie_cap_arifwd_reset(dsp);
    pci_bridge_reset(dev);
    // The component registers are outside what the PCI resets cover, so their values and write
    // masks are both initialised again here.
    ComponentRegisters* crb = &dsp->cxl_cstate.crb;
    cxl_component_register_init_common(crb->cache_mem_registers.data(), crb->cache_mem_regs_write_mask.data(),
                                       CXL2_DOWNSTREAM_PORT);
}

// The guards run in reverse order of declaration, so on a late failure the slot leaves the chassis
// before the port is taken apart.
void cxl_dsp_realize(CXLDownstreamPort* dsp, Error** errp) {
    PCIDevice* d = dsp;
    if (!cxl_switch_port_init(d, DOWNSTREAM_LAYOUT, dsp->port, errp)) {
        return;
    }
    // Set up only after the port exists, since cxl_switch_port_init failing leaves nothing for it
    // to undo.
    ScopeGuard undo_port([d] { cxl_switch_port_exit(d); });
    pcie_cap_slot_init(d, dsp);
    pcie_cap_arifwd_init(d);
    pcie_chassis_create(dsp->chassis);
    // A failure here triggers only undo_port, as the guard for the slot does not exist yet.
    if (const int rc = pcie_chassis_add_slot(dsp); rc < 0) {
        error_set_msg(errp, "Can't add chassis slot, error %d", rc);
        return;
    }
    ScopeGuard undo_slot([dsp] { pcie_chassis_del_slot(dsp); });
    if (pcie_aer_init(d, PCI_ERR_VER, CXL_DOWNSTREAM_PORT_AER_OFFSET, PCI_ERR_SIZEOF, errp) < 0) {
        return;
    }
    // This step reports no error, so error reporting needs no guard of its own and realize can be
    // declared complete right after it.
    cxl_port_component_init(d, &dsp->cxl_cstate, CXL_DOWNSTREAM_PORT_DVSEC_OFFSET, build_dvsecs, TYPE_CXL_DSP);
    // Without both dismissals the guards would tear down the finished port on the normal return.
    undo_slot.dismiss();
    undo_port.dismiss();
}

// Error reporting was added last and goes first, then the slot, then the port, the reverse of
// cxl_dsp_realize.
void cxl_dsp_exitfn(CXLDownstreamPort* dsp) {
    PCIDevice* d = dsp;
    pcie_aer_exit(d);
    pcie_chassis_del_slot(dsp);
    cxl_switch_port_exit(d);
}

void cxl_dsp_class_init(PCIDeviceClass* k) {
    k->is_bridge = true;
    k->config_write = cxl_dsp_config_write;
    k->realize = hook<cxl_dsp_realize>;
    k->exit = hook<cxl_dsp_exitfn>;
    k->vendor_id = PCI_VENDOR_ID_HUAWEI;
    k->device_id = CXL_DOWNSTREAM_PORT_DID;
    k->revision = 0;
    k->categories |= DEVICE_CATEGORY_BRIDGE;
    k->desc = "CXL Switch Downstream Port";
    k->reset = cxl_dsp_reset;
}

const TypeRegistration<CXLDownstreamPort> cxl_dsp_type{{
    .name = TYPE_CXL_DSP,
    .parent = TYPE_PCIE_SLOT,
    .class_init = hook<cxl_dsp_class_init>,
    .interfaces = {INTERFACE_PCIE_DEVICE, INTERFACE_CXL_DEVICE},
}};

}  // namespace
}  // namespace zova
