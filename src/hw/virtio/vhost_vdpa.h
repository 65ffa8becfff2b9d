// The vhost-vdpa back end's state: one per vhost group of a vDPA device, made by the network back end that
// opened the device. Main thread, under the global lock.

#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "hw/virtio/vhost.h"
#include "hw/virtio/vhost_iova_tree.h"
#include "hw/virtio/vhost_shadow_virtqueue.h"
#include "hw/virtio/virtio.h"

namespace zova {

struct VhostVdpa;

struct VhostVdpaListener : MemoryListener {
    VhostVdpa* v = nullptr;
};

struct VhostVdpaHostNotifier {
    std::unique_ptr<MemoryRegion> mr;
    void* addr = nullptr;
};

struct VhostVdpa {
    int device_fd = -1;
    /// The group's position among the device's groups; group 0 makes the device-wide requests.
    int index = 0;
    uint32_t msg_type = 0;
    bool iotlb_batch_begin_sent = false;
    VhostVdpaListener listener;
    bool listener_registered = false;
    struct {
        uint64_t first = 0;
        uint64_t last = ~uint64_t(0);
    } iova_range;
    uint64_t acked_features = 0;
    bool shadow_vqs_enabled = false;
    /// Where guest memory and the shadow rings sit in the device's address space; owned by the network back end.
    VhostIOVATree* iova_tree = nullptr;
    /// One per queue of the group, while shadow virtqueues are used.
    std::vector<std::unique_ptr<VhostShadowVirtqueue>> shadow_vqs;
    const VhostShadowVirtqueueOps* shadow_vq_ops = nullptr;
    void* shadow_vq_ops_opaque = nullptr;
    VhostDev* dev = nullptr;
    VhostVdpaHostNotifier notifier[VIRTIO_QUEUE_MAX];
};

extern const VhostOps vdpa_ops;

/// Places host memory in the device's I/O address space, or takes it away. 0 or -EIO.
int vhost_vdpa_dma_map(VhostVdpa* v, uint64_t iova, uint64_t size, void* vaddr, bool readonly);
int vhost_vdpa_dma_unmap(VhostVdpa* v, uint64_t iova, uint64_t size);

}  // namespace zova
