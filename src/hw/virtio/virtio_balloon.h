// "virtio-balloon-device": memory the guest gives back to the host, its memory statistics, and its hints of free
// pages. The free-page state is shared with the IOThread that takes the hints, under `free_page_lock`; the hint
// queue, as every queue, under the big lock.

#pragma once

#include <array>
#include <cstdint>

#include "base/async/bottom_half.h"
#include "base/async/mutex.h"
#include "base/async/timer.h"
#include "base/vmstate/precopy.h"
#include "hw/virtio/virtio.h"

namespace zova {

struct IOThread;

inline constexpr char TYPE_VIRTIO_BALLOON[] = "virtio-balloon-device";
inline constexpr size_t VIRTIO_BALLOON_S_NR = 10;

enum FreePageHintStatus : uint32_t {
    FREE_PAGE_HINT_S_STOP = 0,
    FREE_PAGE_HINT_S_REQUESTED = 1,
    FREE_PAGE_HINT_S_START = 2,
    FREE_PAGE_HINT_S_DONE = 3,
};

struct VirtioBalloon : VirtIODevice {
    /// Starts and stops hinting around each dirty-bitmap sync of a migration.
    PrecopyNotifier free_page_hint_notify;
    VirtQueue* ivq = nullptr;
    VirtQueue* dvq = nullptr;
    VirtQueue* svq = nullptr;
    VirtQueue* free_page_vq = nullptr;
    VirtQueue* reporting_vq = nullptr;
    uint32_t free_page_hint_status = FREE_PAGE_HINT_S_STOP;
    uint32_t num_pages = 0;
    uint32_t actual = 0;
    uint32_t free_page_hint_cmd_id = 0;
    std::array<uint64_t, VIRTIO_BALLOON_S_NR> stats = {};
    VirtQueueElement* stats_vq_elem = nullptr;
    size_t stats_vq_offset = 0;
    Timer stats_timer;
    bool stats_timer_armed = false;  ///< The timer is set up: polling is on.
    IOThread* iothread = nullptr;
    BottomHalfPtr free_page_bh;
    ZovaMutex free_page_lock;
    ZovaCond free_page_cond;
    bool block_iothread = false;
    /// The element of hints the IOThread has taken and not yet given back; written with the big lock and
    /// `free_page_lock` both held.
    VirtQueueElement* free_page_vq_elem = nullptr;
    /// The device is being unplugged: the IOThread leaves the hints and touches nothing more of its queue. Written
    /// with the big lock and `free_page_lock` both held.
    bool free_page_hint_unplugged = false;
    /// The IOThread is in the hints, under `free_page_lock`. An unplug that finds it there leaves the device to it,
    /// which it lets go of once out.
    bool free_page_hint_running = false;
    int64_t stats_last_update = 0;
    int64_t stats_poll_interval = 0;
    uint32_t host_features = 0;
    bool zova_4_0_config_size = false;
    uint32_t poison_val = 0;
    /// The host has refused the advice that deflated pages come back, and no advice has been taken since: the
    /// refusal is told of once, not for each page.
    bool willneed_refusal_reported = false;
};

inline constexpr ObjectCast<VirtioBalloon> VIRTIO_BALLOON{TYPE_VIRTIO_BALLOON};

/// What the migration tells the balloon of its steps; 0.
int virtio_balloon_free_page_hint_notify(VirtioBalloon* s, int reason);

}  // namespace zova
