// The xHCI core's device slots: the ring reader shared by the command ring and the transfer rings, the command
// ring with every command and the completion code of each outcome, the slot, endpoint, input and stream contexts
// in guest memory, the endpoint state machine, and the rebuilding of slots after migration.

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/async/clock.h"
#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "base/util/format.h"
#include "base/util/log.h"
#include "hw/usb/desc.h"
#include "hw/usb/xhci.h"
#include "hw/usb/xhci_trace.h"
#include "machine/memory/address_space.h"

namespace zova {
namespace {

// Each trace point pairs a name with a format, and the arguments of the matching trace_ call must
// follow it in number, type and order. The calls below cast slot and endpoint numbers to int to
// suit %d.
ZOVA_TRACE_EVENT(usb_xhci_fetch_trb, "addr 0x%016lx, %s, p 0x%016lx, s 0x%08x, c 0x%08x");
ZOVA_TRACE_EVENT(usb_xhci_slot_enable, "slotid %d");
ZOVA_TRACE_EVENT(usb_xhci_slot_disable, "slotid %d");
ZOVA_TRACE_EVENT(usb_xhci_slot_address, "slotid %d, port %s");
ZOVA_TRACE_EVENT(usb_xhci_slot_configure, "slotid %d");
ZOVA_TRACE_EVENT(usb_xhci_slot_evaluate, "slotid %d");
ZOVA_TRACE_EVENT(usb_xhci_slot_reset, "slotid %d");
ZOVA_TRACE_EVENT(usb_xhci_ep_enable, "slotid %d, epid %d");
ZOVA_TRACE_EVENT(usb_xhci_ep_disable, "slotid %d, epid %d");
ZOVA_TRACE_EVENT(usb_xhci_ep_stop, "slotid %d, epid %d");
ZOVA_TRACE_EVENT(usb_xhci_ep_reset, "slotid %d, epid %d");
ZOVA_TRACE_EVENT(usb_xhci_ep_set_dequeue, "slotid %d, epid %d, streamid %d, ptr 0x%016lx");
ZOVA_TRACE_EVENT(usb_xhci_ep_state, "slotid %d, epid %d, %s -> %s");

// The rings lie in guest memory, so a link TRB can point back at itself or the guest can go on
// queueing commands without end. These two limits bound the work of one call: 32 links followed,
// and 258 commands run.
constexpr int TRB_LINK_LIMIT = 32;
constexpr int COMMAND_LIMIT = 256 + 2;
constexpr uint32_t CRCR_CRR = 1 << 3;
constexpr uint32_t USBSTS_HCH = 1 << 0;
// The endpoint state takes the low three bits of dword 0 of an endpoint context; the values are
// the EP_ constants.
constexpr uint32_t EP_STATE_MASK = 0x7;
// The slot state and the count of context entries have the same shift and mask but live in
// different dwords: the state in dword 3, the count in dword 0.
constexpr uint32_t SLOT_STATE_SHIFT = 27;
constexpr uint32_t SLOT_STATE_MASK = 0x1f;
constexpr uint32_t SLOT_CONTEXT_ENTRIES_SHIFT = 27;
constexpr uint32_t SLOT_CONTEXT_ENTRIES_MASK = 0x1f;

const char* ep_state_name(uint32_t state) {
    static constexpr const char* names[] = {"disabled", "running", "halted", "stopped", "error"};
    return state < std::size(names) ? names[state] : "???";
}

uint32_t slot_state(const uint32_t* slot_ctx) { return (slot_ctx[3] >> SLOT_STATE_SHIFT) & SLOT_STATE_MASK; }

// Replaces only bits 27 to 31, so the device address in the low bits of dword 3 survives. The
// state is not masked and must fit in five bits.
void set_slot_state(uint32_t* slot_ctx, uint32_t state) {
    slot_ctx[3] &= ~(SLOT_STATE_MASK << SLOT_STATE_SHIFT);
    slot_ctx[3] |= state << SLOT_STATE_SHIFT;
}

uint64_t dcbaap(const XhciCore* xhci) { return xhci_addr64(xhci->dcbaap_low, xhci->dcbaap_high); }

// The guest's array at DCBAAP holds one 8-byte pointer per slot, indexed by the slot number
// itself: slot 3 is read from base + 24. Entry 0 belongs to no slot.
uint64_t output_context(XhciCore* xhci, unsigned slotid) {
    return address_space_load_u64_le(xhci->dma_space, dcbaap(xhci) + 8 * uint64_t(slotid));
}

// Elsewhere a non-zero nr_pstreams is the test for an endpoint with streams, so the count and the
// vector have to change together.
void xhci_free_streams(XhciEpContext* epctx) {
    assert(!epctx->pstreams.empty());
    epctx->pstreams.clear();
    epctx->nr_pstreams = 0;
}

// Builds one entry per stream context of the guest's array at base, 16 bytes apart. The count is
// two to the power of max_pstreams + 1: a field value of 3 gives 2 << 3 = 16 entries, the last at
// base + 240. Only the addresses are set here; nothing is read from the array yet.
void xhci_alloc_streams(XhciEpContext* epctx, uint64_t base) {
    assert(epctx->pstreams.empty());
    epctx->nr_pstreams = 2u << epctx->max_pstreams;
    epctx->pstreams.resize(epctx->nr_pstreams);
    for (uint32_t i = 0; i < epctx->nr_pstreams; i++) {
        epctx->pstreams[i].ctx_addr = base + 16 * uint64_t(i);
        // No context type in guest memory can equal UINT32_MAX, so it marks an entry whose context
        // has not been taken over yet.
        epctx->pstreams[i].sct = UINT32_MAX;
    }
}

// Puts the marker from xhci_alloc_streams back on each entry but keeps the array and the context
// addresses. It is used when an endpoint stops, as the guest may change the stream contexts before
// it runs again.
void xhci_streams_forget(XhciEpContext* epctx) {
    for (XhciStreamContext& sctx : epctx->pstreams) {
        sctx.sct = UINT32_MAX;
    }
}

// Fills the endpoint from the first dwords of a context, either one of an input context or, after
// migration, one of the output context. epctx->xhci must be set and pstreams empty, which a fresh
// object from xhci_ep_new guarantees. The state is left to the caller. pctx becomes the address
// that xhci_ep_write_state later updates, so it must be that of the output context even when ctx
// came from an input context.
void xhci_ep_load_context(XhciEpContext* epctx, uint64_t pctx, const uint32_t* ctx) {
    // The low four bits of dword 2 are flags, not address; bit 0 is the cycle state used below.
    const uint64_t dequeue = xhci_addr64(ctx[2] & ~0xfu, ctx[3]);
    epctx->ep_type = EPType((ctx[1] >> 3) & 0x7);
    epctx->ctx_addr = pctx;
    // The packet size in the upper half is multiplied by the burst size, which is stored less one:
    // 1024 bytes with a burst field of 3 gives 1024 * 4 = 4096.
    epctx->max_psize = (ctx[1] >> 16) * (((ctx[1] >> 8) & 0xff) + 1);
    epctx->max_pstreams = (ctx[0] >> 10) & epctx->xhci->pstreams_mask;
    epctx->lsa = (ctx[0] >> 15) & 1;
    // With streams the pointer field is the base of the stream context array rather than a ring,
    // so epctx->ring stays unused and each stream has its own ring.
    if (epctx->max_pstreams) {
        xhci_alloc_streams(epctx, dequeue);
    } else {
        epctx->ring.dequeue = dequeue;
        epctx->ring.ccs = ctx[2] & 1;
    }
    // The field has 8 bits but only values up to 15 mean anything; a larger one must not overflow the shift.
    epctx->interval = 1u << std::min<uint32_t>((ctx[0] >> 16) & 0xff, 31);
}

// Creates an endpoint that is linked to its slot but has no context loaded. The timer callback
// gets the raw object pointer, so the object must stay at its heap address while the timer can
// fire; xhci_disable_ep cancels the timer before it frees the object.
std::unique_ptr<XhciEpContext> xhci_ep_new(XhciCore* xhci, unsigned slotid, unsigned epid) {
    auto epctx = std::make_unique<XhciEpContext>();
    epctx->xhci = xhci;
    epctx->slotid = slotid;
    epctx->epid = epid;
    timer_setup(&epctx->kick_timer, ZovaClockType::Virtual, SCALE_NS, {xhci_ep_kick_timer, epctx.get()},
                &xhci->mem_reentrancy_guard);
    return epctx;
}

// Takes an endpoint out of service and frees it. One that does not exist counts as success, so
// callers may disable without asking first. Pointers to the XhciEpContext are dead after this
// call.
TRBCCode xhci_disable_ep(XhciCore* xhci, unsigned slotid, unsigned epid) {
    trace_usb_xhci_ep_disable(int(slotid), int(epid));
    assert(slotid >= 1 && slotid <= xhci->numslots);
    assert(epid >= 1 && epid <= 31);
    XhciSlot* slot = &xhci->slots[slotid - 1];
    if (!slot->eps[epid - 1]) {
        return CC_SUCCESS;
    }
    // The transfers go first: each one points back to the endpoint context and names a stream in
    // it, and both are about to be freed.
    xhci_ep_nuke_xfers(xhci, slotid, epid, CC_INVALID);
    XhciEpContext* epctx = slot->eps[epid - 1].get();
    if (epctx->nr_pstreams) {
        xhci_free_streams(epctx);
    }
    // While the guest has a context array the endpoint's context shows it disabled.
    if (xhci->dcbaap_low || xhci->dcbaap_high) {
        xhci_ep_write_state(xhci, epctx, nullptr, EP_DISABLED);
    }
    timer_cancel(&epctx->kick_timer);
    slot->eps[epid - 1].reset();
    return CC_SUCCESS;
}

// Replaces the endpoint with a new one built from ctx and starts it as running. ctx is also an
// output: its state bits are changed to running here, but only in the buffer, and the caller has
// to write it to pctx for the guest to see it.
TRBCCode xhci_enable_ep(XhciCore* xhci, unsigned slotid, unsigned epid, uint64_t pctx, uint32_t* ctx) {
    trace_usb_xhci_ep_enable(int(slotid), int(epid));
    assert(slotid >= 1 && slotid <= xhci->numslots);
    assert(epid >= 1 && epid <= 31);
    XhciSlot* slot = &xhci->slots[slotid - 1];
    // An endpoint still in place is torn down completely, so that its transfers, streams and timer
    // do not outlive it.
    if (slot->eps[epid - 1]) {
        xhci_disable_ep(xhci, slotid, epid);
    }
    slot->eps[epid - 1] = xhci_ep_new(xhci, slotid, epid);
    XhciEpContext* epctx = slot->eps[epid - 1].get();
    xhci_ep_load_context(epctx, pctx, ctx);
    epctx->mfindex_last = 0;
    epctx->state = EP_RUNNING;
    ctx[0] = (ctx[0] & ~EP_STATE_MASK) | EP_RUNNING;
    return CC_SUCCESS;
}

// Only reserves the slot. The port, the context address and the control endpoint come with the
// Address Device command, so until then uport is null and there are no endpoints.
TRBCCode xhci_enable_slot(XhciCore* xhci, unsigned slotid) {
    trace_usb_xhci_slot_enable(int(slotid));
    assert(slotid >= 1 && slotid <= xhci->numslots);
    XhciSlot* slot = &xhci->slots[slotid - 1];
    slot->enabled = true;
    slot->uport = nullptr;
    for (auto& ep : slot->eps) {
        ep.reset();
    }
    return CC_SUCCESS;
}

// Collects the endpoints of epmask that have streams and a USB endpoint behind them, and returns
// their number. Bit i of the mask is endpoint id i, as in the input control context; bits 0 and 1
// stand for the slot context and the control endpoint and are skipped. That leaves 30 candidates,
// the size the callers give their arrays. epctxs may be null; otherwise both arrays use the same
// index.
unsigned xhci_epmask_to_eps_with_streams(XhciCore* xhci, unsigned slotid, uint32_t epmask, XhciEpContext** epctxs,
                                         USBEndpoint** eps) {
    assert(slotid >= 1 && slotid <= xhci->numslots);
    XhciSlot* slot = &xhci->slots[slotid - 1];
    unsigned count = 0;
    for (unsigned i = 2; i < 32; i++) {
        if (!(epmask & (1u << i))) {
            continue;
        }
        XhciEpContext* epctx = slot->eps[i - 1].get();
        if (!epctx || !epctx->nr_pstreams) {
            continue;
        }
        USBEndpoint* ep = xhci_ep_usb_endpoint(epctx);
        if (!ep) {
            continue;
        }
        if (epctxs) {
            epctxs[count] = epctx;
        }
        eps[count++] = ep;
    }
    return count;
}

void xhci_device_streams_release(XhciCore* xhci, unsigned slotid, uint32_t epmask) {
    USBEndpoint* eps[30];
    const unsigned count = xhci_epmask_to_eps_with_streams(xhci, slotid, epmask, nullptr, eps);
    if (count) {
        // All the endpoints come from one slot and therefore from one device, so the first one's
        // dev serves for the whole call.
        usb_dev_call_streams_free(eps[0]->dev, {eps, count});
    }
}

// Asks the device for streams on all the command's stream endpoints at once. The endpoints must
// already be enabled, since the counts come from their contexts; having none with streams is a
// success.
TRBCCode xhci_alloc_device_streams(XhciCore* xhci, unsigned slotid, uint32_t epmask) {
    XhciEpContext* epctxs[30];
    USBEndpoint* eps[30];
    const unsigned count = xhci_epmask_to_eps_with_streams(xhci, slotid, epmask, epctxs, eps);
    if (count == 0) {
        return CC_SUCCESS;
    }
    int req_nr_streams = int(epctxs[0]->nr_pstreams);
    const int dev_max_streams = eps[0]->max_streams;
    for (unsigned i = 1; i < count; i++) {
        // Endpoints of one command that ask for different counts cannot be served together.
        if (epctxs[i]->nr_pstreams != epctxs[0]->nr_pstreams || eps[i]->max_streams != dev_max_streams) {
            return CC_RESOURCE_ERROR;
        }
    }
    // Stream id 0 is reserved, and the guest's array has a power-of-two size that includes it. A
    // device with 16 streams can therefore see an array of 32 entries, and the request is cut to
    // the 16 it supports rather than refused.
    if (req_nr_streams > dev_max_streams) {
        req_nr_streams = dev_max_streams;
    }
    if (usb_dev_call_streams_alloc(eps[0]->dev, {eps, count}, req_nr_streams) != 0) {
        return CC_RESOURCE_ERROR;
    }
    return CC_SUCCESS;
}

/// Drops the transfers of all of a slot's endpoints without a report; its endpoints stay.
void xhci_slot_drop_transfers(XhciCore* xhci, unsigned slotid) {
    for (unsigned ep = 0; ep < 31; ep++) {
        if (xhci->slots[slotid - 1].eps[ep]) {
            xhci_ep_nuke_xfers(xhci, slotid, ep + 1, CC_INVALID);
        }
    }
}

// Handles Address Device: binds the slot to the port named by the input slot context, resets the
// device, gives it its address unless bsr is set, and enables the control endpoint. Everything the
// guest can get wrong is checked before the slot is touched, so a refused command leaves the old
// binding in place.
TRBCCode xhci_address_slot(XhciCore* xhci, unsigned slotid, uint64_t pictx, bool bsr) {
    assert(slotid >= 1 && slotid <= xhci->numslots);
    XhciSlot* slot = &xhci->slots[slotid - 1];
    const uint64_t octx = output_context(xhci, slotid);

    uint32_t ictl_ctx[2], slot_ctx[4], ep0_ctx[5];
    xhci_dma_read_u32s(xhci, pictx, ictl_ctx, sizeof(ictl_ctx));
    // The input control context holds the drop flags, then the add flags. This command must drop
    // nothing and add exactly the slot context (bit 0) and the control endpoint (bit 1).
    if (ictl_ctx[0] != 0x0 || ictl_ctx[1] != 0x3) {
        log_guest_error("xhci: invalid input context control %08x %08x\n", ictl_ctx[0], ictl_ctx[1]);
        return CC_TRB_ERROR;
    }
    // In an input context the control part takes the first 32 bytes, the slot context is at 32 and
    // endpoint id i at 32 + 32 * i, which puts the control endpoint at 64. An output context has
    // no control part, so everything there sits 32 bytes lower.
    xhci_dma_read_u32s(xhci, pictx + 32, slot_ctx, sizeof(slot_ctx));
    xhci_dma_read_u32s(xhci, pictx + 64, ep0_ctx, sizeof(ep0_ctx));

    USBPort* uport = xhci_usbport_by_route(xhci, slot_ctx);
    if (!uport) {
        log_guest_error("xhci: port not found\n");
        return CC_TRB_ERROR;
    }
    trace_usb_xhci_slot_address(int(slotid), uport->path);
    USBDevice* dev = uport->dev;
    if (!dev || !dev->attached) {
        log_guest_error("xhci: port %s not connected\n", uport->path);
        return CC_USB_TRANSACTION_ERROR;
    }
    // A port belongs to one slot at most. xhci_slot_forget_port relies on this and stops at the
    // first slot it finds. The slot being addressed is skipped, so that it can be addressed again
    // on the same port.
    for (uint32_t i = 0; i < xhci->numslots; i++) {
        if (i == slotid - 1) {
            continue;
        }
        if (xhci->slots[i].uport == uport) {
            log_guest_error("xhci: port %s already assigned to slot %d\n", uport->path, int(i) + 1);
            return CC_TRB_ERROR;
        }
    }

    // A slot addressed again to another device keeps nothing that the old one holds or would be handed.
    if (slot->uport && slot->uport != uport) {
        xhci_slot_drop_transfers(xhci, slotid);
    }
    slot->uport = uport;
    slot->ctx = octx;
    // The interrupter target sits in the top ten bits: a dword of 0x00800000 gives interrupter 2.
    slot->intr = uint16_t((slot_ctx[2] >> TRB_INTR_SHIFT) & TRB_INTR_MASK);

    // The device answers at address 0 after the reset.
    usb_device_reset(dev);
    // With bsr the device is only reset and the slot stays in the default state, so the guest can
    // talk to it at address 0 before it sends the command again without bsr.
    if (bsr) {
        slot_ctx[3] = SLOT_DEFAULT << SLOT_STATE_SHIFT;
    } else {
        // The slot number doubles as the USB address. Slot 5 gets dword 3 = (2 << 27) | 5 =
        // 0x10000005, and the same 5 goes to the device as the value of the request below.
        slot_ctx[3] = (SLOT_ADDRESSED << SLOT_STATE_SHIFT) | slotid;
        USBPacket p;
        uint8_t buf[1];
        usb_packet_init(&p);
        usb_packet_setup(&p, USB_TOKEN_OUT, usb_ep_get(dev, USB_TOKEN_OUT, 0), 0, 0, false, false);
        usb_packet_add_buffer(&p, buf, sizeof(buf));
        usb_dev_call_control(dev, &p, DeviceOutRequest | USB_REQ_SET_ADDRESS, int(slotid), 0, 0, buf);
        // The packet and its buffer are on the stack, so the device has to finish the request
        // within the call.
        assert(p.status != USB_RET_ASYNC);
        usb_packet_cleanup(&p);
    }

    // This has to precede the writes: it sets the running state in ep0_ctx, and if the slot had a
    // control endpoint already, disabling that one marks its context in guest memory as disabled,
    // which the write below then replaces.
    const TRBCCode res = xhci_enable_ep(xhci, slotid, 1, octx + 32, ep0_ctx);
    xhci_dma_write_u32s(xhci, octx, slot_ctx, sizeof(slot_ctx));
    xhci_dma_write_u32s(xhci, octx + 32, ep0_ctx, sizeof(ep0_ctx));
    xhci->slots[slotid - 1].addressed = true;
    return res;
}

// Handles Configure Endpoint. With dc it disables everything but the control endpoint and returns
// the slot to addressed, without looking at pictx. Otherwise it drops and adds endpoints as the
// two flag words say, arranges streams with the device and marks the slot configured.
TRBCCode xhci_configure_slot(XhciCore* xhci, unsigned slotid, uint64_t pictx, bool dc) {
    trace_usb_xhci_slot_configure(int(slotid));
    assert(slotid >= 1 && slotid <= xhci->numslots);
    const uint64_t octx = xhci->slots[slotid - 1].ctx;
    uint32_t islot_ctx[4], slot_ctx[4], ictl_ctx[2], ep_ctx[5];

    if (dc) {
        for (unsigned i = 2; i <= 31; i++) {
            if (xhci->slots[slotid - 1].eps[i - 1]) {
                xhci_disable_ep(xhci, slotid, i);
            }
        }
        xhci_dma_read_u32s(xhci, octx, slot_ctx, sizeof(slot_ctx));
        set_slot_state(slot_ctx, SLOT_ADDRESSED);
        xhci_dma_write_u32s(xhci, octx, slot_ctx, sizeof(slot_ctx));
        return CC_SUCCESS;
    }

    xhci_dma_read_u32s(xhci, pictx, ictl_ctx, sizeof(ictl_ctx));
    // The slot context must be among the added ones, and the control endpoint may be neither
    // dropped nor added. The other 30 bits are free.
    if ((ictl_ctx[0] & 0x3) != 0x0 || (ictl_ctx[1] & 0x3) != 0x1) {
        log_guest_error("xhci: invalid input context control %08x %08x\n", ictl_ctx[0], ictl_ctx[1]);
        return CC_TRB_ERROR;
    }
    xhci_dma_read_u32s(xhci, pictx + 32, islot_ctx, sizeof(islot_ctx));
    xhci_dma_read_u32s(xhci, octx, slot_ctx, sizeof(slot_ctx));
    // Slot states are ordered, so this turns away a disabled or merely default slot and accepts a
    // configured one, which may be configured again.
    if (slot_state(slot_ctx) < SLOT_ADDRESSED) {
        log_guest_error("xhci: invalid slot state %08x\n", slot_ctx[3]);
        return CC_CONTEXT_STATE_ERROR;
    }

    // This must come before the loop: xhci_disable_ep frees the stream arrays, after which the
    // endpoints would no longer be recognised as having streams and the device would keep its own.
    xhci_device_streams_release(xhci, slotid, ictl_ctx[0] | ictl_ctx[1]);
    // An endpoint flagged in both words is dropped and then built anew from the input context. For
    // the added ones the input is at pictx + 32 + 32 * i and the output at octx + 32 * i; id 3
    // goes from offset 128 to offset 96.
    for (unsigned i = 2; i <= 31; i++) {
        if (ictl_ctx[0] & (1u << i)) {
            xhci_disable_ep(xhci, slotid, i);
        }
        if (ictl_ctx[1] & (1u << i)) {
            xhci_dma_read_u32s(xhci, pictx + 32 + 32 * uint64_t(i), ep_ctx, sizeof(ep_ctx));
            xhci_disable_ep(xhci, slotid, i);
            const TRBCCode res = xhci_enable_ep(xhci, slotid, i, octx + 32 * uint64_t(i), ep_ctx);
            if (res != CC_SUCCESS) {
                return res;
            }
            xhci_dma_write_u32s(xhci, octx + 32 * uint64_t(i), ep_ctx, sizeof(ep_ctx));
        }
    }

    // The new endpoints must exist by now, as their contexts say how many streams to ask for. If
    // the device refuses, those added are disabled again, but dropped ones are not restored, and
    // the slot context is not written.
    const TRBCCode res = xhci_alloc_device_streams(xhci, slotid, ictl_ctx[1]);
    if (res != CC_SUCCESS) {
        for (unsigned i = 2; i <= 31; i++) {
            if (ictl_ctx[1] & (1u << i)) {
                xhci_disable_ep(xhci, slotid, i);
            }
        }
        return res;
    }

    set_slot_state(slot_ctx, SLOT_CONFIGURED);
    // Only the count of context entries is taken from the input slot context; the route, port and
    // interrupter fields keep the values of the output context.
    slot_ctx[0] &= ~(SLOT_CONTEXT_ENTRIES_MASK << SLOT_CONTEXT_ENTRIES_SHIFT);
    slot_ctx[0] |= islot_ctx[0] & (SLOT_CONTEXT_ENTRIES_MASK << SLOT_CONTEXT_ENTRIES_SHIFT);
    xhci_dma_write_u32s(xhci, octx, slot_ctx, sizeof(slot_ctx));
    return CC_SUCCESS;
}

// Handles Evaluate Context, which changes a few fields of the slot context and the control
// endpoint's context without restarting anything. It reads the output context, replaces just those
// fields and writes it back. Flags for other endpoints are refused.
TRBCCode xhci_evaluate_slot(XhciCore* xhci, unsigned slotid, uint64_t pictx) {
    trace_usb_xhci_slot_evaluate(int(slotid));
    assert(slotid >= 1 && slotid <= xhci->numslots);
    const uint64_t octx = xhci->slots[slotid - 1].ctx;
    uint32_t ictl_ctx[2], iep0_ctx[5], ep0_ctx[5], islot_ctx[4], slot_ctx[4];

    xhci_dma_read_u32s(xhci, pictx, ictl_ctx, sizeof(ictl_ctx));
    if (ictl_ctx[0] != 0x0 || (ictl_ctx[1] & ~0x3u) != 0x0) {
        log_guest_error("xhci: invalid input context control %08x %08x\n", ictl_ctx[0], ictl_ctx[1]);
        return CC_TRB_ERROR;
    }
    if (ictl_ctx[1] & 0x1) {
        xhci_dma_read_u32s(xhci, pictx + 32, islot_ctx, sizeof(islot_ctx));
        xhci_dma_read_u32s(xhci, octx, slot_ctx, sizeof(slot_ctx));
        slot_ctx[1] = (slot_ctx[1] & ~0xffffu) | (islot_ctx[1] & 0xffff);                 // max exit latency
        slot_ctx[2] = (slot_ctx[2] & ~(0x3ffu << 22)) | (islot_ctx[2] & (0x3ffu << 22));  // interrupter target
        // The slot holds its own copy of the interrupter target, which has to follow the context
        // in guest memory.
        xhci->slots[slotid - 1].intr = uint16_t((slot_ctx[2] >> TRB_INTR_SHIFT) & TRB_INTR_MASK);
        xhci_dma_write_u32s(xhci, octx, slot_ctx, sizeof(slot_ctx));
    }
    if (ictl_ctx[1] & 0x2) {
        xhci_dma_read_u32s(xhci, pictx + 64, iep0_ctx, sizeof(iep0_ctx));
        xhci_dma_read_u32s(xhci, octx + 32, ep0_ctx, sizeof(ep0_ctx));
        ep0_ctx[1] = (ep0_ctx[1] & 0xffff) | (iep0_ctx[1] & 0xffff0000);  // max packet size
        xhci_dma_write_u32s(xhci, octx + 32, ep0_ctx, sizeof(ep0_ctx));
    }
    return CC_SUCCESS;
}

// Handles Reset Device: disables endpoint ids 2 to 31 and puts the slot back in the default state.
// The control endpoint, the port and the enabled flag stay, so the guest can address the device
// again without enabling a new slot.
TRBCCode xhci_reset_slot(XhciCore* xhci, unsigned slotid) {
    trace_usb_xhci_slot_reset(int(slotid));
    assert(slotid >= 1 && slotid <= xhci->numslots);
    const uint64_t octx = xhci->slots[slotid - 1].ctx;
    for (unsigned i = 2; i <= 31; i++) {
        if (xhci->slots[slotid - 1].eps[i - 1]) {
            xhci_disable_ep(xhci, slotid, i);
        }
    }
    uint32_t slot_ctx[4];
    xhci_dma_read_u32s(xhci, octx, slot_ctx, sizeof(slot_ctx));
    set_slot_state(slot_ctx, SLOT_DEFAULT);
    xhci_dma_write_u32s(xhci, octx, slot_ctx, sizeof(slot_ctx));
    return CC_SUCCESS;
}

// Stops an endpoint: pending transfers end with CC_STOPPED, then the new state goes to guest
// memory. Without streams that write also stores the ring's current dequeue pointer and cycle
// state, which tells the guest where the ring was left. The caller has checked both numbers; only
// the endpoint's existence is tested here.
TRBCCode xhci_stop_ep(XhciCore* xhci, unsigned slotid, unsigned epid) {
    trace_usb_xhci_ep_stop(int(slotid), int(epid));
    XhciEpContext* epctx = xhci->slots[slotid - 1].eps[epid - 1].get();
    if (!epctx) {
        log_guest_error("xhci: slot %d ep %d not enabled\n", int(slotid), int(epid));
        return CC_EP_NOT_ENABLED_ERROR;
    }
    xhci_ep_nuke_xfers(xhci, slotid, epid, CC_STOPPED);
    xhci_ep_write_state(xhci, epctx, nullptr, EP_STOPPED);
    if (epctx->nr_pstreams) {
        xhci_streams_forget(epctx);
    }
    return CC_SUCCESS;
}

// Takes an endpoint out of the halted state. It ends up stopped rather than running, which is the
// state xhci_ep_set_dequeue demands, so the guest can move past the failed transfer before it
// restarts the ring.
TRBCCode xhci_reset_ep(XhciCore* xhci, unsigned slotid, unsigned epid) {
    trace_usb_xhci_ep_reset(int(slotid), int(epid));
    XhciSlot* slot = &xhci->slots[slotid - 1];
    XhciEpContext* epctx = slot->eps[epid - 1].get();
    if (!epctx) {
        log_guest_error("xhci: slot %d ep %d not enabled\n", int(slotid), int(epid));
        return CC_EP_NOT_ENABLED_ERROR;
    }
    if (epctx->state != EP_HALTED) {
        log_guest_error("xhci: reset EP while EP %d not halted (%d)\n", int(epid), int(epctx->state));
        return CC_CONTEXT_STATE_ERROR;
    }
    xhci_ep_nuke_xfers(xhci, slotid, epid, CC_INVALID);
    // With the device gone the command fails and the endpoint stays halted, although its transfers
    // have already been dropped.
    if (!slot->uport || !slot->uport->dev || !slot->uport->dev->attached) {
        return CC_USB_TRANSACTION_ERROR;
    }
    xhci_ep_write_state(xhci, epctx, nullptr, EP_STOPPED);
    if (epctx->nr_pstreams) {
        xhci_streams_forget(epctx);
    }
    return CC_SUCCESS;
}

// Moves the ring of an endpoint, or of one of its streams, to a place chosen by the guest. Only a
// stopped endpoint is accepted, as a running one would be using the ring. Without streams streamid
// is ignored.
TRBCCode xhci_ep_set_dequeue(XhciCore* xhci, unsigned slotid, unsigned epid, unsigned streamid, uint64_t pdequeue) {
    trace_usb_xhci_ep_set_dequeue(int(slotid), int(epid), int(streamid), pdequeue);
    XhciEpContext* epctx = xhci->slots[slotid - 1].eps[epid - 1].get();
    if (!epctx) {
        log_guest_error("xhci: slot %d ep %d not enabled\n", int(slotid), int(epid));
        return CC_EP_NOT_ENABLED_ERROR;
    }
    if (epctx->state != EP_STOPPED) {
        log_guest_error("xhci: set EP dequeue pointer while EP %d not stopped\n", int(epid));
        return CC_CONTEXT_STATE_ERROR;
    }
    XhciStreamContext* sctx = nullptr;
    if (epctx->nr_pstreams) {
        TRBCCode err;
        sctx = xhci_find_stream(epctx, streamid, &err);
        if (!sctx) {
            return err;
        }
        // Address and cycle state share one value: 0x12341 sets the dequeue pointer to 0x12340 and
        // the cycle state to 1.
        sctx->ring.dequeue = pdequeue & ~0xfull;
        sctx->ring.ccs = pdequeue & 1;
    } else {
        epctx->ring.dequeue = pdequeue & ~0xfull;
        epctx->ring.ccs = pdequeue & 1;
    }
    // The state does not change here; the call is made to put the new pointer into guest memory.
    xhci_ep_write_state(xhci, epctx, sctx, EP_STOPPED);
    return CC_SUCCESS;
}

// Writes one byte per port, each 80, after a leading zero byte that belongs to no port: 8 ports
// make 9 bytes. The value is fixed and does not depend on what is attached.
TRBCCode xhci_get_port_bandwidth(XhciCore* xhci, uint64_t pctx) {
    std::vector<uint8_t> bw(xhci->numports + 1, 80);
    bw[0] = 0;
    if (address_space_write(xhci->dma_space, pctx, MEMTXATTRS_UNSPECIFIED, bw) != MEMTX_OK) {
        log_guest_error("xhci_get_port_bandwidth: DMA memory write failed!\n");
        return CC_TRB_ERROR;
    }
    return CC_SUCCESS;
}

// The answer of the vendor's challenge-response command: a fixed mixing of the two halves of the parameter
// by rotations, additions and exclusive ors.
uint32_t rotl(uint32_t v, unsigned count) { return (v << count) | (v >> (32 - count)); }

uint32_t xhci_nec_challenge(uint32_t hi, uint32_t lo) {
    // The sums and differences wrap modulo 2^32, which the unsigned type provides. rotl shifts
    // right by 32 - count, so its count must stay between 1 and 31.
    uint32_t val = rotl(lo ^ 0x5a0e1c37, 7) + hi;
    val ^= rotl(hi + 0x2c9b47d1, 13);
    val -= rotl(val ^ 0x71f3a865, 3);
    return val ^ 0x0d4e91b2;
}

/// The slot a command names: 0, with the completion code set, when it names none that is usable.
unsigned xhci_command_slot(XhciCore* xhci, const XhciTrb* trb, uint32_t* ccode) {
    // The slot number is in the top byte of the control dword and the endpoint id in the five bits
    // from 16. A control of 0x05033C01 is command type 15 (Stop Endpoint) for slot 5, endpoint id
    // 3. The completion code is written only on failure, and valid slots are counted from 1, so 0
    // can mean an error.
    const unsigned slotid = (trb->control >> 24) & 0xff;
    if (slotid < 1 || slotid > xhci->numslots) {
        log_guest_error("xhci: bad slot id %d\n", int(slotid));
        *ccode = CC_TRB_ERROR;
        return 0;
    }
    if (!xhci->slots[slotid - 1].enabled) {
        log_guest_error("xhci: slot id %d not enabled\n", int(slotid));
        *ccode = CC_SLOT_NOT_ENABLED_ERROR;
        return 0;
    }
    return slotid;
}

unsigned command_epid(const XhciTrb* trb) { return (trb->control >> 16) & 0x1f; }

// Runs one command and completes the event for it. The caller has preset the event to a successful
// command completion, so a case need only set what differs. Failures of the guest are reported
// through ccode and never stop the ring.
void xhci_run_command(XhciCore* xhci, const XhciTrb* trb, uint32_t type, XhciEvent* event) {
    unsigned slotid = 0;
    switch (type) {
    case CR_ENABLE_SLOT: {
        uint32_t i = 0;
        // The lowest free slot is taken. If there is none, slotid stays 0 and so does the slot
        // number in the event.
        while (i < xhci->numslots && xhci->slots[i].enabled) {
            i++;
        }
        if (i >= xhci->numslots) {
            log_guest_error("xhci: no device slots available\n");
            event->ccode = CC_NO_SLOTS_ERROR;
        } else {
            slotid = i + 1;
            event->ccode = xhci_enable_slot(xhci, slotid);
        }
        break;
    }
    case CR_DISABLE_SLOT:
        slotid = xhci_command_slot(xhci, trb, &event->ccode);
        if (slotid) {
            event->ccode = xhci_disable_slot(xhci, slotid);
        }
        break;
    case CR_ADDRESS_DEVICE:
        slotid = xhci_command_slot(xhci, trb, &event->ccode);
        if (slotid) {
            event->ccode = xhci_address_slot(xhci, slotid, trb->parameter, trb->control & TRB_CR_BSR);
        }
        break;
    case CR_CONFIGURE_ENDPOINT:
        slotid = xhci_command_slot(xhci, trb, &event->ccode);
        if (slotid) {
            event->ccode = xhci_configure_slot(xhci, slotid, trb->parameter, trb->control & TRB_CR_DC);
        }
        break;
    case CR_EVALUATE_CONTEXT:
        slotid = xhci_command_slot(xhci, trb, &event->ccode);
        if (slotid) {
            event->ccode = xhci_evaluate_slot(xhci, slotid, trb->parameter);
        }
        break;
    case CR_STOP_ENDPOINT:
    case CR_RESET_ENDPOINT:
    case CR_SET_TR_DEQUEUE:
        slotid = xhci_command_slot(xhci, trb, &event->ccode);
        if (slotid) {
            const unsigned epid = command_epid(trb);
            // The five-bit field cannot exceed 31, so in practice this catches 0, for which there
            // is no endpoint and which would index before the array.
            if (epid < 1 || epid > 31) {
                log_guest_error("xhci: bad ep %d\n", int(epid));
                event->ccode = CC_TRB_ERROR;
            } else if (type == CR_STOP_ENDPOINT) {
                event->ccode = xhci_stop_ep(xhci, slotid, epid);
            } else if (type == CR_RESET_ENDPOINT) {
                event->ccode = xhci_reset_ep(xhci, slotid, epid);
            } else {
                event->ccode = xhci_ep_set_dequeue(xhci, slotid, epid, (trb->status >> 16) & 0xffff, trb->parameter);
            }
        }
        break;
    case CR_RESET_DEVICE:
        slotid = xhci_command_slot(xhci, trb, &event->ccode);
        if (slotid) {
            event->ccode = xhci_reset_slot(xhci, slotid);
        }
        break;
    case CR_GET_PORT_BANDWIDTH: event->ccode = xhci_get_port_bandwidth(xhci, trb->parameter); break;
    case CR_NOOP: event->ccode = CC_SUCCESS; break;
    case CR_VENDOR_NEC_FIRMWARE_REVISION:
        // The vendor commands answer with their own event type and keep the preset success code.
        // Outside nec_mode they are refused with the same code as an unknown command.
        if (xhci->nec_mode) {
            event->type = ER_VENDOR_REPLY;
            event->length = 0x3034;
        } else {
            event->ccode = CC_TRB_ERROR;
        }
        break;
    case CR_VENDOR_NEC_CHALLENGE_RESPONSE:
        if (xhci->nec_mode) {
            const uint32_t chi = uint32_t(trb->parameter >> 32);
            const uint32_t clo = uint32_t(trb->parameter);
            const uint32_t val = xhci_nec_challenge(chi, clo);
            // The 32-bit answer is spread over three event fields: 0xAABBCCDD puts 0xCCDD in
            // length, 0xBB in epid and 0xAA in slotid. For this event slotid is therefore data and
            // not a slot.
            event->length = val & 0xffff;
            event->epid = uint8_t(val >> 16);
            slotid = val >> 24;
            event->type = ER_VENDOR_REPLY;
        } else {
            event->ccode = CC_TRB_ERROR;
        }
        break;
    default:
        trace_usb_xhci_unimplemented("command", type);
        event->ccode = CC_TRB_ERROR;
        break;
    }
    // Common to all the cases: the slot a command was given or worked on, and 0 where it has none
    // or the slot was refused.
    event->slotid = uint8_t(slotid);
}

}  // namespace

// ---- Rings ----

TRBType xhci_ring_fetch(XhciCore* xhci, XhciRing* ring, XhciTrb* trb, uint64_t* addr) {
    // Returns the next TRB the guest has handed over and steps past it; link TRBs are followed
    // here and not returned. TRB_RESERVED means there is nothing to process: the ring is empty,
    // guest memory could not be read, or there were too many links. addr, which may be null, gets
    // the address of the returned TRB.
    int link_count = 0;
    while (true) {
        uint8_t raw[16];
        if (address_space_read_bytes(xhci->dma_space, ring->dequeue, MEMTXATTRS_UNSPECIFIED, raw) != MEMTX_OK) {
            log_guest_error("xhci_ring_fetch: DMA memory access failed!\n");
            return TRB_RESERVED;
        }
        trb->parameter = load_le<uint64_t>(raw);
        trb->status = load_le<uint32_t>(raw + 8);
        trb->control = load_le<uint32_t>(raw + 12);
        trb->addr = ring->dequeue;
        trb->ccs = ring->ccs;
        const uint32_t type = trb_type(trb);
        trace_usb_xhci_fetch_trb(ring->dequeue, xhci_trb_name(type), trb->parameter, trb->status, trb->control);
        // A TRB belongs to the controller only while its cycle bit equals the ring's cycle state.
        // On a mismatch dequeue stays on this TRB, so the next call looks at it again once the
        // guest has filled it in.
        if (bool(trb->control & TRB_C) != ring->ccs) {
            return TRB_RESERVED;
        }
        if (type != TR_LINK) {
            if (addr) {
                *addr = ring->dequeue;
            }
            ring->dequeue += 16;
            return TRBType(type);
        }
        if (++link_count > TRB_LINK_LIMIT) {
            trace_usb_xhci_enforced_limit("trb-link");
            return TRB_RESERVED;
        }
        // The jump is kept in the ring even if the target turns out to be empty. For a ring at
        // 0x1000 with its link at 0x1030, dequeue returns to 0x1000, and the toggle flag turns
        // cycle state 1 into 0, so TRBs left from the previous lap no longer match.
        ring->dequeue = trb->parameter;
        if (trb->control & TRB_LK_TC) {
            ring->ccs = !ring->ccs;
        }
    }
}

// Counts the TRBs of the transfer at the head of the ring without consuming them, working on
// copies of the pointer and cycle state. A positive result is a complete transfer that can be
// fetched. Zero or a negative one means that it cannot: -length when the guest has queued only
// part of it, -1 when memory cannot be read or the size limit is reached. Links are followed but
// not counted.
int xhci_ring_chain_length(XhciCore* xhci, const XhciRing* ring) {
    constexpr int max_trbs = 32 * 65536 / 16;
    uint64_t dequeue = ring->dequeue;
    bool ccs = ring->ccs;
    bool control_td_set = false;
    int length = 0;
    int link_count = 0;
    while (true) {
        uint8_t raw[16];
        if (address_space_read_bytes(xhci->dma_space, dequeue, MEMTXATTRS_UNSPECIFIED, raw) != MEMTX_OK) {
            log_guest_error("xhci_ring_chain_length: DMA memory access failed!\n");
            return -1;
        }
        XhciTrb trb;
        trb.parameter = load_le<uint64_t>(raw);
        trb.control = load_le<uint32_t>(raw + 12);
        if (bool(trb.control & TRB_C) != ccs) {
            return -length;
        }
        const uint32_t type = trb_type(&trb);
        if (type == TR_LINK) {
            if (++link_count > TRB_LINK_LIMIT) {
                return -length;
            }
            dequeue = trb.parameter;
            if (trb.control & TRB_LK_TC) {
                ccs = !ccs;
            }
            continue;
        }
        length++;
        dequeue += 16;
        // The stages of a control transfer are not chained to each other, so from setup to status
        // a clear chain bit does not end the count. Setup, data and status without chain bits give
        // 3; a lone normal TRB without one gives 1.
        if (type == TR_SETUP) {
            control_td_set = true;
        } else if (type == TR_STATUS) {
            control_td_set = false;
        }
        if (!control_td_set && !(trb.control & TRB_TR_CH)) {
            return length;
        }
        // Tested after the end of the transfer, so one of exactly 131072 TRBs still passes.
        // Without it a ring whose link does not toggle the cycle state could be counted round and
        // round.
        if (length >= max_trbs) {
            log_guest_error("xhci_ring_chain_length: exceeded maximum transfer ring size!\n");
            return -1;
        }
    }
}

// Runs the queued commands in order and posts one event for each. A halted controller does
// nothing. The position is kept in cmd_ring, so commands left over when the limit is hit stay on
// the ring for the next call.
void xhci_drain_command_ring(XhciCore* xhci) {
    if (xhci->usbsts & USBSTS_HCH) {
        return;
    }
    xhci->crcr_low |= CRCR_CRR;
    XhciTrb trb;
    uint64_t addr;
    int count = 0;
    for (uint32_t type; (type = xhci_ring_fetch(xhci, &xhci->cmd_ring, &trb, &addr)) != TRB_RESERVED;) {
        // The event carries the address of the command's TRB, by which the guest matches the
        // completion to its command.
        XhciEvent event{.type = ER_COMMAND_COMPLETE, .ccode = CC_SUCCESS, .ptr = addr};
        xhci_run_command(xhci, &trb, type, &event);
        // Command completions go to interrupter 0. With no interrupters the command still takes
        // effect but reports nothing.
        if (xhci->intr_count > 0) {
            xhci_event(xhci, &event, 0);
        }
        if (++count >= COMMAND_LIMIT) {
            trace_usb_xhci_enforced_limit("commands");
            break;
        }
    }
}

// ---- Slots and endpoint contexts ----

TRBCCode xhci_disable_slot(XhciCore* xhci, unsigned slotid) {
    trace_usb_xhci_slot_disable(int(slotid));
    assert(slotid >= 1 && slotid <= xhci->numslots);
    // Unlike a device reset this includes endpoint id 1, the control endpoint. The slot's fields
    // are cleared afterwards, so the next Enable Slot can hand the number out again.
    for (unsigned i = 1; i <= 31; i++) {
        if (xhci->slots[slotid - 1].eps[i - 1]) {
            xhci_disable_ep(xhci, slotid, i);
        }
    }
    XhciSlot* slot = &xhci->slots[slotid - 1];
    slot->enabled = false;
    slot->addressed = false;
    slot->uport = nullptr;
    slot->intr = 0;
    return CC_SUCCESS;
}

// Stores a new state in both the endpoint and its context in guest memory, together with the ring
// position where there is one to store. sctx names the stream whose position is to be saved; with
// streams and a null sctx only the state bits change. The context is read first so that its other
// fields are preserved.
void xhci_ep_write_state(XhciCore* xhci, XhciEpContext* epctx, XhciStreamContext* sctx, uint32_t state) {
    uint32_t ctx[5];
    xhci_dma_read_u32s(xhci, epctx->ctx_addr, ctx, sizeof(ctx));
    ctx[0] = (ctx[0] & ~EP_STATE_MASK) | state;
    if (epctx->nr_pstreams) {
        if (sctx) {
            uint32_t ctx2[2];
            xhci_dma_read_u32s(xhci, sctx->ctx_addr, ctx2, sizeof(ctx2));
            // Bits 1 to 3 hold the stream context type set by the guest and must survive; the
            // pointer and the cycle bit around them are replaced.
            ctx2[0] &= 0xe;
            ctx2[0] |= uint32_t(sctx->ring.dequeue) | (sctx->ring.ccs ? 1 : 0);
            ctx2[1] = uint32_t(sctx->ring.dequeue >> 32);
            xhci_dma_write_u32s(xhci, sctx->ctx_addr, ctx2, sizeof(ctx2));
            ctx[2] = ctx2[0];
            ctx[3] = ctx2[1];
        }
    } else {
        ctx[2] = uint32_t(epctx->ring.dequeue) | (epctx->ring.ccs ? 1 : 0);
        ctx[3] = uint32_t(epctx->ring.dequeue >> 32);
    }
    xhci_dma_write_u32s(xhci, epctx->ctx_addr, ctx, sizeof(ctx));
    // The field is assigned only after this, since the trace needs the old state as well as the
    // new one.
    if (epctx->state != state) {
        trace_usb_xhci_ep_state(int(epctx->slotid), int(epctx->epid), ep_state_name(epctx->state),
                                ep_state_name(state));
    }
    epctx->state = state;
}

// Cuts the link between a slot and a port: the transfers are dropped and uport becomes null, but
// the slot stays enabled and keeps its endpoints until the guest disables them. Code that uses a
// slot must therefore expect a null uport. A port without a slot is no error.
void xhci_slot_forget_port(XhciCore* xhci, USBPort* uport) {
    for (uint32_t i = 0; i < xhci->numslots; i++) {
        if (xhci->slots[i].uport != uport) {
            continue;
        }
        xhci_slot_drop_transfers(xhci, i + 1);
        xhci->slots[i].uport = nullptr;
        return;
    }
}

// Finds the USB port behind a slot context by building its path. The root port number starts at 1
// and is turned into the bus's own port index; then the route gives one hub port per four bits,
// lowest first, up to five levels, and a zero ends it. Index 1 with route 0x31 gives "2.1.3".
// Returns null for a root port out of range or a path that no port in use has.
USBPort* xhci_usbport_by_route(XhciCore* xhci, const uint32_t* slot_ctx) {
    const uint32_t port = (slot_ctx[1] >> 16) & 0xff;
    if (port < 1 || port > xhci->numports) {
        return nullptr;
    }
    std::string path = string_printf("%d", int(xhci->ports[port - 1].uport->index) + 1);
    for (int i = 0; i < 5; i++) {
        const uint32_t nibble = (slot_ctx[0] >> (4 * i)) & 0x0f;
        if (!nibble) {
            break;
        }
        string_append_printf(path, ".%d", int(nibble));
    }
    for (USBPort* uport : xhci->bus.used) {
        if (path == uport->path) {
            return uport;
        }
    }
    return nullptr;
}

// Rebuilds after migration what is derived from guest memory: the context addresses, ports and
// endpoints of the addressed slots. The saved counts are checked first, because they bound the
// loops over fixed arrays here and elsewhere; a bad one fails the load with -EINVAL.
int usb_xhci_post_load(XhciCore* xhci, int) {
    if (xhci->numports > XHCI_MAXPORTS || xhci->numslots > XHCI_MAXSLOTS || xhci->intr_count > XHCI_MAXINTRS) {
        return -EINVAL;
    }
    for (uint32_t i = 0; i < xhci->intr_count; i++) {
        const XhciIntr* intr = &xhci->intr[i];
        // The index must lie inside the event ring segment; a size of 0 means no ring is set up,
        // and then the index does not matter.
        if (intr->er_size > 4096 || (intr->er_size && intr->er_ep_idx >= intr->er_size)) {
            return -EINVAL;
        }
    }
    for (unsigned slotid = 1; slotid <= xhci->numslots; slotid++) {
        XhciSlot* slot = &xhci->slots[slotid - 1];
        if (!slot->addressed) {
            continue;
        }
        slot->ctx = output_context(xhci, slotid);
        uint32_t slot_ctx[4];
        xhci_dma_read_u32s(xhci, slot->ctx, slot_ctx, sizeof(slot_ctx));
        slot->uport = xhci_usbport_by_route(xhci, slot_ctx);
        if (!slot->uport) {
            // The device went away meanwhile.
            slot->enabled = false;
            slot->addressed = false;
            continue;
        }
        assert(slot->uport && slot->uport->dev);
        slot->intr = uint16_t((slot_ctx[2] >> TRB_INTR_SHIFT) & TRB_INTR_MASK);
        for (unsigned epid = 1; epid <= 31; epid++) {
            const uint64_t pctx = slot->ctx + 32 * uint64_t(epid);
            uint32_t ep_ctx[5];
            xhci_dma_read_u32s(xhci, pctx, ep_ctx, sizeof(ep_ctx));
            const uint32_t state = ep_ctx[0] & EP_STATE_MASK;
            // A disabled context means that the endpoint did not exist, so its entry stays null.
            // Any other state is restored as it was, including halted and stopped, and only
            // running endpoints are kicked.
            if (state == EP_DISABLED) {
                continue;
            }
            slot->eps[epid - 1] = xhci_ep_new(xhci, slotid, epid);
            XhciEpContext* epctx = slot->eps[epid - 1].get();
            xhci_ep_load_context(epctx, pctx, ep_ctx);
            epctx->state = state;
            if (state == EP_RUNNING) {
                // Pick up where the transfers left off.
                timer_arm_ns(&epctx->kick_timer, zova_clock_now_ns(ZovaClockType::Virtual));
            }
        }
    }
    return 0;
}

}  // namespace zova
