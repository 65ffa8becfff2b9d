// "vhost-user-gpu": the virtio GPU whose queues a vhost-user back end serves, and its display socket.

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "host/chardev/char_fe.h"
#include "hw/display/virtio_gpu.h"
#include "hw/virtio/vhost_user_backend.h"

namespace zova {

inline constexpr char TYPE_VHOST_USER_GPU[] = "vhost-user-gpu";

/// The message from the back end that is coming in. The display socket is read as its bytes arrive, so a back end
/// that stops in the middle of a message holds only its own display, never the main loop.
struct VhostUserGpuIncoming {
    uint32_t header[3] = {};  ///< Request, flags and payload size.
    size_t header_got = 0;
    std::unique_ptr<uint8_t[]> payload;
    size_t payload_got = 0;
};

struct VhostUserGpu : VirtioGpuBase {
    VhostUserBackend* vhost = nullptr;
    /// The device's end of the display socket, or -1.
    int vhost_gpu_fd = -1;
    CharFrontEnd vhost_chr;
    VhostUserGpuIncoming incoming;
    /// What the display socket did not take yet of the replies. Nothing more is read until it is gone, so a back end
    /// that does not read its replies makes the device hold one at most, and never wait on it.
    std::vector<uint8_t> outgoing;
    /// A console is GL-blocked: nothing is read until the release.
    bool gl_paused = false;
    ZovaDmaBuf dmabuf[VIRTIO_GPU_MAX_SCANOUTS];
    /// A GL update went to a console; the back end waits for its release.
    bool backend_blocked = false;
    /// Whether a GL update has been refused for a console without GL: that is said once, since a back end sends
    /// one for each frame the guest shows.
    bool gl_missing_reported = false;
    /// The last read of the back end's configuration failed and was reported: the guest can read it again and
    /// again, and a failure is told of once until a read succeeds.
    bool config_failure_reported = false;
    /// The kinds of bad message from the back end that have been told of. A back end can send them as fast as it
    /// likes, so each kind is told of once in the device's life.
    struct {
        bool too_short = false;
        bool scanout_size = false;
        bool update_size = false;
        bool dmabuf_scanout = false;
        bool dmabuf_update = false;
        bool unhandled = false;
        bool config_change = false;
    } backend_faults_reported;
};

inline constexpr ObjectCast<VhostUserGpu> VHOST_USER_GPU{TYPE_VHOST_USER_GPU};

}  // namespace zova
