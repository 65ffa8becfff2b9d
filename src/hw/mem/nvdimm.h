// "nvdimm": a DIMM whose back end also holds a namespace label area at its end. The guest sees the rest,
// aligned down to the back end's alignment, as persistent memory. The label area is read and written for the
// guest by the firmware interface, which checks each request against the label size first.

#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/util/uuid.h"
#include "hw/mem/pc_dimm.h"
#include "machine/memory/memory_region.h"

namespace zova {

inline constexpr char TYPE_NVDIMM[] = "nvdimm";
inline constexpr uint64_t MIN_NAMESPACE_LABEL_SIZE = 128 * 1024;

struct NVDIMMDevice : PCDIMMDevice {
    uint64_t label_size = 0;
    uint8_t* label_data = nullptr;  ///< In the back end's memory.
    MemoryRegion nvdimm_mr;         ///< What the guest sees; made once.
    bool nvdimm_mr_ready = false;
    bool unarmed = false;
    ZovaUUID uuid;
};

struct NVDIMMClass : PCDIMMDeviceClass {
    /// `offset` + size of `buf` must lie inside the label area.
    void (*read_label_data)(NVDIMMDevice* nvdimm, std::span<uint8_t> buf, uint64_t offset) = nullptr;
    void (*write_label_data)(NVDIMMDevice* nvdimm, std::span<const uint8_t> buf, uint64_t offset) = nullptr;
    // For subtypes.
    void (*realize)(NVDIMMDevice* nvdimm, Error** errp) = nullptr;
    void (*unrealize)(NVDIMMDevice* nvdimm) = nullptr;
};

inline constexpr ObjectCast<NVDIMMDevice> NVDIMM{TYPE_NVDIMM};
inline constexpr ClassOf<NVDIMMClass> NVDIMM_GET_CLASS{TYPE_NVDIMM};

/// Every "nvdimm" below the machine, depth first, each before its children. The devices stay the tree's.
std::vector<NVDIMMDevice*> nvdimm_list_devices();

}  // namespace zova
