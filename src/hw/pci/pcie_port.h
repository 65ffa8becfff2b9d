// The abstract PCI Express port types between the bridge core and the concrete ports: "pcie-port", a bridge
// with a port number, and "pcie-slot", a port with a hot-pluggable slot that is the hot-plug handler of its
// secondary bus. Slots register in a chassis, which keeps their numbers unique.

#pragma once

#include <cstdint>
#include <vector>

#include "hw/pci/pci_bridge.h"

namespace zova {

inline constexpr char TYPE_PCIE_PORT[] = "pcie-port";
inline constexpr char TYPE_PCIE_SLOT[] = "pcie-slot";

struct PCIEPort : PCIBridge {
    uint8_t port = 0;  ///< Reported in Link Capabilities.
};

struct PCIESlot : PCIEPort {
    uint8_t chassis = 0;
    uint16_t slot = 0;
    uint32_t speed = 0;  ///< Maximum link speed, in the Link Capabilities encoding; 0 counts as 2.5 GT/s.
    uint32_t width = 0;  ///< Maximum link width in lanes; 0 counts as x1.
    bool hotplug = true;
    bool native_hotplug = true;
};

inline constexpr ObjectCast<PCIEPort> PCIE_PORT{TYPE_PCIE_PORT};
inline constexpr ObjectCast<PCIESlot> PCIE_SLOT{TYPE_PCIE_SLOT};

void pcie_port_init_reg(PCIDevice* dev);
/// A configuration write to a downstream port with a slot: its bridge, function-level reset, slot and AER
/// registers.
void pcie_slot_port_write_config(PCIDevice* d, uint32_t address, uint32_t val, int len);
PCIDevice* pcie_find_port_by_pn(PCIBus* bus, uint8_t pn);

void pcie_chassis_create(uint8_t chassis_number);
/// 0, -ENODEV where the slot's chassis does not exist, -EBUSY where it already holds that slot number.
int pcie_chassis_add_slot(PCIESlot* slot);
void pcie_chassis_del_slot(PCIESlot* slot);
PCIESlot* pcie_chassis_find_slot(uint8_t chassis, uint16_t slot);

}  // namespace zova
