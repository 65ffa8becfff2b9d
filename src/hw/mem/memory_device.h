// The "memory-device" interface: a device that brings a region of memory for the board to map into its
// device-memory window, and that reports itself in the memory-device listing. Main loop, big lock held.

#pragma once

#include <cstdint>

#include "base/zom/object.h"

namespace zova {

inline constexpr char TYPE_MEMORY_DEVICE[] = "memory-device";

struct Error;
struct MemoryDeviceInfo;
struct MemoryRegion;

/// Every slot is required.
struct MemoryDeviceClass : InterfaceClass {
    /// The guest physical address where the device's region is to lie.
    uint64_t (*get_addr)(Object* md) = nullptr;
    void (*set_addr)(Object* md, uint64_t addr, Error** errp) = nullptr;
    /// How much of the region is in use by the guest.
    uint64_t (*get_plugged_size)(Object* md, Error** errp) = nullptr;
    MemoryRegion* (*get_memory_region)(Object* md, Error** errp) = nullptr;
    /// The alignment that the region's address needs beyond the page size.
    uint64_t (*get_min_alignment)(Object* md) = nullptr;
    void (*fill_device_info)(Object* md, MemoryDeviceInfo* info) = nullptr;
};

inline constexpr ClassCast<MemoryDeviceClass> MEMORY_DEVICE_CLASS{TYPE_MEMORY_DEVICE};
inline constexpr ClassOf<MemoryDeviceClass> MEMORY_DEVICE_GET_CLASS{TYPE_MEMORY_DEVICE};

}  // namespace zova
