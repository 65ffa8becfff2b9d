// The IndustryPack bus: a carrier's slots, each holding one module with I/O, ID, interrupt and memory spaces and
// two interrupt lines. The carrier decodes its windows and calls the module's class hooks.

#pragma once

#include <cstdint>
#include <vector>

#include "base/vmstate/vmstate.h"
#include "machine/device/bus.h"
#include "machine/device/device.h"
#include "machine/device/irq.h"

namespace zova {

inline constexpr char TYPE_IPACK_BUS[] = "IndustryPack";
inline constexpr char TYPE_IPACK_DEVICE[] = "ipack-device";

struct IPackCarrierBus : Bus {
    uint8_t n_slots = 0;
    uint8_t free_slot = 0;
    /// Installed on every module's lines: the line number is 0 (INT0) or 1 (INT1), the opaque the module.
    void (*set_irq)(void* module, int n, int level) = nullptr;
};

struct IPackModule : Device {
    int32_t slot = -1;
    int32_t slot_before_load = -1;  ///< What a refused saved state leaves in `slot`.
    std::vector<IRQ*> irq;          ///< INT0 and INT1, made at realize.
};

struct IPackDeviceClass : DeviceClass {
    void (*realize)(IPackModule* dev, Error** errp) = nullptr;
    void (*unrealize)(IPackModule* dev) = nullptr;

    uint16_t (*io_read)(IPackModule* dev, uint8_t addr) = nullptr;
    void (*io_write)(IPackModule* dev, uint8_t addr, uint16_t val) = nullptr;

    uint16_t (*id_read)(IPackModule* dev, uint8_t addr) = nullptr;
    void (*id_write)(IPackModule* dev, uint8_t addr, uint16_t val) = nullptr;

    uint16_t (*int_read)(IPackModule* dev, uint8_t addr) = nullptr;
    void (*int_write)(IPackModule* dev, uint8_t addr, uint16_t val) = nullptr;

    uint16_t (*mem_read16)(IPackModule* dev, uint32_t addr) = nullptr;
    void (*mem_write16)(IPackModule* dev, uint32_t addr, uint16_t val) = nullptr;

    uint8_t (*mem_read8)(IPackModule* dev, uint32_t addr) = nullptr;
    void (*mem_write8)(IPackModule* dev, uint32_t addr, uint8_t val) = nullptr;
};

inline constexpr ObjectCast<IPackCarrierBus> IPACK_BUS{TYPE_IPACK_BUS};
inline constexpr ObjectCast<IPackModule> IPACK_DEVICE{TYPE_IPACK_DEVICE};
inline constexpr ClassCast<IPackDeviceClass> IPACK_DEVICE_CLASS{TYPE_IPACK_DEVICE};
inline constexpr ClassOf<IPackDeviceClass> IPACK_DEVICE_GET_CLASS{TYPE_IPACK_DEVICE};

/// Makes `bus` (storage of `bus_size` bytes) an IndustryPack bus of `n_slots` slots under `parent`.
void ipack_bus_setup(IPackCarrierBus* bus, size_t bus_size, Device* parent, uint8_t n_slots,
                     void (*handler)(void* module, int n, int level));
/// The module in `slot`, or null.
IPackModule* ipack_device_at_slot(IPackCarrierBus* bus, int slot);

/// For modules to embed in their own saved state.
extern const VMStateDescription vmstate_ipack_device;

}  // namespace zova
