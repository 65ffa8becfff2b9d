// What the vhost-user back end's message handling and its virtqueue processing share.

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "host/vhost/libvhost_user.h"
#include "host/vhost/vhost_user_protocol.h"

namespace zova {

// The requests that this back end names in its messages.
constexpr unsigned VHOST_USER_MAX = VHOST_USER_REM_MEM_REG + 1;

constexpr unsigned F_NOTIFY_ON_EMPTY = 24;
constexpr unsigned F_LOG_ALL = 26;
constexpr unsigned F_INDIRECT_DESC = 28;
constexpr unsigned F_EVENT_IDX = 29;
constexpr unsigned F_PROTOCOL_FEATURES = 30;
constexpr unsigned F_VERSION_1 = 32;

constexpr size_t HDR_SIZE = 12;
constexpr uint64_t LOG_PAGE = 4096;
constexpr unsigned INFLIGHT_VERSION = 1;

constexpr uint16_t VRING_DESC_F_NEXT = 1;
constexpr uint16_t VRING_DESC_F_WRITE = 2;
constexpr uint16_t VRING_DESC_F_INDIRECT = 4;
constexpr uint16_t VRING_AVAIL_F_NO_INTERRUPT = 1;
constexpr uint16_t VRING_USED_F_NO_NOTIFY = 1;

struct MsgState {
    uint32_t index;
    uint32_t num;
};

template <class T>
T* vu_payload_as(VhostUserMsgBackend* msg) {
    static_assert(sizeof(T) <= VHOST_USER_BACKEND_PAYLOAD_SIZE);
    return reinterpret_cast<T*>(msg->payload);
}

inline bool vu_feature_bit(uint64_t features, unsigned bit) { return (features >> bit) & 1; }
inline bool vu_has_feature(const VuDev* dev, unsigned bit) { return vu_feature_bit(dev->features, bit); }
inline bool vu_has_protocol_feature(const VuDev* dev, unsigned bit) {
    return vu_feature_bit(dev->protocol_features, bit);
}

inline uint16_t vu_avail_flags(VuVirtq* vq) { return std::atomic_ref<uint16_t>(vq->vring.avail[0]).load(); }
inline uint16_t vu_avail_idx(VuVirtq* vq) {
    vq->shadow_avail_idx = std::atomic_ref<uint16_t>(vq->vring.avail[1]).load(std::memory_order_acquire);
    return vq->shadow_avail_idx;
}
inline uint16_t vu_avail_ring(VuVirtq* vq, unsigned i) {
    return std::atomic_ref<uint16_t>(vq->vring.avail[2 + i]).load();
}
inline uint16_t vu_used_event(VuVirtq* vq) { return vu_avail_ring(vq, vq->vring.num); }

inline uint16_t* vu_used_flags_ptr(VuVirtq* vq) { return reinterpret_cast<uint16_t*>(vq->vring.used); }
inline uint16_t* vu_used_idx_ptr(VuVirtq* vq) { return reinterpret_cast<uint16_t*>(vq->vring.used + 2); }
inline VringUsedElem* vu_used_ring(VuVirtq* vq) { return reinterpret_cast<VringUsedElem*>(vq->vring.used + 4); }
inline uint16_t* vu_avail_event_ptr(VuVirtq* vq) {
    return reinterpret_cast<uint16_t*>(vq->vring.used + 4 + sizeof(VringUsedElem) * vq->vring.num);
}

// ---- Shared between the back end's files ----

void vu_close_fds(VhostUserMsgBackend* vmsg);

/// The region that holds all of [gpa, gpa + len), or null.
VuDevRegion* vu_region_of_range(VuDev* dev, uint64_t addr, uint64_t len, bool zvad);

/// Whether addresses may be translated into the region: it is mapped, and not waiting for postcopy to serve its
/// faults, before which it has no access at all.
inline bool vu_region_usable(const VuDevRegion& r) { return r.mmap_addr && !r.awaiting_faults; }

}  // namespace zova
