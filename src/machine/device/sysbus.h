// Memory-mapped devices on the main system bus. A device declares its regions and interrupt outputs, and the
// board maps and connects them.

#pragma once

#include <array>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>

#include "machine/device/device.h"
#include "machine/memory/memory_region.h"

namespace zova {

inline constexpr char TYPE_SYSTEM_BUS[] = "System";
inline constexpr char TYPE_SYS_BUS_DEVICE[] = "sys-bus-device";
/// The list of GPIO outputs that holds the interrupts.
inline constexpr char SYSBUS_DEVICE_GPIO_IRQ[] = "sysbus-irq";

inline constexpr int ZDEV_MAX_MMIO = 32;
inline constexpr int ZDEV_MAX_PIO = 32;
inline constexpr hwaddr SYSBUS_UNMAPPED = ~hwaddr{0};

struct SysBusDevice : Device {
    struct MmioSlot {
        hwaddr addr = 0;
        MemoryRegion* memory = nullptr;
        std::optional<int> priority;  ///< Where it is mapped so as to overlap its siblings.
    };

    int num_mmio = 0;
    std::array<MmioSlot, ZDEV_MAX_MMIO> mmio;
    int num_pio = 0;
    std::array<uint32_t, ZDEV_MAX_PIO> pio = {};
};

struct SysBusDeviceClass : DeviceClass {
    /// The unit address in the firmware path, where it is not that of the first region; empty for none.
    std::string (*explicit_ofw_unit_address)(SysBusDevice* dev) = nullptr;
    /// Runs after an interrupt output has been connected.
    void (*connect_irq_notifier)(SysBusDevice* dev, IRQ* irq) = nullptr;
};

inline constexpr ObjectCast<SysBusDevice> SYS_BUS_DEVICE{TYPE_SYS_BUS_DEVICE};
inline constexpr ClassOf<SysBusDeviceClass> SYS_BUS_DEVICE_GET_CLASS{TYPE_SYS_BUS_DEVICE};

// For the device: each call declares the next region, output or port numbers.

void sysbus_init_mmio(SysBusDevice* dev, MemoryRegion* memory);
void sysbus_init_irq(SysBusDevice* dev, IRQ** pin);
void sysbus_init_ioports(SysBusDevice* dev, uint32_t first_port, uint32_t count);
/// Makes the interrupt outputs of `inner` the device's own.
void sysbus_pass_irq(SysBusDevice* dev, SysBusDevice* inner);

// For the board.

Bus* sysbus_get_default();

/// The caller holds the first reference, and usually hands it over with sysbus_realize_and_unref.
inline SysBusDevice* sysbus_new(std::string_view type_name) { return zdev_new<SysBusDevice>(type_name); }

bool sysbus_realize(SysBusDevice* dev, Error** errp);
bool sysbus_realize_and_unref(SysBusDevice* dev, Error** errp);

/// Creates and realizes a device, or exits. Maps its first region unless `addr` is SYSBUS_UNMAPPED, and connects
/// its outputs to `irqs`, up to the first that is null.
SysBusDevice* sysbus_create_varargs(std::string_view type_name, hwaddr addr, std::initializer_list<IRQ*> irqs);

inline SysBusDevice* sysbus_create_simple(std::string_view type_name, hwaddr addr, IRQ* irq = nullptr) {
    return sysbus_create_varargs(type_name, addr, {irq});
}

bool sysbus_has_mmio(const SysBusDevice* dev, int n);
MemoryRegion* sysbus_mmio_get_region(SysBusDevice* dev, int n);
/// Maps region `n` into system memory, or moves it there.
void sysbus_mmio_map(SysBusDevice* dev, int n, hwaddr addr);
void sysbus_mmio_map_overlap(SysBusDevice* dev, int n, hwaddr addr, int priority);
void sysbus_mmio_unmap(SysBusDevice* dev, int n);

bool sysbus_has_irq(SysBusDevice* dev, int n);
void sysbus_connect_irq(SysBusDevice* dev, int n, IRQ* irq);
IRQ* sysbus_get_connected_irq(SysBusDevice* dev, int n);
bool sysbus_is_irq_connected(SysBusDevice* dev, int n);

/// Maps a region into the system's I/O space.
void sysbus_add_io(SysBusDevice* dev, hwaddr addr, MemoryRegion* memory);
MemoryRegion* sysbus_address_space(SysBusDevice* dev);

/// Where a slot was mapped, for a realize that declares it again: by the slot's own mapping, or, when `container`
/// is set, by whoever put its region into that container, whose owner is held so that it stays.
struct SysBusPlacement {
    hwaddr addr = SYSBUS_UNMAPPED;
    std::optional<int> priority;
    MemoryRegion* container = nullptr;
    Ref<Object> container_owner;
};

/// For the device core, as a device is unrealized: takes back the slots from `first_mmio` and `first_pio` on,
/// which its realize declared, and returns where their regions were mapped. A region for which `remade` holds is
/// one that the realize made, which the class has freed or the device core releases: it is not touched. The
/// others are unmapped, since the next realize declares and maps them again.
std::vector<SysBusPlacement> sysbus_take_back_slots(SysBusDevice* dev, int first_mmio, int first_pio,
                                                    Callback<bool(const MemoryRegion*)> remade);
/// Maps the slots from `first` on where `placements` says they were.
void sysbus_place_again(SysBusDevice* dev, int first, std::span<const SysBusPlacement> placements);

/// Visits the system-bus devices that the user has created.
void foreach_dynamic_sysbus_device(Callback<void(SysBusDevice*)> visit);

}  // namespace zova
