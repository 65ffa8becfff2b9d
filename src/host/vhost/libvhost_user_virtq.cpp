// The vhost-user back end's split virtqueues: descriptor chains popped from the available ring, completions
// pushed to the used ring, notifications and the dirty log of what the device wrote.

#include <sys/eventfd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "host/vhost/libvhost_user_internal.h"

namespace zova {
// ---- Descriptor chains ----

namespace {

/// One chain walked from the queue's table or an indirect one; owns a copy only when the table is split.
struct DescTable {
    // Points at the queue's own table, at an indirect table in guest memory, or at `copy.data()`.
    // In the last case it refers to this object's own vector, so a filled table is used in place.
    const VringDesc* desc = nullptr;
    // The number of descriptors. `at` does not check its argument against it, so a caller compares
    // every index from the guest with `max` first.
    unsigned max = 0;
    std::vector<VringDesc> copy;
    // Set only for an indirect table that lies in one region, to keep that region mapped during
    // the walk.
    std::shared_ptr<VuMapping> mapping;

    /// Read once, and by bytes: the front end writes the table concurrently, and may place it at any address.
    VringDesc at(unsigned i) const {
        VringDesc d;
        memcpy(&d, reinterpret_cast<const uint8_t*>(desc) + sizeof(VringDesc) * i, sizeof(d));
        return d;
    }
};

// Guest memory that is contiguous for the guest may span regions. Each round asks for all that is
// left, and `vu_gpa_to_va` cuts `chunk` to what it can reach from there. On failure `dst` may
// already be partly filled.
bool copy_from_guest(VuDev* dev, void* dst, uint64_t addr, size_t len) {
    auto* out = static_cast<uint8_t*>(dst);
    while (len) {
        uint64_t chunk = len;
        void* src = vu_gpa_to_va(dev, &chunk, addr);
        if (!src) {
            return false;
        }
        memcpy(out, src, chunk);
        out += chunk;
        addr += chunk;
        len -= chunk;
    }
    return true;
}

/// The indirect table of `d`, or false after a panic.
bool indirect_table(VuDev* dev, const VringDesc& d, DescTable* table) {
    if (d.len % sizeof(VringDesc)) {
        vu_panic(dev, "Invalid size for indirect buffer table");
        return false;
    }
    // With the check above this leaves 1 to 1024 whole descriptors, so a length of 48 gives a
    // `max` of 3. It also bounds the copy that may be allocated below.
    if (d.len == 0 || d.len > VIRTQUEUE_MAX_SIZE * sizeof(VringDesc)) {
        vu_panic(dev, "Invalid indirect buffer table");
        return false;
    }
    table->max = d.len / sizeof(VringDesc);
    // A table inside one region is read in place, which needs no allocation. Only one that crosses
    // regions is gathered into `copy`.
    if (VuDevRegion* r = vu_region_of_range(dev, d.addr, d.len, false)) {
        table->desc = reinterpret_cast<const VringDesc*>(uintptr_t(d.addr - r->gpa + r->mmap_addr + r->mmap_offset));
        table->mapping = r->mapping;
        return true;
    }
    table->copy.resize(table->max);
    if (!copy_from_guest(dev, table->copy.data(), d.addr, d.len)) {
        vu_panic(dev, "Invalid indirect buffer table");
        return false;
    }
    table->desc = table->copy.data();
    return true;
}

// Appends the back end's addresses for the guest buffer [pa, pa + sz) to `iov`, one entry for each
// region it touches, and puts the mappings behind them in `keep`. One descriptor can thus give
// several entries, and `max_num_sg` limits entries, not descriptors.
bool virtqueue_map_desc(VuDev* dev, std::vector<iovec>* iov, std::vector<std::shared_ptr<VuMapping>>* keep,
                        unsigned max_num_sg, uint64_t pa, size_t sz) {
    if (!sz) {
        vu_panic(dev, "virtio: zero sized buffers are not allowed");
        return false;
    }
    while (sz) {
        if (iov->size() >= max_num_sg) {
            vu_panic(dev, "virtio: too many descriptors in indirect table");
            return false;
        }
        VuDevRegion* found = nullptr;
        for (unsigned i = 0; i < dev->nregions; i++) {
            VuDevRegion& r = dev->regions[i];
            // Comparing the offset with the size, rather than `pa` with `gpa + size`, cannot
            // overflow for guest-chosen addresses. A region that still waits for its faults is
            // passed over like an unmapped one.
            if (vu_region_usable(r) && pa >= r.gpa && pa - r.gpa < r.size) {
                found = &r;
                break;
            }
        }
        if (!found) {
            vu_panic(dev, "virtio: invalid address for buffers");
            return false;
        }
        // For a region at 0x1000 of size 0x1000, a buffer at 0x1f00 of 0x300 bytes gives 0x100
        // bytes here. The remaining 0x200 are looked up again from 0x2000.
        const uint64_t len = std::min<uint64_t>(sz, found->size - (pa - found->gpa));
        iov->push_back(
            {reinterpret_cast<void*>(uintptr_t(pa - found->gpa + found->mmap_addr + found->mmap_offset)), size_t(len)});
        // Neighbouring buffers often share a region, so comparing with the last mapping drops most
        // repeats. A repeat further back does no harm, as it is just one more reference.
        if (keep && (keep->empty() || keep->back() != found->mapping)) {
            keep->push_back(found->mapping);
        }
        sz -= len;
        pa += len;
    }
    return true;
}

// Walks the chain that starts at `idx` and builds the request from it. Each null return follows a
// panic, and `make` is called only once the whole chain has been accepted, so no half-filled
// element gets out.
std::unique_ptr<VuVirtqElement> vu_queue_map_desc(VuDev* dev, VuVirtq* vq, unsigned idx,
                                                  std::unique_ptr<VuVirtqElement> (*make)()) {
    DescTable table;
    table.desc = vq->vring.desc;
    table.max = vq->vring.num;
    unsigned i = idx;
    // An indirect head replaces the queue's table for the whole walk, which then starts at entry 0
    // of the new table and is bounded by that table's size.
    if (const VringDesc d = table.at(i); d.flags & VRING_DESC_F_INDIRECT) {
        table = DescTable();
        if (!indirect_table(dev, d, &table)) {
            return nullptr;
        }
        i = 0;
    }
    std::vector<iovec> out, in;
    // The request holds the ring mappings and that of an indirect table, besides those of its
    // buffers, until it is destroyed.
    std::vector<std::shared_ptr<VuMapping>> keep(vq->ring_mappings);
    if (table.mapping) {
        keep.push_back(table.mapping);
    }
    for (unsigned steps = 0;; steps++) {
        const VringDesc d = table.at(i);
        if (d.flags & VRING_DESC_F_WRITE) {
            // Readable and writable entries share one limit: after 1000 `out` entries, 24 are left
            // for `in`.
            if (!virtqueue_map_desc(dev, &in, &keep, VIRTQUEUE_MAX_SIZE - unsigned(out.size()), d.addr, d.len)) {
                return nullptr;
            }
        } else {
            // Buffers that the device reads must all come before those it writes, so a readable
            // one after the first writable one ends the walk.
            if (!in.empty()) {
                vu_panic(dev, "Incorrect order for descriptors");
                return nullptr;
            }
            if (!virtqueue_map_desc(dev, &out, &keep, VIRTQUEUE_MAX_SIZE, d.addr, d.len)) {
                return nullptr;
            }
        }
        // A chain without a loop visits each descriptor at most once. With a `max` of 4, the
        // fourth descriptor (`steps` is 3) must be the last, and a next flag on it proves a loop.
        if (steps + 1 >= table.max) {
            if (d.flags & VRING_DESC_F_NEXT) {
                vu_panic(dev, "Looped descriptor");
                return nullptr;
            }
        }
        if (!(d.flags & VRING_DESC_F_NEXT)) {
            break;
        }
        if (d.next >= table.max) {
            vu_panic(dev, "Desc next is %u", unsigned(d.next));
            vu_panic(dev, "read descriptor error");
            return nullptr;
        }
        i = d.next;
    }
    std::unique_ptr<VuVirtqElement> elem = make();
    // This stays the head's index in the queue's table, even for an indirect chain, because the
    // used ring names a request by its head.
    elem->index = idx;
    elem->out_num = unsigned(out.size());
    elem->in_num = unsigned(in.size());
    elem->out_sg = std::move(out);
    elem->in_sg = std::move(in);
    elem->mappings = std::move(keep);
    return elem;
}

/// Logs the first `len` bytes of the element's device-writable buffers as written.
void vu_log_queue_fill(VuDev* dev, VuVirtq* vq, const VuVirtqElement* elem, size_t len) {
    // Finding the guest addresses means walking the chain again, since the element keeps only
    // translated ones. That is done only while writes are being logged.
    if (!vu_has_feature(dev, F_LOG_ALL) || !dev->log_table) {
        return;
    }
    DescTable table;
    table.desc = vq->vring.desc;
    table.max = vq->vring.num;
    unsigned i = elem->index;
    // The queue may have a smaller table by now, which no longer holds the chain.
    if (i >= table.max) {
        return;
    }
    if (const VringDesc d = table.at(i); d.flags & VRING_DESC_F_INDIRECT) {
        table = DescTable();
        if (!indirect_table(dev, d, &table)) {
            return;
        }
        i = 0;
    }
    // Unlike the walk in `vu_queue_map_desc`, this one ends quietly on a loop or a bad next index.
    // With `len` 5000 and two writable descriptors of 4096 bytes, it logs 4096 bytes of the first
    // and 904 of the second.
    for (unsigned steps = 0; len && steps < table.max; steps++) {
        const VringDesc d = table.at(i);
        if (d.flags & VRING_DESC_F_WRITE) {
            const size_t min = std::min<size_t>(d.len, len);
            vu_log_write(dev, d.addr, min);
            len -= min;
        }
        if (!(d.flags & VRING_DESC_F_NEXT) || d.next >= table.max) {
            break;
        }
        i = d.next;
    }
}

bool vring_notify(VuDev* dev, VuVirtq* vq) {
    // The new used index must be visible before the driver's wish for interrupts is read.
    // Otherwise a driver that turns them on at that moment could miss the entry while the device
    // misses the request for a signal.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // With this feature, a queue that has run dry with nothing in use is signalled even if the
    // driver suppresses interrupts.
    if (vu_has_feature(dev, F_NOTIFY_ON_EMPTY) && !vq->inuse && vu_queue_empty(dev, vq)) {
        return true;
    }
    if (!vu_has_feature(dev, F_EVENT_IDX)) {
        return !(vu_avail_flags(vq) & VRING_AVAIL_F_NO_INTERRUPT);
    }
    // Without a valid earlier position there is no range to compare with, so the driver is
    // signalled.
    const bool v = vq->signalled_used_valid;
    vq->signalled_used_valid = true;
    const uint16_t old = vq->signalled_used;
    const uint16_t now = vq->signalled_used = vq->used_idx;
    // Signals if the entry the driver waits for is among those added since the last decision, in
    // arithmetic that wraps at 16 bits. With `old` 8 and `now` 11, an event of 9 gives 1 < 3 and
    // signals. An event of 11 gives 65535 and one of 7 gives 3, and neither signals.
    return !v || uint16_t(now - vu_used_event(vq) - 1) < uint16_t(now - old);
}

void vu_queue_notify_impl(VuDev* dev, VuVirtq* vq, bool sync) {
    if (dev->broken || !vq->vring.avail) {
        return;
    }
    if (!vring_notify(dev, vq)) {
        return;
    }
    // The message on the back-end channel stands in for the eventfd only when the queue has none
    // and both features were negotiated. `sync` matters only on this path.
    if (vq->call_fd < 0 && vu_has_protocol_feature(dev, VHOST_USER_PROTOCOL_F_INBAND_NOTIFICATIONS) &&
        vu_has_protocol_feature(dev, VHOST_USER_PROTOCOL_F_SLAVE_REQ)) {
        VhostUserMsgBackend vmsg;
        vmsg.request = VHOST_USER_SLAVE_VRING_CALL;
        vmsg.flags = VHOST_USER_VERSION;
        vmsg.size = sizeof(MsgState);
        *vu_payload_as<MsgState>(&vmsg) = {unsigned(vq - dev->vq.data()), 0};
        const bool ack = sync && vu_has_protocol_feature(dev, VHOST_USER_PROTOCOL_F_REPLY_ACK);
        if (ack) {
            vmsg.flags |= VHOST_USER_NEED_REPLY_MASK;
        }
        // Held over both the write and the read of the reply, so that another user of the channel
        // who takes this lock cannot consume the answer or send in between.
        std::lock_guard<std::mutex> guard(dev->backend_mutex);
        vu_message_write(dev, dev->backend_fd, &vmsg);
        if (ack) {
            VhostUserMsgBackend reply;
            // The reply serves only as a sign that the front end has handled the call; its content
            // is not used.
            vu_message_read_default(dev, dev->backend_fd, &reply);
            vu_close_fds(&reply);
        }
        return;
    }
    if (vq->call_fd >= 0 && eventfd_write(vq->call_fd, 1) < 0) {
        vu_panic(dev, "Error writing eventfd: %s", strerror(errno));
    }
}

}  // namespace

bool vu_queue_empty(VuDev* dev, VuVirtq* vq) {
    // A broken or unset queue counts as empty, so a handler that loops until the queue is empty
    // comes to an end.
    if (dev->broken || !vq->vring.avail) {
        return true;
    }
    // Entries known from an earlier read of the index are still waiting, so shared memory need not
    // be read again.
    if (vq->shadow_avail_idx != vq->last_avail_idx) {
        return false;
    }
    return vu_avail_idx(vq) == vq->last_avail_idx;
}

namespace {

/// Counts what the guest offers, up to the maxima. False for a fault in the ring, which is reported.
bool count_avail_bytes(VuDev* dev, VuVirtq* vq, unsigned* in_total, unsigned* out_total, unsigned max_in_bytes,
                       unsigned max_out_bytes) {
    // Works on a copy of the position: nothing is taken from the queue, and a later pop sees the
    // same heads.
    unsigned idx = vq->last_avail_idx;
    // The cut to 16 bits keeps the count right when the index wraps: from 65534 to 2 makes 4
    // heads.
    const uint16_t num_heads = uint16_t(vu_avail_idx(vq) - idx);
    if (num_heads > vq->vring.num) {
        vu_panic(dev, "Guest moved used index from %u to %u", idx, unsigned(vq->shadow_avail_idx));
        return false;
    }
    for (unsigned h = 0; h < num_heads; h++, idx++) {
        const unsigned head = vu_avail_ring(vq, idx % vq->vring.num);
        if (head >= vq->vring.num) {
            vu_panic(dev, "Guest says index %u is available", head);
            return false;
        }
        DescTable table;
        table.desc = vq->vring.desc;
        table.max = vq->vring.num;
        unsigned i = head;
        unsigned total_bufs = 0;
        if (const VringDesc d = table.at(i); d.flags & VRING_DESC_F_INDIRECT) {
            table = DescTable();
            if (!indirect_table(dev, d, &table)) {
                return false;
            }
            i = 0;
        }
        for (;;) {
            // Counted anew for each head; more descriptors than the table holds can only mean a
            // loop.
            if (++total_bufs > table.max) {
                vu_panic(dev, "Looped descriptor");
                return false;
            }
            const VringDesc d = table.at(i);
            if (d.flags & VRING_DESC_F_WRITE) {
                *in_total += d.len;
            } else {
                *out_total += d.len;
            }
            // Stops in mid-chain once both maxima are met, so the totals may be less than what the
            // guest really offers.
            if (*in_total >= max_in_bytes && *out_total >= max_out_bytes) {
                return true;
            }
            if (!(d.flags & VRING_DESC_F_NEXT)) {
                break;
            }
            if (d.next >= table.max) {
                vu_panic(dev, "Desc next is %u", unsigned(d.next));
                return false;
            }
            i = d.next;
        }
    }
    return true;
}

}  // namespace

void vu_queue_get_avail_bytes(VuDev* dev, VuVirtq* vq, unsigned* in_bytes, unsigned* out_bytes, unsigned max_in_bytes,
                              unsigned max_out_bytes) {
    unsigned in_total = 0, out_total = 0;
    if (!dev->broken && vq->vring.avail &&
        !count_avail_bytes(dev, vq, &in_total, &out_total, max_in_bytes, max_out_bytes)) {
        // A broken ring offers nothing.
        in_total = out_total = 0;
    }
    if (in_bytes) {
        *in_bytes = in_total;
    }
    if (out_bytes) {
        *out_bytes = out_total;
    }
}

bool vu_queue_avail_bytes(VuDev* dev, VuVirtq* vq, unsigned in_bytes, unsigned out_bytes) {
    // The amounts asked for serve as the maxima too, so the walk goes no further than the answer
    // needs.
    unsigned in_total, out_total;
    vu_queue_get_avail_bytes(dev, vq, &in_total, &out_total, in_bytes, out_bytes);
    return in_bytes <= in_total && out_bytes <= out_total;
}

void vu_queue_set_notification(VuDev* dev, VuVirtq* vq, bool enable) {
    // Recorded even when there is no ring to write to, as `vu_queue_pop_element` consults it
    // later.
    vq->notification = enable;
    if (dev->broken || !vq->vring.avail) {
        return;
    }
    // With event indexes, disabling writes nothing to the ring: pops merely stop moving the event
    // index forward, so the driver finds no reason to kick once it is past it.
    if (vu_has_feature(dev, F_EVENT_IDX)) {
        const uint16_t idx = vu_avail_idx(vq);
        if (enable) {
            std::atomic_ref<uint16_t>(*vu_avail_event_ptr(vq)).store(idx);
            // Orders the store before a later read of the available index. A caller that checks
            // the queue again after enabling thus finds a request added meanwhile, or the driver
            // sees the change and kicks.
            std::atomic_thread_fence(std::memory_order_seq_cst);
        }
    } else {
        std::atomic_ref<uint16_t> flags(*vu_used_flags_ptr(vq));
        if (enable) {
            flags.store(flags.load() & ~VRING_USED_F_NO_NOTIFY);
            std::atomic_thread_fence(std::memory_order_seq_cst);
        } else {
            flags.store(flags.load() | VRING_USED_F_NO_NOTIFY);
        }
    }
}

std::unique_ptr<VuVirtqElement> vu_queue_pop_element(VuDev* dev, VuVirtq* vq,
                                                     std::unique_ptr<VuVirtqElement> (*make)()) {
    if (dev->broken || !vq->vring.avail) {
        return nullptr;
    }
    // Requests left from before go first, taken from the back of the list. They return without
    // moving `last_avail_idx`, raising `inuse` or writing a new inflight mark.
    if (!vq->resubmit_list.empty()) {
        const VuVirtqInflightDesc last = vq->resubmit_list.back();
        vq->resubmit_list.pop_back();
        if (last.index >= vq->vring.num) {
            vu_panic(dev, "Guest says index %u is available", unsigned(last.index));
            return nullptr;
        }
        return vu_queue_map_desc(dev, vq, last.index, make);
    }
    if (vu_queue_empty(dev, vq)) {
        return nullptr;
    }
    // Read the ring's entry only after its index.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (vq->inuse >= vq->vring.num) {
        vu_panic(dev, "Virtqueue size exceeded");
        return nullptr;
    }
    // A driver makes at most N heads available at once. An index further on would have a device that answers each
    // request before it takes the next one take tens of thousands of the same chains in one kick.
    if (uint16_t(vq->shadow_avail_idx - vq->last_avail_idx) > vq->vring.num) {
        vu_panic(dev, "Guest moved used index from %u to %u", unsigned(vq->last_avail_idx),
                 unsigned(vq->shadow_avail_idx));
        return nullptr;
    }
    // The index runs freely over 16 bits and only its remainder picks the slot: 300 in a queue of
    // 256 reads slot 44.
    const unsigned head = vu_avail_ring(vq, vq->last_avail_idx % vq->vring.num);
    vq->last_avail_idx++;
    if (head >= vq->vring.num) {
        vu_panic(dev, "Guest says index %u is available", head);
        return nullptr;
    }
    // Moves the event index along with what has been taken, so that the driver kicks for the next
    // request it adds.
    if (vu_has_feature(dev, F_EVENT_IDX) && vq->notification) {
        std::atomic_ref<uint16_t>(*vu_avail_event_ptr(vq)).store(vq->last_avail_idx);
    }
    std::unique_ptr<VuVirtqElement> elem = vu_queue_map_desc(dev, vq, head, make);
    if (!elem) {
        return nullptr;
    }
    vq->inuse++;
    // Marks the head in the shared area, with a rising number that keeps the order in which
    // requests were taken. The bound is the back end's own `inflight_entries`, not the count in
    // shared memory.
    if (vu_has_protocol_feature(dev, VHOST_USER_PROTOCOL_F_INFLIGHT_SHMFD) && vq->inflight &&
        head < vq->inflight_entries) {
        vq->inflight->desc[head].counter = vq->counter++;
        vq->inflight->desc[head].inflight = 1;
    }
    return elem;
}

void vu_queue_detach_element(VuDev* dev, VuVirtq* vq, const VuVirtqElement* elem) {
    vq->inuse--;
    if (vu_has_protocol_feature(dev, VHOST_USER_PROTOCOL_F_INFLIGHT_SHMFD) && vq->inflight &&
        elem->index < vq->inflight_entries) {
        vq->inflight->desc[elem->index].inflight = 0;
    }
}

void vu_queue_unpop(VuDev* dev, VuVirtq* vq, VuVirtqElement* elem, size_t) {
    // Steps back by one slot, so this suits only the request popped last; it will be popped again.
    // The length is not used.
    vq->last_avail_idx--;
    vu_queue_detach_element(dev, vq, elem);
}

bool vu_queue_rewind(VuDev*, VuVirtq* vq, unsigned num) {
    if (num > vq->inuse) {
        return false;
    }
    // Wraps like the index itself: going back 4 from 2 gives 65534, and those heads are offered
    // again.
    vq->last_avail_idx -= uint16_t(num);
    vq->inuse -= num;
    return true;
}

namespace {

/// Puts the element in the used ring at `idx` after the pending ones, telling the driver of `len` bytes, and logs
/// the first `logged` bytes of its writable buffers as written.
void fill_written(VuDev* dev, VuVirtq* vq, const VuVirtqElement* elem, unsigned len, size_t logged, unsigned idx) {
    if (dev->broken || !vq->vring.avail) {
        return;
    }
    vu_log_queue_fill(dev, vq, elem, logged);
    // `idx` counts from the first unpublished slot: with `used_idx` 254 and a queue of 256, an
    // `idx` of 3 lands in slot 1.
    idx = (idx + vq->used_idx) % vq->vring.num;
    VringUsedElem uelem{elem->index, len};
    memcpy(&vu_used_ring(vq)[idx], &uelem, sizeof(uelem));
    // The ring itself is guest memory that the device has written, so it is logged too. The 4
    // bytes skipped are its flags and index.
    vu_log_write(dev, vq->vring.log_guest_addr + 4 + sizeof(VringUsedElem) * idx, sizeof(VringUsedElem));
}

}  // namespace

// Does not publish the entry. A batch is filled at `idx` 0, 1, 2 and then shown to the driver by
// one `vu_queue_flush` with a count of 3.
void vu_queue_fill(VuDev* dev, VuVirtq* vq, const VuVirtqElement* elem, unsigned len, unsigned idx) {
    fill_written(dev, vq, elem, len, len, idx);
}

void vu_queue_flush(VuDev* dev, VuVirtq* vq, unsigned count) {
    if (dev->broken || !vq->vring.avail) {
        return;
    }
    // The entries are written before the index that publishes them.
    const uint16_t old = vq->used_idx;
    const uint16_t now = uint16_t(old + count);
    // The release order lets a driver that reads the new index with acquire order see the entries
    // behind it.
    std::atomic_ref<uint16_t>(*vu_used_idx_ptr(vq)).store(now, std::memory_order_release);
    vu_log_write(dev, vq->vring.log_guest_addr + 2, sizeof(uint16_t));
    vq->used_idx = now;
    vq->inuse -= count;
    // Drops the last signalled position when it is too far back for 16-bit comparisons, which
    // forces the next signal. If `now` is 40000 past it, the signed difference is -25536, less
    // than a `count` of 1; at 6 past it, the position stays valid.
    if (int16_t(uint16_t(now - vq->signalled_used)) < int16_t(uint16_t(now - old))) {
        vq->signalled_used_valid = false;
    }
}

void vu_queue_push(VuDev* dev, VuVirtq* vq, const VuVirtqElement* elem, unsigned len) {
    vu_queue_push_written(dev, vq, elem, len, len);
}

void vu_queue_push_written(VuDev* dev, VuVirtq* vq, const VuVirtqElement* elem, unsigned len, size_t logged) {
    fill_written(dev, vq, elem, len, logged, 0);
    const bool track = vu_has_protocol_feature(dev, VHOST_USER_PROTOCOL_F_INFLIGHT_SHMFD) && vq->inflight &&
                       elem->index < vq->inflight_entries;
    if (track) {
        // Names the head before the ring's index moves. If the process stops between the flush and
        // the last store below, the area's `used_idx` still differs from the ring's, and this
        // field tells which request was already completed.
        vq->inflight->last_batch_head = uint16_t(elem->index);
    }
    vu_queue_flush(dev, vq, 1);
    if (track) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        // Cleared only after the flush: clearing it earlier could lose a request that the driver
        // had not yet been told about. The fences keep this order, and `used_idx` comes last to
        // close the update.
        vq->inflight->desc[elem->index].inflight = 0;
        std::atomic_thread_fence(std::memory_order_seq_cst);
        vq->inflight->used_idx = vq->used_idx;
    }
}

void vu_queue_notify(VuDev* dev, VuVirtq* vq) { vu_queue_notify_impl(dev, vq, false); }
// Differs from the plain call only for in-band notifications with reply acknowledgement, where it
// waits for the front end's answer.
void vu_queue_notify_sync(VuDev* dev, VuVirtq* vq) { vu_queue_notify_impl(dev, vq, true); }

}  // namespace zova
