// What the CXL root port and the two ports of a CXL switch build alike.

#pragma once

#include "hw/cxl/cxl_component.h"
#include "hw/pci/pci.h"

namespace zova {

/// Where a switch port puts its MSI and PCI Express capabilities, and what it reports itself to be.
struct CXLSwitchPortLayout {
    uint8_t msi_offset;
    unsigned msi_vectors;
    uint8_t exp_offset;
    uint8_t exp_type;
};

/// Brings up what both switch ports start with: the bridge, 64-bit MSI with per-vector masking, the PCI Express
/// capability for port number `port`, function-level reset and device error reporting. On failure it has undone
/// its own steps; once it has succeeded, cxl_switch_port_exit undoes them.
bool cxl_switch_port_init(PCIDevice* d, const CXLSwitchPortLayout& layout, uint8_t port, Error** errp);
void cxl_switch_port_exit(PCIDevice* d);

/// Gives a port its CXL DVSECs from `dvsec_offset`, as `build_dvsecs` lays them out, and its component register
/// block in BAR 0.
void cxl_port_component_init(PCIDevice* d, CXLComponentState* cxl, uint16_t dvsec_offset,
                             void (*build_dvsecs)(CXLComponentState*), const char* type);

/// A configuration write to a port with a slot: bridge, FLR, slot and AER registers, then the CXL port control.
void cxl_slot_port_write_config(PCIDevice* d, CXLComponentState* cxl, uint32_t address, uint32_t val, int len);

}  // namespace zova
