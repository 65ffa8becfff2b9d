// Single-root I/O virtualisation: a physical function with the SR-IOV capability makes virtual functions of a
// type it names when the guest sets VF Enable, on its own bus, and removes them when VF Enable is cleared. The
// physical function's model declares the VF BARs; a virtual function's model registers its BARs with
// pcie_sriov_vf_register_bar. Main loop, big lock held.

#pragma once

#include <cstdint>
#include <string_view>

#include "hw/pci/pci.h"

namespace zova {

inline constexpr uint16_t PCI_EXT_CAP_ID_SRIOV = 0x10;
inline constexpr uint16_t PCI_EXT_CAP_SRIOV_SIZEOF = 64;

void pcie_sriov_pf_init(PCIDevice* dev, uint16_t offset, std::string_view vfname, uint16_t vf_dev_id, uint16_t init_vfs,
                        uint16_t total_vfs, uint16_t vf_offset, uint16_t vf_stride);
void pcie_sriov_pf_exit(PCIDevice* dev);
void pcie_sriov_pf_init_vf_bar(PCIDevice* dev, int region_num, uint8_t type, uint64_t size);
void pcie_sriov_pf_add_sup_pgsize(PCIDevice* dev, uint16_t opt_sup_pgsize);
/// Removes the virtual functions, for the physical function's reset.
void pcie_sriov_pf_disable_vfs(PCIDevice* dev);
/// Called by the default configuration write.
void pcie_sriov_config_write(PCIDevice* dev, uint32_t address, uint32_t val, int len);
/// The BAR registration of a virtual function, whose address comes from the physical function's VF BAR.
void pcie_sriov_vf_register_bar(PCIDevice* dev, int region_num, MemoryRegion* memory);
uint16_t pcie_sriov_vf_number(PCIDevice* dev);
PCIDevice* pcie_sriov_get_pf(PCIDevice* dev);
/// Null where there is no such virtual function.
PCIDevice* pcie_sriov_get_vf_at_index(PCIDevice* dev, int n);
/// Whether the physical function has its virtual functions' memory space on (VF MSE).
bool pcie_sriov_vf_memory_enabled(PCIDevice* dev);
/// Where BAR `region_num` of a virtual function lies, from its physical function's VF BAR.
uint64_t pcie_sriov_vf_bar_addr(PCIDevice* dev, int region_num, uint8_t type, uint64_t size);

}  // namespace zova
