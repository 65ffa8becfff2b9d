// The platform bus: a window of guest memory and a range of interrupt lines that a board with a device tree sets
// aside for system-bus devices that the user adds with -device. Once the machine is made, each such device gets
// the first free, naturally aligned place in the window for each region and the first free line for each output,
// and the board describes them in the guest's device tree. Main thread, during machine creation.

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct DeviceTree;

inline constexpr char TYPE_PLATFORM_BUS_DEVICE[] = "platform-bus-device";

struct PlatformBusDevice : SysBusDevice {
    uint32_t mmio_size = 0;
    MemoryRegion mmio;  ///< Region 0, which the board maps at the window's base.
    uint32_t num_irqs = 0;
    std::vector<IRQ*> irqs;  ///< Outputs 0 to num_irqs - 1, which the board wires to consecutive inputs.
    std::vector<bool> used_irqs;
};

/// Gives the device's unconnected outputs free lines and its unmapped regions free places. Exits when either
/// has run out.
void platform_bus_link_device(PlatformBusDevice* pbus, SysBusDevice* sbdev);
/// The bus line that output `n` is connected to, or -1.
int platform_bus_get_irqn(PlatformBusDevice* pbus, SysBusDevice* sbdev, int n);
/// The offset in the window of region `n`, or all ones where it is not mapped in the window.
hwaddr platform_bus_get_mmio_addr(PlatformBusDevice* pbus, SysBusDevice* sbdev, int n);

/// What the device-tree bindings of a device assigned from the host need to know of it.
struct PlatformBusAssignedDevice {
    std::string name;                  ///< The host device's.
    std::vector<std::string> compat;   ///< Its compatible strings, in order.
    std::vector<bool> irq_automasked;  ///< For each interrupt output: masked by the host until its end.
};
/// Filled by the device-assignment layer at start-up; false for any device that is not one of its.
extern bool (*platform_bus_assigned_device_info)(SysBusDevice* sbdev, PlatformBusAssignedDevice* info);

/// Writes the bus node "/platform-bus@ADDR" and a node for each dynamic device. `irq_start` is the guest
/// interrupt number of the bus's line 0. Exits on a device that has no binding. The board gives its platform bus
/// the id "platform-bus-device".
void platform_bus_add_all_fdt_nodes(DeviceTree* fdt, const char* intc, hwaddr addr, hwaddr bus_size, int irq_start);

}  // namespace zova
