// What a class's realize adds to its device, noted as it runs, so that an unrealize can take away what the class's
// own unrealize leaves and the next realize can make it afresh, mapped and wired as before.

#pragma once

#include <string>
#include <vector>

#include "machine/device/gpio.h"
#include "machine/device/sysbus.h"

namespace zova {

struct MemoryRegion;

struct RealizeRecord {
    /// A property that the realize added, and the object it holds when it is a child. Each is looked up by its
    /// name before it is touched, since the class's unrealize may have deleted it and freed what it held.
    struct Added {
        std::string name;
        const Object* child = nullptr;
    };

    bool recording = false;
    std::vector<std::string> before;  ///< The device's own properties as the realize began, while it runs.
    std::vector<Added> added;
    /// The devices on the buses among them as the realize ended, other than its parts, which it made itself and
    /// makes again. Held until the buses go, so that no device made later takes the place of one.
    std::vector<Ref<Object>> made_plugged;
    /// Parts made before the realize, unrealized and on no bus then, for the realize to plug in and realize: the
    /// devices below the device, by their path from it, that are not below another device.
    std::vector<Added> idle_parts;
    /// Those that the realize realized or plugged in, which the unrealize returns to how they were.
    std::vector<Added> parts;
    /// The input clocks of the idle parts that had no source, by the part's name and the clock's.
    std::vector<std::pair<std::string, std::string>> unfed_clocks;
    /// What the realize mapped into regions of the device's.
    struct Mapping {
        MemoryRegion* container = nullptr;
        const MemoryRegion* subregion = nullptr;
    };
    std::vector<Mapping> mappings;
    /// Regions without a name that the realize made inside the device's record, which no class can free.
    std::vector<MemoryRegion*> unnamed_regions;
    std::vector<GPIOCount> gpios;
    size_t clocks = 0;
    int num_mmio = 0;
    int num_pio = 0;

    /// What the last unrealize took away, to be put back where the next realize declares it again.
    std::vector<SysBusPlacement> placements;
    /// Where boards or chips had put the regions of those slots into memory of their own, as the unrealize began.
    std::vector<SysBusPlacement> outside;
    std::vector<GPIOConnection> connections;
    /// The inputs it took away, which senders still hold: the next realize declares them again.
    std::vector<GPIOInputs> inputs;
};

// For the device core, around the class's realize and after its unrealize.

void realize_record_begin(Device* dev);
void realize_record_end(Device* dev);
/// After a realize that succeeded: maps and connects what the last unrealize took away as it was.
void realize_record_restore(Device* dev);
/// As an unrealize begins, before the class's unrealize may free them: takes the regions of the slots that the
/// realize declared out of the memory of others, such as a chip's container, noting where they were.
void realize_record_unmap_outside(Device* dev);
/// After the class's unrealize, or a realize that failed: releases what the realize added and is still there.
void realize_record_release(Device* dev);

/// Whether the device's unrealize would delete devices plugged into a bus that its realize made, which are neither
/// its own parts nor made by the realize: the bus goes with the unrealize, and they and what was set on them with it.
bool realize_record_drops_plugged(Device* dev);

/// Whether unrealizing the object, a device or a bus, would take down a device whose class is realized for good, or
/// one that would delete devices plugged into a bus it made: the object itself, one of its parts, or a device on one
/// of its buses.
bool zdev_cannot_be_unrealized(Object* obj);

/// For the memory layer: `subregion` is being mapped into `container`, whose owner is `owner`.
void zdev_note_mapping(Device* owner, MemoryRegion* container, const MemoryRegion* subregion);

}  // namespace zova
