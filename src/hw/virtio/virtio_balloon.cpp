// "virtio-balloon-device": the guest hands 4 KiB pages to the host (inflate), which drops them from memory, and
// takes them back (deflate); it also reports memory statistics, free page hints for a migration and free pages.

#include "hw/virtio/virtio_balloon.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/async/aio_context.h"
#include "base/async/aio_wait.h"
#include "base/async/big_lock.h"
#include "base/async/clock.h"
#include "base/async/iothread.h"
#include "base/async/lock_guard.h"
#include "base/async/rcu.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/hook.h"
#include "base/util/iovec.h"
#include "base/zapi/visitor.h"
#include "base/zom/property.h"
#include "machine/board/machine.h"
#include "machine/device/properties.h"
#include "machine/memory/flatview.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/ram_block.h"
#include "machine/runstate/balloon.h"
#include "machine/runstate/hooks.h"
#include "machine/runstate/runstate.h"
#include "schema/machine.h"

namespace zova {
namespace {

constexpr uint16_t VIRTIO_ID_BALLOON = 5;
constexpr unsigned VIRTIO_BALLOON_PFN_SHIFT = 12;
/// What one buffer is read for: a driver sends at most 256 frames in one and a few statistics, but a chain can claim
/// gigabytes, whose frames would all be looked up within one notify.
constexpr size_t BALLOON_MAX_PFNS = 4096;
constexpr size_t BALLOON_MAX_STATS = 256;
constexpr uint64_t BALLOON_PAGE_SIZE = uint64_t(1) << VIRTIO_BALLOON_PFN_SHIFT;
constexpr uint32_t VIRTIO_BALLOON_CMD_ID_STOP = 0;
constexpr uint32_t VIRTIO_BALLOON_CMD_ID_DONE = 1;
constexpr uint32_t CMD_ID_MIN = 0x80000000;

enum : unsigned {
    VIRTIO_BALLOON_F_STATS_VQ = 1,
    VIRTIO_BALLOON_F_DEFLATE_ON_OOM = 2,
    VIRTIO_BALLOON_F_FREE_PAGE_HINT = 3,
    VIRTIO_BALLOON_F_PAGE_POISON = 4,
    VIRTIO_BALLOON_F_REPORTING = 5,
};

constexpr const char* balloon_stat_names[VIRTIO_BALLOON_S_NR] = {
    "stat-swap-in",      "stat-swap-out",         "stat-major-faults", "stat-minor-faults", "stat-free-memory",
    "stat-total-memory", "stat-available-memory", "stat-disk-caches",  "stat-htlb-pgalloc", "stat-htlb-pgfail",
};

ZOVA_TRACE_EVENT(virtio_balloon_bad_addr, "0x%lx");
ZOVA_TRACE_EVENT(virtio_balloon_handle_output, "section name: %s gpa: 0x%lx");
ZOVA_TRACE_EVENT(virtio_balloon_get_config, "num_pages: %d actual: %d");
ZOVA_TRACE_EVENT(virtio_balloon_set_config, "actual: %d oldactual: %d");
ZOVA_TRACE_EVENT(virtio_balloon_to_target, "balloon target: 0x%lx num_pages: %d");

/// The configuration space: little-endian whatever the driver negotiated.
struct VirtioBalloonConfig {
    le32 num_pages;
    le32 actual;
    le32 free_page_hint_cmd_id;
    le32 poison_val;
};
static_assert(sizeof(VirtioBalloonConfig) == 16);

/// One statistic from the guest, in the ring's byte order.
struct [[gnu::packed]] VirtIOBalloonStat {
    uint16_t tag;
    uint64_t val;
};
static_assert(sizeof(VirtIOBalloonStat) == 10);

/// The 4 KiB pieces of one host page that one element has inflated so far.
struct PartiallyBalloonedPage {
    RAMBlock* rb = nullptr;
    ram_addr_t base = 0;
    std::vector<bool> bitmap;
};

bool balloon_stats_supported(VirtioBalloon* s) { return virtio_vdev_has_feature(s, VIRTIO_BALLOON_F_STATS_VQ); }
bool free_page_hint_supported(VirtioBalloon* s) { return virtio_vdev_has_feature(s, VIRTIO_BALLOON_F_FREE_PAGE_HINT); }
bool page_poison_supported(VirtioBalloon* s) { return virtio_vdev_has_feature(s, VIRTIO_BALLOON_F_PAGE_POISON); }

bool balloon_inhibited() {
    return ram_block_discard_disabled_any() || run_control_hooks.incoming_postcopy_listening_or_running() ||
           run_control_hooks.background_snapshot_active();
}

/// The machine's RAM and that of its memory modules.
uint64_t get_current_ram_size() {
    uint64_t size = current_machine ? current_machine->ram_size : 0;
    object_child_foreach_recursive(object_get_root(), [&](Object* obj) {
        if (std::string_view(object_get_typename(obj)) == "pc-dimm" && static_cast<Device*>(obj)->realized) {
            size += object_property_get_uint(obj, "size", &error_abort);
        }
        return 0;
    });
    return size;
}

void balloon_inflate_page(MemoryRegion* mr, hwaddr mr_offset, std::unique_ptr<PartiallyBalloonedPage>* pbp) {
    void* addr = memory_region_get_ram_ptr(mr) + mr_offset;
    ram_addr_t rb_offset = 0;
    RAMBlock* rb = ram_block_from_host_ptr(addr, false, &rb_offset);
    if (!rb) {
        return;
    }
    const size_t rb_page_size = zova_ram_pagesize(rb);
    if (rb_page_size == BALLOON_PAGE_SIZE) {
        ram_block_discard_range(rb, rb_offset, rb_page_size);
        return;
    }
    // A host page larger than the guest's is given back only once all of its pieces are in.
    static bool warned = false;
    if (!warned) {
        warn_report_msg("Balloon used with backing page size > 4kiB, this may not be reliable");
        warned = true;
    }
    const ram_addr_t rb_aligned_offset = rb_offset & ~ram_addr_t(rb_page_size - 1);
    const size_t subpages = rb_page_size / BALLOON_PAGE_SIZE;
    if (*pbp && ((*pbp)->rb != rb || (*pbp)->base != rb_aligned_offset)) {
        pbp->reset();
    }
    if (!*pbp) {
        *pbp = std::make_unique<PartiallyBalloonedPage>();
        (*pbp)->rb = rb;
        (*pbp)->base = rb_aligned_offset;
        (*pbp)->bitmap.assign(subpages, false);
    }
    (*pbp)->bitmap[(rb_offset - rb_aligned_offset) / BALLOON_PAGE_SIZE] = true;
    if (std::all_of((*pbp)->bitmap.begin(), (*pbp)->bitmap.end(), [](bool b) { return b; })) {
        ram_block_discard_range(rb, rb_aligned_offset, rb_page_size);
        pbp->reset();
    }
}

void balloon_deflate_page(VirtioBalloon* s, MemoryRegion* mr, hwaddr mr_offset) {
    void* addr = memory_region_get_ram_ptr(mr) + mr_offset;
    ram_addr_t rb_offset = 0;
    RAMBlock* rb = ram_block_from_host_ptr(addr, false, &rb_offset);
    if (!rb) {
        return;
    }
    const size_t rb_page_size = zova_ram_pagesize(rb);
    void* host_addr = reinterpret_cast<void*>(uintptr_t(addr) & ~uintptr_t(rb_page_size - 1));
    // The page comes back soon: say so, so that touching it does not fault page by page.
    // A host that refuses it refuses it for every page of a deflate: told of once until it takes one.
    if (madvise(host_addr, rb_page_size, MADV_WILLNEED) != 0) {
        warn_report_once_cond(&s->willneed_refusal_reported, "Couldn't MADV_WILLNEED on balloon deflate: %s",
                              strerror(errno));
    } else {
        s->willneed_refusal_reported = false;
    }
}

void virtio_balloon_handle_output(VirtIODevice* vdev, VirtQueue* vq) {
    VirtioBalloon* s = VIRTIO_BALLOON(vdev);
    VirtQueueRun run(vdev, vq);
    while (VirtQueueElement* elem = run.pop(sizeof(VirtQueueElement))) {
        std::unique_ptr<PartiallyBalloonedPage> pbp;
        std::vector<uint32_t> pfns(BALLOON_MAX_PFNS);
        pfns.resize(iov_to_buf_full(std::span(elem->out_segments, elem->out_num), 0, pfns.data(),
                                    pfns.size() * sizeof(uint32_t)) /
                    sizeof(uint32_t));
        for (const uint32_t pfn : pfns) {
            const hwaddr pa = hwaddr(virtio_tswap(vdev, pfn)) << VIRTIO_BALLOON_PFN_SHIFT;
            RcuReadGuard rcu;
            const MemoryRegionSection section = memory_region_find_section_rcu(get_system_memory_root(), pa, 1);
            if (!section.mr || !memory_region_is_ram(section.mr) || memory_region_is_rom(section.mr) ||
                memory_region_is_romd(section.mr)) {
                trace_virtio_balloon_bad_addr(pa);
                continue;
            }
            trace_virtio_balloon_handle_output(section.mr->name.c_str(), pa);
            if (balloon_inhibited()) {
                continue;
            }
            if (vq == s->ivq) {
                balloon_inflate_page(section.mr, section.offset_within_region, &pbp);
            } else if (vq == s->dvq) {
                balloon_deflate_page(s, section.mr, section.offset_within_region);
            }
        }
        virtqueue_push(vq, elem, 0);
        virtio_notify(vdev, vq);
        virtqueue_element_free(elem);
    }
}

// ---- Statistics ----

void reset_stats(VirtioBalloon* s) {
    for (uint64_t& stat : s->stats) {
        stat = UINT64_MAX;
    }
}

void balloon_stats_destroy_timer(VirtioBalloon* s) {
    if (s->stats_timer_armed) {
        timer_cancel(&s->stats_timer);
        timer_deinit(&s->stats_timer);
        s->stats_timer_armed = false;
    }
}

void balloon_stats_change_timer(VirtioBalloon* s, int64_t secs) {
    timer_arm(&s->stats_timer, zova_clock_now_ms(ZovaClockType::Virtual) + secs * 1000);
}

void balloon_stats_poll_cb(VirtioBalloon* s) {
    if (!s->stats_vq_elem || !balloon_stats_supported(s)) {
        // Nothing to answer with yet: try again later.
        balloon_stats_change_timer(s, s->stats_poll_interval);
        return;
    }
    // The statistics were read from the buffer; giving it back, written to nowhere, asks for fresh ones.
    virtqueue_push(s->svq, s->stats_vq_elem, 0);
    virtio_notify(s, s->svq);
    virtqueue_element_free(std::exchange(s->stats_vq_elem, nullptr));
}

void balloon_stats_create_timer(VirtioBalloon* s) {
    timer_setup(&s->stats_timer, ZovaClockType::Virtual, SCALE_MS, {balloon_stats_poll_cb, s});
    s->stats_timer_armed = true;
}

void virtio_balloon_receive_stats(VirtIODevice* vdev, VirtQueue* vq) {
    VirtioBalloon* s = VIRTIO_BALLOON(vdev);
    VirtQueueElement* elem = virtqueue_pop(vq, sizeof(VirtQueueElement));
    if (elem) {
        if (s->stats_vq_elem) {
            // A driver that keeps to the protocol has one buffer here at a time.
            virtqueue_push(vq, s->stats_vq_elem, 0);
            virtio_notify(vdev, vq);
            virtqueue_element_free(s->stats_vq_elem);
        }
        s->stats_vq_elem = elem;
        reset_stats(s);
        const std::span<const iovec> out(elem->out_segments, elem->out_num);
        size_t offset = 0;
        VirtIOBalloonStat stat;
        for (size_t n = 0; n < BALLOON_MAX_STATS && iov_to_buf_full(out, offset, &stat, sizeof(stat)) == sizeof(stat);
             n++) {
            const uint16_t tag = virtio_tswap(vdev, stat.tag);
            const uint64_t val = virtio_tswap(vdev, stat.val);
            offset += sizeof(stat);
            if (tag < VIRTIO_BALLOON_S_NR) {
                s->stats[tag] = val;
            }
        }
        s->stats_vq_offset = offset;
        s->stats_last_update = int64_t(time(nullptr));
    }
    if (s->stats_poll_interval > 0 && s->stats_timer_armed) {
        balloon_stats_change_timer(s, s->stats_poll_interval);
    }
}

void balloon_stats_get_all(Object* obj, Visitor* v, const char* name, void*, Error** errp) {
    auto* s = static_cast<VirtioBalloon*>(obj);
    if (!visit_start_struct(v, name, errp)) {
        return;
    }
    bool ok = visit_type_int(v, "last-update", &s->stats_last_update, errp);
    if (ok) {
        ok = visit_start_struct(v, "stats", errp);
        if (ok) {
            for (size_t i = 0; ok && i < VIRTIO_BALLOON_S_NR; i++) {
                ok = visit_type_uint64(v, balloon_stat_names[i], &s->stats[i], errp);
            }
            ok = ok && visit_check_struct(v, errp);
            visit_end_struct(v);
        }
    }
    if (ok) {
        visit_check_struct(v, errp);
    }
    visit_end_struct(v);
}

void balloon_stats_get_poll_interval(Object* obj, Visitor* v, const char* name, void*, Error** errp) {
    visit_type_int(v, name, &static_cast<VirtioBalloon*>(obj)->stats_poll_interval, errp);
}

void balloon_stats_set_poll_interval(Object* obj, Visitor* v, const char* name, void*, Error** errp) {
    auto* s = static_cast<VirtioBalloon*>(obj);
    int64_t value = 0;
    if (!visit_type_int(v, name, &value, errp)) {
        return;
    }
    if (value < 0) {
        error_set_msg(errp, "timer value must be greater than zero");
        return;
    }
    if (value > UINT32_MAX) {
        error_set_msg(errp, "timer value is too big");
        return;
    }
    if (value == s->stats_poll_interval) {
        return;
    }
    if (value == 0) {
        s->stats_poll_interval = 0;
        balloon_stats_destroy_timer(s);
        return;
    }
    if (s->stats_timer_armed) {
        s->stats_poll_interval = value;
        balloon_stats_change_timer(s, value);
        return;
    }
    balloon_stats_create_timer(s);
    s->stats_poll_interval = value;
    balloon_stats_change_timer(s, 0);
}

// ---- Free page hinting ----

void virtio_balloon_free_page_stop(VirtioBalloon* s) {
    {
        LockGuard guard(s->free_page_lock);
        if (s->free_page_hint_status == FREE_PAGE_HINT_S_STOP) {
            return;
        }
        s->free_page_hint_status = FREE_PAGE_HINT_S_STOP;
    }
    virtio_notify_config(s);
}

void virtio_balloon_free_page_start(VirtioBalloon* s) {
    if (!runstate_running()) {
        return;
    }
    {
        LockGuard guard(s->free_page_lock);
        s->free_page_hint_cmd_id = s->free_page_hint_cmd_id == UINT32_MAX ? CMD_ID_MIN : s->free_page_hint_cmd_id + 1;
        s->free_page_hint_status = FREE_PAGE_HINT_S_REQUESTED;
    }
    virtio_notify_config(s);
}

void virtio_balloon_free_page_done(VirtioBalloon* s) {
    {
        LockGuard guard(s->free_page_lock);
        if (s->free_page_hint_status == FREE_PAGE_HINT_S_DONE) {
            return;
        }
        s->free_page_hint_status = FREE_PAGE_HINT_S_DONE;
    }
    virtio_notify_config(s);
}

}  // namespace

int virtio_balloon_free_page_hint_notify(VirtioBalloon* s, int reason) {
    if (!free_page_hint_supported(s) || run_control_hooks.postcopy_ram_enabled()) {
        return 0;
    }
    switch (reason) {
    case PRECOPY_NOTIFY_BEFORE_BITMAP_SYNC: virtio_balloon_free_page_stop(s); break;
    case PRECOPY_NOTIFY_AFTER_BITMAP_SYNC:
        if (s->vm_running) {
            virtio_balloon_free_page_start(s);
        } else {
            virtio_balloon_free_page_done(s);
        }
        break;
    case PRECOPY_NOTIFY_CLEANUP: virtio_balloon_free_page_done(s); break;
    case PRECOPY_NOTIFY_SETUP:
    case PRECOPY_NOTIFY_COMPLETE: break;
    default: virtio_error(s, "%s: %d reason unknown", "virtio_balloon_free_page_hint_notify", reason);
    }
    return 0;
}

namespace {

/// Reads what one element of hints says, with `free_page_lock` held and without the big lock: a command id moves
/// the round on, and the ranges it brings while the guest reports leave the migration's bitmaps. False when its id
/// is cut short.
bool take_free_page_hints(VirtioBalloon* s, const VirtQueueElement* elem) {
    if (elem->out_num) {
        uint32_t id = 0;
        const size_t size = iov_to_buf_full(std::span(elem->out_segments, elem->out_num), 0, &id, sizeof(id));
        if (size != sizeof(id)) {
            return false;
        }
        id = virtio_tswap(static_cast<VirtIODevice*>(s), id);
        if (id == s->free_page_hint_cmd_id && s->free_page_hint_status == FREE_PAGE_HINT_S_REQUESTED) {
            s->free_page_hint_status = FREE_PAGE_HINT_S_START;
        } else if (s->free_page_hint_status == FREE_PAGE_HINT_S_START) {
            // Any id while reporting ends the round.
            s->free_page_hint_status = FREE_PAGE_HINT_S_STOP;
        }
    }
    if (elem->in_num && s->free_page_hint_status == FREE_PAGE_HINT_S_START) {
        // The migration need not send what the guest does not use.
        for (const iovec& segment : std::span(elem->in_segments, elem->in_num)) {
            zova_guest_free_page_hint(segment.iov_base, segment.iov_len);
        }
    }
    return true;
}

/// Takes the hints the guest has queued, in the IOThread. The queue is the device's, which resets and the
/// machine's stops change under the big lock: an element is popped and pushed with that lock held, and its hints
/// are taken between the two with `free_page_lock` alone, so that a migration busy with its bitmaps holds up only
/// this thread. A stop or a reset meanwhile takes the element over (`free_page_vq_elem`). While the machine is
/// stopped this thread waits, holding neither lock, for it to run again.
///
/// While the guest reports (status start) more are to come: an empty queue then ends the run with the guest's
/// notifications enabled, whose next one runs this again, rather than polling the queue, which held the thread
/// and took the big lock over and over until the guest sent more or the migration stopped the round.
///
/// An unplug meanwhile ends the run where this thread next takes either lock, before the queue is touched again.
void take_queued_free_page_hints(VirtioBalloon* s) {
    VirtQueue* vq = s->free_page_vq;
    for (;;) {
        {
            LockGuard guard(s->free_page_lock);
            while (s->block_iothread && !s->free_page_hint_unplugged) {
                zova_cond_wait(&s->free_page_cond, &s->free_page_lock);
            }
            if (s->free_page_hint_unplugged) {
                return;
            }
        }
        VirtQueueElement* elem = nullptr;
        {
            BigLockGuard big_lock;
            if (s->free_page_hint_unplugged) {
                return;
            }
            if (s->block_iothread) {
                // Stopped again before this thread had the lock.
                continue;
            }
            virtio_queue_set_notification(vq, false);
            elem = virtqueue_pop(vq, sizeof(VirtQueueElement));
            if (!elem) {
                virtio_queue_set_notification(vq, true);
            }
            LockGuard guard(s->free_page_lock);
            if (!elem) {
                // An element that came before notifications were enabled again has no notification of its own.
                if (s->free_page_hint_status != FREE_PAGE_HINT_S_START || virtio_queue_empty(vq)) {
                    return;
                }
                continue;
            }
            s->free_page_vq_elem = elem;
        }
        bool ok = true;
        {
            LockGuard guard(s->free_page_lock);
            if (s->free_page_vq_elem != elem) {
                continue;
            }
            ok = take_free_page_hints(s, elem);
        }
        BigLockGuard big_lock;
        {
            LockGuard guard(s->free_page_lock);
            if (s->free_page_vq_elem != elem) {
                continue;
            }
            s->free_page_vq_elem = nullptr;
        }
        if (!ok) {
            virtio_error(s, "received an incorrect cmd id");
            virtqueue_push(vq, elem, 0);
            virtqueue_element_free(elem);
            return;
        }
        virtqueue_push(vq, elem, 0);
        // The guest's interrupt controller wants the big lock, which this thread holds here.
        virtio_notify(s, vq);
        virtqueue_element_free(elem);
    }
}

/// The free page bottom half. The unplug holds the big lock, which this thread may be waiting for, and so cannot
/// wait for it: finding it in the hints, it leaves the device and the reference on the IOThread to it, and this
/// thread has the main loop let go of both once it is out.
void virtio_ballloon_get_free_page_hints(VirtioBalloon* s) {
    {
        LockGuard guard(s->free_page_lock);
        if (s->free_page_hint_unplugged) {
            return;
        }
        s->free_page_hint_running = true;
    }
    take_queued_free_page_hints(s);
    IOThread* iothread = nullptr;
    {
        LockGuard guard(s->free_page_lock);
        s->free_page_hint_running = false;
        if (!s->free_page_hint_unplugged) {
            return;
        }
        iothread = s->iothread;
    }
    // Nothing of the device is touched from here on: the main loop may free it at once.
    aio_bh_schedule_once(
        zova_get_aio_context(),
        [s, iothread] {
            object_unref(s);
            aio_context_remove_user(iothread_get_aio_context(iothread));
            object_unref(iothread);
        },
        "virtio_balloon_release");
}

/// A reset of the hint queue, or of the device, drops the element the IOThread has taken from it, once its hints
/// are in: it goes with the ring it came from, not into the one set up after it.
void drop_free_page_vq_elem(VirtioBalloon* s) {
    LockGuard guard(s->free_page_lock);
    if (VirtQueueElement* elem = std::exchange(s->free_page_vq_elem, nullptr)) {
        virtqueue_detach_element(s->free_page_vq, elem, 0);
        virtqueue_element_free(elem);
    }
}

void virtio_balloon_handle_free_page_vq(VirtIODevice* vdev, VirtQueue*) {
    bh_schedule(VIRTIO_BALLOON(vdev)->free_page_bh);
}

// ---- Free page reporting ----

void virtio_balloon_handle_report(VirtIODevice* vdev, VirtQueue* vq) {
    VirtioBalloon* s = VIRTIO_BALLOON(vdev);
    VirtQueueRun run(vdev, vq);
    while (VirtQueueElement* elem = run.pop(sizeof(VirtQueueElement))) {
        // Pages of a poisoned guest must keep their pattern, which a discard would lose.
        if (!balloon_inhibited() && !s->poison_val) {
            for (unsigned i = 0; i < elem->in_num; i++) {
                void* addr = elem->in_segments[i].iov_base;
                const size_t size = elem->in_segments[i].iov_len;
                ram_addr_t ram_offset = 0;
                RAMBlock* rb = ram_block_from_host_ptr(addr, false, &ram_offset);
                if (!rb) {
                    trace_virtio_balloon_bad_addr(elem->in_addr[i]);
                    continue;
                }
                const size_t page_size = zova_ram_pagesize(rb);
                if (ram_offset % page_size || size % page_size || ram_offset + size > rb->used_length) {
                    continue;
                }
                ram_block_discard_range(rb, ram_offset, size);
            }
        }
        virtqueue_push(vq, elem, 0);
        virtio_notify(vdev, vq);
        virtqueue_element_free(elem);
    }
}

// ---- Device hooks ----

size_t virtio_balloon_config_size(VirtioBalloon* s) {
    const uint64_t features = s->host_features;
    if (s->zova_4_0_config_size || virtio_has_feature(features, VIRTIO_BALLOON_F_PAGE_POISON)) {
        return sizeof(VirtioBalloonConfig);
    }
    if (virtio_has_feature(features, VIRTIO_BALLOON_F_FREE_PAGE_HINT)) {
        return offsetof(VirtioBalloonConfig, poison_val);
    }
    return offsetof(VirtioBalloonConfig, free_page_hint_cmd_id);
}

void virtio_balloon_get_config(VirtioBalloon* s, uint8_t* config_data) {
    VirtioBalloonConfig config{};
    config.num_pages = s->num_pages;
    config.actual = s->actual;
    config.poison_val = s->poison_val;
    {
        // The IOThread moves the round on as the guest's command ids come.
        LockGuard guard(s->free_page_lock);
        if (s->free_page_hint_status == FREE_PAGE_HINT_S_REQUESTED) {
            config.free_page_hint_cmd_id = s->free_page_hint_cmd_id;
        } else if (s->free_page_hint_status == FREE_PAGE_HINT_S_DONE) {
            config.free_page_hint_cmd_id = VIRTIO_BALLOON_CMD_ID_DONE;
        } else {
            config.free_page_hint_cmd_id = VIRTIO_BALLOON_CMD_ID_STOP;
        }
    }
    trace_virtio_balloon_get_config(int(config.num_pages), int(config.actual));
    memcpy(config_data, &config, virtio_balloon_config_size(s));
}

void virtio_balloon_set_config(VirtioBalloon* s, const uint8_t* config_data) {
    VirtioBalloonConfig config{};
    memcpy(&config, config_data, virtio_balloon_config_size(s));
    const uint32_t oldactual = s->actual;
    s->actual = config.actual;
    if (s->actual != oldactual) {
        zapi_event_emit_balloon_change(
            int64_t(get_current_ram_size() - (uint64_t(s->actual) << VIRTIO_BALLOON_PFN_SHIFT)));
    }
    s->poison_val = page_poison_supported(s) ? uint32_t(config.poison_val) : 0;
    trace_virtio_balloon_set_config(int(s->actual), int(oldactual));
}

uint64_t virtio_balloon_get_features(VirtioBalloon* s, uint64_t f, Error**) {
    f |= s->host_features;
    f |= uint64_t(1) << VIRTIO_BALLOON_F_STATS_VQ;
    return f;
}

void virtio_balloon_stat(VirtioBalloon* s, BalloonInfo* info) {
    info->actual = int64_t(get_current_ram_size() - (uint64_t(s->actual) << VIRTIO_BALLOON_PFN_SHIFT));
}

void virtio_balloon_to_target(VirtioBalloon* s, uint64_t target) {
    const uint64_t ram_size = get_current_ram_size();
    target = std::min(target, ram_size);
    if (target) {
        s->num_pages = uint32_t((ram_size - target) >> VIRTIO_BALLOON_PFN_SHIFT);
        virtio_notify_config(s);
    }
    trace_virtio_balloon_to_target(target, int(s->num_pages));
}

void virtio_balloon_device_reset(VirtioBalloon* s) {
    if (free_page_hint_supported(s)) {
        virtio_balloon_free_page_stop(s);
        drop_free_page_vq_elem(s);
    }
    if (s->stats_vq_elem) {
        virtqueue_unpop(s->svq, s->stats_vq_elem, 0);
        virtqueue_element_free(std::exchange(s->stats_vq_elem, nullptr));
    }
    s->poison_val = 0;
}

/// The statistics buffer that waits for the next poll belongs to the ring being reset: it goes with it, so that
/// the poll gives nothing of the old ring back into the one set up after it.
void virtio_balloon_queue_reset(VirtioBalloon* s, uint32_t n) {
    if (s->stats_vq_elem && virtio_get_queue(s, int(n)) == s->svq) {
        virtqueue_detach_element(s->svq, s->stats_vq_elem, 0);
        virtqueue_element_free(std::exchange(s->stats_vq_elem, nullptr));
    }
    if (s->free_page_vq && virtio_get_queue(s, int(n)) == s->free_page_vq) {
        drop_free_page_vq_elem(s);
    }
}

void virtio_balloon_set_status(VirtioBalloon* s, uint8_t status) {
    // The one statistics buffer in use and not held, as after a migration, is stepped back over and taken again.
    // A packed ring counts what is in use in descriptors: the buffer is all of them, and stepping back over one
    // would take it from its last descriptor.
    const unsigned held = virtio_vdev_has_feature(s, VIRTIO_F_RING_PACKED) ? std::max(s->svq->inuse, 1u) : 1;
    if (!s->stats_vq_elem && s->vm_running && (status & VIRTIO_CONFIG_S_DRIVER_OK) && virtqueue_rewind(s->svq, held)) {
        // The element given back when the machine stopped: take it again.
        virtio_balloon_receive_stats(s, s->svq);
    }
    if (free_page_hint_supported(s)) {
        LockGuard guard(s->free_page_lock);
        if (s->vm_running && s->block_iothread) {
            s->block_iothread = false;
            zova_cond_signal(&s->free_page_cond);
        } else if (!s->vm_running) {
            s->block_iothread = true;
            // What the IOThread took before the stop goes back now, its hints taken or not, so that the state saved
            // while the machine is stopped has no element in flight.
            if (VirtQueueElement* elem = std::exchange(s->free_page_vq_elem, nullptr)) {
                virtqueue_push(s->free_page_vq, elem, 0);
                virtio_notify(s, s->free_page_vq);
                virtqueue_element_free(elem);
            }
        }
    }
}

int virtio_balloon_post_load_device(VirtioBalloon* s, int) {
    if (s->stats_poll_interval > 0 && s->stats_timer_armed) {
        balloon_stats_change_timer(s, s->stats_poll_interval);
    }
    return 0;
}

bool free_page_report_needed(VirtioBalloon* s) { return free_page_hint_supported(s); }
bool page_poison_needed(VirtioBalloon* s) { return page_poison_supported(s); }

constexpr VMStateField free_page_report_fields[] = {
    VMSTATE(VirtioBalloon, free_page_hint_cmd_id),
    VMSTATE(VirtioBalloon, free_page_hint_status),
};
constexpr VMStateDescription free_page_report_vmstate{.name = "virtio-balloon-device/free-page-report",
                                                      .version_id = 1,
                                                      .minimum_version_id = 1,
                                                      .needed = hook<free_page_report_needed>,
                                                      .fields = free_page_report_fields};
constexpr VMStateField page_poison_fields[] = {VMSTATE(VirtioBalloon, poison_val)};
constexpr VMStateDescription page_poison_vmstate{.name = "virtio-balloon-device/page-poison",
                                                 .version_id = 1,
                                                 .minimum_version_id = 1,
                                                 .needed = hook<page_poison_needed>,
                                                 .fields = page_poison_fields};
constexpr const VMStateDescription* balloon_device_subsections[] = {&free_page_report_vmstate, &page_poison_vmstate};
constexpr VMStateField balloon_device_fields[] = {VMSTATE(VirtioBalloon, num_pages), VMSTATE(VirtioBalloon, actual)};
constexpr VMStateDescription balloon_device_vmstate{.name = "virtio-balloon-device",
                                                    .version_id = 1,
                                                    .minimum_version_id = 1,
                                                    .post_load = hook<virtio_balloon_post_load_device>,
                                                    .fields = balloon_device_fields,
                                                    .subsections = balloon_device_subsections};

constexpr VMStateField balloon_fields[] = {VMSTATE_VIRTIO_DEVICE(VirtioBalloon)};
constexpr VMStateDescription balloon_vmstate{
    .name = "virtio-balloon", .version_id = 1, .minimum_version_id = 1, .fields = balloon_fields};

void virtio_balloon_device_realize(VirtioBalloon* s, Error** errp) {
    virtio_init(s, VIRTIO_ID_BALLOON, virtio_balloon_config_size(s));
    if (balloon_handler_register(hook<virtio_balloon_to_target>, hook<virtio_balloon_stat>, s) < 0) {
        error_set_msg(errp, "Only one balloon device is supported");
        virtio_cleanup(s);
        return;
    }
    if (virtio_has_feature(s->host_features, VIRTIO_BALLOON_F_FREE_PAGE_HINT) && !s->iothread) {
        error_set_msg(errp, "'free-page-hint' requires 'iothread' to be set");
        balloon_handler_clear(s);
        virtio_cleanup(s);
        return;
    }
    s->ivq = virtio_add_queue(s, 128, virtio_balloon_handle_output);
    s->dvq = virtio_add_queue(s, 128, virtio_balloon_handle_output);
    s->svq = virtio_add_queue(s, 128, virtio_balloon_receive_stats);
    if (virtio_has_feature(s->host_features, VIRTIO_BALLOON_F_FREE_PAGE_HINT)) {
        s->free_page_vq = virtio_add_queue(s, VIRTIO_QUEUE_MAX, virtio_balloon_handle_free_page_vq);
        s->free_page_hint_notify.notify = [](PrecopyNotifier* n, PrecopyNotifyReason reason, Error**) {
            return virtio_balloon_free_page_hint_notify(static_cast<VirtioBalloon*>(n->opaque), reason);
        };
        s->free_page_hint_notify.opaque = s;
        precopy_notifier_add(&s->free_page_hint_notify);
        object_ref(s->iothread);
        aio_context_add_user(iothread_get_aio_context(s->iothread));
        s->free_page_bh = aio_bh_create(iothread_get_aio_context(s->iothread), {virtio_ballloon_get_free_page_hints, s},
                                        "virtio_ballloon_get_free_page_hints");
    }
    if (virtio_has_feature(s->host_features, VIRTIO_BALLOON_F_REPORTING)) {
        s->reporting_vq = virtio_add_queue(s, 32, virtio_balloon_handle_report);
    }
    reset_stats(s);
}

/// Tells the IOThread to leave the hints, waking it if it waits for a stopped machine, and drops the element it
/// holds. An IOThread in the hints may be waiting for the big lock, which this holds: it is then left the device,
/// held here for it, and the reference on the IOThread. Otherwise a run may yet begin, which sees the unplug and
/// takes no other lock: this waits for the IOThread to be past it.
void end_free_page_hints(VirtioBalloon* s) {
    bool running = false;
    {
        LockGuard guard(s->free_page_lock);
        s->free_page_hint_unplugged = true;
        running = s->free_page_hint_running;
        zova_cond_signal(&s->free_page_cond);
    }
    drop_free_page_vq_elem(s);
    s->free_page_bh.reset();
    if (running) {
        object_ref(s);
        return;
    }
    AioContext* ctx = iothread_get_aio_context(s->iothread);
    {
        AioContextGuard guard(ctx);
        aio_wait_bh_oneshot(ctx, [] {});
    }
    aio_context_remove_user(ctx);
    object_unref(s->iothread);
}

void virtio_balloon_device_unrealize(VirtioBalloon* s) {
    if (s->free_page_bh) {
        precopy_notifier_remove(&s->free_page_hint_notify);
        virtio_balloon_free_page_stop(s);
        end_free_page_hints(s);
    }
    balloon_stats_destroy_timer(s);
    balloon_handler_clear(s);
    for (int n = virtio_get_num_queues(s) - 1; n >= 0; n--) {
        virtio_del_queue(s, n);
    }
    if (s->stats_vq_elem) {
        virtqueue_element_free(std::exchange(s->stats_vq_elem, nullptr));
    }
    virtio_cleanup(s);
}

void virtio_balloon_instance_init(VirtioBalloon* s) {
    s->free_page_hint_cmd_id = CMD_ID_MIN;
    object_property_add(s, "guest-stats", "guest statistics", balloon_stats_get_all, nullptr);
    object_property_add(s, "guest-stats-polling-interval", "int", balloon_stats_get_poll_interval,
                        balloon_stats_set_poll_interval);
}

constexpr Property virtio_balloon_properties[] = {
    PROPERTY_BIT(VirtioBalloon, host_features, "deflate-on-oom", VIRTIO_BALLOON_F_DEFLATE_ON_OOM, false),
    PROPERTY_BIT(VirtioBalloon, host_features, "free-page-hint", VIRTIO_BALLOON_F_FREE_PAGE_HINT, false),
    PROPERTY_BIT(VirtioBalloon, host_features, "page-poison", VIRTIO_BALLOON_F_PAGE_POISON, true),
    PROPERTY_BIT(VirtioBalloon, host_features, "free-page-reporting", VIRTIO_BALLOON_F_REPORTING, false),
    PROPERTY(VirtioBalloon, zova_4_0_config_size, "zova-4-0-config-size", false),
    PROPERTY_LINK(VirtioBalloon, iothread, "iothread", TYPE_IOTHREAD),
};

void virtio_balloon_class_init(VirtioDeviceClass* vdc) {
    device_class_set_props(vdc, virtio_balloon_properties);
    vdc->DeviceClass::vmsd = &balloon_vmstate;
    vdc->categories |= DEVICE_CATEGORY_MISC;
    vdc->realize = hook<virtio_balloon_device_realize>;
    vdc->unrealize = hook<virtio_balloon_device_unrealize>;
    vdc->reset = hook<virtio_balloon_device_reset>;
    vdc->queue_reset = hook<virtio_balloon_queue_reset>;
    vdc->get_config = hook<virtio_balloon_get_config>;
    vdc->set_config = hook<virtio_balloon_set_config>;
    vdc->get_features = hook<virtio_balloon_get_features>;
    vdc->set_status = hook<virtio_balloon_set_status>;
    vdc->vmsd = &balloon_device_vmstate;
}

const TypeRegistration<VirtioBalloon> virtio_balloon_type{{
    .name = TYPE_VIRTIO_BALLOON,
    .parent = TYPE_VIRTIO_DEVICE,
    .instance_init = hook<virtio_balloon_instance_init>,
    .class_init = hook<virtio_balloon_class_init>,
}};

}  // namespace
}  // namespace zova
