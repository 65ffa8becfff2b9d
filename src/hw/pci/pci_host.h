// Host bridges: the system-bus devices that own a root PCI bus, and the two ways the CPU reaches configuration
// space through them, the CONFIG_ADDRESS/CONFIG_DATA pair and the memory-mapped (ECAM) window.

#pragma once

#include <string>

#include "hw/pci/pci.h"
#include "machine/device/sysbus.h"

namespace zova {

inline constexpr char TYPE_PCI_HOST_BRIDGE[] = "pci-host-bridge";
inline constexpr char TYPE_PCIE_HOST_BRIDGE[] = "pcie-host-bridge";

inline constexpr uint32_t PCIE_MMCFG_SIZE_MIN = 0x100000;
inline constexpr uint32_t PCIE_MMCFG_SIZE_MAX = 0x10000000;
inline constexpr uint64_t PCIE_BASE_ADDR_UNMAPPED = ~uint64_t{0};

struct PCIHostBridge : SysBusDevice {
    MemoryRegion conf_mem;
    MemoryRegion data_mem;
    MemoryRegion mmcfg;
    uint32_t config_reg = 0;
    bool mig_enabled = true;
    PCIBus* bus = nullptr;  ///< The root bus, set by the concrete host when it makes it.
    bool bypass_iommu = false;
    bool registered = false;  ///< On the list of host bridges.
};

struct PCIHostBridgeClass : SysBusDeviceClass {
    std::string (*root_bus_path)(PCIHostBridge* host, PCIBus* rootbus) = nullptr;
};

inline constexpr ClassOf<PCIHostBridgeClass> PCI_HOST_BRIDGE_GET_CLASS{TYPE_PCI_HOST_BRIDGE};

struct PCIExpressHost : PCIHostBridge {
    uint64_t base_addr = PCIE_BASE_ADDR_UNMAPPED;
    uint32_t size = 0;
    MemoryRegion mmio;  ///< "pcie-mmcfg-mmio".
};

/// The host bridges whose root bus exists, newest first.
const std::vector<PCIHostBridge*>& pci_host_bridges();
void pci_host_bus_register(PCIHostBridge* host);
void pci_host_bus_unregister(PCIHostBridge* host);

extern const MemoryRegionOps pci_host_conf_le_ops, pci_host_conf_be_ops;
extern const MemoryRegionOps pci_host_data_le_ops, pci_host_data_be_ops;

/// By a CONFIG_ADDRESS-format address below `bus`.
void pci_data_write(PCIBus* bus, uint32_t addr, uint32_t val, unsigned len);
uint32_t pci_data_read(PCIBus* bus, uint32_t addr, unsigned len);

/// The checked access in which every mechanism ends. `limit` is the size of the space it can address.
void pci_host_config_write_common(PCIDevice* pci_dev, uint32_t addr, uint32_t limit, uint32_t val, uint32_t len);
uint32_t pci_host_config_read_common(PCIDevice* pci_dev, uint32_t addr, uint32_t limit, uint32_t len);

void pcie_host_mmcfg_init(PCIExpressHost* e, uint32_t size);
void pcie_host_mmcfg_map(PCIExpressHost* e, uint64_t addr, uint32_t size);
void pcie_host_mmcfg_unmap(PCIExpressHost* e);
void pcie_host_mmcfg_update(PCIExpressHost* e, bool enable, uint64_t addr, uint32_t size);

}  // namespace zova
