// The xHCI core's data path: on a slot doorbell, a device wake-up or an endpoint timer it walks the endpoint's
// transfer ring (or one of its streams), cuts it into transfer descriptors, turns each into one USB packet, and
// turns the outcome into Transfer Events, short-packet reports, halts and retries. Interrupt and isochronous
// descriptors wait for their microframe.

#include <algorithm>
#include <cassert>
#include <cstdio>

#include "base/async/clock.h"
#include "base/trace/trace.h"
#include "base/util/error_report.h"
#include "base/util/log.h"
#include "base/util/reentrancy_guard.h"
#include "hw/usb/xhci.h"
#include "hw/usb/xhci_trace.h"

namespace zova {
namespace {

// Everything passes through xhci_kick_epctx, which first serves a parked transfer and then takes
// descriptors (TDs) off the ring until the ring runs dry, the endpoint halts, a transfer must wait
// or a limit is hit. Each TD becomes an XhciTransfer owned by its endpoint's list, and
// xhci_try_complete_packet sorts the device's answer into pending, NAK or finished. Pending
// packets return through xhci_root_complete; a transfer that is NAKed or not yet due is parked in
// epctx->retry for a later kick. kick_active keeps kicks of one endpoint from nesting.
ZOVA_TRACE_EVENT(usb_xhci_ep_kick, "slotid %d, epid %d, streamid %d");
ZOVA_TRACE_EVENT(usb_xhci_xfer_start, "%p: slotid %d, epid %d, streamid %d");
ZOVA_TRACE_EVENT(usb_xhci_xfer_async, "%p");
ZOVA_TRACE_EVENT(usb_xhci_xfer_nak, "%p");
ZOVA_TRACE_EVENT(usb_xhci_xfer_retry, "%p");
ZOVA_TRACE_EVENT(usb_xhci_xfer_success, "%p: len %d");
ZOVA_TRACE_EVENT(usb_xhci_xfer_error, "%p: ret %d");

constexpr int TD_LIMIT = 256 + 2;
// Eight microframes make a 1 ms frame, which is why a frame number is shifted left by 3 to give a
// microframe index.
constexpr int64_t MICROFRAME_NS = 125000;

uint32_t trb_length(const XhciTrb* trb) { return trb->status & 0x1ffff; }
unsigned trb_intr(const XhciTrb* trb) { return (trb->status >> TRB_INTR_SHIFT) & TRB_INTR_MASK; }

// Slot ids count from 1 and the array from 0; endpoint ids are used the same way.
XhciSlot* slot_of(XhciEpContext* epctx) { return &epctx->xhci->slots[epctx->slotid - 1]; }

// A device plugged in again behind a slot takes packets only once it has been reset, as addressing the slot does: a
// migrated slot finds it by its route whether or not the slot had let it go.
bool slot_device_present(XhciSlot* slot) {
    const USBDevice* dev = slot->uport ? slot->uport->dev : nullptr;
    return dev && dev->attached && dev->state == USB_STATE_DEFAULT;
}

// Returns null once the endpoint's quota is used up, which ends the ring walk. Refused transfers
// still in the list count too. Without streams the quota is 16, so a seventeenth transfer is
// turned away. The list owns the object; the returned pointer is only borrowed.
XhciTransfer* xhci_transfer_new(XhciEpContext* epctx, uint32_t length) {
    if (epctx->transfer_count >= epctx->nr_pstreams + 16) {
        return nullptr;
    }
    auto xfer = std::make_unique<XhciTransfer>();
    xfer->epctx = epctx;
    xfer->trbs.resize(length);
    xfer->trb_total = length;
    usb_packet_init(&xfer->packet);
    XhciTransfer* raw = xfer.get();
    epctx->transfers.push_back(std::move(xfer));
    epctx->transfer_count++;
    return raw;
}

// Erasing the list entry destroys the transfer, so the packet is cleaned up first and the caller's
// pointer is dead afterwards.
void xhci_transfer_free(XhciTransfer* xfer) {
    XhciEpContext* epctx = xfer->epctx;
    usb_packet_cleanup(&xfer->packet);
    auto it = std::find_if(epctx->transfers.begin(), epctx->transfers.end(),
                           [xfer](const std::unique_ptr<XhciTransfer>& t) { return t.get() == xfer; });
    assert(it != epctx->transfers.end());
    epctx->transfers.erase(it);
    epctx->transfer_count--;
}

// Used both when a transfer ends and when it is parked: xhci_transfer_prepare_packet builds the
// list and the mapping anew for each attempt.
void xhci_xfer_unmap(XhciTransfer* xfer) {
    usb_packet_unmap(&xfer->packet, &xfer->sg_list);
    sglist_destroy(&xfer->sg_list);
}

bool xhci_transfer_cancel(XhciTransfer* t, TRBCCode report);
void xhci_transfer_post_events(XhciTransfer* xfer);

// Fetching has already moved the ring past the failed TD, so dequeue pointer and cycle state are
// put back to its first TRB before the halt is written. With streams it is the ring of the
// transfer's own stream that is rewound. Isochronous endpoints do not halt on errors.
void xhci_ep_halt(XhciTransfer* xfer) {
    XhciEpContext* epctx = xfer->epctx;
    if (xfer->is_iso) {
        return;
    }
    XhciCore* xhci = epctx->xhci;
    if (epctx->nr_pstreams) {
        TRBCCode err;
        XhciStreamContext* sctx = xhci_find_stream(epctx, xfer->streamid, &err);
        if (!sctx) {
            return;
        }
        sctx->ring.dequeue = xfer->trbs[0].addr;
        sctx->ring.ccs = xfer->trbs[0].ccs;
        xhci_ep_write_state(xhci, epctx, sctx, EP_HALTED);
    } else {
        epctx->ring.dequeue = xfer->trbs[0].addr;
        epctx->ring.ccs = xfer->trbs[0].ccs;
        xhci_ep_write_state(xhci, epctx, nullptr, EP_HALTED);
    }
}

// Turns the fetched TRBs into a mapped USB packet. The endpoint is looked up on the first attempt
// and taken from the packet on a retry. On false nothing was submitted and no completion flag is
// set here, so a new transfer ends up among the refused ones in xhci_kick_epctx.
bool xhci_transfer_prepare_packet(XhciTransfer* xfer) {
    XhciCore* xhci = xfer->epctx->xhci;
    const int dir = xfer->is_in ? USB_TOKEN_IN : USB_TOKEN_OUT;
    USBEndpoint* ep = xfer->packet.ep ? xfer->packet.ep : xhci_ep_usb_endpoint(xfer->epctx);
    if (!ep) {
        log_guest_error("xhci: slot %d has no device\n", int(xfer->epctx->slotid));
        return false;
    }

    // Build the scatter list from the TD.
    sglist_init(&xfer->sg_list, xhci, int(xfer->trb_total), xhci->dma_space);
    xfer->wants_interrupt = false;
    bool error = false;
    for (uint32_t i = 0; i < xfer->trb_total && !error; i++) {
        const XhciTrb* trb = &xfer->trbs[i];
        const uint32_t chunk = trb_length(trb);
        if (trb->control & TRB_TR_IOC) {
            xfer->wants_interrupt = true;
        }
        switch (trb_type(trb)) {
        case TR_DATA:
            // The data stage must run the way the setup packet announced, since one packet carries
            // a single direction.
            if (bool(trb->control & TRB_TR_DIR) != xfer->is_in) {
                log_guest_error("xhci: data direction mismatch for TR_DATA\n");
                error = true;
                break;
            }
            [[fallthrough]];
        case TR_NORMAL:
        case TR_ISOCH:
            if (trb->control & TRB_TR_IDT) {
                // Immediate data lies in the TRB itself, at most 8 bytes and only towards the device.
                if (chunk > 8 || xfer->is_in) {
                    log_guest_error("xhci: invalid immediate data TRB\n");
                    error = true;
                    break;
                }
                // The data occupies the TRB's leading parameter field, so the TRB's own guest
                // address serves as the buffer address.
                sglist_append(&xfer->sg_list, trb->addr, chunk);
            } else {
                sglist_append(&xfer->sg_list, trb->parameter, chunk);
            }
            break;
        default: break;
        }
    }
    // The partial list is dropped and an empty one put in its place, so that the setup and mapping
    // below still have a valid list to work on.
    if (error) {
        sglist_destroy(&xfer->sg_list);
        xhci_controller_error(xhci);
        sglist_init(&xfer->sg_list, xhci, 0, xhci->dma_space);
    }

    usb_packet_setup(&xfer->packet, dir, ep, xfer->streamid, xfer->trbs[0].addr, false, xfer->wants_interrupt);
    if (usb_packet_map(&xfer->packet, &xfer->sg_list) != 0) {
        sglist_destroy(&xfer->sg_list);
        return false;
    }
    return true;
}

// Returns true when the transfer is finished, with its events posted, and false when it stays
// alive. Exactly one of async_pending, running_retry and done is set afterwards, and the callers
// decide by these flags whether to free, park or leave the transfer. It does not free the transfer
// itself.
bool xhci_try_complete_packet(XhciTransfer* xfer) {
    switch (xfer->packet.status) {
    case USB_RET_ASYNC:
        trace_usb_xhci_xfer_async(xfer);
        xfer->async_pending = true;
        xfer->running_retry = false;
        xfer->done = false;
        return false;
    // Only marks the transfer; parking it in epctx->retry is left to xhci_kick_epctx.
    case USB_RET_NAK:
        trace_usb_xhci_xfer_nak(xfer);
        xfer->async_pending = false;
        xfer->running_retry = true;
        xfer->done = false;
        return false;
    default: break;
    }
    xfer->async_pending = false;
    xfer->running_retry = false;
    xfer->done = true;
    // The mapping is released before any event is posted, because an event tells the guest that
    // the buffer is its own again.
    xhci_xfer_unmap(xfer);

    switch (xfer->packet.status) {
    case USB_RET_SUCCESS:
        trace_usb_xhci_xfer_success(xfer, xfer->packet.actual_length);
        xfer->completion = CC_SUCCESS;
        xhci_transfer_post_events(xfer);
        return true;
    case USB_RET_NODEV:
    case USB_RET_IOERROR: xfer->completion = CC_USB_TRANSACTION_ERROR; break;
    case USB_RET_STALL: xfer->completion = CC_STALL_ERROR; break;
    case USB_RET_BABBLE: xfer->completion = CC_BABBLE_DETECTED; break;
    default:
        // No device answers so; should one, its transfer fails as an error of the transaction, and the machine
        // goes on.
        error_print_fmt("FIXME %s:%d %s\n", "xhci_try_complete_packet", __LINE__, "unhandled USB_RET_*");
        xfer->completion = CC_USB_TRANSACTION_ERROR;
        break;
    }
    trace_usb_xhci_xfer_error(xfer, xfer->packet.status);
    xhci_transfer_post_events(xfer);
    xhci_ep_halt(xfer);
    return true;
}

// Picks the first interval boundary at or after now, but at least one interval after the previous
// transfer. The mask needs the interval to be a power of two. With interval 8 and mfindex 21, asap
// is 28 & ~7 = 24; if the last transfer went at 16 the result is 24, and if it went at 24 the
// result is 32.
void xhci_calc_intr_kick(XhciTransfer* xfer, uint64_t mfindex) {
    XhciEpContext* epctx = xfer->epctx;
    assert(epctx->interval != 0);
    const uint64_t asap = ((mfindex + epctx->interval - 1) & ~uint64_t(epctx->interval - 1));
    const uint64_t kick = epctx->mfindex_last + epctx->interval;
    xfer->kick_mfindex = std::max(asap, kick);
}

// Chooses the start microframe of an isochronous TD, either as soon as possible (TRB_TR_SIA) or in
// the frame the guest named.
void xhci_iso_kick_time(XhciTransfer* xfer, uint64_t mfindex) {
    XhciEpContext* epctx = xfer->epctx;
    if (xfer->trbs[0].control & TRB_TR_SIA) {
        assert(epctx->interval != 0);
        const uint64_t asap = ((mfindex + epctx->interval - 1) & ~uint64_t(epctx->interval - 1));
        // A TD that was queued behind the one that went last follows it, however late the controller comes to it:
        // a busy host that runs the controller's timer late would otherwise slow the stream to a TD or two each time,
        // and the guest's driver gives up on it.
        const bool follows = epctx->iso_streaming && epctx->mfindex_last <= mfindex;
        // Within four intervals of the last TD the stream counts as unbroken. With interval 8 and
        // the last TD at 40, an asap of 64 gives 48, the next regular slot, while an asap of 80 on
        // a stream that is not running restarts the schedule at 80.
        if (follows || (asap >= epctx->mfindex_last && asap <= epctx->mfindex_last + uint64_t(epctx->interval) * 4)) {
            xfer->kick_mfindex = epctx->mfindex_last + epctx->interval;
        } else {
            xfer->kick_mfindex = asap;
        }
    } else {
        const uint64_t frame = (xfer->trbs[0].control >> TRB_TR_FRAMEID_SHIFT) & TRB_TR_FRAMEID_MASK;
        // The frame number covers only the low 14 bits of the microframe index, so the upper bits
        // come from the current time.
        xfer->kick_mfindex = (mfindex & ~uint64_t(0x3fff)) | (frame << 3);
        // A target more than 0x100 microframes in the past is taken to mean the next wrap. At
        // mfindex 0x7ff0, frame 2 first gives 0x4010, which is far behind, and so becomes 0x8010.
        // A target that is only slightly late is kept and goes at once.
        if (xfer->kick_mfindex + 0x100 < mfindex) {
            xfer->kick_mfindex += 0x4000;
        }
    }
}

// Decides whether a timed transfer may run now. running_retry carries the answer: true means the
// timer is armed and the caller must not submit yet.
void xhci_transfer_wait_or_go(XhciTransfer* xfer, uint64_t mfindex) {
    XhciEpContext* epctx = xfer->epctx;
    if (xfer->kick_mfindex > mfindex) {
        const int64_t now = zova_clock_now_ns(ZovaClockType::Virtual);
        // The distance in microframes becomes virtual time: a target 3 microframes ahead fires
        // 375000 ns from now.
        timer_arm_ns(&epctx->kick_timer, now + int64_t(xfer->kick_mfindex - mfindex) * MICROFRAME_NS);
        xfer->running_retry = true;
    } else {
        // Records the scheduled microframe and not the current one, so lateness does not add up
        // from one transfer to the next.
        epctx->mfindex_last = xfer->kick_mfindex;
        epctx->iso_streaming = xfer->is_iso;
        timer_cancel(&epctx->kick_timer);
        xfer->running_retry = false;
    }
}

void xhci_submit(XhciTransfer* xfer) {
    usb_handle_packet(xfer->packet.ep->dev, &xfer->packet);
    xhci_try_complete_packet(xfer);
}

// Runs a whole control transfer, from setup to status stage, as one USB packet. The checks demand
// a Setup TRB first and a Status TRB last.
void xhci_control_td_start(XhciTransfer* xfer) {
    trace_usb_xhci_xfer_start(xfer, int(xfer->epctx->slotid), int(xfer->epctx->epid), int(xfer->streamid));
    const XhciTrb* setup = &xfer->trbs[0];
    const XhciTrb* status = &xfer->trbs[xfer->trb_total - 1];
    // An Event Data TRB may trail the status stage; the Status TRB is then the one before it.
    if (trb_type(status) == TR_EVDATA && xfer->trb_total > 2) {
        status = &xfer->trbs[xfer->trb_total - 2];
    }
    // A malformed TD is refused without an event; it stays queued until the endpoint's transfers are dropped.
    if (trb_type(setup) != TR_SETUP) {
        log_guest_error("xhci: ep0 first TD not SETUP: %d\n", int(trb_type(setup)));
        return;
    }
    if (trb_type(status) != TR_STATUS) {
        log_guest_error("xhci: ep0 last TD not STATUS: %d\n", int(trb_type(status)));
        return;
    }
    if (!(setup->control & TRB_TR_IDT)) {
        log_guest_error("xhci: Setup TRB doesn't have IDT set\n");
        return;
    }
    if ((setup->status & 0x1ffff) != 8) {
        log_guest_error("xhci: Setup TRB has bad length (%d)\n", int(setup->status & 0x1ffff));
        return;
    }
    // The request type is the lowest byte of the parameter, and its top bit gives the direction:
    // 0x80 asks for data from the device.
    xfer->is_in = (setup->parameter & USB_DIR_IN) != 0;
    xfer->is_iso = false;
    xfer->is_timed = false;
    if (!xhci_transfer_prepare_packet(xfer)) {
        return;
    }
    // The eight setup bytes travel beside the mapped data, since the scatter list leaves Setup
    // TRBs out.
    xfer->packet.parameter = setup->parameter;
    xhci_submit(xfer);
}

void xhci_data_td_start(XhciTransfer* xfer) {
    XhciEpContext* epctx = xfer->epctx;
    XhciCore* xhci = epctx->xhci;
    trace_usb_xhci_xfer_start(xfer, int(epctx->slotid), int(epctx->epid), int(xfer->streamid));
    // Relies on the numbering of the endpoint types, in which the IN types come after the OUT and
    // control ones.
    xfer->is_in = epctx->ep_type >= ET_ISO_IN;
    switch (epctx->ep_type) {
    case ET_INTR_OUT:
    case ET_INTR_IN:
        xfer->is_iso = false;
        xfer->is_timed = true;
        {
            const uint64_t mfindex = xhci_mfindex_get(xhci);
            xhci_calc_intr_kick(xfer, mfindex);
            xhci_transfer_wait_or_go(xfer, mfindex);
        }
        // Not due yet: the packet has not been prepared, and xhci_kick_retry does that once the
        // timer fires.
        if (xfer->running_retry) {
            return;
        }
        break;
    case ET_BULK_OUT:
    case ET_BULK_IN:
        xfer->is_iso = false;
        xfer->is_timed = false;
        break;
    case ET_ISO_OUT:
    case ET_ISO_IN:
        xfer->is_iso = true;
        xfer->is_timed = true;
        {
            const uint64_t mfindex = xhci_mfindex_get(xhci);
            xhci_iso_kick_time(xfer, mfindex);
            xhci_transfer_wait_or_go(xfer, mfindex);
        }
        if (xfer->running_retry) {
            return;
        }
        break;
    default: trace_usb_xhci_unimplemented("endpoint type", epctx->ep_type); return;
    }
    if (!xhci_transfer_prepare_packet(xfer)) {
        return;
    }
    xhci_submit(xfer);
}

// Walks the TD again and spreads the bytes actually moved over its TRBs to find which of them
// report. For two 512-byte TRBs and 600 bytes moved, the first takes 512 and the second 88; the
// second is then short, and its event carries the 424 bytes that were not moved.
void xhci_transfer_post_events(XhciTransfer* xfer) {
    XhciEpContext* epctx = xfer->epctx;
    XhciCore* xhci = epctx->xhci;
    uint32_t left = uint32_t(std::max(xfer->packet.actual_length, 0));
    uint32_t edtla = 0;
    bool reported = false;
    bool shortpkt = false;

    for (uint32_t i = 0; i < xfer->trb_total; i++) {
        const XhciTrb* trb = &xfer->trbs[i];
        const uint32_t type = trb_type(trb);
        uint32_t chunk = 0;
        switch (type) {
        // Setup bytes are not part of actual_length, so they are not taken from left; a full
        // 8-byte setup reports a remainder of 0.
        case TR_SETUP: chunk = std::min<uint32_t>(trb_length(trb), 8); break;
        case TR_DATA:
        case TR_NORMAL:
        case TR_ISOCH:
            chunk = trb_length(trb);
            if (chunk > left) {
                chunk = left;
                if (xfer->completion == CC_SUCCESS) {
                    shortpkt = true;
                }
            }
            left -= chunk;
            edtla += chunk;
            break;
        case TR_STATUS:
            // The status stage reports on its own, even if the data stage has already reported a
            // short packet, and its event is not marked short.
            reported = false;
            shortpkt = false;
            break;
        default: break;
        }

        // A TRB reports if it asks for an interrupt, if it is short and asks for short-packet
        // reports, or if the transfer failed and the moved bytes end here. A stall with no bytes
        // moved is therefore reported on the first TRB.
        if (!reported && ((trb->control & TRB_TR_IOC) || (shortpkt && (trb->control & TRB_TR_ISP)) ||
                          (xfer->completion != CC_SUCCESS && left == 0))) {
            XhciEvent event{.type = ER_TRANSFER,
                            .ccode = xfer->completion,
                            .ptr = trb->addr,
                            .length = trb_length(trb) - chunk,
                            .slotid = uint8_t(epctx->slotid),
                            .epid = uint8_t(epctx->epid)};
            if (event.ccode == CC_SUCCESS && shortpkt) {
                event.ccode = CC_SHORT_PACKET;
            }
            // An Event Data event returns the guest's own parameter value instead of a TRB
            // address, and the byte total since the previous such event instead of a remainder.
            if (type == TR_EVDATA) {
                event.ptr = trb->parameter;
                event.flags |= TRB_EV_ED;
                event.length = edtla & 0xffffff;
                edtla = 0;
            }
            xhci_event(xhci, &event, int(trb_intr(trb)));
            reported = true;
            // Leaves the TRB loop, so a failed TD posts a single event.
            if (xfer->completion != CC_SUCCESS) {
                break;
            }
        }

        if (type == TR_SETUP) {
            reported = false;
            shortpkt = false;
        }
    }
}

// Stops a transfer but leaves it in the endpoint's list. Returns true if it was with the device or
// waiting for a retry. A report of CC_INVALID cancels without an event.
bool xhci_transfer_cancel(XhciTransfer* t, TRBCCode report) {
    bool killed = false;
    if (report && (t->async_pending || t->running_retry)) {
        t->completion = report;
        // Has to come before the TRBs are cleared below, since the events are built from them.
        xhci_transfer_post_events(t);
    }
    if (t->async_pending) {
        usb_cancel_packet(&t->packet);
        t->async_pending = false;
        killed = true;
    }
    if (t->running_retry) {
        if (t->epctx) {
            // A waiting transfer may be the parked one, so the pointer goes and the timer with it;
            // otherwise a later kick would run a cancelled transfer.
            t->epctx->retry = nullptr;
            timer_cancel(&t->epctx->kick_timer);
        }
        t->running_retry = false;
        killed = true;
    }
    t->trbs.clear();
    t->trb_total = 0;
    return killed;
}

// Runs the parked transfer once more. If epctx->retry is still set on return, the transfer is
// still waiting and the caller must not start new TDs.
void xhci_kick_retry(XhciEpContext* epctx) {
    XhciTransfer* xfer = epctx->retry;
    trace_usb_xhci_xfer_retry(xfer);
    assert(xfer->running_retry);
    if (xfer->is_timed) {
        xhci_transfer_wait_or_go(xfer, xhci_mfindex_get(epctx->xhci));
        if (xfer->running_retry) {
            return;
        }
        // The schedule has been met, so any further attempt after a NAK runs at once.
        // running_retry is set again because xhci_transfer_wait_or_go cleared it, and a NAK below
        // returns with the transfer still parked.
        xfer->is_timed = false;
        xfer->running_retry = true;
    }
    if (!xhci_transfer_prepare_packet(xfer)) {
        return;
    }
    usb_handle_packet(xfer->packet.ep->dev, &xfer->packet);
    if (xfer->packet.status == USB_RET_NAK) {
        if (xfer->is_iso) {
            // The guest chose the endpoint type: an isochronous transfer has no retries, and a device that has
            // nothing to give ends it without data.
            xfer->packet.status = USB_RET_SUCCESS;
            xfer->packet.actual_length = 0;
        } else {
            // Still nothing from the device: the mapping is dropped, while epctx->retry and
            // running_retry stay set for the next kick.
            xhci_xfer_unmap(xfer);
            return;
        }
    }
    xhci_try_complete_packet(xfer);
    assert(!xfer->running_retry);
    if (xfer->done) {
        xhci_ep_write_state(epctx->xhci, epctx, nullptr, epctx->state);
        xhci_transfer_free(xfer);
    }
    // Cleared as well when the packet went asynchronous: its completion, not a retry, then
    // finishes it, and the ring may move on.
    epctx->retry = nullptr;
}

}  // namespace

// Stream 0 is enough here, because the parked transfer is served before the stream is looked up.
void xhci_ep_kick_timer(XhciEpContext* epctx) { xhci_kick_epctx(epctx, 0); }

// Odd endpoint ids are IN and the endpoint number is half the id, rounded down: 5 is endpoint 2
// IN, 4 is endpoint 2 OUT. Returns null when the context is missing or no device is plugged in.
USBEndpoint* xhci_ep_usb_endpoint(XhciEpContext* epctx) {
    if (!epctx) {
        return nullptr;
    }
    XhciSlot* slot = slot_of(epctx);
    if (!slot->uport || !slot->uport->dev) {
        return nullptr;
    }
    const int dir = (epctx->epid & 1) ? USB_TOKEN_IN : USB_TOKEN_OUT;
    return usb_ep_get(slot->uport->dev, dir, int(epctx->epid >> 1));
}

// Returns the context of a primary stream, or null with cc_error set; cc_error is not written on
// success.
XhciStreamContext* xhci_find_stream(XhciEpContext* epctx, unsigned streamid, TRBCCode* cc_error) {
    XhciCore* xhci = epctx->xhci;
    // Stream 0 is not a stream: it is refused like one out of range.
    if (streamid == 0) {
        *cc_error = CC_INVALID_STREAM_ID_ERROR;
        return nullptr;
    }
    if (!epctx->lsa) {
        log_unimp("xhci: FIXME: secondary streams not implemented yet\n");
        *cc_error = CC_INVALID_STREAM_TYPE_ERROR;
        return nullptr;
    }
    if (streamid >= epctx->nr_pstreams) {
        *cc_error = CC_INVALID_STREAM_ID_ERROR;
        return nullptr;
    }
    XhciStreamContext* sctx = &epctx->pstreams[streamid];
    // UINT32_MAX marks a context not yet read from guest memory, which happens on first use. The
    // mark is replaced only once the type is accepted, so a refused context is read again next
    // time.
    if (sctx->sct == UINT32_MAX) {
        uint32_t ctx[2];
        xhci_dma_read_u32s(xhci, sctx->ctx_addr, ctx, sizeof(ctx));
        const uint32_t sct = (ctx[0] >> 1) & 0x07;
        if (sct != 1) {
            *cc_error = CC_INVALID_STREAM_TYPE_ERROR;
            return nullptr;
        }
        sctx->sct = sct;
        sctx->ring.dequeue = xhci_addr64(ctx[0] & ~0xfu, ctx[1]);
        sctx->ring.ccs = true;
    }
    return sctx;
}

// Cancels and frees all transfers of an endpoint, then tells the device that the endpoint has
// stopped. The result counts those that were in flight or waiting; refused ones are freed without
// being counted. With two pending transfers and a report code, the first posts events, the second
// is silent, and the result is 2.
int xhci_ep_nuke_xfers(XhciCore* xhci, unsigned slotid, unsigned epid, TRBCCode report) {
    assert(slotid >= 1 && slotid <= xhci->numslots);
    assert(epid >= 1 && epid <= 31);
    XhciEpContext* epctx = xhci->slots[slotid - 1].eps[epid - 1].get();
    if (!epctx) {
        return 0;
    }
    int killed = 0;
    epctx->iso_streaming = false;
    // Takes the front each time, because freeing a transfer erases it from the list being walked.
    while (!epctx->transfers.empty()) {
        XhciTransfer* xfer = epctx->transfers.front().get();
        if (xhci_transfer_cancel(xfer, report)) {
            killed++;
            // Only one transfer reports.
            report = CC_INVALID;
        }
        xhci_transfer_free(xfer);
    }
    if (USBEndpoint* ep = xhci_ep_usb_endpoint(epctx)) {
        usb_dev_call_endpoint_stopped(ep->dev, ep);
    }
    return killed;
}

void xhci_kick_ep(XhciCore* xhci, unsigned slotid, unsigned epid, unsigned streamid) {
    assert(slotid >= 1 && slotid <= xhci->numslots);
    assert(epid >= 1 && epid <= 31);
    if (!xhci->slots[slotid - 1].enabled) {
        log_guest_error("xhci: xhci_kick_ep for disabled slot %d\n", int(slotid));
        return;
    }
    XhciEpContext* epctx = xhci->slots[slotid - 1].eps[epid - 1].get();
    if (!epctx) {
        log_guest_error("xhci: xhci_kick_ep for disabled endpoint %d,%d\n", int(epid), int(slotid));
        return;
    }
    // A kick that arrives while this endpoint's loop is running is dropped; letting it through
    // would trip the assertion in xhci_kick_epctx.
    if (epctx->kick_active) {
        return;
    }
    xhci_kick_epctx(epctx, streamid);
}

void xhci_kick_epctx(XhciEpContext* epctx, unsigned streamid) {
    XhciCore* xhci = epctx->xhci;
    XhciSlot* slot = slot_of(epctx);
    trace_usb_xhci_ep_kick(int(epctx->slotid), int(epctx->epid), int(streamid));
    assert(!epctx->kick_active);

    // The device may have gone away before a timer or a completion got here.
    if (!slot_device_present(slot)) {
        return;
    }

    // The parked transfer goes first, and while it waits nothing newer may start, which keeps the
    // endpoint's packets in ring order.
    if (epctx->retry) {
        xhci_kick_retry(epctx);
        if (epctx->retry) {
            return;
        }
    }

    // Checked after the retry, since a retry that fails can halt the endpoint.
    if (epctx->state == EP_HALTED) {
        log_guest_error("xhci: ep halted, not running schedule\n");
        return;
    }

    XhciStreamContext* stctx = nullptr;
    XhciRing* ring;
    if (epctx->nr_pstreams) {
        TRBCCode err;
        stctx = xhci_find_stream(epctx, streamid, &err);
        if (!stctx) {
            return;
        }
        ring = &stctx->ring;
        xhci_ep_write_state(xhci, epctx, stctx, EP_RUNNING);
    } else {
        ring = &epctx->ring;
        streamid = 0;
        xhci_ep_write_state(xhci, epctx, nullptr, EP_RUNNING);
    }
    if (!ring->dequeue) {
        return;
    }

    epctx->kick_active++;
    int count = 0;
    while (true) {
        // Measures the next TD without consuming it, so the transfer can be allocated at its full
        // size first; the fetches below then advance the ring.
        const int length = xhci_ring_chain_length(xhci, ring);
        if (length <= 0) {
            if (epctx->ep_type == ET_ISO_OUT || epctx->ep_type == ET_ISO_IN) {
                // The ring ran dry, so the next TD is scheduled afresh instead of being counted as
                // late. The event goes to the slot's interrupter, as there is no TRB to name one.
                epctx->iso_streaming = false;
                XhciEvent ev{.type = ER_TRANSFER,
                             .ccode = epctx->ep_type == ET_ISO_IN ? CC_RING_OVERRUN : CC_RING_UNDERRUN,
                             .ptr = epctx->ring.dequeue,
                             .slotid = uint8_t(epctx->slotid),
                             .epid = uint8_t(epctx->epid)};
                xhci_event(xhci, &ev, slot->intr);
            }
            break;
        }
        XhciTransfer* xfer = xhci_transfer_new(epctx, uint32_t(length));
        if (!xfer) {
            break;
        }
        for (int i = 0; i < length; i++) {
            // The ring lies in guest memory and can change between measuring and fetching, so a
            // fetch may still fail here.
            if (xhci_ring_fetch(xhci, ring, &xfer->trbs[size_t(i)], nullptr) == TRB_RESERVED) {
                log_guest_error("xhci: TRB fetch failed in a measured TD\n");
                xhci_controller_error(xhci);
                xhci_transfer_free(xfer);
                epctx->kick_active--;
                return;
            }
        }
        xfer->streamid = streamid;

        if (epctx->epid == 1) {
            xhci_control_td_start(xfer);
        } else {
            xhci_data_td_start(xfer);
        }
        if (!xfer->done && !xfer->async_pending && !xfer->running_retry) {
            // Refused: it stays queued until the endpoint's transfers are dropped, but nothing reads its TRBs
            // again, and a queue of the longest TDs would hold a great deal of memory for nothing.
            std::vector<XhciTrb>().swap(xfer->trbs);
            xfer->trb_total = 0;
        }

        if (!slot_device_present(slot)) {
            break;
        }
        if (xfer->done) {
            xhci_ep_write_state(xhci, epctx, stctx, epctx->state);
            xhci_transfer_free(xfer);
            // The transfer is gone; clearing the pointer keeps the retry check below from reading
            // freed memory.
            xfer = nullptr;
        }
        if (epctx->state == EP_HALTED) {
            break;
        }
        // Only a waiting transfer ends the loop here. One that went asynchronous does not, so
        // further TDs are queued to the device behind it.
        if (xfer && xfer->running_retry) {
            epctx->retry = xfer;
            xhci_xfer_unmap(xfer);
            break;
        }
        // Bounds the work of one kick, so a ring the guest keeps filling cannot hold the loop
        // forever.
        if (++count >= TD_LIMIT) {
            trace_usb_xhci_enforced_limit("transfers");
            break;
        }
    }
    epctx->kick_active--;

    // Comes after the loop, once all packets of this kick have been handed over, and whatever the
    // reason the loop ended.
    if (USBEndpoint* ep = xhci_ep_usb_endpoint(epctx)) {
        usb_dev_call_endpoint_flush(ep->dev, ep);
    }
}

void xhci_endpoint_wakeup(USBBus*, USBEndpoint* ep, unsigned stream) {
    // Climb to the root port, whose owner is the controller.
    USBPort* port = ep->dev->port;
    // A port behind a hub has the hub device as its opaque pointer, so each step moves up to the
    // port that hub is plugged into.
    while (port && port->hubcount > 0) {
        port = static_cast<USBDevice*>(port->opaque)->port;
    }
    if (!port) {
        return;
    }
    XhciCore* xhci = static_cast<XhciCore*>(port->opaque);
    // The device address doubles as the slot id, so address 0 means that no slot has been
    // assigned.
    const unsigned slotid = ep->dev->addr;
    if (slotid == 0 || slotid > xhci->numslots || !xhci->slots[slotid - 1].enabled) {
        log_guest_error("xhci: wakeup from device without a slot (addr %d)\n", int(slotid));
        return;
    }
    // The reverse of the mapping in xhci_ep_usb_endpoint: endpoint 2 IN gives 5 and endpoint 2 OUT
    // gives 4, while endpoint 0 gives 1 in both directions.
    const unsigned epid = ep->nr == 0 ? 1 : unsigned(ep->nr) * 2 + (ep->pid == USB_TOKEN_IN ? 1 : 0);
    // A device's wakeup comes from outside the controller's handlers: its DMA may not reach the registers.
    const ReentrancyScope dma(&xhci->mem_reentrancy_guard);
    xhci_kick_ep(xhci, slotid, epid, stream);
}

void xhci_root_complete(USBPort* port, USBPacket* packet) {
    XhciCore* xhci = static_cast<XhciCore*>(port->opaque);
    // A completion comes from outside the controller's handlers: its DMA may not reach the registers.
    const ReentrancyScope dma(&xhci->mem_reentrancy_guard);
    // The packet is a member of its transfer, so comparing addresses across the endpoint lists
    // finds the owner.
    XhciTransfer* xfer = nullptr;
    for (uint32_t i = 0; i < xhci->numslots && !xfer; i++) {
        for (const auto& epctx : xhci->slots[i].eps) {
            if (!epctx) {
                continue;
            }
            for (const auto& t : epctx->transfers) {
                if (&t->packet == packet) {
                    xfer = t.get();
                    break;
                }
            }
            if (xfer) {
                break;
            }
        }
    }
    assert(xfer != nullptr);
    if (packet->status == USB_RET_REMOVE_FROM_QUEUE) {
        // Cancelled without an event and without a new kick; the emptied transfer stays in the
        // list until the endpoint's transfers are dropped.
        xhci_transfer_cancel(xfer, CC_INVALID);
        return;
    }
    xhci_try_complete_packet(xfer);
    XhciEpContext* epctx = xfer->epctx;
    // Looks for more work now that the device has answered. The finished transfer is freed only
    // afterwards, as its stream id is still needed for this call.
    xhci_kick_epctx(epctx, xfer->streamid);
    if (xfer->done) {
        xhci_transfer_free(xfer);
    }
}

}  // namespace zova
