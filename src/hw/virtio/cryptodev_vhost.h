// The hand-over of a virtio crypto device's data queues to an external process: one vhost device per queue of
// a "cryptodev-vhost-user" back end, and the start, stop, mask and pending operations the device calls.

#pragma once

#include <cstdint>

#include "hw/virtio/vhost.h"

namespace zova {

struct CryptodevBackend;
struct CryptodevBackendClient;
struct VirtIODevice;

inline constexpr char TYPE_CRYPTODEV_BACKEND_VHOST_USER[] = "cryptodev-vhost-user";

/// One queue's vhost device, with its single virtqueue.
struct CryptodevBackendVhost {
    VhostDev dev;
    VhostVirtqueue vqs[1];
    int backend = -1;  ///< The back-end kind, or -1.
    CryptodevBackendClient* cc = nullptr;
};

struct CryptodevBackendVhostOptions {
    VhostBackendType backend_type{};
    void* opaque = nullptr;  ///< The connection state of the back-end kind.
    CryptodevBackendClient* cc = nullptr;
};

/// Null, with the error reported, when the vhost device cannot be made.
CryptodevBackendVhost* cryptodev_vhost_init(const CryptodevBackendVhostOptions& options);
void cryptodev_vhost_cleanup(CryptodevBackendVhost* crypto);
uint64_t cryptodev_vhost_get_max_queues(const CryptodevBackendVhost* crypto);

/// The queue's vhost record when the client is a vhost-user client, else null.
CryptodevBackendVhost* cryptodev_get_vhost(CryptodevBackendClient* cc, CryptodevBackend* b, uint16_t queue);
/// Defined by the vhost-user back end.
CryptodevBackendVhost* cryptodev_vhost_user_get_vhost(CryptodevBackendClient* cc, CryptodevBackend* b, uint16_t queue);

/// 0 or a negative errno; on failure nothing is left started.
int cryptodev_vhost_start(VirtIODevice* dev, int total_queues);
void cryptodev_vhost_stop(VirtIODevice* dev, int total_queues);
void cryptodev_vhost_virtqueue_mask(VirtIODevice* dev, int queue, int idx, bool mask);
bool cryptodev_vhost_virtqueue_pending(VirtIODevice* dev, int queue, int idx);

}  // namespace zova
