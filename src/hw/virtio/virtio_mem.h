// "virtio-mem": memory that the guest plugs and unplugs in blocks inside a region backed by a memory backend,
// towards the size the host requests. "virtio-mem-pci" embeds it. Main loop, big lock held.

#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include "base/util/notifier.h"
#include "hw/virtio/virtio.h"
#include "machine/memory/ram_discard_manager.h"
#include "schema/machine_fwd.h"

namespace zova {

inline constexpr const char* TYPE_VIRTIO_MEM = "virtio-mem";

struct HostMemoryBackend;
struct VirtioMEMDeviceInfo;

struct VirtioMEM : VirtIODevice {
    VirtQueue* vq = nullptr;
    int64_t bitmap_size = 0;
    std::vector<uint64_t> bitmap;   ///< Bit i set: block i is plugged.
    Object* memdev_link = nullptr;  ///< The "memdev" property.
    HostMemoryBackend* memdev = nullptr;
    uint32_t node = 0;
    uint64_t addr = 0;
    uint64_t usable_region_size = 0;
    uint64_t size = 0;
    uint64_t requested_size = 0;
    uint64_t block_size = 0;
    OnOffAuto unplugged_inaccessible{};
    bool prealloc = false;
    NotifierList size_change_notifiers;
    std::list<RamDiscardListener*> rdl_list;  ///< Newest first.
    bool prealloc_warned = false;
};

struct VirtioMEMClass : VirtioDeviceClass {
    void (*fill_device_info)(const VirtioMEM* vmem, VirtioMEMDeviceInfo* vi) = nullptr;
    MemoryRegion* (*get_memory_region)(VirtioMEM* vmem, Error** errp) = nullptr;
    void (*add_size_change_notifier)(VirtioMEM* vmem, Notifier* notifier) = nullptr;
    void (*remove_size_change_notifier)(VirtioMEM* vmem, Notifier* notifier) = nullptr;
};

inline constexpr ObjectCast<VirtioMEM> VIRTIO_MEM{TYPE_VIRTIO_MEM};
inline constexpr ClassOf<VirtioMEMClass> VIRTIO_MEM_GET_CLASS{TYPE_VIRTIO_MEM};
inline constexpr ClassCast<VirtioMEMClass> VIRTIO_MEM_CLASS{TYPE_VIRTIO_MEM};

}  // namespace zova
