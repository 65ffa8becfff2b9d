// "pc-dimm": a memory module backed by a host memory back end, placed in the machine's device-memory window
// with a slot number and a NUMA node. Boards call the three steps from their hot-plug handler: pre-plug before
// the DIMM is realized, plug after it, unplug when it goes. Main loop, big lock held.

#pragma once

#include <cstdint>

#include "machine/device/device.h"

namespace zova {

inline constexpr char TYPE_PC_DIMM[] = "pc-dimm";

struct HostMemoryBackend;
struct Machine;
struct MemoryRegion;

struct PCDIMMDevice : Device {
    uint64_t addr = 0;  ///< 0: chosen at pre-plug.
    uint32_t node = 0;
    int32_t slot = -1;  ///< -1: chosen at pre-plug.
    HostMemoryBackend* hostmem = nullptr;
};

struct PCDIMMDeviceClass : DeviceClass {
    // For subtypes: run in the DIMM's realize, before the back end is taken, and in its unrealize.
    void (*realize)(PCDIMMDevice* dimm, Error** errp) = nullptr;
    void (*unrealize)(PCDIMMDevice* dimm) = nullptr;
};

inline constexpr ObjectCast<PCDIMMDevice> PC_DIMM{TYPE_PC_DIMM};
inline constexpr ClassOf<PCDIMMDeviceClass> PC_DIMM_GET_CLASS{TYPE_PC_DIMM};

/// Checks and takes a slot, then places the DIMM. `legacy_align`, where not null, is the alignment to use.
void pc_dimm_pre_plug(PCDIMMDevice* dimm, Machine* machine, const uint64_t* legacy_align, Error** errp);
void pc_dimm_plug(PCDIMMDevice* dimm, Machine* machine);
void pc_dimm_unplug(PCDIMMDevice* dimm, Machine* machine);

}  // namespace zova
