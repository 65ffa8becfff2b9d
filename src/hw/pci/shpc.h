// The standard hot-plug controller of a PCI-to-PCI bridge: the guest powers, enables and disables the slots
// of the bridge's secondary bus through a register set that it reaches through a memory BAR or through a
// window in the bridge's configuration space. The bridge model creates it at realize (shpc_init), makes it
// serve plug and unplug of its secondary bus, passes it configuration writes and resets, and releases it at
// exit (shpc_cleanup, shpc_free). Everything here runs under the global lock.

#pragma once

#include <cstdint>
#include <vector>

#include "hw/pci/pci.h"

namespace zova {

template <class T>
struct VMStateInfoFor;

inline constexpr int SHPC_MAX_SLOTS = 31;
inline constexpr unsigned SHPC_SLOT_REG_BASE = 0x24;
inline constexpr unsigned SHPC_SIZEOF = SHPC_SLOT_REG_BASE + 4 * SHPC_MAX_SLOTS;

struct SHPCDevice {
    int cap = 0;     ///< Offset of the capability in the bridge's configuration space.
    int nslots = 0;  ///< Always SHPC_MAX_SLOTS.
    std::vector<uint8_t> config;
    std::vector<uint8_t> cmask;
    std::vector<uint8_t> wmask;
    std::vector<uint8_t> w1cmask;
    MemoryRegion mmio;
    PCIBus* sec_bus = nullptr;
    int msi_requested = 0;  ///< The interrupt condition as last signalled.
};

/// Returns 0, or a negative errno with `errp` set. `offset` is where the register set lies in `bar`.
int shpc_init(PCIDevice* dev, PCIBus* sec_bus, MemoryRegion* bar, unsigned offset, Error** errp);
void shpc_cleanup(PCIDevice* dev, MemoryRegion* bar);
void shpc_free(PCIDevice* dev);
void shpc_reset(PCIDevice* dev);
/// After the bridge's own handling of the write.
void shpc_cap_write_config(PCIDevice* dev, uint32_t address, uint32_t value, int len);
/// The size of a BAR that holds nothing but the register set.
uint64_t shpc_bar_size(PCIDevice* dev);

// For the hot-plug handler of the secondary bus; `hotplug_dev` is the bridge.
void shpc_device_plug_cb(Object* hotplug_dev, Device* dev, Error** errp);
void shpc_device_unplug_request_cb(Object* hotplug_dev, Device* dev, Error** errp);
void shpc_device_unplug_cb(Object* hotplug_dev, Device* dev, Error** errp);

/// The register set, for the bridge's saved state. The bridge is the record the field is taken from.
extern const VMStateInfoFor<PCIDevice> vmstate_info_shpc;

}  // namespace zova
