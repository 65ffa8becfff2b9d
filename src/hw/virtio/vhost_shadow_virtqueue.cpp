// Shadow virtqueues: the relay between a guest ring and the split ring a vDPA device uses.

#include "hw/virtio/vhost_shadow_virtqueue.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <span>
#include <utility>

#include <unistd.h>

#include "base/async/clock.h"
#include "base/async/main_loop.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/iovec.h"
#include "base/util/log.h"

namespace zova {

namespace {

constexpr unsigned VIRTIO_TRANSPORT_F_START = 28;
constexpr unsigned VIRTIO_TRANSPORT_F_END = 41;
constexpr int64_t POLL_TIMEOUT_US = 10'000'000;

// The ring words live in memory the device writes too: every access goes through these.
uint16_t ring_load16(const uint8_t* p) { return load_le<uint16_t>(p); }
void ring_store16(uint8_t* p, uint16_t v) { store_le<uint16_t>(p, v); }

uint8_t* avail_flags(VhostShadowVirtqueue* svq) { return svq->vring.avail; }
uint8_t* avail_idx(VhostShadowVirtqueue* svq) { return svq->vring.avail + 2; }
uint8_t* avail_ring(VhostShadowVirtqueue* svq, unsigned i) { return svq->vring.avail + 4 + 2 * i; }
uint8_t* used_event(VhostShadowVirtqueue* svq) { return svq->vring.avail + 4 + 2 * svq->vring.num; }
uint8_t* used_flags(VhostShadowVirtqueue* svq) { return svq->vring.used; }
uint8_t* used_idx(VhostShadowVirtqueue* svq) { return svq->vring.used + 2; }
uint8_t* used_elem(VhostShadowVirtqueue* svq, unsigned i) { return svq->vring.used + 4 + 8 * i; }
uint8_t* avail_event(VhostShadowVirtqueue* svq) { return svq->vring.used + 4 + 8 * svq->vring.num; }

size_t round_to_page(size_t size) {
    const size_t page = zova_real_host_page_size();
    return (size + page - 1) & ~(page - 1);
}

bool has_event_idx(const VhostShadowVirtqueue* svq) {
    return svq->vdev && virtio_vdev_has_feature(svq->vdev, VIRTIO_RING_F_EVENT_IDX);
}

const char* device_name(const VhostShadowVirtqueue* svq) { return svq->vdev ? svq->vdev->name.c_str() : "?"; }

bool translate_addr(const VhostShadowVirtqueue* svq, uint64_t* addrs, const iovec* iovec, size_t num) {
    for (size_t i = 0; i < num; i++) {
        const auto base = reinterpret_cast<uint64_t>(iovec[i].iov_base);
        const uint64_t len = iovec[i].iov_len;
        // The mapping that holds the buffer's first byte; one that the buffer only runs into from below would give
        // it a device address under its own.
        const DMAMap needle{.translated_addr = base, .size = 0};
        const DMAMap* map = svq->iova_tree ? vhost_iova_tree_find_iova(svq->iova_tree, needle) : nullptr;
        if (!map) {
            log_guest_error("Invalid address 0x%lx given by guest", static_cast<unsigned long>(base));
            return false;
        }
        const uint64_t off = base - map->translated_addr;
        addrs[i] = map->iova + off;
        uint64_t last = 0;
        if (len && (__builtin_add_overflow(base, len - 1, &last) || last > map->translated_addr + map->size)) {
            log_guest_error("Guest buffer expands over iova range");
            return false;
        }
    }
    return true;
}

// Writes a run of descriptors from the free list; the chain goes on after them when `more_descs`.
void vhost_svq_vring_write_descs(VhostShadowVirtqueue* svq, const uint64_t* addrs, const iovec* iovec, size_t num,
                                 bool more_descs, bool write) {
    if (num == 0) {
        return;  // A chain of one direction only: the free list stays where the other run left it.
    }
    uint16_t i = svq->free_head;
    uint16_t last = i;
    for (size_t n = 0; n < num; n++) {
        VringDesc& d = svq->vring.desc[i];
        uint16_t flags = write ? VRING_DESC_F_WRITE : 0;
        const bool chained = more_descs || n + 1 != num;
        if (chained) {
            flags |= VRING_DESC_F_NEXT;
        }
        const VringDesc desc{addrs[n], uint32_t(iovec[n].iov_len), flags, uint16_t(chained ? svq->desc_next[i] : 0)};
        memcpy(&d, &desc, sizeof(desc));
        last = i;
        i = svq->desc_next[i];
    }
    svq->free_head = svq->desc_next[last];
}

void vhost_svq_kick(VhostShadowVirtqueue* svq) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    bool needs_kick;
    if (has_event_idx(svq)) {
        const uint16_t event = ring_load16(avail_event(svq));
        needs_kick = uint16_t(svq->shadow_avail_idx - event) == 1;
    } else {
        needs_kick = !(ring_load16(used_flags(svq)) & VRING_USED_F_NO_NOTIFY);
    }
    if (needs_kick) {
        (void)event_notifier_signal(&svq->hdev_kick);
    }
}

bool vhost_svq_more_used(VhostShadowVirtqueue* svq) {
    if (svq->last_used_idx != svq->shadow_used_idx) {
        return true;
    }
    svq->shadow_used_idx = ring_load16(used_idx(svq));
    return svq->last_used_idx != svq->shadow_used_idx;
}

void vhost_svq_disable_notification(VhostShadowVirtqueue* svq) {
    if (!has_event_idx(svq)) {
        ring_store16(avail_flags(svq), ring_load16(avail_flags(svq)) | VRING_AVAIL_F_NO_INTERRUPT);
    }
}

// Returns whether used buffers arrived meanwhile.
bool vhost_svq_enable_notification(VhostShadowVirtqueue* svq) {
    if (has_event_idx(svq)) {
        ring_store16(used_event(svq), svq->shadow_used_idx);
    } else {
        ring_store16(avail_flags(svq), ring_load16(avail_flags(svq)) & ~VRING_AVAIL_F_NO_INTERRUPT);
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return ring_load16(used_idx(svq)) != svq->shadow_used_idx;
}

uint16_t vhost_svq_last_desc_of_chain(const VhostShadowVirtqueue* svq, uint16_t num, uint16_t i) {
    for (uint16_t n = 1; n < num; n++) {
        i = svq->desc_next[i];
    }
    return i;
}

/// Takes the next used entry: false when there is none or it was invalid; `*elem` is the element posted with it.
bool vhost_svq_get_buf(VhostShadowVirtqueue* svq, VirtQueueElement** elem, uint32_t* len) {
    *elem = nullptr;
    if (!vhost_svq_more_used(svq)) {
        return false;
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    VringUsedElem used;
    memcpy(&used, used_elem(svq, svq->last_used_idx % svq->vring.num), sizeof(used));
    const uint32_t id = used.id;
    *len = used.len;
    svq->last_used_idx++;
    if (id >= svq->vring.num) {
        log_guest_error("Device %s says index %u is used", device_name(svq), id);
        return false;
    }
    SVQDescState& state = svq->desc_state[id];
    if (!state.ndescs) {
        log_guest_error("Device %s says index %u is used, but it was not available", device_name(svq), id);
        return false;
    }
    const uint16_t last = vhost_svq_last_desc_of_chain(svq, uint16_t(state.ndescs), uint16_t(id));
    svq->desc_next[last] = svq->free_head;
    svq->free_head = uint16_t(id);
    svq->num_free += state.ndescs;
    state.ndescs = 0;
    *elem = std::exchange(state.elem, nullptr);
    // The guest is told of no more than its own writable buffers hold, whatever the device claims.
    if (*elem) {
        const size_t room = iov_total_length(std::span((*elem)->in_segments, (*elem)->in_num));
        if (*len > room) {
            log_guest_error("Device %s says %u bytes of index %u were written, in %zu bytes", device_name(svq), *len,
                            id, room);
            *len = uint32_t(room);
        }
    }
    return true;
}

void vhost_handle_guest_kick(VhostShadowVirtqueue* svq) {
    // At most a ring's worth of the guest's buffers for one kick. A handler that answers each one itself (the
    // network card's control queue) frees its place in the device's ring at once, so this would otherwise go on,
    // with the big lock held, for as long as the guest kept its ring full. The rest is taken from the next turn
    // of the main loop, through the kick descriptor, with the guest's notifications still off.
    int left = virtio_queue_get_num(svq->vdev, virtio_get_queue_index(svq->vq));
    do {
        virtio_queue_set_notification(svq->vq, false);
        while (true) {
            if (left == 0 && !virtio_queue_empty(svq->vq)) {
                if (svq->svq_kick != -1) {
                    const uint64_t one = 1;
                    (void)!write(svq->svq_kick, &one, sizeof(one));
                }
                return;
            }
            left = std::max(left - 1, 0);
            VirtQueueElement* elem = svq->next_guest_avail_elem;
            svq->next_guest_avail_elem = nullptr;
            if (!elem) {
                elem = virtqueue_pop(svq->vq, sizeof(VirtQueueElement));
            }
            if (!elem) {
                break;
            }
            int r;
            if (svq->ops && svq->ops->avail_handler) {
                r = svq->ops->avail_handler(svq, elem, svq->ops_opaque);
            } else {
                r = vhost_svq_add(svq, elem->out_segments, elem->out_num, elem->in_segments, elem->in_num, elem);
            }
            if (r == -ENOSPC) {
                // Kicks wait until the device uses buffers.
                svq->next_guest_avail_elem = elem;
                return;
            }
            if (r != 0) {
                virtqueue_detach_element(svq->vq, elem, 0);
                virtqueue_element_free(elem);
                return;
            }
        }
        virtio_queue_set_notification(svq->vq, true);
    } while (!virtio_queue_empty(svq->vq));
}

void vhost_handle_guest_kick_notifier(VhostShadowVirtqueue* svq) {
    // The descriptor is the guest queue's; drain it without taking it over.
    uint64_t value;
    while (read(svq->svq_kick, &value, sizeof(value)) == ssize_t(sizeof(value))) {
    }
    if (svq->vq) {
        vhost_handle_guest_kick(svq);
    }
}

void vhost_svq_flush(VhostShadowVirtqueue* svq, bool check_for_avail_queue) {
    VirtQueue* vq = svq->vq;
    unsigned given = 0;
    do {
        // Each round hands the device what the guest made available meanwhile, so with a guest that keeps its ring
        // full from another vCPU and a device that is quick, rounds would follow one another with the big lock
        // held. After a ring's worth, the device's call is signalled again and the next turn of the main loop goes
        // on; a stop, which no new buffers follow, takes everything.
        if (check_for_avail_queue && given >= svq->vring.num) {
            (void)event_notifier_signal(&svq->hdev_call);
            return;
        }
        unsigned i = 0;
        vhost_svq_disable_notification(svq);
        while (true) {
            uint32_t len = 0;
            VirtQueueElement* elem = nullptr;
            if (!vhost_svq_get_buf(svq, &elem, &len)) {
                if (vhost_svq_more_used(svq)) {
                    continue;  // A bad entry was dropped; others may follow.
                }
                break;
            }
            if (!elem) {
                continue;  // A buffer of this process's own, not the guest's.
            }
            if (i >= svq->vring.num) {
                log_guest_error("More than %u used buffers obtained in a %u size SVQ", i, svq->vring.num);
                virtqueue_fill(vq, elem, len, i);
                virtqueue_element_free(elem);
                virtqueue_flush(vq, i);
                return;
            }
            virtqueue_fill(vq, elem, len, i++);
            virtqueue_element_free(elem);
        }
        virtqueue_flush(vq, i);
        given += i;
        (void)event_notifier_signal(&svq->svq_call);
        if (check_for_avail_queue && svq->next_guest_avail_elem) {
            vhost_handle_guest_kick(svq);
        }
    } while (vhost_svq_enable_notification(svq));
}

void vhost_svq_handle_call(VhostShadowVirtqueue* svq) {
    event_notifier_drain(&svq->hdev_call);
    if (!svq->vq) {
        return;  // A call that came before the stop, which gave every used buffer back already.
    }
    vhost_svq_flush(svq, true);
}

}  // namespace

VhostShadowVirtqueue::~VhostShadowVirtqueue() {
    vhost_svq_stop(this);
    main_loop_set_event_notifier_handler(&hdev_call, nullptr);
    // The guest's call notifier is borrowed: release it without closing it.
    (void)svq_call.read_end.release();
}

bool vhost_svq_valid_features(uint64_t features, Error** errp) {
    uint64_t ok = features;
    for (unsigned b = VIRTIO_TRANSPORT_F_START; b <= VIRTIO_TRANSPORT_F_END; b++) {
        switch (b) {
        case VIRTIO_RING_F_EVENT_IDX: break;
        case VIRTIO_F_VERSION_1:
        case VIRTIO_F_IOMMU_PLATFORM: ok |= uint64_t(1) << b; break;
        default: ok &= ~(uint64_t(1) << b); break;
        }
    }
    if (ok != features) {
        error_set_msg(errp, "SVQ Invalid device feature flags, offer: 0x%lx, ok: 0x%lx",
                      static_cast<unsigned long>(features), static_cast<unsigned long>(ok));
        return false;
    }
    return true;
}

std::unique_ptr<VhostShadowVirtqueue> vhost_svq_new(const VhostIOVATree* iova_tree, const VhostShadowVirtqueueOps* ops,
                                                    void* ops_opaque) {
    auto svq = std::make_unique<VhostShadowVirtqueue>();
    int r = event_notifier_init(&svq->hdev_kick, false);
    if (r != 0) {
        error_report_msg("Couldn't create kick event notifier: %s (%d)", strerror(-r), -r);
        return nullptr;
    }
    r = event_notifier_init(&svq->hdev_call, false);
    if (r != 0) {
        error_report_msg("Couldn't create call event notifier: %s (%d)", strerror(-r), -r);
        return nullptr;
    }
    svq->svq_kick = -1;
    main_loop_set_event_notifier_handler(&svq->hdev_call, Callback<void()>(vhost_svq_handle_call, svq.get()));
    svq->iova_tree = iova_tree;
    svq->ops = ops;
    svq->ops_opaque = ops_opaque;
    return svq;
}

void vhost_svq_free(std::unique_ptr<VhostShadowVirtqueue> svq) { svq.reset(); }

void vhost_svq_set_svq_kick_fd(VhostShadowVirtqueue* svq, int svq_kick_fd) {
    if (svq->svq_kick != -1) {
        main_loop_set_fd_handler(svq->svq_kick, nullptr, nullptr);
    }
    svq->svq_kick = svq_kick_fd;
    if (svq_kick_fd == -1) {
        return;
    }
    // Kicks that came while the descriptor changed hands are seen now.
    const uint64_t one = 1;
    (void)!write(svq_kick_fd, &one, sizeof(one));
    main_loop_set_fd_handler(svq_kick_fd, Callback<void()>(vhost_handle_guest_kick_notifier, svq), nullptr);
}

void vhost_svq_set_svq_call_fd(VhostShadowVirtqueue* svq, int call_fd) {
    (void)svq->svq_call.read_end.release();
    if (call_fd != -1) {
        svq->svq_call.read_end = UniqueFd(call_fd);
    }
}

void vhost_svq_get_vring_addr(const VhostShadowVirtqueue* svq, vhost_vring_addr* addr) {
    addr->desc_user_addr = reinterpret_cast<uint64_t>(svq->vring.desc);
    addr->avail_user_addr = reinterpret_cast<uint64_t>(svq->vring.avail);
    addr->used_user_addr = reinterpret_cast<uint64_t>(svq->vring.used);
}

size_t vhost_svq_driver_area_size(const VhostShadowVirtqueue* svq) {
    return round_to_page(18 * size_t(svq->vring.num) + 6);
}

size_t vhost_svq_device_area_size(const VhostShadowVirtqueue* svq) {
    return round_to_page(8 * size_t(svq->vring.num) + 6);
}

void vhost_svq_start(VhostShadowVirtqueue* svq, VirtIODevice* vdev, VirtQueue* vq) {
    svq->next_guest_avail_elem = nullptr;
    svq->shadow_avail_idx = 0;
    svq->shadow_used_idx = 0;
    svq->last_used_idx = 0;
    svq->vdev = vdev;
    svq->vq = vq;
    svq->vring.num = unsigned(virtio_queue_get_num(vdev, virtio_get_queue_index(vq)));
    const size_t page = zova_real_host_page_size();
    const size_t driver_size = vhost_svq_driver_area_size(svq);
    const size_t device_size = vhost_svq_device_area_size(svq);
    svq->driver_area.reset(static_cast<uint8_t*>(zova_memalign(page, driver_size)));
    svq->device_area.reset(static_cast<uint8_t*>(zova_memalign(page, device_size)));
    memset(svq->driver_area.get(), 0, driver_size);
    memset(svq->device_area.get(), 0, device_size);
    svq->vring.desc = reinterpret_cast<VringDesc*>(svq->driver_area.get());
    svq->vring.avail = svq->driver_area.get() + 16 * size_t(svq->vring.num);
    svq->vring.used = svq->device_area.get();
    svq->desc_state.assign(svq->vring.num, SVQDescState{});
    svq->desc_next.assign(svq->vring.num, 0);
    for (unsigned i = 0; i + 1 < svq->vring.num; i++) {
        svq->desc_next[i] = uint16_t(i + 1);
    }
    // A restart, perhaps with another size, begins with every descriptor free.
    svq->free_head = 0;
    svq->num_free = svq->vring.num;
}

void vhost_svq_stop(VhostShadowVirtqueue* svq) {
    vhost_svq_set_svq_kick_fd(svq, -1);
    if (!svq->vq) {
        return;
    }
    vhost_svq_flush(svq, false);
    for (SVQDescState& state : svq->desc_state) {
        if (state.elem) {
            virtqueue_detach_element(svq->vq, state.elem, 0);
            virtqueue_element_free(state.elem);
            state.elem = nullptr;
        }
    }
    if (svq->next_guest_avail_elem) {
        virtqueue_detach_element(svq->vq, svq->next_guest_avail_elem, 0);
        virtqueue_element_free(svq->next_guest_avail_elem);
        svq->next_guest_avail_elem = nullptr;
    }
    svq->vq = nullptr;
    svq->desc_next.clear();
    svq->desc_state.clear();
    svq->driver_area.reset();
    svq->device_area.reset();
    svq->vring = {};
    svq->num_free = 0;
}

int vhost_svq_add(VhostShadowVirtqueue* svq, const iovec* out_sg, size_t out_num, const iovec* in_sg, size_t in_num,
                  VirtQueueElement* elem) {
    const size_t ndescs = out_num + in_num;
    if (ndescs == 0) {
        log_guest_error("Guest provided element with no descriptors");
        return -EINVAL;
    }
    // The shadow ring was sized when it started. A chain that it could not hold even empty (from a guest that made
    // its own ring larger since, or an indirect table longer than its ring) would wait for room for ever, and every
    // chain after it with it.
    if (ndescs > svq->vring.num) {
        log_guest_error("Guest provided element with %zu descriptors for a %u size SVQ", ndescs, svq->vring.num);
        return -EINVAL;
    }
    // Room is counted in descriptors: chains of several take several.
    if (ndescs > svq->num_free) {
        return -ENOSPC;
    }
    std::vector<uint64_t> addrs(ndescs);
    if (!translate_addr(svq, addrs.data(), out_sg, out_num) ||
        !translate_addr(svq, addrs.data() + out_num, in_sg, in_num)) {
        return -EINVAL;
    }
    const uint16_t head = svq->free_head;
    vhost_svq_vring_write_descs(svq, addrs.data(), out_sg, out_num, in_num > 0, false);
    vhost_svq_vring_write_descs(svq, addrs.data() + out_num, in_sg, in_num, false, true);
    svq->num_free -= unsigned(ndescs);
    ring_store16(avail_ring(svq, svq->shadow_avail_idx % svq->vring.num), head);
    svq->shadow_avail_idx++;
    std::atomic_thread_fence(std::memory_order_release);
    ring_store16(avail_idx(svq), svq->shadow_avail_idx);
    svq->desc_state[head] = SVQDescState{elem, unsigned(ndescs)};
    vhost_svq_kick(svq);
    return 0;
}

void vhost_svq_push_elem(VhostShadowVirtqueue* svq, const VirtQueueElement* elem, uint32_t len) {
    virtqueue_push(svq->vq, elem, len);
    if (svq->next_guest_avail_elem) {
        vhost_handle_guest_kick(svq);
    }
}

size_t vhost_svq_poll(VhostShadowVirtqueue* svq) {
    const int64_t start_us = host_monotonic_ns() / 1000;
    while (!vhost_svq_more_used(svq)) {
        if (host_monotonic_ns() / 1000 - start_us > POLL_TIMEOUT_US) {
            return 0;
        }
    }
    uint32_t len = 0;
    VirtQueueElement* elem = nullptr;
    return vhost_svq_get_buf(svq, &elem, &len) ? len : 0;
}

}  // namespace zova
