// Shadow virtqueues: a split ring in this process's memory that a vDPA device uses in place of the guest's.
// Guest requests are taken from the guest ring, their buffers translated to device I/O addresses and posted
// here; buffers the device uses go back to the guest ring. Main thread, under the global lock.

#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/async/event_notifier.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/host_memory.h"
#include "hw/virtio/vhost.h"
#include "hw/virtio/vhost_iova_tree.h"
#include "hw/virtio/virtio.h"

namespace zova {

struct VhostShadowVirtqueue;

struct VhostShadowVirtqueueOps {
    /// Takes a guest element in place of posting it as it stands: 0, -ENOSPC to keep it waiting for room, or
    /// another negative errno to drop it.
    int (*avail_handler)(VhostShadowVirtqueue* svq, VirtQueueElement* elem, void* opaque) = nullptr;
};

struct SVQDescState {
    VirtQueueElement* elem = nullptr;
    /// The length of the chain that starts here; 0 when the descriptor is free.
    unsigned ndescs = 0;
};

/// The ring as the device sees it, all little-endian.
struct VringDesc {
    le64 addr;
    le32 len;
    le16 flags;
    le16 next;
};
static_assert(sizeof(VringDesc) == 16);

struct VringUsedElem {
    le32 id;
    le32 len;
};
static_assert(sizeof(VringUsedElem) == 8);

struct VhostShadowVirtqueue {
    struct {
        unsigned num = 0;
        VringDesc* desc = nullptr;
        uint8_t* avail = nullptr;  ///< flags, index, ring[num], used_event
        uint8_t* used = nullptr;   ///< flags, index, {id, len}[num], avail_event
    } vring;
    AlignedBuffer driver_area;
    AlignedBuffer device_area;
    EventNotifier hdev_kick;
    EventNotifier hdev_call;
    /// The guest queue's host notifier, borrowed; -1 when unbound.
    int svq_kick = -1;
    /// The guest queue's guest notifier, borrowed: signalling it does nothing while it is unbound.
    EventNotifier svq_call;
    VirtQueue* vq = nullptr;
    VirtIODevice* vdev = nullptr;
    const VhostIOVATree* iova_tree = nullptr;
    std::vector<SVQDescState> desc_state;
    VirtQueueElement* next_guest_avail_elem = nullptr;
    std::vector<uint16_t> desc_next;
    const VhostShadowVirtqueueOps* ops = nullptr;
    void* ops_opaque = nullptr;
    uint16_t shadow_avail_idx = 0;
    uint16_t free_head = 0;
    uint16_t shadow_used_idx = 0;
    uint16_t last_used_idx = 0;
    /// Descriptors not in any chain posted to the device.
    unsigned num_free = 0;

    VhostShadowVirtqueue() = default;
    VhostShadowVirtqueue(const VhostShadowVirtqueue&) = delete;
    VhostShadowVirtqueue& operator=(const VhostShadowVirtqueue&) = delete;
    ~VhostShadowVirtqueue();
};

bool vhost_svq_valid_features(uint64_t features, Error** errp);

/// Null, with the error reported, when a notifier cannot be made.
std::unique_ptr<VhostShadowVirtqueue> vhost_svq_new(const VhostIOVATree* iova_tree, const VhostShadowVirtqueueOps* ops,
                                                    void* ops_opaque);
void vhost_svq_free(std::unique_ptr<VhostShadowVirtqueue> svq);

void vhost_svq_set_svq_kick_fd(VhostShadowVirtqueue* svq, int svq_kick_fd);
void vhost_svq_set_svq_call_fd(VhostShadowVirtqueue* svq, int call_fd);

void vhost_svq_start(VhostShadowVirtqueue* svq, VirtIODevice* vdev, VirtQueue* vq);
void vhost_svq_stop(VhostShadowVirtqueue* svq);

/// Host addresses of the three ring parts; the index and flags are the caller's.
void vhost_svq_get_vring_addr(const VhostShadowVirtqueue* svq, vhost_vring_addr* addr);
size_t vhost_svq_driver_area_size(const VhostShadowVirtqueue* svq);
size_t vhost_svq_device_area_size(const VhostShadowVirtqueue* svq);

/// Posts a chain of out then in segments for `elem`: 0, -ENOSPC or -EINVAL.
int vhost_svq_add(VhostShadowVirtqueue* svq, const iovec* out_sg, size_t out_num, const iovec* in_sg, size_t in_num,
                  VirtQueueElement* elem);
void vhost_svq_push_elem(VhostShadowVirtqueue* svq, const VirtQueueElement* elem, uint32_t len);
/// Waits for the device to use a buffer and returns its length, or 0 after ten seconds or for a bad entry.
size_t vhost_svq_poll(VhostShadowVirtqueue* svq);

}  // namespace zova
