// "vhost-user-backend": a vhost-user connection that a virtio device hands its queues to. The owning device
// creates it, sets "chardev" to the id of the socket character device, initialises it for its queues at realize
// and starts and stops it with its driver. Main loop, big lock.

#pragma once

#include <cstddef>

#include <memory>
#include <string>

#include "base/zom/object.h"
#include "host/chardev/char_fe.h"
#include "host/vhost/vhost_user_state.h"
#include "hw/virtio/vhost.h"

namespace zova {

struct VirtIODevice;

inline constexpr char TYPE_VHOST_USER_BACKEND[] = "vhost-user-backend";

struct VhostUserBackend : Object {
    std::string chr_name;
    CharFrontEnd chr;
    VhostUserState vhost_user;
    VhostDev dev;
    std::unique_ptr<VhostVirtqueue[]> vqs;
    VirtIODevice* vdev = nullptr;
    bool started = false;
};

inline constexpr ObjectCast<VhostUserBackend> VHOST_USER_BACKEND{TYPE_VHOST_USER_BACKEND};

/// The back end whose vhost device `dev` is.
inline VhostUserBackend* vhost_user_backend_of(VhostDev* dev) {
    return reinterpret_cast<VhostUserBackend*>(reinterpret_cast<char*>(dev) - offsetof(VhostUserBackend, dev));
}

/// Connects and initialises the vhost device for `nvqs` queues of `vdev`. 0, or -1 with the error set.
int vhost_user_backend_dev_init(VhostUserBackend* b, VirtIODevice* vdev, unsigned nvqs, Error** errp);
/// Takes back what `vhost_user_backend_dev_init` did, for a device whose realize failed after it; the object can
/// then be initialised again. Does nothing when it serves no device.
void vhost_user_backend_dev_cleanup(VhostUserBackend* b);
/// Notifiers, features and the device; failures are reported.
void vhost_user_backend_start(VhostUserBackend* b);
void vhost_user_backend_stop(VhostUserBackend* b);

}  // namespace zova
