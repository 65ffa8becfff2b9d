// The virtio network card's transmit path: the frames of a queue pair's transmit queue go to the pair's peer,
// at most a burst per pass, from a bottom half or after a timer.

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/async/clock.h"
#include "base/async/loop_hooks.h"
#include "base/util/byte_order.h"
#include "base/util/iovec.h"
#include "hw/virtio/virtio_net.h"

namespace zova {

namespace {

int32_t virtio_net_flush_tx(VirtioNetQueue* q);

void virtio_net_tx_complete(NetClientState* nc, ssize_t) {
    auto* n = static_cast<VirtioNet*>(zova_get_nic_opaque(nc));
    VirtioNetQueue* q = virtio_net_get_subqueue(nc);
    virtqueue_push(q->tx_vq, q->async_tx.elem, 0);
    virtio_notify(n, q->tx_vq);
    virtqueue_element_free(q->async_tx.elem);
    q->async_tx.elem = nullptr;
    virtio_queue_set_notification(q->tx_vq, true);
    const int32_t ret = virtio_net_flush_tx(q);
    // Notifications came back on with the event index of before this flush. Taking frames does not move it on a
    // packed ring, so the driver, past it already, would never notify again: the rest goes from the bottom half or the
    // timer, which turn notifications on only once a flush finds the queue empty.
    if (ret > 0) {
        virtio_queue_set_notification(q->tx_vq, false);
        if (q->tx_bh) {
            replay_loop_hooks.schedule_bh(q->tx_bh.get());
        } else {
            timer_arm_ns(q->tx_timer.get(), zova_clock_now_ns(ZovaClockType::Virtual) + n->tx_timeout);
        }
        q->tx_waiting = 1;
    }
}

void swap_header(virtio_net_hdr* hdr) {
    hdr->hdr_len = byte_swap(hdr->hdr_len);
    hdr->gso_size = byte_swap(hdr->gso_size);
    hdr->csum_start = byte_swap(hdr->csum_start);
    hdr->csum_offset = byte_swap(hdr->csum_offset);
}

int32_t virtio_net_flush_tx(VirtioNetQueue* q) {
    VirtioNet* n = q->n;
    VirtIODevice* vdev = n;
    const int queue_index = vq2q(virtio_get_queue_index(q->tx_vq));
    int32_t num_packets = 0;
    if (!(vdev->status & VIRTIO_CONFIG_S_DRIVER_OK)) {
        return num_packets;
    }
    if (q->async_tx.elem) {
        virtio_queue_set_notification(q->tx_vq, false);
        return num_packets;
    }
    for (;;) {
        VirtQueueElement* elem = virtqueue_pop(q->tx_vq, sizeof(VirtQueueElement));
        if (!elem) {
            break;
        }
        if (elem->out_num < 1) {
            virtio_error(vdev, "virtio-net header not in first element");
            virtqueue_detach_element(q->tx_vq, elem, 0);
            virtqueue_element_free(elem);
            return -EINVAL;
        }
        std::span<const iovec> out_sg(elem->out_segments, elem->out_num);
        std::vector<iovec> sg;
        sg.reserve(out_sg.size() + 1);
        virtio_net_hdr swapped;
        bool sendable = true;
        if (n->has_vnet_hdr) {
            if (iov_total_length(out_sg) < n->guest_hdr_len) {
                virtio_error(vdev, "virtio-net header incorrect");
                virtqueue_detach_element(q->tx_vq, elem, 0);
                virtqueue_element_free(elem);
                return -EINVAL;
            }
            if (n->needs_vnet_hdr_swap) {
                iov_to_buf_full(out_sg, 0, &swapped, sizeof swapped);
                swap_header(&swapped);
                sg.push_back({&swapped, sizeof swapped});
                std::vector<iovec> rest(VIRTIO_NET_MAX_CHAIN);
                const size_t count = iov_copy(rest, out_sg, sizeof swapped, SIZE_MAX);
                // A chain that fills every segment after the header copy cannot be sent whole.
                if (count == VIRTIO_NET_MAX_CHAIN) {
                    sendable = false;
                }
                sg.insert(sg.end(), rest.begin(), rest.begin() + ptrdiff_t(count));
            }
        }
        if (sg.empty()) {
            sg.assign(out_sg.begin(), out_sg.end());
        }
        assert(n->host_hdr_len <= n->guest_hdr_len);
        if (sendable && n->host_hdr_len != n->guest_hdr_len) {
            // The guest's header is longer than the peer's: send only the peer's part of it.
            std::vector<iovec> joined(VIRTIO_NET_MAX_CHAIN);
            size_t count = iov_copy(joined, sg, 0, n->host_hdr_len);
            count += iov_copy(std::span(joined).subspan(count), sg, n->guest_hdr_len, SIZE_MAX);
            joined.resize(count);
            sg = std::move(joined);
        }
        // The net layer drops an empty frame without calling back; waiting for that call would stall the queue.
        if (sendable && iov_total_length(sg) > 0) {
            const ssize_t ret =
                zova_sendv_packet_async(zova_get_subqueue(n->nic, queue_index), sg, virtio_net_tx_complete);
            if (ret == 0) {
                virtio_queue_set_notification(q->tx_vq, false);
                q->async_tx.elem = elem;
                return -EBUSY;
            }
        }
        virtqueue_push(q->tx_vq, elem, 0);
        virtio_notify(vdev, q->tx_vq);
        virtqueue_element_free(elem);
        if (++num_packets >= n->tx_burst) {
            break;
        }
    }
    return num_packets;
}

}  // namespace

void virtio_net_drop_tx_queue_data(VirtIODevice* vdev, VirtQueue* vq) {
    const unsigned dropped = virtqueue_drop_all(vq);
    if (dropped) {
        virtio_notify(vdev, vq);
    }
    // What the guest offered meanwhile goes in a later turn, which finds the link as it is then.
    if (dropped >= unsigned(virtio_queue_get_num(vdev, virtio_get_queue_index(vq))) && !virtio_queue_empty(vq)) {
        virtio_queue_notify_later(vdev, vq);
    }
}

void virtio_net_handle_tx_timer(VirtIODevice* vdev, VirtQueue* vq) {
    auto* n = VIRTIO_NET(vdev);
    VirtioNetQueue* q = &n->vqs[size_t(vq2q(virtio_get_queue_index(vq)))];
    if (zova_get_queue(n->nic)->link_down) {
        virtio_net_drop_tx_queue_data(vdev, vq);
        return;
    }
    // The run-state change restarts what waits.
    if (!vdev->vm_running) {
        q->tx_waiting = 1;
        return;
    }
    if (q->tx_waiting) {
        // Frames are waiting already: send them now.
        timer_cancel(q->tx_timer.get());
        virtio_net_tx_timer(q);
    } else {
        timer_arm_ns(q->tx_timer.get(), zova_clock_now_ns(ZovaClockType::Virtual) + n->tx_timeout);
        q->tx_waiting = 1;
        virtio_queue_set_notification(vq, false);
    }
}

void virtio_net_handle_tx_bh(VirtIODevice* vdev, VirtQueue* vq) {
    auto* n = VIRTIO_NET(vdev);
    VirtioNetQueue* q = &n->vqs[size_t(vq2q(virtio_get_queue_index(vq)))];
    if (zova_get_queue(n->nic)->link_down) {
        virtio_net_drop_tx_queue_data(vdev, vq);
        return;
    }
    if (q->tx_waiting) {
        return;
    }
    q->tx_waiting = 1;
    if (!vdev->vm_running) {
        return;
    }
    virtio_queue_set_notification(vq, false);
    replay_loop_hooks.schedule_bh(q->tx_bh.get());
}

namespace {

// Frames remain for a later pass: the timer's next expiry takes them.
void virtio_net_tx_defer_to_timer(VirtioNetQueue* q) {
    q->tx_waiting = 1;
    timer_arm_ns(q->tx_timer.get(), zova_clock_now_ns(ZovaClockType::Virtual) + q->n->tx_timeout);
}

// Frames remain for a later pass: the bottom half runs again.
void virtio_net_tx_defer_to_bh(VirtioNetQueue* q) {
    replay_loop_hooks.schedule_bh(q->tx_bh.get());
    q->tx_waiting = 1;
}

// A pass of deferred transmission, which the timer or the bottom half makes: a burst at most, then, with the
// notifications back on, a check for the frames that came while they were off. `defer` leaves what is left for the
// next pass.
void virtio_net_tx_pass(VirtioNetQueue* q, void (*defer)(VirtioNetQueue*)) {
    VirtioNet* n = q->n;
    VirtIODevice* vdev = n;
    if (!vdev->vm_running) {
        assert(q->tx_waiting);
        return;
    }
    q->tx_waiting = 0;
    if (!(vdev->status & VIRTIO_CONFIG_S_DRIVER_OK)) {
        return;
    }
    int32_t ret = virtio_net_flush_tx(q);
    if (ret == -EBUSY || ret == -EINVAL) {
        return;
    }
    if (ret >= n->tx_burst) {
        defer(q);
        return;
    }
    virtio_queue_set_notification(q->tx_vq, true);
    ret = virtio_net_flush_tx(q);
    if (ret > 0) {
        virtio_queue_set_notification(q->tx_vq, false);
        defer(q);
    }
}

}  // namespace

void virtio_net_tx_timer(VirtioNetQueue* q) { virtio_net_tx_pass(q, virtio_net_tx_defer_to_timer); }

void virtio_net_tx_bh(VirtioNetQueue* q) { virtio_net_tx_pass(q, virtio_net_tx_defer_to_bh); }

}  // namespace zova
