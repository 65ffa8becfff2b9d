// What the virtio device core shares with the code of its bus: the trace of a queue's notification, the started
// flag and the way from a device to its bus. Under the same locks as the rest of virtio.h.

#pragma once

#include "base/trace/trace.h"
#include "hw/virtio/virtio.h"

namespace zova {

ZOVA_TRACE_EVENT(virtio_queue_notify, "vdev %p n %d vq %p");

/// Records whether the driver started the device, where the device keeps that apart from its status; a start
/// also ends the wait for the first kick.
void virtio_set_started(VirtIODevice* vdev, bool started);

/// The bus that carries the device.
inline VirtioBus* virtio_bus_of(VirtIODevice* vdev) { return static_cast<VirtioBus*>(vdev->parent_bus); }

}  // namespace zova
