// The "memory-device" interface: a device that brings a region of memory for the board to map into its
// device-memory window, and that reports itself in the memory-device listing. The board's hot-plug handler calls
// memory_device_pre_plug before the device is realized, memory_device_plug after, and memory_device_unplug when
// it goes. Main loop, big lock held.

#pragma once

#include <cstdint>
#include <vector>

#include "base/zom/object.h"

namespace zova {

inline constexpr char TYPE_MEMORY_DEVICE[] = "memory-device";

struct Error;
struct Machine;
struct MemoryDeviceInfo;
struct MemoryRegion;

/// Any object that implements the interface.
using MemoryDeviceState = Object;

/// Every slot is required but get_min_alignment.
struct MemoryDeviceClass : InterfaceClass {
    /// The guest physical address where the device's region is to lie; 0 while none is chosen.
    uint64_t (*get_addr)(Object* md) = nullptr;
    void (*set_addr)(Object* md, uint64_t addr, Error** errp) = nullptr;
    /// How much of the region is in use by the guest.
    uint64_t (*get_plugged_size)(Object* md, Error** errp) = nullptr;
    MemoryRegion* (*get_memory_region)(Object* md, Error** errp) = nullptr;
    /// The alignment that the region's address needs beyond the region's own.
    uint64_t (*get_min_alignment)(Object* md) = nullptr;
    void (*fill_device_info)(Object* md, MemoryDeviceInfo* info) = nullptr;
};

inline constexpr ClassCast<MemoryDeviceClass> MEMORY_DEVICE_CLASS{TYPE_MEMORY_DEVICE};
inline constexpr ClassOf<MemoryDeviceClass> MEMORY_DEVICE_GET_CLASS{TYPE_MEMORY_DEVICE};

/// Chooses a free address in the machine's device-memory window and stores it in the device. `legacy_align`,
/// where not null, replaces the alignment that the device and its region ask for.
void memory_device_pre_plug(MemoryDeviceState* md, Machine* ms, const uint64_t* legacy_align, Error** errp);
/// Maps the device's region at its address. The machine must have device memory.
void memory_device_plug(MemoryDeviceState* md, Machine* ms);
void memory_device_unplug(MemoryDeviceState* md, Machine* ms);
/// 0, with `errp` set, where the device has no region.
uint64_t memory_device_get_region_size(MemoryDeviceState* md, Error** errp);

/// The realized memory devices, by ascending address.
std::vector<MemoryDeviceInfo> zmp_memory_device_list();
/// What the realized memory devices add to the guest's memory.
uint64_t get_plugged_memory_size();

}  // namespace zova
