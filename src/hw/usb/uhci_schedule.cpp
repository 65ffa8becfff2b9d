// The UHCI frame walk: the frame list entry of the current frame, the queue heads and transfer descriptors it leads
// to, TD execution and completion, and the per-endpoint queues of packets that devices answer later.

#include <algorithm>
#include <cstddef>

#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "hw/usb/uhci.h"

namespace zova {
namespace {

// Carries out the guest's USB schedule one frame at a time. uhci_process_frame follows the links
// and passes the TDs it reads to uhci_handle_td, which submits a new packet, waits for one in
// flight or collects a completed one; the TDResult decides where the walk goes next. When a device
// answers later, the packet stays on its endpoint queue and uhci_queue_fill hands over the TDs
// behind it. uhci_packet_complete marks the packet and schedules the bottom half, and a later walk
// over the same TD delivers the result. TD status changes in a local copy that the caller writes
// back.
ZOVA_TRACE_EVENT(usb_uhci_frame_stop_bandwidth, "");
ZOVA_TRACE_EVENT(usb_uhci_frame_loop_stop_idle, "");
ZOVA_TRACE_EVENT(usb_uhci_frame_loop_continue, "");
ZOVA_TRACE_EVENT(usb_uhci_qh_load, "qh 0x%x");
ZOVA_TRACE_EVENT(usb_uhci_td_load, "qh 0x%x, td 0x%x, ctrl 0x%x, token 0x%x");
ZOVA_TRACE_EVENT(usb_uhci_td_queue, "td 0x%x, ctrl 0x%x, token 0x%x");
ZOVA_TRACE_EVENT(usb_uhci_td_nextqh, "qh 0x%x, td 0x%x");
ZOVA_TRACE_EVENT(usb_uhci_td_async, "qh 0x%x, td 0x%x");
ZOVA_TRACE_EVENT(usb_uhci_td_complete, "qh 0x%x, td 0x%x");
ZOVA_TRACE_EVENT(usb_uhci_queue_add, "token 0x%x");
ZOVA_TRACE_EVENT(usb_uhci_queue_del, "token 0x%x: %s");
ZOVA_TRACE_EVENT(usb_uhci_packet_add, "token 0x%x, td 0x%x");
ZOVA_TRACE_EVENT(usb_uhci_packet_link_async, "token 0x%x, td 0x%x");
ZOVA_TRACE_EVENT(usb_uhci_packet_unlink_async, "token 0x%x, td 0x%x");
ZOVA_TRACE_EVENT(usb_uhci_packet_cancel, "token 0x%x, td 0x%x, done %d");
ZOVA_TRACE_EVENT(usb_uhci_packet_del, "token 0x%x, td 0x%x");
ZOVA_TRACE_EVENT(usb_uhci_packet_complete_success, "token 0x%x, td 0x%x");
ZOVA_TRACE_EVENT(usb_uhci_packet_complete_shortxfer, "token 0x%x, td 0x%x");
ZOVA_TRACE_EVENT(usb_uhci_packet_complete_stall, "token 0x%x, td 0x%x");
ZOVA_TRACE_EVENT(usb_uhci_packet_complete_babble, "token 0x%x, td 0x%x");
ZOVA_TRACE_EVENT(usb_uhci_packet_complete_error, "token 0x%x, td 0x%x");

// Link pointers
constexpr uint32_t LINK_T = 1 << 0;
constexpr uint32_t LINK_Q = 1 << 1;
// Keeps the walk in the same queue after a completed TD instead of moving across to the next
// queue.
constexpr uint32_t LINK_VF = 1 << 2;
// The low four bits of a link are not part of the address: 0x1002 is the queue head at 0x1000.
constexpr uint32_t link_addr(uint32_t link) { return link & ~0xfu; }

// TD control and status
constexpr uint32_t TD_CTRL_SPD = 1 << 29;
constexpr uint32_t TD_CTRL_ERROR_SHIFT = 27;
constexpr uint32_t TD_CTRL_IOS = 1 << 25;
constexpr uint32_t TD_CTRL_IOC = 1 << 24;
constexpr uint32_t TD_CTRL_ACTIVE = 1 << 23;
constexpr uint32_t TD_CTRL_STALL = 1 << 22;
constexpr uint32_t TD_CTRL_BABBLE = 1 << 20;
constexpr uint32_t TD_CTRL_NAK = 1 << 19;
constexpr uint32_t TD_CTRL_TIMEOUT = 1 << 18;

// Tells the walk how to go on after a TD. Only DONE moves a queue head's element link forward;
// NEXT and both ASYNC results leave the queue at its TD, so a later frame meets it again.
// ABORT_FRAME ends the walk.
enum TDResult {
    TD_RESULT_ABORT_FRAME,
    TD_RESULT_DONE,
    TD_RESULT_NEXT,
    TD_RESULT_ASYNC_START,
    TD_RESULT_ASYNC_WAIT,
};

// Guest memory can link in circles, so this bounds both one frame's walk and one filling of a
// queue.
constexpr int MAX_LINKS_PER_FRAME = 256;
constexpr int MAX_QH_VISITED = 128;
constexpr int QUEUE_TTL = 32;
// A queue hands the device at most this many TDs ahead of the one in flight, however many frames go by before that
// one completes; the rest are taken as those complete. A packet and its buffer for every TD of a list as long as
// guest memory allows would otherwise pile up, 256 more at each frame.
constexpr size_t MAX_PACKETS_PER_QUEUE = 64;

struct UHCITd {
    uint32_t link, ctrl, token, buffer;
};
struct UHCIQh {
    uint32_t link, el_link;
};

// Reads little-endian words from guest memory. raw holds 16 bytes, so count may be 4 at most. When
// the read fails, words is left unset and the caller has to stop following the link.
bool uhci_read_words(UHCIState* s, uint32_t addr, uint32_t* words, int count) {
    uint8_t raw[16];
    if (pci_dma_read(s, addr, raw, size_t(4 * count)) != MEMTX_OK) {
        return false;
    }
    for (int i = 0; i < count; i++) {
        words[i] = load_le<uint32_t>(raw + 4 * i);
    }
    return true;
}

void uhci_write_word(UHCIState* s, uint32_t addr, uint32_t word) {
    const uint8_t raw[4] = {uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16), uint8_t(word >> 24)};
    pci_dma_write(s, addr, raw, sizeof(raw));
}

bool uhci_read_td(UHCIState* s, uint32_t link, UHCITd* td) {
    uint32_t w[4];
    if (!uhci_read_words(s, link_addr(link), w, 4)) {
        return false;
    }
    *td = {w[0], w[1], w[2], w[3]};
    return true;
}

// The key that ties TDs to a queue: device address in bits 8 to 14, endpoint in bits 15 to 18 and,
// except on endpoint 0, the PID in the low byte. Address 5, endpoint 1, IN (0x69) gives 0x8569;
// address 5, endpoint 0 gives 0x500 for any PID.
uint32_t uhci_queue_token(const UHCITd* td) {
    // A control pipe's SETUP, IN and OUT share one queue.
    if ((td->token & (0xf << 15)) == 0) {
        return td->token & 0x7ff00;
    }
    return td->token & 0x7ffff;
}

// The field holds the length minus one and wraps at 11 bits: 7 means 8 bytes, and 0x7ff means 0, a
// transfer without data.
uint32_t uhci_max_len(const UHCITd* td) { return ((td->token >> 21) + 1) & 0x7ff; }

UHCIState* uhci_of_queue(const UHCIEndpointQueue* q) { return q->uhci; }

UHCIEndpointQueue* uhci_queue_new(UHCIState* s, uint32_t qh_addr, const UHCITd* td, USBEndpoint* ep) {
    UHCIEndpointQueue* queue = s->queues.push_front(std::make_unique<UHCIEndpointQueue>());
    queue->uhci = s;
    queue->qh_link = qh_addr;
    queue->queue_token = uhci_queue_token(td);
    queue->endpoint = ep;
    queue->ttl = QUEUE_TTL;
    trace_usb_uhci_queue_add(queue->queue_token);
    return queue;
}

UHCIEndpointQueue* uhci_queue_find(UHCIState* s, const UHCITd* td) {
    const uint32_t token = uhci_queue_token(td);
    return s->queues.find_if([token](const UHCIEndpointQueue* q) { return q->queue_token == token; });
}

// Decides whether a queue still describes what the guest has in memory: same queue head, same
// token, and a device that still has the address in the token. During the walk an active TD must
// also be the first pending one, otherwise the guest has moved the queue past packets still
// waiting. While queuing that last test is skipped, as new TDs come behind the first.
bool uhci_queue_matches(UHCIEndpointQueue* queue, uint32_t qh_addr, const UHCITd* td, uint32_t td_addr, bool queuing) {
    const UHCIPacket* first = queue->packets.front();
    return queue->qh_link == qh_addr && queue->queue_token == uhci_queue_token(td) &&
           ((queue->queue_token >> 8) & 0x7f) == queue->endpoint->dev->addr &&
           (queuing || !(td->ctrl & TD_CTRL_ACTIVE) || !first || first->td_link == td_addr);
}

/// A packet for the TD at `td_addr`, not yet on its queue.
std::unique_ptr<UHCIPacket> uhci_async_alloc(UHCIEndpointQueue* queue, uint32_t td_addr) {
    auto async = std::make_unique<UHCIPacket>();
    async->queue = queue;
    async->td_link = td_addr;
    usb_packet_init(&async->packet);
    trace_usb_uhci_packet_add(queue->queue_token, td_addr);
    return async;
}

// Takes the packet by value, so it is destroyed on return, after its cleanup. The trace reads the
// token through the queue, which therefore still has to exist.
void uhci_async_free(std::unique_ptr<UHCIPacket> async) {
    trace_usb_uhci_packet_del(async->queue->queue_token, async->td_link);
    usb_packet_cleanup(&async->packet);
}

/// Puts a packet that the device will answer later at the end of its queue, which owns it from then on.
void uhci_async_link(std::unique_ptr<UHCIPacket> async) {
    // The queue is looked up before the pointer is given away, because the object of a member call
    // is evaluated before its arguments.
    UHCIPacket* linked = async->queue->packets.push_back(std::move(async));
    trace_usb_uhci_packet_link_async(linked->queue->queue_token, linked->td_link);
}

// Hands ownership back to the caller but leaves the packet's queue pointer set, since
// uhci_finish_td and the traces still go through it.
std::unique_ptr<UHCIPacket> uhci_async_unlink(UHCIPacket* async) {
    std::unique_ptr<UHCIPacket> owned = async->queue->packets.take(async);
    trace_usb_uhci_packet_unlink_async(owned->queue->queue_token, owned->td_link);
    return owned;
}

void uhci_async_cancel(UHCIPacket* async) {
    std::unique_ptr<UHCIPacket> owned = uhci_async_unlink(async);
    trace_usb_uhci_packet_cancel(owned->queue->queue_token, owned->td_link, owned->completed);
    // A completed packet is merely waiting to be collected, and one the device has given back is
    // no longer in flight; neither is cancelled at the device.
    if (!owned->completed && usb_packet_is_inflight(&owned->packet)) {
        usb_cancel_packet(&owned->packet);
    }
    uhci_async_free(std::move(owned));
}

// Searches all queues rather than the one that fits the TD's token, so that a pending TD which the
// guest has rewritten for another endpoint is still noticed.
UHCIPacket* uhci_async_find_td(UHCIState* s, uint32_t td_addr) {
    for (UHCIEndpointQueue* queue : s->queues) {
        for (UHCIPacket* async : queue->packets) {
            if (async->td_link == td_addr) {
                return async;
            }
        }
    }
    return nullptr;
}

USBDevice* uhci_find_device(UHCIState* s, uint8_t addr) {
    for (UHCIPort& port : s->ports) {
        // A device behind a port that is not enabled gets no traffic, even if its address matches.
        if (!(port.ctrl & UHCI_PORT_EN)) {
            continue;
        }
        if (USBDevice* dev = usb_find_device(&port.port, addr)) {
            return dev;
        }
    }
    return nullptr;
}

// Turns a failed packet into status bits in td. A NAK returns early, with no error status and no
// interrupt cause, and leaves ACTIVE as it was. The other failures clear ACTIVE, set USBERR and,
// with IOC, add the interrupt cause.
TDResult uhci_td_fail(UHCIState* s, UHCITd* td, uint32_t td_addr, int status, uint32_t* int_mask) {
    const uint32_t queue_token = uhci_queue_token(td);
    TDResult ret;
    switch (status) {
    case USB_RET_NAK:
        // Retried in the next frame.
        td->ctrl |= TD_CTRL_NAK;
        return TD_RESULT_NEXT;
    case USB_RET_STALL:
        td->ctrl |= TD_CTRL_STALL;
        trace_usb_uhci_packet_complete_stall(queue_token, td_addr);
        ret = TD_RESULT_NEXT;
        break;
    case USB_RET_BABBLE:
        td->ctrl |= TD_CTRL_BABBLE | TD_CTRL_STALL;
        trace_usb_uhci_packet_complete_babble(queue_token, td_addr);
        ret = TD_RESULT_ABORT_FRAME;
        break;
    default:
        td->ctrl |= TD_CTRL_TIMEOUT;
        // Bits 27 and 28 are the error counter; zero shows the guest that no attempts are left.
        td->ctrl &= ~(3u << TD_CTRL_ERROR_SHIFT);
        trace_usb_uhci_packet_complete_error(queue_token, td_addr);
        ret = TD_RESULT_NEXT;
        break;
    }
    td->ctrl &= ~TD_CTRL_ACTIVE;
    s->status |= UHCI_STS_USBERR;
    if (td->ctrl & TD_CTRL_IOC) {
        *int_mask |= 1;
    }
    uhci_eval_irq(s);
    return ret;
}

TDResult uhci_finish_td(UHCIState* s, UHCITd* td, UHCIPacket* async, uint32_t* int_mask) {
    const uint32_t max_len = uhci_max_len(td);
    const int pid = td->token & 0xff;
    // An isochronous TD gets a single attempt, so it goes inactive before the status is looked at,
    // even for a NAK.
    if (td->ctrl & TD_CTRL_IOS) {
        td->ctrl &= ~TD_CTRL_ACTIVE;
    }
    if (async->packet.status != USB_RET_SUCCESS) {
        return uhci_td_fail(s, td, async->td_link, async->packet.status, int_mask);
    }
    // max_len comes from the TD as it reads now, so the clamp keeps the copy within what the guest
    // asks for; a negative length counts as 0.
    const uint32_t len = uint32_t(std::clamp(async->packet.actual_length, 0, int(max_len)));
    // Stored as length minus one in 11 bits: 8 bytes give 7, and an empty transfer gives 0x7ff.
    td->ctrl = (td->ctrl & ~0x7ffu) | ((len - 1) & 0x7ff);
    // A NAK of an earlier frame goes with the completion.
    td->ctrl &= ~(TD_CTRL_ACTIVE | TD_CTRL_NAK);
    if (td->ctrl & TD_CTRL_IOC) {
        *int_mask |= 1;
    }
    if (pid == USB_TOKEN_IN) {
        pci_dma_write(s, td->buffer, async->data, len);
        // With SPD set, 18 bytes for a TD of 64 add the short-packet cause. ACTIVE is already
        // clear by then, so later walks pass the queue by until the guest changes it. Without SPD
        // the same transfer counts as done.
        if ((td->ctrl & TD_CTRL_SPD) && len < max_len) {
            *int_mask |= 2;
            // The queue stays on this TD, so that the guest sees where the short transfer ended.
            trace_usb_uhci_packet_complete_shortxfer(async->queue->queue_token, async->td_link);
            return TD_RESULT_NEXT;
        }
    }
    trace_usb_uhci_packet_complete_success(async->queue->queue_token, async->td_link);
    return TD_RESULT_DONE;
}

// Needed ahead of its body because the two functions call each other. The nesting ends there:
// uhci_handle_td does not fill again when it is given a queue.
void uhci_queue_fill(UHCIEndpointQueue* q, const UHCITd* td);

// q is null when the frame walk calls and set when uhci_queue_fill looks ahead. The TD's packet is
// looked up first, then its queue, and one that no longer matches the guest's schedule is released
// whole. What follows depends on the packet: none means a new submission, an unfinished one means
// waiting, a completed one is finished here.
TDResult uhci_handle_td(UHCIState* s, UHCIEndpointQueue* q, uint32_t qh_addr, UHCITd* td, uint32_t td_addr,
                        uint32_t* int_mask) {
    const bool queuing = q != nullptr;
    const int pid = td->token & 0xff;

    UHCIPacket* async = uhci_async_find_td(s, td_addr);
    if (async) {
        if (uhci_queue_matches(async->queue, qh_addr, td, td_addr, queuing)) {
            assert(q == nullptr || q == async->queue);
            q = async->queue;
        } else {
            uhci_release_queue(async->queue, "guest re-used pending td");
            async = nullptr;
        }
    }
    if (!q) {
        q = uhci_queue_find(s, td);
        if (q && !uhci_queue_matches(q, qh_addr, td, td_addr, queuing)) {
            uhci_release_queue(q, "guest re-used qh");
            q = nullptr;
        }
    }
    if (q) {
        q->ttl = QUEUE_TTL;
    }

    // Tested after the lookups, so that a packet still pending for a TD now inactive is found and
    // its queue dropped.
    if (!(td->ctrl & TD_CTRL_ACTIVE)) {
        if (async) {
            // The guest took a pending TD back.
            uhci_release_queue(async->queue, "pending td non-active");
        }
        // An inactive TD with IOC still interrupts.
        if (td->ctrl & TD_CTRL_IOC) {
            *int_mask |= 0x01;
        }
        return TD_RESULT_NEXT;
    }

    switch (pid) {
    case USB_TOKEN_OUT:
    case USB_TOKEN_SETUP:
    case USB_TOKEN_IN: break;
    default:
        // Not a PID: the controller stops.
        s->status |= UHCI_STS_HCPERR;
        s->cmd &= ~UHCI_CMD_RS;
        uhci_eval_irq(s);
        return TD_RESULT_ABORT_FRAME;
    }

    std::unique_ptr<UHCIPacket> owned;
    if (async) {
        if (queuing) {
            // Already handed over while the queue was filled before.
            return TD_RESULT_ASYNC_WAIT;
        }
        if (!async->completed) {
            // The guest may have appended TDs while the first one is in flight.
            UHCITd last_td;
            const UHCIPacket* last = q->packets.back();
            if (uhci_read_td(s, last->td_link, &last_td)) {
                uhci_queue_fill(q, &last_td);
            }
            return TD_RESULT_ASYNC_WAIT;
        }
        // Off the queue before the result is written, so a later lookup of this TD finds no stale
        // packet.
        owned = uhci_async_unlink(async);
    } else {
        // A TD without a packet would be a new transfer, which this pass must not start.
        // ASYNC_WAIT leaves it untouched for a later walk.
        if (s->collect_only) {
            return TD_RESULT_ASYNC_WAIT;
        }
        if (!q) {
            USBDevice* dev = uhci_find_device(s, uint8_t((td->token >> 8) & 0x7f));
            const int ep_num = int((td->token >> 15) & 0xf);
            // A SETUP for an endpoint other than 0 reaches no endpoint: it fails like a missing device.
            if (!dev || (pid == USB_TOKEN_SETUP && ep_num != 0)) {
                return uhci_td_fail(s, td, td_addr, USB_RET_NODEV, int_mask);
            }
            q = uhci_queue_new(s, qh_addr, td, usb_ep_get(dev, pid, ep_num));
        }
        owned = uhci_async_alloc(q, td_addr);
        async = owned.get();
        const uint32_t max_len = uhci_max_len(td);
        const bool spd = pid == USB_TOKEN_IN && (td->ctrl & TD_CTRL_SPD);
        usb_packet_setup(&async->packet, pid, q->endpoint, 0, td_addr, spd, (td->ctrl & TD_CTRL_IOC) != 0);
        // Up to 64 bytes fit in the packet itself; longer transfers, up to 2047 bytes, get a
        // buffer of their own that is freed with the packet.
        if (max_len > sizeof(async->inline_buf)) {
            async->buffer = std::make_unique<uint8_t[]>(max_len);
            async->data = async->buffer.get();
        }
        usb_packet_add_buffer(&async->packet, async->data, max_len);
        USBDevice* dev = q->endpoint->dev;
        if (pid == USB_TOKEN_IN) {
            usb_handle_packet(dev, &async->packet);
        } else {
            // The data has to be in the buffer before the device sees the packet.
            pci_dma_read(s, td->buffer, async->data, max_len);
            usb_handle_packet(dev, &async->packet);
            // An OUT or SETUP that succeeds at once is reported to the guest as taken in full.
            if (async->packet.status == USB_RET_SUCCESS) {
                async->packet.actual_length = int(max_len);
            }
        }
        // The queue owns the packet from here on and owned is empty, so this branch has to return
        // before the common ending frees it.
        if (async->packet.status == USB_RET_ASYNC) {
            uhci_async_link(std::move(owned));
            if (!queuing) {
                uhci_queue_fill(q, td);
            }
            return TD_RESULT_ASYNC_START;
        }
    }

    const TDResult ret = uhci_finish_td(s, td, async, int_mask);
    uhci_async_free(std::move(owned));
    return ret;
}

// Starts at the link of td, not at td itself, so the caller passes the last TD already handed
// over. Stops at the end of the list, at a failed read, or at the first TD that cannot join the
// queue.
void uhci_queue_fill(UHCIEndpointQueue* q, const UHCITd* td) {
    UHCIState* s = uhci_of_queue(q);
    USBEndpoint* ep = q->endpoint;
    uint32_t int_mask = 0;
    uint32_t plink = td->link;
    // A loop of TDs ends at the first one that is already pending; the counts bound the rest.
    size_t queued = q->packets.size();
    // queued starts from the packets already waiting: with 60 of them, at most 4 more are taken.
    for (int count = 0; !(plink & LINK_T) && count < MAX_LINKS_PER_FRAME && queued < MAX_PACKETS_PER_QUEUE;
         count++, queued++) {
        UHCITd ptd;
        if (!uhci_read_td(s, plink, &ptd)) {
            break;
        }
        // A TD for another endpoint or direction has a different token and would need a queue of
        // its own.
        if (!(ptd.ctrl & TD_CTRL_ACTIVE) || uhci_queue_token(&ptd) != q->queue_token) {
            break;
        }
        // A TD that is pending already (a loop of TDs comes back to one) ends the filling.
        if (uhci_async_find_td(s, link_addr(plink))) {
            break;
        }
        trace_usb_uhci_td_queue(link_addr(plink), ptd.ctrl, ptd.token);
        const uint32_t old_ctrl = ptd.ctrl;
        const TDResult ret = uhci_handle_td(s, q, q->qh_link, &ptd, link_addr(plink), &int_mask);
        if (ret == TD_RESULT_ASYNC_WAIT) {
            break;
        }
        if (ret != TD_RESULT_ASYNC_START) {
            // The device answered at once after all, or the TD failed: its result goes to the guest, and the frame
            // walk takes over from here.
            if (ptd.ctrl != old_ctrl) {
                uhci_write_word(s, link_addr(plink) + 4, ptd.ctrl);
            }
            break;
        }
        plink = ptd.link;
    }
    // Called once for the whole batch instead of per packet, and also when nothing was added.
    usb_dev_call_endpoint_flush(ep->dev, ep);
    s->pending_int_mask |= int_mask;
}

}  // namespace

void uhci_process_frame(UHCIState* s) {
    // The low 10 bits of frnum pick one of 1024 four-byte entries: frnum 0x402 gives entry 2, at
    // offset 8.
    uint32_t frame_addr = s->fl_base_addr + ((s->frnum & 0x3ff) << 2);
    uint32_t link;
    if (!uhci_read_words(s, frame_addr, &link, 1)) {
        return;
    }
    uint32_t int_mask = 0;
    // Link of the queue head whose elements are being walked, or 0. The flag bits stay in, because
    // uhci_queue_matches compares this word unmasked; addresses are taken from it with
    // link_addr().
    uint32_t curr_qh = 0;
    int td_count = 0;
    uint32_t visited[MAX_QH_VISITED];
    int nvisited = 0;
    UHCIQh qh{};

    for (int cnt = 0; !(link & LINK_T) && cnt < MAX_LINKS_PER_FRAME; cnt++) {
        // Checked before a link is followed, so the last transfer may pass the limit: at 1279 of
        // 1280 bytes, a TD of 64 still runs.
        if (!s->collect_only && s->frame_byte_count >= s->bandwidth) {
            trace_usb_uhci_frame_stop_bandwidth();
            break;
        }
        if (link & LINK_Q) {
            trace_usb_uhci_qh_load(link_addr(link));
            // A full table is treated like a repeat: after 128 different queue heads the walk goes
            // on only if a TD has completed since the table was last emptied.
            const bool seen = std::find(visited, visited + nvisited, link) != visited + nvisited;
            if (seen || nvisited == MAX_QH_VISITED) {
                // A loop: go round once more only while it still completes TDs.
                if (td_count == 0) {
                    trace_usb_uhci_frame_loop_stop_idle();
                    break;
                }
                trace_usb_uhci_frame_loop_continue();
                td_count = 0;
                nvisited = 0;
            }
            visited[nvisited++] = link;
            uint32_t w[2];
            if (!uhci_read_words(s, link_addr(link), w, 2)) {
                break;
            }
            qh = {w[0], w[1]};
            // An empty queue has a terminated element link: the walk goes across to the next one
            // instead of down.
            if (qh.el_link & LINK_T) {
                curr_qh = 0;
                link = qh.link;
            } else {
                curr_qh = link;
                link = qh.el_link;
            }
            continue;
        }

        UHCITd td;
        if (!uhci_read_td(s, link, &td)) {
            break;
        }
        trace_usb_uhci_td_load(curr_qh & ~0xfu, link_addr(link), td.ctrl, td.token);
        const uint32_t old_td_ctrl = td.ctrl;
        const TDResult ret = uhci_handle_td(s, nullptr, curr_qh, &td, link_addr(link), &int_mask);
        // Comes before the abort check because a babble both changes the status and ends the
        // frame. Offset 4 is the ctrl word, the only part of a TD written back.
        if (old_td_ctrl != td.ctrl) {
            uhci_write_word(s, link_addr(link) + 4, td.ctrl);
        }
        if (ret == TD_RESULT_ABORT_FRAME) {
            break;
        }
        switch (ret) {
        case TD_RESULT_ABORT_FRAME: break;  // The walk has ended above.
        case TD_RESULT_NEXT:
        case TD_RESULT_ASYNC_WAIT:
            trace_usb_uhci_td_nextqh(curr_qh & ~0xfu, link_addr(link));
            // Inside a queue the walk goes across and leaves the element link alone, so the TD
            // stays next in line. Outside one there is only the TD's own link to follow.
            link = curr_qh ? qh.link : td.link;
            continue;
        case TD_RESULT_ASYNC_START:
            trace_usb_uhci_td_async(curr_qh & ~0xfu, link_addr(link));
            link = curr_qh ? qh.link : td.link;
            continue;
        case TD_RESULT_DONE:
            trace_usb_uhci_td_complete(curr_qh & ~0xfu, link_addr(link));
            link = td.link;
            td_count++;
            // The status holds the length minus one, so 7 adds 8 bytes.
            s->frame_byte_count += (td.ctrl & 0x7ff) + 1;
            if (curr_qh) {
                // The queue moves on to the next TD.
                qh.el_link = link;
                uhci_write_word(s, link_addr(curr_qh) + 4, qh.el_link);
                // Without VF a queue gets one completed TD per visit and the next queue has its
                // turn; with VF the walk stays and takes the next TD.
                if (!(qh.el_link & LINK_VF)) {
                    curr_qh = 0;
                    link = qh.link;
                }
            }
            break;
        }
    }
    s->pending_int_mask |= int_mask;
}

void uhci_packet_complete(USBPort* port, USBPacket* packet) {
    // The device knows only the USBPacket embedded in a UHCIPacket, so the outer object is found
    // by subtracting the member's offset. That holds only for packets made by uhci_async_alloc.
    auto* async = reinterpret_cast<UHCIPacket*>(reinterpret_cast<char*>(packet) - offsetof(UHCIPacket, packet));
    UHCIState* s = static_cast<UHCIState*>(port->opaque);
    // Cancelling frees the packet, so neither pointer may be used afterwards.
    if (packet->status == USB_RET_REMOVE_FROM_QUEUE) {
        uhci_async_cancel(async);
        return;
    }
    async->completed = 1;
    // Collect the result at once, without starting anything new.
    s->collect_only = true;
    bh_schedule(s->frame_bh);
}

// Drops a queue with everything on it. The order matters: packets go first, as cancelling them
// reads the queue, then the device hears that the endpoint has stopped, and erasing comes last.
// The endpoint's device still has to exist, and the caller's queue pointer is invalid afterwards.
void uhci_release_queue(UHCIEndpointQueue* queue, const char* reason) {
    UHCIState* s = uhci_of_queue(queue);
    while (UHCIPacket* async = queue->packets.front()) {
        uhci_async_cancel(async);
    }
    usb_dev_call_endpoint_stopped(queue->endpoint->dev, queue->endpoint);
    trace_usb_uhci_queue_del(queue->queue_token, reason);
    s->queues.erase(queue);
}

void uhci_release_all_queues(UHCIState* s, const char* reason) {
    // Takes the front afresh each time round, since releasing a queue removes it from the list.
    while (UHCIEndpointQueue* queue = s->queues.front()) {
        uhci_release_queue(queue, reason);
    }
}

void uhci_release_device_queues(UHCIState* s, USBDevice* dev) {
    for (UHCIEndpointQueue* queue : s->queues) {
        if (queue->endpoint->dev == dev) {
            uhci_release_queue(queue, "cancel-device");
        }
    }
}

}  // namespace zova
