// What the virtio device core needs of the rings beyond the public virtqueue calls: their indices as the guest
// left them, the release of their memory caches, and the elements that saved state brings back. Under the lock
// of the device's queues, as the rest of virtio.h.

#pragma once

#include <cstddef>
#include <cstdint>

#include "hw/virtio/virtio.h"

namespace zova {

/// The avail ring's index, which also becomes the queue's shadow of it.
uint16_t virtqueue_avail_idx(VirtQueue* vq);
uint16_t virtqueue_used_idx_in_ring(VirtQueue* vq);
/// The caches go after a grace period, as a walk may still read through them.
void virtqueue_drop_caches(VirtQueue* vq);
/// Forgets the rings' addresses and positions, as a reset of the queue does.
void virtqueue_reset_slot(VirtQueue* vq);
/// An element of `size` bytes, the caller's record first, with room for the given numbers of buffers.
VirtQueueElement* virtqueue_alloc_element(size_t size, unsigned out_num, unsigned in_num);

}  // namespace zova
