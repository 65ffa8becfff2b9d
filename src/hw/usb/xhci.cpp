// The xHCI core's register file: capability, operational, runtime and doorbell registers and one register set
// per root-hub port; the root-hub ports and their status machine; the microframe index and its wrap timer; the
// interrupters with their event rings; and reset, realize, unrealize and saved state of the whole.

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdio>

#include "base/async/clock.h"
#include "base/trace/trace.h"
#include "base/util/bitfield.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/usb/xhci.h"
#include "hw/usb/xhci_trace.h"
#include "machine/device/properties.h"
#include "machine/device/register_map.h"
#include "machine/memory/address_space.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(usb_xhci_reset, "=== RESET ===");
ZOVA_TRACE_EVENT(usb_xhci_exit, "=== EXIT ===");
ZOVA_TRACE_EVENT(usb_xhci_run, "");
ZOVA_TRACE_EVENT(usb_xhci_stop, "");
ZOVA_TRACE_EVENT(usb_xhci_cap_read, "off 0x%04x, ret 0x%08x");
ZOVA_TRACE_EVENT(usb_xhci_oper_read, "off 0x%04x, ret 0x%08x");
ZOVA_TRACE_EVENT(usb_xhci_port_read, "port %d, off 0x%04x, ret 0x%08x");
ZOVA_TRACE_EVENT(usb_xhci_runtime_read, "off 0x%04x, ret 0x%08x");
ZOVA_TRACE_EVENT(usb_xhci_doorbell_read, "off 0x%04x, ret 0x%08x");
ZOVA_TRACE_EVENT(usb_xhci_oper_write, "off 0x%04x, val 0x%08x");
ZOVA_TRACE_EVENT(usb_xhci_port_write, "port %d, off 0x%04x, val 0x%08x");
ZOVA_TRACE_EVENT(usb_xhci_runtime_write, "off 0x%04x, val 0x%08x");
ZOVA_TRACE_EVENT(usb_xhci_doorbell_write, "off 0x%04x, val 0x%08x");
ZOVA_TRACE_EVENT(usb_xhci_port_link, "port %d, pls %d");
ZOVA_TRACE_EVENT(usb_xhci_port_notify, "port %d, bits 0x%x");
ZOVA_TRACE_EVENT(usb_xhci_port_reset, "port %d, warm %d");
ZOVA_TRACE_EVENT(usb_xhci_queue_event, "v %d, idx %d, %s, %s, p 0x%016lx, s 0x%08x, c 0x%08x");

// The regions sit in the controller's container with the capability registers at 0 to 0x3f, the
// operational ones at 0x40 to 0x43f and the port blocks from 0x440 on, so the ports begin exactly
// where LEN_OPER ends. The guest finds the runtime and doorbell blocks through RTSOFF and DBOFF,
// and the operational block through the low byte of the first capability register, so these
// constants feed both the mapping and the values read back.
constexpr uint32_t OFF_OPER = 0x40;
constexpr uint32_t OFF_RUNTIME = 0x1000;
constexpr uint32_t OFF_DOORBELL = 0x2000;
constexpr uint32_t OFF_PORTS = 0x440;
constexpr uint32_t LEN_CAP = 0x40;
constexpr uint32_t LEN_OPER = 0x400;
// MFINDEX and its padding take 0x20 bytes and each interrupter 0x20 more, so there is room for 16
// of them: 0x20 + 16 * 0x20 = 0x220. How many of those blocks respond is decided by intr_count on
// each access.
constexpr uint32_t LEN_RUNTIME = 0x220;
constexpr uint32_t LEN_DOORBELL = 0x820;

// USBCMD
constexpr uint32_t USBCMD_RS = 1 << 0;
constexpr uint32_t USBCMD_HCRST = 1 << 1;
constexpr uint32_t USBCMD_INTE = 1 << 2;
constexpr uint32_t USBCMD_CSS = 1 << 8;
constexpr uint32_t USBCMD_CRS = 1 << 9;
constexpr uint32_t USBCMD_EWE = 1 << 10;
// The bits of USBCMD that a write leaves behind: 0 to 3, 10 and 11. CSS and CRS lie outside the
// mask, so they take effect once, during the write, and read back as zero.
constexpr uint32_t USBCMD_MASK = 0xc0f;

// USBSTS
constexpr uint32_t USBSTS_HCH = 1 << 0;
constexpr uint32_t USBSTS_HSE = 1 << 2;
constexpr uint32_t USBSTS_EINT = 1 << 3;
constexpr uint32_t USBSTS_PCD = 1 << 4;
constexpr uint32_t USBSTS_SRE = 1 << 10;
constexpr uint32_t USBSTS_HCE = 1 << 12;

// CRCR
constexpr uint32_t CRCR_CS = 1 << 1;
constexpr uint32_t CRCR_CA = 1 << 2;
constexpr uint32_t CRCR_CRR = 1 << 3;

// IMAN, ERDP
constexpr uint32_t IMAN_IP = 1 << 0;
constexpr uint32_t IMAN_IE = 1 << 1;
// Set when the interrupter is asserted and cleared when the guest writes a one to it in ERDP.
// While it is set, further events raise no new interrupt.
constexpr uint32_t ERDP_EHB = 1 << 3;

// PORTSC
constexpr uint32_t PORTSC_CCS = 1 << 0;
constexpr uint32_t PORTSC_PED = 1 << 1;
constexpr uint32_t PORTSC_PR = 1 << 4;
constexpr uint32_t PORTSC_PLS_SHIFT = 5;
constexpr uint32_t PORTSC_PLS_MASK = 0xf;
constexpr uint32_t PORTSC_PP = 1 << 9;
constexpr uint32_t PORTSC_SPEED_SHIFT = 10;
constexpr uint32_t PORTSC_LWS = 1 << 16;
constexpr uint32_t PORTSC_CSC = 1 << 17;
constexpr uint32_t PORTSC_PEC = 1 << 18;
constexpr uint32_t PORTSC_WRC = 1 << 19;
constexpr uint32_t PORTSC_OCC = 1 << 20;
constexpr uint32_t PORTSC_PRC = 1 << 21;
constexpr uint32_t PORTSC_PLC = 1 << 22;
constexpr uint32_t PORTSC_CEC = 1 << 23;
constexpr uint32_t PORTSC_WCE = 1 << 25;
constexpr uint32_t PORTSC_WDE = 1 << 26;
constexpr uint32_t PORTSC_WOE = 1 << 27;
constexpr uint32_t PORTSC_WPR = 1u << 31;

constexpr uint32_t PLS_U0 = 0;
constexpr uint32_t PLS_U3 = 3;
constexpr uint32_t PLS_RX_DETECT = 5;
constexpr uint32_t PLS_POLLING = 7;
constexpr uint32_t PLS_RESUME = 15;

// The codes of PORTSC's speed field, in which full speed is 1 and low speed is 2. A low-speed
// device therefore shows as 2 << 10 = 0x800.
enum : uint32_t { PORT_SPEED_FULL = 1, PORT_SPEED_LOW = 2, PORT_SPEED_HIGH = 3, PORT_SPEED_SUPER = 4 };

constexpr int64_t MICROFRAME_NS = 125000;

}  // namespace

const char* xhci_trb_name(uint32_t type) {
    static constexpr const char* names[] = {
        "TRB_RESERVED",
        "TR_NORMAL",
        "TR_SETUP",
        "TR_DATA",
        "TR_STATUS",
        "TR_ISOCH",
        "TR_LINK",
        "TR_EVDATA",
        "TR_NOOP",
        "CR_ENABLE_SLOT",
        "CR_DISABLE_SLOT",
        "CR_ADDRESS_DEVICE",
        "CR_CONFIGURE_ENDPOINT",
        "CR_EVALUATE_CONTEXT",
        "CR_RESET_ENDPOINT",
        "CR_STOP_ENDPOINT",
        "CR_SET_TR_DEQUEUE",
        "CR_RESET_DEVICE",
        "CR_FORCE_EVENT",
        "CR_NEGOTIATE_BW",
        "CR_SET_LATENCY_TOLERANCE",
        "CR_GET_PORT_BANDWIDTH",
        "CR_FORCE_HEADER",
        "CR_NOOP",
        "???",
        "???",
        "???",
        "???",
        "???",
        "???",
        "???",
        "???",
        "ER_TRANSFER",
        "ER_COMMAND_COMPLETE",
        "ER_PORT_STATUS_CHANGE",
        "ER_BANDWIDTH_REQUEST",
        "ER_DOORBELL",
        "ER_HOST_CONTROLLER",
        "ER_DEVICE_NOTIFICATION",
        "ER_MFINDEX_WRAP",
    };
    if (type == CR_VENDOR_NEC_FIRMWARE_REVISION) {
        return "CR_VENDOR_NEC_FIRMWARE_REVISION";
    }
    if (type == CR_VENDOR_NEC_CHALLENGE_RESPONSE) {
        return "CR_VENDOR_NEC_CHALLENGE_RESPONSE";
    }
    return type < std::size(names) ? names[type] : "???";
}

namespace {

const char* cc_name(uint32_t code) {
    static constexpr const char* names[] = {
        "CC_INVALID",
        "CC_SUCCESS",
        "CC_DATA_BUFFER_ERROR",
        "CC_BABBLE_DETECTED",
        "CC_USB_TRANSACTION_ERROR",
        "CC_TRB_ERROR",
        "CC_STALL_ERROR",
        "CC_RESOURCE_ERROR",
        "CC_BANDWIDTH_ERROR",
        "CC_NO_SLOTS_ERROR",
        "CC_INVALID_STREAM_TYPE_ERROR",
        "CC_SLOT_NOT_ENABLED_ERROR",
        "CC_EP_NOT_ENABLED_ERROR",
        "CC_SHORT_PACKET",
        "CC_RING_UNDERRUN",
        "CC_RING_OVERRUN",
        "CC_VF_ER_FULL",
        "CC_PARAMETER_ERROR",
        "CC_BANDWIDTH_OVERRUN",
        "CC_CONTEXT_STATE_ERROR",
        "CC_NO_PING_RESPONSE_ERROR",
        "CC_EVENT_RING_FULL_ERROR",
        "CC_INCOMPATIBLE_DEVICE_ERROR",
        "CC_MISSED_SERVICE_ERROR",
        "CC_COMMAND_RING_STOPPED",
        "CC_COMMAND_ABORTED",
        "CC_STOPPED",
        "CC_STOPPED_LENGTH_INVALID",
        "???",
        "CC_MAX_EXIT_LATENCY_TOO_LARGE_ERROR",
        "???",
        "CC_ISOCH_BUFFER_OVERRUN",
        "CC_EVENT_LOST_ERROR",
        "CC_UNDEFINED_ERROR",
        "CC_INVALID_STREAM_ID_ERROR",
        "CC_SECONDARY_BANDWIDTH_ERROR",
        "CC_SPLIT_TRANSACTION_ERROR",
    };
    return code < std::size(names) ? names[code] : "???";
}

int64_t now_ns() { return zova_clock_now_ns(ZovaClockType::Virtual); }

// HCH is the halted bit, so the controller runs when it is clear. Writes to USBCMD flip it at the
// same moment as the run bit, and a reset sets it.
bool xhci_running(const XhciCore* xhci) { return !(xhci->usbsts & USBSTS_HCH); }

// ---- Interrupters and events ----

void xhci_write_event(XhciCore* xhci, const XhciEvent* event, int v) {
    // Stores one event TRB at the producer index and moves that index on. It does not look for
    // free space or check v: xhci_event does both first, and other callers would have to do the
    // same or overwrite events the guest has not read.
    XhciIntr* intr = &xhci->intr[v];
    uint8_t trb[16];
    // The third word holds the length in its low bits and the completion code in the top byte, so
    // CC_SUCCESS, which is 1, with length 0 gives 0x01000000.
    const uint32_t status = event->length | (event->ccode << 24);
    uint32_t control = (uint32_t(event->slotid) << 24) | (uint32_t(event->epid) << 16) | event->flags |
                       (event->type << TRB_TYPE_SHIFT);
    // The cycle bit tells the guest which entries are new. It must match the producer's current
    // cycle state, which flips on each pass over the ring; a wrong bit would hide the event or
    // make an old one look fresh.
    if (intr->er_pcs) {
        control |= TRB_C;
    }
    // The TRB is built byte by byte in little-endian order, so its layout in guest memory does not
    // depend on the host's byte order.
    for (int i = 0; i < 8; i++) {
        trb[i] = uint8_t(event->ptr >> (8 * i));
    }
    for (int i = 0; i < 4; i++) {
        trb[8 + i] = uint8_t(status >> (8 * i));
        trb[12 + i] = uint8_t(control >> (8 * i));
    }
    // With er_start 0x1000 and index 15 the TRB goes to 0x1000 + 16 * 15 = 0x10f0. The widening to
    // 64 bits keeps the sum in the width of a guest address.
    const uint64_t addr = intr->er_start + 16 * uint64_t(intr->er_ep_idx);
    trace_usb_xhci_queue_event(v, int(intr->er_ep_idx), xhci_trb_name(event->type), cc_name(event->ccode), event->ptr,
                               status, control);
    // A failed write flags a controller error but does not return, so the producer index moves on
    // either way.
    if (address_space_write(xhci->dma_space, addr, MEMTXATTRS_UNSPECIFIED, trb) != MEMTX_OK) {
        log_guest_error("xhci_write_event: DMA memory access failed!\n");
        xhci_controller_error(xhci);
    }
    intr->er_ep_idx++;
    // In a ring of 16 entries, the event written at index 15 brings the index back to 0 and
    // inverts the cycle state. The next event at index 0 then carries the opposite cycle bit from
    // the one already stored there.
    if (intr->er_ep_idx >= intr->er_size) {
        intr->er_ep_idx = 0;
        intr->er_pcs = !intr->er_pcs;
    }
}

// Reads the segment table entry that the guest has set up and takes it as the interrupter's new
// event ring. The ring's fields change only once the checks have passed, so a rejected table
// leaves the previous ring in place.
void xhci_er_reset(XhciCore* xhci, int v) {
    XhciIntr* intr = &xhci->intr[v];
    const uint64_t erstba = xhci_addr64(intr->erstba_low, intr->erstba_high);
    // A size or address of zero means that there is no ring. With er_size 0, the range check in
    // xhci_event rejects each event before its modulo by er_size could divide by zero.
    if (intr->erstsz == 0 || erstba == 0) {
        intr->er_start = 0;
        intr->er_size = 0;
        return;
    }
    // Only one segment is supported.
    if (intr->erstsz != 1) {
        xhci_controller_error(xhci);
        return;
    }
    uint8_t seg[16];
    if (address_space_read_bytes(xhci->dma_space, erstba, MEMTXATTRS_UNSPECIFIED, seg) != MEMTX_OK) {
        log_guest_error("xhci_er_reset: DMA memory access failed!\n");
        xhci_controller_error(xhci);
        return;
    }
    // A table entry holds the segment's address in its first eight bytes and its size, counted in
    // TRBs, in the next four.
    uint64_t base = load_le<uint64_t>(seg);
    const uint32_t size = load_le<uint32_t>(seg + 8);
    // The limits of 16 and 4096 entries are those of the xHCI specification. The lower one also
    // means that the "+ 1" and "+ 2" tests in xhci_event refer to different slots.
    if (size < 16 || size > 4096) {
        xhci_controller_error(xhci);
        return;
    }
    intr->er_start = base;
    intr->er_size = size;
    // A new ring starts at its first entry with cycle state 1. Since the guest hands over zeroed
    // memory, the first event written there stands out by its set cycle bit.
    intr->er_ep_idx = 0;
    intr->er_pcs = true;
}

// ---- Ports ----

void xhci_port_signal_change(XhciPort* port, uint32_t bits) {
    // Does nothing when the requested change bits are already set, so the guest gets one event for
    // a change and no other until it has cleared the bit in PORTSC.
    if ((port->portsc & bits) == bits) {
        return;
    }
    trace_usb_xhci_port_notify(int(port->portnr), bits);
    port->portsc |= bits;
    // The bits are recorded before this test, so a change on a halted controller still shows in
    // PORTSC, though no event is queued for it then or when the controller starts.
    if (!xhci_running(port->xhci)) {
        return;
    }
    // The port number, counted from 1, goes into bits 24 to 31 of the event's pointer field: port
    // 3 gives 0x03000000. Port events go to interrupter 0.
    XhciEvent ev{.type = ER_PORT_STATUS_CHANGE, .ccode = CC_SUCCESS, .ptr = uint64_t(port->portnr) << 24};
    xhci_event(port->xhci, &ev, 0);
}

// Replaces the link state field and leaves the other bits alone. It does not set PLC: a caller
// that wants the guest to hear of the change has to signal it as well.
void xhci_set_link_state(XhciPort* port, uint32_t pls) {
    port->portsc &= ~(PORTSC_PLS_MASK << PORTSC_PLS_SHIFT);
    port->portsc |= pls << PORTSC_PLS_SHIFT;
    trace_usb_xhci_port_link(int(port->portnr), int(pls));
}

// A USBPort can back both a USB 2 and a USB 3 port, so the presence of a device is not enough. The
// device's speed must also be in this port's mask; otherwise a high-speed device would appear on
// its SuperSpeed twin too.
bool port_has_device(const XhciPort* port) {
    USBDevice* dev = port->uport->dev;
    return dev && dev->attached && (port->speedmask & (1u << dev->speed));
}

// Rebuilds PORTSC from nothing after an attach, a detach or a controller reset. is_detach is
// needed because the USBPort may still point at the device that is leaving, and the port must read
// as empty all the same.
void xhci_port_update(XhciPort* port, bool is_detach) {
    uint32_t pls = PLS_RX_DETECT;
    // The assignment drops the old change bits along with the rest, so CSC is clear when it is
    // signalled at the end and the connect change is reported even if the guest had not cleared
    // the previous one.
    port->portsc = PORTSC_PP;
    if (!is_detach && port_has_device(port)) {
        port->portsc |= PORTSC_CCS;
        switch (port->uport->dev->speed) {
        case USB_SPEED_LOW:
            port->portsc |= PORT_SPEED_LOW << PORTSC_SPEED_SHIFT;
            pls = PLS_POLLING;
            break;
        case USB_SPEED_FULL:
            port->portsc |= PORT_SPEED_FULL << PORTSC_SPEED_SHIFT;
            pls = PLS_POLLING;
            break;
        case USB_SPEED_HIGH:
            port->portsc |= PORT_SPEED_HIGH << PORTSC_SPEED_SHIFT;
            pls = PLS_POLLING;
            break;
        case USB_SPEED_SUPER:
            // A SuperSpeed port goes to U0 and is enabled on connection, without a reset. The
            // slower speeds stop at Polling with PED clear until the guest resets the port, which
            // then enables it.
            port->portsc |= PORT_SPEED_SUPER << PORTSC_SPEED_SHIFT;
            port->portsc |= PORTSC_PED;
            pls = PLS_U0;
            break;
        default: break;
        }
    }
    xhci_set_link_state(port, pls);
    xhci_port_signal_change(port, PORTSC_CSC);
}

// Runs the whole reset within the guest's register write. A port without a matching device is left
// unchanged and signals nothing.
void xhci_port_do_reset(XhciPort* port, bool warm_reset) {
    trace_usb_xhci_port_reset(int(port->portnr), warm_reset);
    if (!port_has_device(port)) {
        return;
    }
    usb_device_reset(port->uport->dev);
    switch (port->uport->dev->speed) {
    case USB_SPEED_SUPER:
        // Of the speeds here, SuperSpeed alone reports a warm reset. WRC is set directly, without
        // an event of its own, because the PRC signalled below announces both changes with one
        // event.
        if (warm_reset) {
            port->portsc |= PORTSC_WRC;
        }
        [[fallthrough]];
    case USB_SPEED_LOW:
    case USB_SPEED_FULL:
    case USB_SPEED_HIGH:
        xhci_set_link_state(port, PLS_U0);
        port->portsc |= PORTSC_PED;
        break;
    default: break;
    }
    // PRC tells the guest that the reset has finished, so PR must already read as zero when the
    // event arrives.
    port->portsc &= ~PORTSC_PR;
    xhci_port_signal_change(port, PORTSC_PRC);
}

void xhci_root_attach(USBPort* usbport) {
    // The bus calls back with the USBPort, whose device speed selects the register set to update.
    // A device with an unknown speed yields no port, and the attach changes nothing.
    XhciCore* xhci = static_cast<XhciCore*>(usbport->opaque);
    if (XhciPort* port = xhci_port_of_usbport(xhci, usbport)) {
        xhci_port_update(port, false);
    }
}

void xhci_root_detach(USBPort* usbport) {
    XhciCore* xhci = static_cast<XhciCore*>(usbport->opaque);
    // The port must be looked up while the USBPort still has its device, because the device's
    // speed decides between the USB 2 and the USB 3 register set.
    XhciPort* port = xhci_port_of_usbport(xhci, usbport);
    // The slot is unbound whether or not a port was found, and before the change is signalled, so
    // the guest hears of the detach when the slot no longer refers to the device.
    xhci_slot_forget_port(xhci, usbport);
    if (port) {
        xhci_port_update(port, true);
    }
}

void xhci_root_child_detach(USBPort* uport, USBDevice* child) {
    // The child's slot is bound to the hub port it sat on; the hub's own slot stays.
    XhciCore* xhci = static_cast<XhciCore*>(uport->opaque);
    xhci_slot_forget_port(xhci, child->port);
}

void xhci_wakeup(USBPort* usbport) {
    XhciCore* xhci = static_cast<XhciCore*>(usbport->opaque);
    XhciPort* port = xhci_port_of_usbport(xhci, usbport);
    assert(port);
    // A wakeup means something only on a suspended port, which is one in U3. In other states the
    // call has no effect. From U3 the port moves to Resume, and the guest completes the step by
    // writing U0 through PORTSC.
    if (((port->portsc >> PORTSC_PLS_SHIFT) & PORTSC_PLS_MASK) != PLS_U3) {
        return;
    }
    xhci_set_link_state(port, PLS_RESUME);
    xhci_port_signal_change(port, PORTSC_PLC);
}

constexpr USBPortOps xhci_uport_ops{
    .attach = xhci_root_attach,
    .detach = xhci_root_detach,
    .downstream_detach = xhci_root_child_detach,
    .wakeup = xhci_wakeup,
    .complete = xhci_root_complete,
};

constexpr USBBusOps xhci_bus_ops{.endpoint_wakeup = xhci_endpoint_wakeup};

// ---- MFINDEX ----

void xhci_mfindex_wrap_rearm(XhciCore* xhci) {
    // Wrap events are wanted only while the controller runs and EWE is set. Code that changes
    // either bit has to call this function afterwards, or the timer keeps its old setting.
    constexpr uint32_t bits = USBCMD_RS | USBCMD_EWE;
    if ((xhci->usbcmd & bits) == bits) {
        const int64_t now = now_ns();
        const uint32_t mfindex = uint32_t(((now - xhci->mfindex_start) / MICROFRAME_NS) & 0x3fff);
        // The time left is counted in whole microframes: at index 0x3ff0 it is 16 * 125000 ns = 2
        // ms. The elapsed part of the current microframe is not subtracted, so the timer fires
        // just after the wrap and never before it. When it fires, the index is back at 0, and the
        // next period is the full 0x4000 microframes, about 2.05 s.
        timer_arm_ns(&xhci->mfwrap_timer, now + int64_t(0x4000 - mfindex) * MICROFRAME_NS);
    } else {
        timer_cancel(&xhci->mfwrap_timer);
    }
}

void xhci_mfindex_wrap_fire(XhciCore* xhci) {
    if (xhci->intr_count > 0) {
        XhciEvent wrap{.type = ER_MFINDEX_WRAP, .ccode = CC_SUCCESS};
        xhci_event(xhci, &wrap, 0);
    }
    // The timer runs once for each arming, so the handler arms it for the next wrap.
    xhci_mfindex_wrap_rearm(xhci);
}

// ---- Register file ----

bool xhci_ss_first(const XhciCore* xhci) { return xhci->feature_flags & (1 << XHCI_FLAG_SS_FIRST); }

uint32_t xhci_hcsparams1(XhciCore* xhci, hwaddr, uint32_t) {
    // Ports go in the top byte, interrupters from bit 8 and slots in the low byte. Eight ports, 16
    // interrupters and 64 slots would read as 0x08001040.
    return (xhci->numports << 24) | (xhci->intr_count << 8) | xhci->numslots;
}

// 64-bit addressing, extended capabilities at 0x20, and the primary stream array size.
uint32_t xhci_hccparams1(XhciCore* xhci, hwaddr, uint32_t value) { return value | (xhci->pstreams_mask << 12); }

// The ports of each protocol, USB 2 or USB 3 first: offset and count.
uint32_t xhci_usb2_ports(XhciCore* xhci, hwaddr, uint32_t) {
    // Port numbers start at 1 and the two protocols occupy consecutive ranges. With p2 = p3 = 4
    // and USB 3 first, USB 2 reads 0x405, four ports from number 5; otherwise it reads 0x401. The
    // order must agree with the indexes given out in usb_xhci_init.
    return xhci_ss_first(xhci) ? (xhci->p2 << 8) | (xhci->p3 + 1) : (xhci->p2 << 8) | 1;
}
uint32_t xhci_usb3_ports(XhciCore* xhci, hwaddr, uint32_t) {
    return xhci_ss_first(xhci) ? (xhci->p3 << 8) | 1 : (xhci->p3 << 8) | (xhci->p2 + 1);
}

constexpr uint32_t PROTOCOL_NAME_USB = 0x20425355;  // "USB "

// In the two protocol headers the second byte is the distance to the next capability in 4-byte
// units: 4 in the USB 2 entry leads from 0x20 to 0x30, and 0 in the USB 3 entry ends the list. The
// rows with a post_read depend on the device's configuration and are computed on each read.
constexpr RegisterRow<XhciCore> xhci_cap_rows[] = {
    {.offset = 0x00, .name = "CAPLENGTH_HCIVERSION", .reset = 0x01000000 | LEN_CAP},
    {.offset = 0x04, .name = "HCSPARAMS1", .post_read = xhci_hcsparams1},
    {.offset = 0x08, .name = "HCSPARAMS2", .reset = 0x0000000f},
    {.offset = 0x0c, .name = "HCSPARAMS3"},
    {.offset = 0x10, .name = "HCCPARAMS1", .reset = 0x00080001, .post_read = xhci_hccparams1},
    {.offset = 0x14, .name = "DBOFF", .reset = OFF_DOORBELL},
    {.offset = 0x18, .name = "RTSOFF", .reset = OFF_RUNTIME},
    // Supported Protocol: USB 2
    {.offset = 0x20, .name = "USB2_PROTOCOL", .reset = 0x02000402},
    {.offset = 0x24, .name = "USB2_NAME", .reset = PROTOCOL_NAME_USB},
    {.offset = 0x28, .name = "USB2_PORTS", .post_read = xhci_usb2_ports},
    {.offset = 0x2c, .name = "USB2_SLOT_TYPE"},
    // Supported Protocol: USB 3, the last capability
    {.offset = 0x30, .name = "USB3_PROTOCOL", .reset = 0x03000002},
    {.offset = 0x34, .name = "USB3_NAME", .reset = PROTOCOL_NAME_USB},
    {.offset = 0x38, .name = "USB3_PORTS", .post_read = xhci_usb3_ports},
    {.offset = 0x3c, .name = "USB3_SLOT_TYPE"},
};
static_assert(register_rows_valid(xhci_cap_rows));

constexpr RegisterMap<XhciCore> xhci_cap_map{
    .rows = xhci_cap_rows,
    .read_prefix = "cap read",
    .log_bad_offset = [](const char* prefix, hwaddr offset,
                         bool) { trace_usb_xhci_unimplemented(prefix, unsigned(offset)); },
};

uint64_t xhci_cap_read(XhciCore* xhci, hwaddr reg, unsigned size) {
    const uint32_t ret = register_map_read(xhci_cap_map, xhci, reg, size);
    trace_usb_xhci_cap_read(unsigned(reg), ret);
    return ret;
}

// The capability registers are read-only.
void xhci_cap_write(XhciCore*, hwaddr, uint64_t, unsigned) {}

void xhci_portsc_written(XhciPort* port, hwaddr, uint32_t, uint32_t value) {
    // The resets come first and return early. They change port->portsc themselves, and the other
    // bits of the same write, change bits to clear included, are then ignored.
    if (value & PORTSC_WPR) {
        xhci_port_do_reset(port, true);
        return;
    }
    if (value & PORTSC_PR) {
        xhci_port_do_reset(port, false);
        return;
    }
    // The new value is built in a local copy, so the link state test below still compares against
    // the state from before the write.
    uint32_t portsc = port->portsc;
    bool notify = false;
    // Write-1-to-clear bits.
    portsc &= ~(value & (PORTSC_CSC | PORTSC_PEC | PORTSC_WRC | PORTSC_OCC | PORTSC_PRC | PORTSC_PLC | PORTSC_CEC));
    // The link state field counts only if the strobe bit LWS is set with it. Without LWS, a guest
    // that writes back what it has read to clear a change bit does not move the link.
    if (value & PORTSC_LWS) {
        const uint32_t old_pls = (port->portsc >> PORTSC_PLS_SHIFT) & PORTSC_PLS_MASK;
        const uint32_t new_pls = (value >> PORTSC_PLS_SHIFT) & PORTSC_PLS_MASK;
        // Going to U0 is accepted from each other state and reported with PLC. Suspending is
        // accepted from states 0 to 2 only and is not reported: in RxDetect, which is 5, a request
        // for U3 leaves the link as it is.
        if (new_pls == PLS_U0 && old_pls != PLS_U0) {
            portsc &= ~(PORTSC_PLS_MASK << PORTSC_PLS_SHIFT);
            portsc |= new_pls << PORTSC_PLS_SHIFT;
            trace_usb_xhci_port_link(int(port->portnr), int(new_pls));
            notify = true;
        } else if (new_pls == PLS_U3 && old_pls < PLS_U3) {
            portsc &= ~(PORTSC_PLS_MASK << PORTSC_PLS_SHIFT);
            portsc |= new_pls << PORTSC_PLS_SHIFT;
            trace_usb_xhci_port_link(int(port->portnr), int(new_pls));
        }
        // Any other request, Resume included, is ignored.
    }
    constexpr uint32_t writable = PORTSC_PP | PORTSC_WCE | PORTSC_WDE | PORTSC_WOE;
    // The power bit and the wake enables take the written value, ones and zeros alike. The
    // remaining bits come from the copy, so the guest cannot forge the connection, enable or speed
    // fields.
    portsc = (portsc & ~writable) | (value & writable);
    port->portsc = portsc;
    // Signalled only after portsc is stored, because xhci_port_signal_change reads and sets bits
    // in port->portsc; an earlier call would have its PLC overwritten by the store.
    if (notify) {
        xhci_port_signal_change(port, PORTSC_PLC);
    }
}

uint32_t xhci_portsc_read(XhciPort* port, hwaddr, uint32_t) { return port->portsc; }

// A port's registers: its status and control word, and two that read as zero and take no writes.
constexpr RegisterRow<XhciPort> xhci_port_rows[] = {
    {.offset = 0x00, .name = "PORTSC", .post_write = xhci_portsc_written, .post_read = xhci_portsc_read},
    {.offset = 0x04, .name = "PORTPMSC", .no_write = true},
    {.offset = 0x08, .name = "PORTLI", .no_write = true},
};
static_assert(register_rows_valid(xhci_port_rows));

constexpr RegisterMap<XhciPort> xhci_port_map{
    .rows = xhci_port_rows,
    .read_prefix = "port read",
    .write_prefix = "port write",
    .log_bad_offset = [](const char* prefix, hwaddr offset,
                         bool) { trace_usb_xhci_unimplemented(prefix, unsigned(offset)); },
};

uint64_t xhci_port_read(XhciPort* port, hwaddr reg, unsigned size) {
    const uint32_t ret = register_map_read(xhci_port_map, port, reg, size);
    trace_usb_xhci_port_read(int(port->portnr), unsigned(reg), ret);
    return ret;
}

void xhci_port_write(XhciPort* port, hwaddr reg, uint64_t value, unsigned size) {
    trace_usb_xhci_port_write(int(port->portnr), unsigned(reg), uint32_t(value));
    register_map_write(xhci_port_map, port, reg, uint32_t(value), size);
}

// Start and stop act on the change of the run bit, so writing the same value again does not
// restart the microframe count. The old usbcmd must stay in place until those comparisons are
// done.
void xhci_usbcmd_write(XhciCore* xhci, uint32_t val) {
    if ((val & USBCMD_RS) && !(xhci->usbcmd & USBCMD_RS)) {
        trace_usb_xhci_run();
        xhci->usbsts &= ~USBSTS_HCH;
        xhci->mfindex_start = now_ns();
        // The microframe counter starts again: no stream follows on from before.
        for (uint32_t i = 0; i < xhci->numslots; i++) {
            for (const auto& epctx : xhci->slots[i].eps) {
                if (epctx) {
                    epctx->iso_streaming = false;
                }
            }
        }
    } else if (!(val & USBCMD_RS) && (xhci->usbcmd & USBCMD_RS)) {
        trace_usb_xhci_stop();
        xhci->usbsts |= USBSTS_HCH;
        // A halted controller has no running command ring, so CRR goes with it.
        xhci->crcr_low &= ~CRCR_CRR;
    }
    if (val & USBCMD_CSS) {
        // State save: nothing is saved.
        xhci->usbsts &= ~USBSTS_SRE;
    }
    if (val & USBCMD_CRS) {
        // State restore: nothing to restore.
        xhci->usbsts |= USBSTS_SRE;
    }
    // The new value is stored before the timer is rearmed, since rearming looks at RS and EWE in
    // usbcmd. A controller reset has to follow the store: it zeroes usbcmd, and with it HCRST,
    // which the guest polls to see that the reset is done.
    xhci->usbcmd = val & USBCMD_MASK;
    xhci_mfindex_wrap_rearm(xhci);
    if (val & USBCMD_HCRST) {
        xhci_device_reset(xhci);
    }
    // INTE may have changed, and it is part of the level of interrupter 0, so the line is worked
    // out again.
    xhci_interrupter_refresh(xhci, 0);
}

// The high half completes a command ring pointer, so the guest must write the low half first. If
// the low half asked for a stop or abort while the ring was running, the pointer is not taken up:
// the ring stops and an event reports it. Otherwise a new ring starts at the address with cycle
// state 1.
void xhci_crcr_high_write(XhciCore* xhci, uint32_t val) {
    xhci->crcr_high = val;
    if ((xhci->crcr_low & (CRCR_CA | CRCR_CS)) && (xhci->crcr_low & CRCR_CRR)) {
        xhci->crcr_low &= ~CRCR_CRR;
        XhciEvent stopped{.type = ER_COMMAND_COMPLETE, .ccode = CC_COMMAND_RING_STOPPED};
        xhci_event(xhci, &stopped, 0);
    } else {
        // The low six bits of the register are flags, so they are masked off and the ring lies on
        // a 64-byte boundary.
        xhci->cmd_ring.dequeue = xhci_addr64(xhci->crcr_low & ~0x3fu, val);
        xhci->cmd_ring.ccs = true;
    }
    // The stop and abort requests are used up by this write. If they stayed set, a later write of
    // the high half alone would stop the ring again.
    xhci->crcr_low &= ~(CRCR_CA | CRCR_CS);
}

// The status bits a guest clears by writing a one. HCH and HCE are not among them: the first
// follows the run bit, and the second goes away with a controller reset.
constexpr uint32_t USBSTS_W1C = USBSTS_HSE | USBSTS_EINT | USBSTS_PCD | USBSTS_SRE;
constexpr uint32_t DNCTRL_KEPT = 0xffff;
// Reserved bits 4 and 5 and the running bit are dropped from what the guest writes, which gives a
// mask of 0xffffffc7. Stop and abort do get stored, because the write of the high half needs to
// see them.
constexpr uint32_t CRCR_WRITTEN = ~(0x30u | CRCR_CRR);
constexpr uint32_t CRCR_HIDDEN = CRCR_CS | CRCR_CA | CRCR_CRR;
// The device context array is aligned to 64 bytes, so the low six bits are dropped on the write.
constexpr uint32_t DCBAAP_KEPT = 0xffffffc0;
constexpr uint32_t CONFIG_KEPT = 0xff;

template <uint32_t Kept>
uint32_t xhci_kept(XhciCore*, hwaddr, uint32_t value) {
    return value & Kept;
}

uint32_t xhci_usbcmd_read(XhciCore* xhci, hwaddr, uint32_t) { return xhci->usbcmd; }
void xhci_usbcmd_written(XhciCore* xhci, hwaddr, uint32_t, uint32_t value) { xhci_usbcmd_write(xhci, value); }
// The line's level depends on IMAN and INTE and not on EINT, so clearing EINT here does not lower
// the line by itself; the guest also has to acknowledge IP in IMAN.
void xhci_usbsts_written(XhciCore* xhci, hwaddr, uint32_t, uint32_t) { xhci_interrupter_refresh(xhci, 0); }
// The command ring's control bits read as zero; running is only changed by the ring itself.
uint32_t xhci_crcr_low_read(XhciCore*, hwaddr, uint32_t value) { return value & ~CRCR_HIDDEN; }
uint32_t xhci_crcr_high_read(XhciCore* xhci, hwaddr, uint32_t) { return xhci->crcr_high; }
void xhci_crcr_high_written(XhciCore* xhci, hwaddr, uint32_t, uint32_t value) { xhci_crcr_high_write(xhci, value); }

constexpr RegisterRow<XhciCore> xhci_oper_rows[] = {
    {.offset = 0x00, .name = "USBCMD", .post_write = xhci_usbcmd_written, .post_read = xhci_usbcmd_read},
    {.offset = 0x04,
     .name = "USBSTS",
     .field = register_field<&XhciCore::usbsts>,
     .ro = ~USBSTS_W1C,
     .w1c = USBSTS_W1C,
     .post_write = xhci_usbsts_written},
    {.offset = 0x08, .name = "PAGESIZE", .reset = 1, .no_write = true},  // 4 KiB pages
    {.offset = 0x14, .name = "DNCTRL", .field = register_field<&XhciCore::dnctrl>, .pre_write = xhci_kept<DNCTRL_KEPT>},
    {.offset = 0x18,
     .name = "CRCR_LO",
     .field = register_field<&XhciCore::crcr_low>,
     .ro = CRCR_CRR,
     .pre_write = xhci_kept<CRCR_WRITTEN>,
     .post_read = xhci_crcr_low_read},
    {.offset = 0x1c, .name = "CRCR_HI", .post_write = xhci_crcr_high_written, .post_read = xhci_crcr_high_read},
    {.offset = 0x30,
     .name = "DCBAAP_LO",
     .field = register_field<&XhciCore::dcbaap_low>,
     .pre_write = xhci_kept<DCBAAP_KEPT>},
    {.offset = 0x34, .name = "DCBAAP_HI", .field = register_field<&XhciCore::dcbaap_high>},
    {.offset = 0x38, .name = "CONFIG", .field = register_field<&XhciCore::config>, .pre_write = xhci_kept<CONFIG_KEPT>},
};
static_assert(register_rows_valid(xhci_oper_rows));

void xhci_log_unimplemented(const char* prefix, hwaddr offset, bool) {
    trace_usb_xhci_unimplemented(prefix, unsigned(offset));
}

constexpr RegisterMap<XhciCore> xhci_oper_map{
    .rows = xhci_oper_rows,
    .read_prefix = "oper read",
    .write_prefix = "oper write",
    .log_bad_offset = xhci_log_unimplemented,
};

uint64_t xhci_oper_read(XhciCore* xhci, hwaddr reg, unsigned size) {
    const uint32_t ret = register_map_read(xhci_oper_map, xhci, reg, size);
    trace_usb_xhci_oper_read(unsigned(reg), ret);
    return ret;
}

// CRCR and DCBAAP are 64-bit registers, but the rows are 32 bits wide, so a guest's 8-byte access
// is served as two 4-byte ones.
void xhci_oper_write(XhciCore* xhci, hwaddr reg, uint64_t value, unsigned size) {
    trace_usb_xhci_oper_write(unsigned(reg), uint32_t(value));
    register_map_write(xhci_oper_map, xhci, reg, uint32_t(value), size);
}

// Moves the guest's dequeue pointer. A write without EHB changes the address and leaves the busy
// flag as it was; a write with EHB also clears the flag, which allows the next interrupt.
void xhci_erdp_low_write(XhciCore* xhci, int v, uint32_t val) {
    XhciIntr* intr = &xhci->intr[v];
    if (!(val & ERDP_EHB)) {
        intr->erdp_low = (val & ~ERDP_EHB) | (intr->erdp_low & ERDP_EHB);
        return;
    }
    intr->erdp_low = val & ~ERDP_EHB;
    const uint64_t erdp = xhci_addr64(intr->erdp_low, intr->erdp_high);
    // The pointer comes from the guest and may lie outside the ring, where an index would have no
    // meaning. With er_size 0 the range is empty and the test fails.
    if (erdp >= intr->er_start && erdp < intr->er_start + 16 * uint64_t(intr->er_size)) {
        const uint32_t dp_idx = uint32_t((erdp - intr->er_start) / 16);
        // Equal indexes mean an empty ring. If they differ, events arrived while the flag was set
        // and raised no interrupt of their own, so the interrupter is asserted again; otherwise
        // the guest could wait for ever on events already in its ring.
        if (dp_idx != intr->er_ep_idx) {
            // Events remain that the guest has not consumed.
            xhci_interrupter_assert(xhci, v);
        }
    }
}

// The runtime registers: the microframe index, then one block of registers for each interrupter from 0x20 on.
constexpr hwaddr INTERRUPTER_BASE = 0x20;
constexpr hwaddr INTERRUPTER_SIZE = 0x20;
constexpr BitField MFINDEX{0, 14};
constexpr uint32_t ERSTSZ_KEPT = 0xffff;

// Register 0x58 belongs to interrupter (0x58 - 0x20) / 0x20 = 1 and is its ERDP_LO at 0x18.
// Offsets below 0x20 would wrap round in the subtraction, so callers sort those out first.
int xhci_interrupter_of(hwaddr reg) { return int((reg - INTERRUPTER_BASE) / INTERRUPTER_SIZE); }

uint32_t xhci_mfindex_read(XhciCore* xhci, hwaddr, uint32_t) {
    // The counter itself is a 64-bit number of microframes since the start. The register shows its
    // low 14 bits and so wraps from 0x3fff to 0.
    return uint32_t(MFINDEX.get(uint64_t(xhci_mfindex_get(xhci))));
}

constexpr RegisterRow<XhciCore> xhci_runtime_rows[] = {
    {.offset = 0x00, .name = "MFINDEX", .no_write = true, .post_read = xhci_mfindex_read},
};
static_assert(register_rows_valid(xhci_runtime_rows));

constexpr RegisterMap<XhciCore> xhci_runtime_map{
    .rows = xhci_runtime_rows,
    .read_prefix = "runtime read",
    .write_prefix = "runtime write",
    .log_bad_offset = xhci_log_unimplemented,
};

/// A register of the interrupter that the offset falls in.
template <uint32_t XhciIntr::*Member>
uint32_t xhci_intr_read(XhciCore* xhci, hwaddr reg, uint32_t) {
    // The index is not checked here. xhci_runtime_read and xhci_runtime_write have already turned
    // away interrupters from intr_count on.
    return xhci->intr[xhci_interrupter_of(reg)].*Member;
}

template <uint32_t XhciIntr::*Member, uint32_t Kept = ~0u>
void xhci_intr_written(XhciCore* xhci, hwaddr reg, uint32_t, uint32_t value) {
    xhci->intr[xhci_interrupter_of(reg)].*Member = value & Kept;
}

// Writing IMAN acknowledges the pending interrupt with a one and sets whether it is enabled.
void xhci_iman_written(XhciCore* xhci, hwaddr reg, uint32_t, uint32_t value) {
    const int v = xhci_interrupter_of(reg);
    XhciIntr* intr = &xhci->intr[v];
    // A zero written to IP leaves the pending state alone, so the guest can change the enable bit
    // without acknowledging by accident. The refresh then applies the new state to the interrupt
    // line.
    if (value & IMAN_IP) {
        intr->iman &= ~IMAN_IP;
    }
    intr->iman = (intr->iman & ~IMAN_IE) | (value & IMAN_IE);
    xhci_interrupter_refresh(xhci, v);
}

// The NEC controller's event ring segment tables need only be 16-byte aligned.
void xhci_erstba_low_written(XhciCore* xhci, hwaddr reg, uint32_t, uint32_t value) {
    xhci->intr[xhci_interrupter_of(reg)].erstba_low = xhci->nec_mode ? value & 0xfffffff0 : value & 0xffffffc0;
}

// Writing the high half of the table's address takes up the new event ring.
void xhci_erstba_high_written(XhciCore* xhci, hwaddr reg, uint32_t, uint32_t value) {
    const int v = xhci_interrupter_of(reg);
    xhci->intr[v].erstba_high = value;
    // The ring is loaded from ERSTSZ and both halves of the address as they stand now, so the
    // guest must write ERSTSZ and the low half before this one.
    xhci_er_reset(xhci, v);
}

void xhci_erdp_low_written(XhciCore* xhci, hwaddr reg, uint32_t, uint32_t value) {
    xhci_erdp_low_write(xhci, xhci_interrupter_of(reg), value);
}

constexpr RegisterRow<XhciCore> xhci_interrupter_rows[] = {
    {.offset = 0x00, .name = "IMAN", .post_write = xhci_iman_written, .post_read = xhci_intr_read<&XhciIntr::iman>},
    {.offset = 0x04,
     .name = "IMOD",
     .post_write = xhci_intr_written<&XhciIntr::imod>,
     .post_read = xhci_intr_read<&XhciIntr::imod>},
    {.offset = 0x08,
     .name = "ERSTSZ",
     .post_write = xhci_intr_written<&XhciIntr::erstsz, ERSTSZ_KEPT>,
     .post_read = xhci_intr_read<&XhciIntr::erstsz>},
    {.offset = 0x0c, .name = "RESERVED"},
    {.offset = 0x10,
     .name = "ERSTBA_LO",
     .post_write = xhci_erstba_low_written,
     .post_read = xhci_intr_read<&XhciIntr::erstba_low>},
    {.offset = 0x14,
     .name = "ERSTBA_HI",
     .post_write = xhci_erstba_high_written,
     .post_read = xhci_intr_read<&XhciIntr::erstba_high>},
    {.offset = 0x18,
     .name = "ERDP_LO",
     .post_write = xhci_erdp_low_written,
     .post_read = xhci_intr_read<&XhciIntr::erdp_low>},
    {.offset = 0x1c,
     .name = "ERDP_HI",
     .post_write = xhci_intr_written<&XhciIntr::erdp_high>,
     .post_read = xhci_intr_read<&XhciIntr::erdp_high>},
};
// The rows must fill the whole 0x20-byte block, which is why the reserved word at 0x0c has a row
// too.
static_assert(register_rows_cover(xhci_interrupter_rows, INTERRUPTER_SIZE));

// Every interrupter's block is the same; the hooks find the interrupter from the offset.
constexpr RegisterMap<XhciCore> xhci_interrupter_map{
    .rows = xhci_interrupter_rows,
    .read_prefix = "runtime read",
    .write_prefix = "runtime write",
    .window = INTERRUPTER_SIZE,
    .log_bad_offset = xhci_log_unimplemented,
};

uint64_t xhci_runtime_read(XhciCore* xhci, hwaddr reg, unsigned size) {
    uint32_t ret = 0;
    // Below 0x20 lies the part shared by the controller; from there on the offset selects an
    // interrupter. The count must be tested before the map is used, because the hooks index the
    // intr array with the result.
    if (reg < INTERRUPTER_BASE) {
        ret = register_map_read(xhci_runtime_map, xhci, reg, size);
    } else if (uint32_t(xhci_interrupter_of(reg)) < xhci->intr_count) {
        // The registers of interrupters the controller does not have read as 0.
        ret = register_map_read(xhci_interrupter_map, xhci, reg, size);
    }
    trace_usb_xhci_runtime_read(unsigned(reg), ret);
    return ret;
}

void xhci_runtime_write(XhciCore* xhci, hwaddr reg, uint64_t value, unsigned size) {
    trace_usb_xhci_runtime_write(unsigned(reg), uint32_t(value));
    // Interrupters the controller does not have take no writes: their hooks have no line or vector for them.
    if (reg >= INTERRUPTER_BASE && uint32_t(xhci_interrupter_of(reg)) >= xhci->intr_count) {
        trace_usb_xhci_unimplemented("runtime write", unsigned(reg));
        return;
    }
    register_map_write(reg < INTERRUPTER_BASE ? xhci_runtime_map : xhci_interrupter_map, xhci, reg, uint32_t(value),
                       size);
}

uint64_t xhci_doorbell_read(XhciCore*, hwaddr reg, unsigned) {
    trace_usb_xhci_doorbell_read(unsigned(reg), 0);
    return 0;
}

void xhci_doorbell_write(XhciCore* xhci, hwaddr reg, uint64_t value, unsigned) {
    const uint32_t val = uint32_t(value);
    trace_usb_xhci_doorbell_write(unsigned(reg), val);
    // Doorbells rung while the controller is halted are dropped and not remembered for the next
    // start.
    if (!xhci_running(xhci)) {
        return;
    }
    // There is one 4-byte doorbell for each slot, numbered from 1, with the command ring at 0. A
    // write to offset 0x0c therefore rings slot 3.
    const unsigned n = unsigned(reg >> 2);
    if (n == 0) {
        if (val == 0) {
            xhci_drain_command_ring(xhci);
        }
        return;
    }
    // The low byte names the endpoint and the upper 16 bits the stream. A slot has endpoint
    // numbers 1 to 31, so 0x00020003 means stream 2 on endpoint 3. Values outside the range must
    // not reach xhci_kick_ep.
    const unsigned target = val & 0xff;
    if (n > xhci->numslots || target == 0 || target > 31) {
        return;
    }
    xhci_kick_ep(xhci, n, target, val >> 16);
}

constexpr MemoryRegionOps xhci_cap_ops{
    .read = hook<xhci_cap_read>,
    .write = hook<xhci_cap_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

// Guests may use 8-byte accesses for the 64-bit registers, while the handlers see 4 bytes at a
// time, which is the width of the register rows.
constexpr MemoryRegionOps xhci_oper_ops{
    .read = hook<xhci_oper_read>,
    .write = hook<xhci_oper_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 8},
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

constexpr MemoryRegionOps xhci_port_ops{
    .read = hook<xhci_port_read>,
    .write = hook<xhci_port_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

constexpr MemoryRegionOps xhci_runtime_ops{
    .read = hook<xhci_runtime_read>,
    .write = hook<xhci_runtime_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 8},
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

constexpr MemoryRegionOps xhci_doorbell_ops{
    .read = hook<xhci_doorbell_read>,
    .write = hook<xhci_doorbell_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

// ---- Realize, unrealize, reset ----

void usb_xhci_init(XhciCore* xhci) {
    xhci->usbsts = USBSTS_HCH;
    // The limits must be applied before numports and the port indexes are worked out, since p2 and
    // p3 come from properties and the arrays have a fixed size.
    xhci->p2 = std::min<uint32_t>(xhci->p2, XHCI_MAXPORTS_2);
    xhci->p3 = std::min<uint32_t>(xhci->p3, XHCI_MAXPORTS_3);
    xhci->numports = xhci->p2 + xhci->p3;
    usb_bus_new(&xhci->bus, sizeof(xhci->bus), &xhci_bus_ops, xhci->host);

    const bool ss_first = xhci->feature_flags & (1 << XHCI_FLAG_SS_FIRST);
    // One USBPort stands for a physical socket and can serve a USB 2 and a USB 3 port at once, so
    // the larger count is enough. With p2 = 4 and p3 = 2, sockets 0 and 1 have both kinds and
    // sockets 2 and 3 are USB 2 only.
    const uint32_t records = std::max(xhci->p2, xhci->p3);
    for (uint32_t i = 0; i < records; i++) {
        USBPort* usbport = &xhci->root_ports[i];
        uint32_t speedmask = 0;
        if (i < xhci->p2) {
            // The protocol that comes second is shifted by the size of the first. With p2 = p3 = 4
            // and USB 2 first, socket 1 becomes ports[1], number 2, and ports[5], number 6.
            // xhci_port_of_usbport repeats this calculation and has to stay in step.
            const uint32_t index = ss_first ? i + xhci->p3 : i;
            assert(index < XHCI_MAXPORTS);
            XhciPort* port = &xhci->ports[index];
            port->portnr = index + 1;
            port->uport = usbport;
            port->speedmask = USB_SPEED_MASK_LOW | USB_SPEED_MASK_FULL | USB_SPEED_MASK_HIGH;
            snprintf(port->name, sizeof(port->name), "usb2 port #%d", int(i) + 1);
            speedmask |= port->speedmask;
        }
        if (i < xhci->p3) {
            const uint32_t index = ss_first ? i : i + xhci->p2;
            assert(index < XHCI_MAXPORTS);
            XhciPort* port = &xhci->ports[index];
            port->portnr = index + 1;
            port->uport = usbport;
            port->speedmask = USB_SPEED_MASK_SUPER;
            snprintf(port->name, sizeof(port->name), "usb3 port #%d", int(i) + 1);
            speedmask |= port->speedmask;
        }
        // The socket is registered with the speeds of both its ports joined, so the bus accepts a
        // device that fits either one.
        usb_register_port(&xhci->bus, usbport, xhci, int(i), &xhci_uport_ops, int(speedmask));
    }
}

void xhci_realize_base(XhciCore* xhci, Error**) {
    if (xhci->intr_count > XHCI_MAXINTRS) {
        xhci->intr_count = XHCI_MAXINTRS;
    }
    // Rounds the count up to a power of two, so 5 becomes 8. The cap comes first.
    xhci->intr_count = std::max<uint32_t>(std::bit_ceil(xhci->intr_count), 1);
    xhci->numslots = std::clamp<uint32_t>(xhci->numslots, 1, XHCI_MAXSLOTS);
    xhci->pstreams_mask = (xhci->feature_flags & (1 << XHCI_FLAG_ENABLE_STREAMS)) ? 7 : 0;

    // Must run before the regions are created below, because it works out numports and fills in
    // the port names that they use.
    usb_xhci_init(xhci);
    // The timers' event and transfer DMA may not reach the controller's own registers.
    timer_setup(&xhci->mfwrap_timer, ZovaClockType::Virtual, SCALE_NS, {xhci_mfindex_wrap_fire, xhci},
                &xhci->mem_reentrancy_guard);

    memory_region_init_container(&xhci->mem, xhci, "xhci", XHCI_LEN_REGS);
    memory_region_init_with_ops(&xhci->mem_cap, xhci, &xhci_cap_ops, xhci, "capabilities", LEN_CAP);
    memory_region_init_with_ops(&xhci->mem_oper, xhci, &xhci_oper_ops, xhci, "operational", LEN_OPER);
    memory_region_init_with_ops(&xhci->mem_runtime, xhci, &xhci_runtime_ops, xhci, "runtime", LEN_RUNTIME);
    memory_region_init_with_ops(&xhci->mem_doorbell, xhci, &xhci_doorbell_ops, xhci, "doorbell", LEN_DOORBELL);
    memory_region_attach_subregion(&xhci->mem, 0, &xhci->mem_cap);
    memory_region_attach_subregion(&xhci->mem, OFF_OPER, &xhci->mem_oper);
    memory_region_attach_subregion(&xhci->mem, OFF_RUNTIME, &xhci->mem_runtime);
    memory_region_attach_subregion(&xhci->mem, OFF_DOORBELL, &xhci->mem_doorbell);
    for (uint32_t i = 0; i < xhci->numports; i++) {
        XhciPort* port = &xhci->ports[i];
        // Signalling a port change goes through this pointer, so no port may be updated before it
        // is set.
        port->xhci = xhci;
        memory_region_init_with_ops(&port->mem, xhci, &xhci_port_ops, port, port->name, 0x10);
        memory_region_attach_subregion(&xhci->mem, OFF_PORTS + 0x10 * i, &port->mem);
    }
}

void xhci_unrealize_base(XhciCore* xhci) {
    trace_usb_xhci_exit();
    // Slot numbers start at 1 while the array starts at 0, hence the i + 1. The slots are shut
    // down while the USB bus and its devices still exist.
    for (uint32_t i = 0; i < xhci->numslots; i++) {
        xhci_disable_slot(xhci, i + 1);
    }
    timer_cancel(&xhci->mfwrap_timer);
    memory_region_del_subregion(&xhci->mem, &xhci->mem_cap);
    memory_region_del_subregion(&xhci->mem, &xhci->mem_oper);
    memory_region_del_subregion(&xhci->mem, &xhci->mem_runtime);
    memory_region_del_subregion(&xhci->mem, &xhci->mem_doorbell);
    for (uint32_t i = 0; i < xhci->numports; i++) {
        memory_region_del_subregion(&xhci->mem, &xhci->ports[i].mem);
    }
    usb_bus_release(&xhci->bus);
    // The bus is its host's, which may stay: the next realize makes it again.
    object_unparent(&xhci->bus);
}

void xhci_legacy_reset(Device* dev) { xhci_device_reset(XHCI(dev)); }

// ---- Tables and type ----

constexpr VMStateField xhci_port_fields[] = {VMSTATE(XhciPort, portsc)};
constexpr VMStateDescription vmstate_xhci_port{
    .name = "xhci-port", .version_id = 1, .minimum_version_id = 1, .fields = xhci_port_fields};

constexpr VMStateField xhci_slot_fields[] = {VMSTATE(XhciSlot, enabled), VMSTATE(XhciSlot, addressed)};
constexpr VMStateDescription vmstate_xhci_slot{
    .name = "xhci-slot", .version_id = 1, .minimum_version_id = 1, .fields = xhci_slot_fields};

constexpr VMStateField xhci_event_fields[] = {
    VMSTATE(XhciEvent, type),  VMSTATE(XhciEvent, ccode),  VMSTATE(XhciEvent, ptr),  VMSTATE(XhciEvent, length),
    VMSTATE(XhciEvent, flags), VMSTATE(XhciEvent, slotid), VMSTATE(XhciEvent, epid),
};
constexpr VMStateDescription vmstate_xhci_event{
    .name = "xhci-event", .version_id = 1, .minimum_version_id = 1, .fields = xhci_event_fields};

// The condition for the event buffer fields below. It is false in each case, so those fields take
// no part in the saved state.
bool xhci_er_full(void*, int) { return false; }

constexpr VMStateField xhci_intr_fields[] = {
    VMSTATE(XhciIntr, iman),
    VMSTATE(XhciIntr, imod),
    VMSTATE(XhciIntr, erstsz),
    VMSTATE(XhciIntr, erstba_low),
    VMSTATE(XhciIntr, erstba_high),
    VMSTATE(XhciIntr, erdp_low),
    VMSTATE(XhciIntr, erdp_high),
    VMSTATE(XhciIntr, msix_used),
    VMSTATE(XhciIntr, er_pcs),
    VMSTATE(XhciIntr, er_start),
    VMSTATE(XhciIntr, er_size),
    VMSTATE(XhciIntr, er_ep_idx),
    VMSTATE(XhciIntr, er_full_unused),
    VMSTATE(XhciIntr, ev_buffer_put).when(xhci_er_full),
    VMSTATE(XhciIntr, ev_buffer_get).when(xhci_er_full),
    VMSTATE_STRUCT(XhciIntr, ev_buffer, vmstate_xhci_event).when(xhci_er_full),
};
constexpr VMStateDescription vmstate_xhci_intr{
    .name = "xhci-intr", .version_id = 1, .minimum_version_id = 1, .fields = xhci_intr_fields};

constexpr VMStateField xhci_ring_fields[] = {VMSTATE(XhciRing, dequeue), VMSTATE(XhciRing, ccs)};
constexpr VMStateDescription vmstate_xhci_ring{
    .name = "xhci-ring", .version_id = 1, .minimum_version_id = 1, .fields = xhci_ring_fields};

// The lengths of the three arrays come from numports, numslots and intr_count, which realize fixes
// from the configuration and which are not saved themselves.
constexpr VMStateField xhci_fields[] = {
    VMSTATE_STRUCT_VARRAY(XhciCore, ports, numports, vmstate_xhci_port),
    VMSTATE_STRUCT_VARRAY(XhciCore, slots, numslots, vmstate_xhci_slot),
    VMSTATE_STRUCT_VARRAY(XhciCore, intr, intr_count, vmstate_xhci_intr),
    VMSTATE(XhciCore, usbcmd),
    VMSTATE(XhciCore, usbsts),
    VMSTATE(XhciCore, dnctrl),
    VMSTATE(XhciCore, crcr_low),
    VMSTATE(XhciCore, crcr_high),
    VMSTATE(XhciCore, dcbaap_low),
    VMSTATE(XhciCore, dcbaap_high),
    VMSTATE(XhciCore, config),
    VMSTATE(XhciCore, mfindex_start),
    VMSTATE(XhciCore, mfwrap_timer),
    VMSTATE_STRUCT(XhciCore, cmd_ring, vmstate_xhci_ring),
};

constexpr Property xhci_properties[] = {
    PROPERTY_BIT(XhciCore, feature_flags, "streams", XHCI_FLAG_ENABLE_STREAMS, true),
    PROPERTY(XhciCore, p2, "p2", 4u),
    PROPERTY(XhciCore, p3, "p3", 4u),
};

void xhci_class_init(DeviceClass* dc) {
    dc->realize = hook<xhci_realize_base>;
    dc->unrealize = hook<xhci_unrealize_base>;
    dc->reset = xhci_legacy_reset;
    // The core needs a host device that embeds it and sets its link, so users cannot create one on
    // its own.
    dc->user_creatable = false;
    device_class_set_props(dc, xhci_properties);
    // The host embeds the core, so a reference from the core would keep both for ever.
    object_class_property_add_link(dc, "host", TYPE_DEVICE, offsetof(XhciCore, host),
                                   zdev_prop_allow_set_link_before_realize, OBJ_PROP_LINK_WEAK);
}

const TypeRegistration<XhciCore> xhci_type{{
    .name = TYPE_XHCI,
    .parent = TYPE_DEVICE,
    .class_init = hook<xhci_class_init>,
}};

}  // namespace

const VMStateDescription vmstate_xhci{
    .name = "xhci-core",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<usb_xhci_post_load>,
    .fields = xhci_fields,
};

uint64_t xhci_addr64(uint32_t low, uint32_t high) { return uint64_t(low) | (uint64_t(high) << 32); }

// Counts whole microframes since the controller was started or reset, without wrapping at 14 bits.
// Users of the register value have to mask it.
uint64_t xhci_mfindex_get(XhciCore* xhci) { return uint64_t((now_ns() - xhci->mfindex_start) / MICROFRAME_NS); }

// The flag is sticky: the guest cannot clear it through USBSTS, and it stays until a reset
// rewrites the register. Nothing is halted here.
void xhci_controller_error(XhciCore* xhci) { xhci->usbsts |= USBSTS_HCE; }

// Reads up to 64 bytes of little-endian words into host order. The length is in bytes and must be
// a multiple of 4; breaking either rule trips an assertion.
bool xhci_dma_read_u32s(XhciCore* xhci, uint64_t addr, uint32_t* buf, size_t len) {
    assert(len % 4 == 0);
    uint8_t bytes[64];
    assert(len <= sizeof(bytes));
    if (address_space_read_bytes(xhci->dma_space, addr, MEMTXATTRS_UNSPECIFIED, {bytes, len}) != MEMTX_OK) {
        // On failure the buffer is filled with ones, so a caller that goes on without looking at
        // the result works with defined data and not with leftovers from the stack.
        std::fill_n(reinterpret_cast<uint8_t*>(buf), len, 0xff);
        log_guest_error("xhci_dma_read_u32s: DMA memory access failed!\n");
        xhci_controller_error(xhci);
        return false;
    }
    for (size_t i = 0; i < len / 4; i++) {
        buf[i] = load_le<uint32_t>(bytes + 4 * i);
    }
    return true;
}

bool xhci_dma_write_u32s(XhciCore* xhci, uint64_t addr, const uint32_t* buf, size_t len) {
    assert(len % 4 == 0);
    // Room for five words, which is enough for a 20-byte write; a longer one trips the assertion
    // before it can overrun the buffer.
    assert(len <= 5 * 4);
    uint8_t bytes[20];
    for (size_t i = 0; i < len / 4; i++) {
        store_le<uint32_t>(bytes + 4 * i, buf[i]);
    }
    if (address_space_write(xhci->dma_space, addr, MEMTXATTRS_UNSPECIFIED, {bytes, len}) != MEMTX_OK) {
        log_guest_error("xhci_dma_write_u32s: DMA memory access failed!\n");
        xhci_controller_error(xhci);
        return false;
    }
    return true;
}

// Chooses between the two register sets of a socket by the speed of the device in it. An empty
// socket or an unknown speed gives null, so callers must check the result.
XhciPort* xhci_port_of_usbport(XhciCore* xhci, USBPort* uport) {
    if (!uport->dev) {
        return nullptr;
    }
    const bool ss_first = xhci->feature_flags & (1 << XHCI_FLAG_SS_FIRST);
    uint32_t index;
    switch (uport->dev->speed) {
    case USB_SPEED_LOW:
    case USB_SPEED_FULL:
    case USB_SPEED_HIGH: index = ss_first ? uport->index + xhci->p3 : uport->index; break;
    case USB_SPEED_SUPER: index = ss_first ? uport->index : uport->index + xhci->p2; break;
    default: return nullptr;
    }
    return &xhci->ports[index];
}

void xhci_interrupter_assert(XhciCore* xhci, int v) {
    XhciIntr* intr = &xhci->intr[v];
    // EHB is sampled before it is set. If it was already on, the guest has been interrupted and
    // has not finished handling it, so the event is recorded without another interrupt.
    const bool pending = intr->erdp_low & ERDP_EHB;
    intr->erdp_low |= ERDP_EHB;
    intr->iman |= IMAN_IP;
    xhci->usbsts |= USBSTS_EINT;
    if (pending || !(intr->iman & IMAN_IE) || !(xhci->usbcmd & USBCMD_INTE)) {
        return;
    }
    // A true result from the hook means that the interrupt has been delivered and needs no
    // acknowledgement, so IP is cleared at once.
    if (xhci->intr_raise_hook && xhci->intr_raise_hook(xhci, v, true)) {
        intr->iman &= ~IMAN_IP;
    }
}

void xhci_interrupter_refresh(XhciCore* xhci, int v) {
    XhciIntr* intr = &xhci->intr[v];
    if (v == 0) {
        // Only interrupter 0 drives a level, which must go down as well as up, so the hook is
        // called in both cases. The level is high when IP, IE and INTE are all set.
        const bool level = (intr->iman & IMAN_IP) && (intr->iman & IMAN_IE) && (xhci->usbcmd & USBCMD_INTE);
        if (xhci->intr_raise_hook && xhci->intr_raise_hook(xhci, 0, level)) {
            intr->iman &= ~IMAN_IP;
        }
    }
    if (xhci->intr_update_hook) {
        xhci->intr_update_hook(xhci, v, intr->iman & IMAN_IE);
    }
}

// Queues an event for the guest and raises the interrupter. An interrupter number out of range is
// ignored, while a missing ring or a bad dequeue pointer sets the controller error flag and the
// event is dropped.
void xhci_event(XhciCore* xhci, XhciEvent* event, int v) {
    if (v < 0 || uint32_t(v) >= xhci->intr_count) {
        return;
    }
    XhciIntr* intr = &xhci->intr[v];
    const uint64_t erdp = xhci_addr64(intr->erdp_low, intr->erdp_high);
    if (erdp < intr->er_start || erdp >= intr->er_start + 16 * uint64_t(intr->er_size)) {
        // The guest's dequeue pointer lies outside the ring, or there is no ring.
        xhci_controller_error(xhci);
        return;
    }
    const uint32_t dp_idx = uint32_t((erdp - intr->er_start) / 16);
    // With 16 entries, producer index 5 and dequeue index 7, two slots are free. One has to stay
    // empty, since equal indexes mean an empty ring, so the last usable slot gets a ring-full
    // event in place of the caller's. The producer is then at 6, and further events are lost until
    // the guest moves its pointer.
    if (dp_idx == (intr->er_ep_idx + 2) % intr->er_size) {
        XhciEvent full{.type = ER_HOST_CONTROLLER, .ccode = CC_EVENT_RING_FULL_ERROR};
        xhci_write_event(xhci, &full, v);
    } else if (dp_idx == (intr->er_ep_idx + 1) % intr->er_size) {
        // Full: the event is lost.
    } else {
        xhci_write_event(xhci, event, v);
    }
    // Reached after a lost event too, so the guest is still prompted to empty the ring.
    xhci_interrupter_assert(xhci, v);
}

void xhci_device_reset(XhciCore* xhci) {
    trace_usb_xhci_reset();
    // The halted state must be in place before the ports are updated below. Their connect changes
    // then stay in PORTSC and do not go out as events to rings that are being torn down.
    xhci->usbcmd = 0;
    xhci->usbsts = USBSTS_HCH;
    xhci->dnctrl = 0;
    xhci->crcr_low = 0;
    xhci->crcr_high = 0;
    xhci->dcbaap_low = 0;
    xhci->dcbaap_high = 0;
    xhci->config = 0;
    for (uint32_t i = 0; i < xhci->numslots; i++) {
        xhci_disable_slot(xhci, i + 1);
    }
    for (uint32_t i = 0; i < xhci->numports; i++) {
        // Devices stay plugged in across a reset, so their ports come back as connected with CSC
        // set, and the guest finds them when it scans the ports.
        xhci_port_update(&xhci->ports[i], false);
    }
    for (uint32_t i = 0; i < xhci->intr_count; i++) {
        XhciIntr* intr = &xhci->intr[i];
        intr->iman = 0;
        intr->imod = 0;
        intr->erstsz = 0;
        intr->erstba_low = 0;
        intr->erstba_high = 0;
        intr->erdp_low = 0;
        intr->erdp_high = 0;
        intr->er_ep_idx = 0;
        intr->er_pcs = true;
        intr->ev_buffer_put = 0;
        intr->ev_buffer_get = 0;
    }
    xhci->mfindex_start = now_ns();
    // RS and EWE are clear by now, so this cancels a wrap timer left from before the reset.
    xhci_mfindex_wrap_rearm(xhci);
}

}  // namespace zova
