// The common part of PCI-to-PCI bridge functions: a secondary bus whose memory and I/O spaces appear in the
// primary bus's at the windows the guest programs, and the small capabilities that bridge models add. A model
// derives from "base-pci-bridge", calls pci_bridge_initfn first in its realize, pci_bridge_exitfn in its exit,
// pci_bridge_reset in its reset and pci_bridge_write_config from its configuration write.

#pragma once

#include "hw/pci/pci.h"

namespace zova {

inline constexpr char TYPE_PCI_BRIDGE[] = "base-pci-bridge";

struct PCIBridgeWindows {
    MemoryRegion alias_pref_mem;
    MemoryRegion alias_mem;
    MemoryRegion alias_io;
    std::array<MemoryRegion, ZOVA_PCI_VGA_NUM_REGIONS> alias_vga;
};

struct PCIBridge : PCIDevice {
    PCIBus sec_bus;
    MemoryRegion address_space_mem;
    MemoryRegion address_space_io;
    PCIBridgeWindows windows;
    bool windows_initialized = false;
    pci_map_irq_fn map_irq = nullptr;
    std::string bus_name;
};

inline constexpr ObjectCast<PCIBridge> PCI_BRIDGE{TYPE_PCI_BRIDGE};

/// A request of guest firmware to keep room behind a port; all ones in a field is "not set".
struct PCIResReserve {
    uint32_t bus = UINT32_MAX;
    uint64_t io = UINT64_MAX;
    uint64_t mem_non_pref = UINT64_MAX;
    uint64_t mem_pref_32 = UINT64_MAX;
    uint64_t mem_pref_64 = UINT64_MAX;
};

/// The size of the capability that pci_bridge_zova_reserve_cap_init adds.
inline constexpr uint8_t ZOVA_RESERVE_CAP_SIZE = 32;

/// Fails when the secondary bus's name would be that of one of the bridge's own properties.
bool pci_bridge_initfn(PCIDevice* dev, std::string_view bus_type_name, Error** errp);
void pci_bridge_exitfn(PCIDevice* dev);
void pci_bridge_write_config(PCIDevice* dev, uint32_t address, uint32_t val, int len);
void pci_bridge_reset(Device* dev);
void pci_bridge_disable_base_limit(PCIDevice* dev);
void pci_bridge_update_mappings(PCIBridge* br);
/// `type` holds PCI_BASE_ADDRESS_SPACE_IO or PCI_BASE_ADDRESS_MEM_PREFETCH to choose the window.
uint64_t pci_bridge_get_base(const PCIDevice* bridge, uint8_t type);
uint64_t pci_bridge_get_limit(const PCIDevice* bridge, uint8_t type);
inline PCIDevice* pci_bridge_get_device(PCIBus* bus) { return bus->parent_dev; }
inline PCIBus* pci_bridge_get_sec_bus(PCIBridge* br) { return &br->sec_bus; }
/// Before pci_bridge_initfn: the secondary bus's name (empty: the bridge's id) and INTx map (null: swizzle).
void pci_bridge_map_irq(PCIBridge* br, std::string_view bus_name, pci_map_irq_fn map_irq);

int pci_bridge_ssvid_init(PCIDevice* dev, uint8_t offset, uint16_t svid, uint16_t ssid, Error** errp);
int pci_bridge_zova_reserve_cap_init(PCIDevice* dev, int cap_offset, PCIResReserve res_reserve, Error** errp);
int slotid_cap_init(PCIDevice* dev, int nslots, uint8_t chassis, unsigned offset, Error** errp);
void slotid_cap_cleanup(PCIDevice* dev);

}  // namespace zova
