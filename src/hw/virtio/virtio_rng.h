// "virtio-rng-device": the entropy device, which its PCI proxy embeds.

#pragma once

#include <cstdint>

#include "base/async/timer.h"
#include "hw/virtio/virtio.h"

namespace zova {

struct RngBackend;
struct VMStateChangeEntry;

inline constexpr char TYPE_VIRTIO_RNG[] = "virtio-rng-device";
inline constexpr uint64_t MAX_BYTES_LIMIT = INT64_MAX;

struct VirtioRng : VirtIODevice {
    VirtQueue* vq = nullptr;
    Object* rng_link = nullptr;  ///< The "rng" property.
    uint64_t max_bytes = MAX_BYTES_LIMIT;
    uint32_t period_ms = 1 << 16;
    RngBackend* rng = nullptr;
    int64_t quota_remaining = 0;
    Timer rate_limit_timer;
    bool activate_timer = true;
    bool request_pending = false;  ///< The back end owes an answer.
    VMStateChangeEntry* vmstate = nullptr;
};

inline constexpr ObjectCast<VirtioRng> VIRTIO_RNG{TYPE_VIRTIO_RNG};

}  // namespace zova
