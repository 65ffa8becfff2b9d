// What the CXL root port and the two ports of a CXL switch build alike.

#include <cerrno>

#include "base/util/scope_guard.h"
#include "hw/pci/msi.h"
#include "hw/pci/pcie.h"
#include "hw/pci/pcie_aer.h"
#include "hw/pci/pcie_port.h"
#include "hw/pci_bridge/cxl_port_internal.h"

namespace zova {

// Builds the parts that CXL ports share as a stack, bridge, then MSI, then the PCI Express
// capability, and takes them down in reverse. Until the last step that can fail has passed, scope
// guards hold the undo work, so an early return unwinds just what was built. Component registers
// and configuration writes have helpers of their own, which the ports call separately.
bool cxl_switch_port_init(PCIDevice* d, const CXLSwitchPortLayout& layout, uint8_t port, Error** errp) {
    if (!pci_bridge_initfn(d, TYPE_PCIE_BUS, errp)) {
        return false;
    }
    ScopeGuard undo_bridge([d] { pci_bridge_exitfn(d); });
    pcie_port_init_reg(d);
    if (const int rc = msi_init(d, layout.msi_offset, layout.msi_vectors, true, true, errp); rc) {
        // -ENOTSUP is the one failure expected here, and it still fails the port, whereas
        // "pci-bridge" may go on without MSI.
        assert(rc == -ENOTSUP);
        return false;
    }
    ScopeGuard undo_msi([d] { msi_uninit(d); });
    if (pcie_cap_init(d, layout.exp_offset, layout.exp_type, port, errp) < 0) {
        return false;
    }
    pcie_cap_flr_init(d);
    pcie_cap_deverr_init(d);
    undo_msi.dismiss();
    undo_bridge.dismiss();
    return true;
}

void cxl_switch_port_exit(PCIDevice* d) {
    pcie_cap_exit(d);
    msi_uninit(d);
    pci_bridge_exitfn(d);
}

void cxl_port_component_init(PCIDevice* d, CXLComponentState* cxl, uint16_t dvsec_offset,
                             void (*build_dvsecs)(CXLComponentState*), const char* type) {
    // The callback receives only the component state, so offset and device must be stored before
    // it runs.
    cxl->dvsec_offset = dvsec_offset;
    cxl->pdev = d;
    build_dvsecs(cxl);
    cxl_component_register_block_init(d, cxl, type);
    pci_register_bar(d, 0, PCI_BASE_ADDRESS_SPACE_MEMORY | PCI_BASE_ADDRESS_MEM_TYPE_64, &cxl->crb.component_registers);
}

void cxl_slot_port_write_config(PCIDevice* d, CXLComponentState* cxl, uint32_t address, uint32_t val, int len) {
    pcie_slot_port_write_config(d, address, val, len);
    cxl_port_control_check(cxl, address, val);
}

}  // namespace zova
