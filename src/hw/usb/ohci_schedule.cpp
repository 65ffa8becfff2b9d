// The OHCI descriptor walk: endpoint descriptor lists, general and isochronous transfer descriptors, the done queue,
// and the packet that a device completes later. One general-TD packet per controller is in flight at a time.

#include <algorithm>
#include <memory>
#include <string>

#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "base/util/format.h"
#include "base/util/reentrancy_guard.h"
#include "hw/usb/ohci.h"

namespace zova {
namespace {

// Moves USB data between descriptors in memory and the attached devices. ohci_process_lists walks
// the control and bulk lists that are enabled and marked filled; the walk hands the TD at an ED's
// head to ohci_run_td or ohci_run_iso_td until one asks to stop, then writes the head back. A
// finished TD leaves its ED through ohci_retire, which links it into the done queue. When a device
// answers later, async_td names the waiting TD, and ohci_async_complete walks the lists again so
// that ohci_run_td meets that TD and takes up its result.
ZOVA_TRACE_EVENT(usb_ohci_process_lists, "head 0x%x, cur 0x%x");
ZOVA_TRACE_EVENT(usb_ohci_async_complete, "");
ZOVA_TRACE_EVENT(usb_ohci_ed_read_error, "ED read error at 0x%x");
ZOVA_TRACE_EVENT(usb_ohci_ed_pkt, "ED @ 0x%.8x h=%u c=%u\n  head=0x%.8x tailp=0x%.8x next=0x%.8x");
ZOVA_TRACE_EVENT(usb_ohci_ed_pkt_flags, "fa=%u en=%u d=%u s=%u k=%u f=%u mps=%u");
ZOVA_TRACE_EVENT(usb_ohci_td_skip_async, "");
ZOVA_TRACE_EVENT(usb_ohci_td_read_error, "TD read error at 0x%x");
ZOVA_TRACE_EVENT(usb_ohci_td_bad_direction, "bad direction %d");
ZOVA_TRACE_EVENT(usb_ohci_td_pkt_hdr, " TD @ 0x%.8x %u of %u bytes %s r=%d cbp=0x%.8x be=0x%.8x");
ZOVA_TRACE_EVENT(usb_ohci_td_pkt_short, "%s data: %s");
ZOVA_TRACE_EVENT(usb_ohci_td_pkt_full, "%s data: %s");
ZOVA_TRACE_EVENT(usb_ohci_td_dev_error, "");
ZOVA_TRACE_EVENT(usb_ohci_td_too_many_pending, "endpoint %d");
ZOVA_TRACE_EVENT(usb_ohci_td_packet_status, "status=%d");
ZOVA_TRACE_EVENT(usb_ohci_td_underrun, "");
ZOVA_TRACE_EVENT(usb_ohci_td_nak, "");
ZOVA_TRACE_EVENT(usb_ohci_td_stall, "");
ZOVA_TRACE_EVENT(usb_ohci_td_babble, "");
ZOVA_TRACE_EVENT(usb_ohci_td_bad_device_response, "%d");
ZOVA_TRACE_EVENT(usb_ohci_iso_td_read_failed, "ITD read error at 0x%x");
ZOVA_TRACE_EVENT(usb_ohci_iso_td_head, "ISO_TD ED head 0x%.8x tailp 0x%.8x\n0x%.8x 0x%.8x 0x%.8x 0x%.8x\n"
                                       "frame_number 0x%.8x starting_frame 0x%.8x\nframe_count  0x%.8x relative %d");
ZOVA_TRACE_EVENT(usb_ohci_iso_td_head_offset, "0x%.8x 0x%.8x 0x%.8x 0x%.8x 0x%.8x 0x%.8x 0x%.8x 0x%.8x");
ZOVA_TRACE_EVENT(usb_ohci_iso_td_relative_frame_number_neg, "ISO_TD R=%d < 0");
ZOVA_TRACE_EVENT(usb_ohci_iso_td_relative_frame_number_big, "ISO_TD R=%d > FC=%d");
ZOVA_TRACE_EVENT(usb_ohci_iso_td_bad_direction, "wrong direction %d");
ZOVA_TRACE_EVENT(usb_ohci_iso_td_bad_bp_be, "ISO_TD bp 0x%.8x be 0x%.8x");
ZOVA_TRACE_EVENT(usb_ohci_iso_td_bad_cc_not_accessed, "ISO_TD cc != not accessed 0x%.8x 0x%.8x");
ZOVA_TRACE_EVENT(usb_ohci_iso_td_bad_cc_overrun, "ISO_TD start_offset=0x%.8x > next_offset=0x%.8x");
ZOVA_TRACE_EVENT(usb_ohci_iso_td_so, "0x%.8x eo 0x%.8x sa 0x%.8x ea 0x%.8x dir %s len %d ret %d");
ZOVA_TRACE_EVENT(usb_ohci_iso_td_data_overrun, "ret=%d > len=%d");
ZOVA_TRACE_EVENT(usb_ohci_iso_td_data_underrun, "ret=%d");
ZOVA_TRACE_EVENT(usb_ohci_iso_td_nak, "ret=%d");
ZOVA_TRACE_EVENT(usb_ohci_iso_td_bad_response, "ret=%d");

// Endpoint descriptor
constexpr uint32_t ED_K = 1 << 14;
constexpr uint32_t ED_F = 1 << 15;
constexpr uint32_t ED_H = 1 << 0;
constexpr uint32_t ED_C = 1 << 1;
// The low four bits of a head word hold flags such as ED_H and ED_C, so a pointer must be masked
// before it is used or compared, and the flags must be kept when the pointer changes.
constexpr uint32_t ED_PTR_MASK = ~0xfu;
// For example, flags 0x00080103 mean address 3, endpoint 2, direction 0 (so the TD chooses the
// direction) and a packet size of 8.
constexpr uint32_t ed_fa(uint32_t flags) { return flags & 0x7f; }
constexpr uint32_t ed_en(uint32_t flags) { return (flags >> 7) & 0xf; }
constexpr uint32_t ed_d(uint32_t flags) { return (flags >> 11) & 3; }
constexpr uint32_t ed_s(uint32_t flags) { return (flags >> 13) & 1; }
constexpr uint32_t ed_mps(uint32_t flags) { return (flags >> 16) & 0x7ff; }

// General TD
constexpr uint32_t TD_R = 1 << 18;
constexpr uint32_t td_dp(uint32_t flags) { return (flags >> 19) & 3; }
constexpr uint32_t td_di(uint32_t flags) { return (flags >> 21) & 7; }
constexpr uint32_t TD_T0 = 1 << 24;
constexpr uint32_t TD_T1 = 1 << 25;
constexpr int TD_EC_SHIFT = 26;
constexpr int TD_CC_SHIFT = 28;
constexpr uint32_t td_cc(uint32_t flags) { return flags >> TD_CC_SHIFT; }
// Replaces the top four bits and keeps the rest: 0xf0e00000 with code 4 becomes 0x40e00000. The
// code must fit in four bits.
constexpr uint32_t with_cc(uint32_t flags, uint32_t cc) { return (flags & 0x0fffffff) | cc << TD_CC_SHIFT; }
constexpr uint32_t with_ec(uint32_t flags, uint32_t ec) { return (flags & ~(3u << TD_EC_SHIFT)) | ec << TD_EC_SHIFT; }

// Condition codes
constexpr uint32_t CC_NOERROR = 0;
constexpr uint32_t CC_STALL = 4;
constexpr uint32_t CC_DEVICENOTRESPONDING = 5;
constexpr uint32_t CC_UNEXPECTEDPID = 7;
constexpr uint32_t CC_DATAOVERRUN = 8;
constexpr uint32_t CC_DATAUNDERRUN = 9;

// Direction codes
constexpr uint32_t DIR_SETUP = 0;
constexpr uint32_t DIR_OUT = 1;
constexpr uint32_t DIR_IN = 2;

// Ends the walk of an ED list that links back to itself.
constexpr int MAX_ED_PER_WALK = 32;
// A TD list that leads back to a TD answered at once, or an OUT TD whose endpoint's packet size is 0, would keep
// one walk going for ever; a walk serves at most this many packets, enough for a whole 8192-byte buffer in
// one-byte pieces.
constexpr int MAX_PACKETS_PER_WALK = OHCI_BUF_SIZE;

// The members stand in the order of the words in memory: ohci_read_ed fills them by position, and
// ohci_put_ed_head relies on head being the third word, at byte 8.
struct OHCIEd {
    uint32_t flags, tail, head, next;
};
// cbp is the address of the next byte to move and be that of the last byte, inclusive. Either one
// being zero means a packet without data.
struct OHCITd {
    uint32_t flags, cbp, next, be;
};
// Each offset slot has two uses: before its frame it gives the start of that frame's data, and
// afterwards it holds the frame's condition code and size.
struct OHCIIsoTd {
    uint32_t flags, bp, next, be;
    uint16_t offset[8];
};

// Converts little-endian words in memory to host order. The local buffer limits count to 8, and
// words is left untouched when the read fails.
bool ohci_read_words(OHCICore* ohci, uint32_t addr, uint32_t* words, int count) {
    uint8_t raw[32];
    if (!ohci_read_bytes(ohci, addr, raw, size_t(4 * count))) {
        return false;
    }
    for (int i = 0; i < count; i++) {
        words[i] = load_le<uint32_t>(raw + 4 * i);
    }
    return true;
}

bool ohci_write_words(OHCICore* ohci, uint32_t addr, const uint32_t* words, int count) {
    uint8_t raw[32];
    for (int i = 0; i < count; i++) {
        store_le<uint32_t>(raw + 4 * i, words[i]);
    }
    return ohci_write_bytes(ohci, addr, raw, size_t(4 * count));
}

bool ohci_read_ed(OHCICore* ohci, uint32_t addr, OHCIEd* ed) {
    uint32_t w[4];
    if (!ohci_read_words(ohci, addr, w, 4)) {
        return false;
    }
    *ed = {w[0], w[1], w[2], w[3]};
    return true;
}

bool ohci_read_td(OHCICore* ohci, uint32_t addr, OHCITd* td) {
    uint32_t w[4];
    if (!ohci_read_words(ohci, addr, w, 4)) {
        return false;
    }
    *td = {w[0], w[1], w[2], w[3]};
    return true;
}

bool ohci_write_td(OHCICore* ohci, uint32_t addr, const OHCITd* td) {
    const uint32_t w[4] = {td->flags, td->cbp, td->next, td->be};
    return ohci_write_words(ohci, addr, w, 4);
}

bool ohci_read_iso_td(OHCICore* ohci, uint32_t addr, OHCIIsoTd* td) {
    uint8_t raw[32];
    if (!ohci_read_bytes(ohci, addr, raw, sizeof(raw))) {
        return false;
    }
    td->flags = load_le<uint32_t>(raw);
    td->bp = load_le<uint32_t>(raw + 4);
    td->next = load_le<uint32_t>(raw + 8);
    td->be = load_le<uint32_t>(raw + 12);
    for (int i = 0; i < 8; i++) {
        td->offset[i] = uint16_t(raw[16 + 2 * i] | raw[17 + 2 * i] << 8);
    }
    return true;
}

bool ohci_write_iso_td(OHCICore* ohci, uint32_t addr, const OHCIIsoTd* td) {
    uint8_t raw[32];
    store_le<uint32_t>(raw, td->flags);
    store_le<uint32_t>(raw + 4, td->bp);
    store_le<uint32_t>(raw + 8, td->next);
    store_le<uint32_t>(raw + 12, td->be);
    for (int i = 0; i < 8; i++) {
        raw[16 + 2 * i] = uint8_t(td->offset[i]);
        raw[17 + 2 * i] = uint8_t(td->offset[i] >> 8);
    }
    return ohci_write_bytes(ohci, addr, raw, sizeof(raw));
}

// Writes back only the head word, so that flags, tail and next keep whatever the driver has stored
// there since the ED was read.
bool ohci_put_ed_head(OHCICore* ohci, uint32_t addr, const OHCIEd* ed) {
    return ohci_write_words(ohci, addr + 8, &ed->head, 1);
}

/// Moves `len` bytes between `buf` and a buffer that starts at `first` and may continue at the start of the page
/// of `second`.
int ohci_copy_buffer(OHCICore* ohci, uint32_t first, uint32_t second, uint8_t* buf, uint32_t len, bool to_device) {
    // The first piece ends at the page boundary. With first 0x1ff0 and len 32, n is 16, and the
    // other 16 bytes are at the start of the page of second. Callers pass the address of the last
    // byte as second, of which only the page counts. If the second piece fails, the first has
    // already been moved.
    uint32_t n = std::min<uint32_t>(0x1000 - (first & 0xfff), len);
    // Sending to the device means reading memory, and receiving means writing it.
    auto move = [&](uint32_t addr, uint8_t* at, uint32_t count) {
        return to_device ? ohci_read_bytes(ohci, addr, at, count) : ohci_write_bytes(ohci, addr, at, count);
    };
    if (!move(first, buf, n)) {
        return -1;
    }
    if (n == len) {
        return 0;
    }
    if (!move(second & ~0xfffu, buf + n, len - n)) {
        return -1;
    }
    return 0;
}

int ohci_td_dma(OHCICore* ohci, const OHCITd* td, uint8_t* buf, uint32_t len, bool to_device) {
    return ohci_copy_buffer(ohci, td->cbp, td->be, buf, len, to_device);
}

int ohci_iso_dma(OHCICore* ohci, uint32_t start_addr, uint32_t end_addr, uint8_t* buf, uint32_t len, bool to_device) {
    return ohci_copy_buffer(ohci, start_addr, end_addr, buf, len, to_device);
}

USBDevice* ohci_lookup_device(OHCICore* ohci, uint8_t addr) {
    for (uint32_t i = 0; i < ohci->num_ports; i++) {
        OHCIPort* port = &ohci->rhport[i];
        if (!(port->ctrl & (1 << 1))) {  // PES
            continue;
        }
        if (USBDevice* dev = usb_find_device(&port->port, addr)) {
            return dev;
        }
    }
    return nullptr;
}

void ohci_trace_packet_bytes(const char* label, const uint8_t* buf, uint32_t len) {
    // Returns before any text is built when neither event is enabled, since this runs for every
    // packet.
    if (!trace_usb_ohci_td_pkt_short_enabled() && !trace_usb_ohci_td_pkt_full_enabled()) {
        return;
    }
    auto hex = [](const uint8_t* bytes, uint32_t count) {
        std::string text;
        for (uint32_t i = 0; i < count; i++) {
            text += string_printf(" %.2x", bytes[i]);
        }
        return text;
    };
    trace_usb_ohci_td_pkt_short(label, hex(buf, std::min<uint32_t>(len, 16)).c_str());
    for (uint32_t off = 0; off < len; off += 16) {
        trace_usb_ohci_td_pkt_full(label, hex(buf + off, std::min<uint32_t>(len - off, 16)).c_str());
    }
}

/// The token of a transfer's direction, and its name in traces; false for the reserved direction.
bool ohci_token_of(uint32_t dir, int* pid, const char** label) {
    switch (dir) {
    case DIR_IN:
        *label = "in";
        *pid = USB_TOKEN_IN;
        return true;
    case DIR_OUT:
        *label = "out";
        *pid = USB_TOKEN_OUT;
        return true;
    case DIR_SETUP:
        *label = "setup";
        *pid = USB_TOKEN_SETUP;
        return true;
    default: return false;
    }
}

// td_next works both ways: it supplies the ED's new head and comes back as the link to the
// previous head of the done queue. The caller must therefore write the TD to memory after this
// call, or the queue's chain is broken. The flag bits of the head survive, so ED_H and ED_C may be
// set beforehand. done_count only goes down here: with a count of 7, a di of 2 makes it 2, and a
// later di of 5 leaves it at 2.
void ohci_retire(OHCICore* ohci, uint32_t addr, OHCIEd* ed, uint32_t* td_next, uint32_t di) {
    ed->head = (ed->head & ~ED_PTR_MASK) | (*td_next & ED_PTR_MASK);
    *td_next = ohci->done;
    ohci->done = addr;
    if (int32_t(di) < ohci->done_count) {
        ohci->done_count = int32_t(di);
    }
}

/// Services the TD at the ED's head; non-zero stops the ED for this walk.
int ohci_run_td(OHCICore* ohci, OHCIEd* ed) {
    // The head is the only link to the TD, and it moves only in ohci_retire. Each earlier return
    // therefore leaves the TD in place, to be met again by a later walk.
    const uint32_t addr = ed->head & ED_PTR_MASK;
    // The walk calls this only while head and tail differ, so a zero pointer means the TD list
    // ended before its tail.
    if (addr == 0) {
        ohci->ohci_die(ohci);
        return 1;
    }
    // On completion the TD is read and measured again, but the packet is not sent again:
    // usb_packet and usb_buf still hold the outcome.
    const bool completion = addr == ohci->async_td;
    if (completion && !ohci->async_complete) {
        trace_usb_ohci_td_skip_async();
        return 1;
    }
    OHCITd td;
    if (!ohci_read_td(ohci, addr, &td)) {
        trace_usb_ohci_td_read_error(addr);
        ohci->ohci_die(ohci);
        return 1;
    }

    // A direction of OUT or IN in the ED wins. The other two values leave the choice to the TD,
    // which is the only way to get a SETUP.
    uint32_t dir = ed_d(ed->flags);
    if (dir != DIR_OUT && dir != DIR_IN) {
        dir = td_dp(td.flags);
    }
    int pid;
    const char* label;
    if (!ohci_token_of(dir, &pid, &label)) {
        trace_usb_ohci_td_bad_direction(int(dir));
        return 1;
    }

    uint32_t len = 0;
    if (td.cbp && td.be) {
        // A buffer touches at most two pages, which need not be adjacent, so a plain subtraction
        // fails across them. With cbp 0x1ff0 and be 0x800f, the length is 0x00f + 0x1001 - 0xff0 =
        // 0x20: 16 bytes in each page. The largest result is 0x2000.
        if ((td.cbp & 0xfffff000) != (td.be & 0xfffff000)) {
            len = (td.be & 0xfff) + 0x1001 - (td.cbp & 0xfff);
        } else {
            if (td.cbp > td.be) {
                trace_usb_ohci_iso_td_bad_cc_overrun(td.cbp, td.be);
                ohci->ohci_die(ohci);
                return 1;
            }
            len = (td.be - td.cbp) + 1;
        }
        len = std::min<uint32_t>(len, OHCI_BUF_SIZE);
    }
    uint32_t pktlen = len;
    if (len && dir != DIR_IN) {
        // OUT data goes in pieces of the endpoint's packet size; IN offers the whole buffer.
        pktlen = std::min(len, ed_mps(ed->flags));
        if (!completion && ohci_td_dma(ohci, &td, ohci->usb_buf, pktlen, true) != 0) {
            ohci->ohci_die(ohci);
        }
    }
    const bool rounding = td.flags & TD_R;
    trace_usb_ohci_td_pkt_hdr(addr, pktlen, len, label, int(rounding), td.cbp, td.be);
    ohci_trace_packet_bytes("OUT", ohci->usb_buf, pktlen);

    if (completion) {
        ohci->async_td = 0;
        ohci->async_complete = false;
    } else {
        USBDevice* dev = ohci_lookup_device(ohci, uint8_t(ed_fa(ed->flags)));
        // A SETUP on an endpoint other than 0 has no device endpoint to go to.
        if (!dev || (pid == USB_TOKEN_SETUP && ed_en(ed->flags) != 0)) {
            trace_usb_ohci_td_dev_error();
            return 1;
        }
        USBEndpoint* ep = usb_ep_get(dev, pid, int(ed_en(ed->flags)));
        if (ohci->async_td) {
            // Only one packet may be in flight on the controller.
            trace_usb_ohci_td_too_many_pending(int(ep->nr));
            return 1;
        }
        usb_packet_setup(&ohci->usb_packet, pid, ep, 0, addr, !rounding, td_di(td.flags) == 0);
        usb_packet_add_buffer(&ohci->usb_packet, ohci->usb_buf, pktlen);
        usb_handle_packet(dev, &ohci->usb_packet);
        trace_usb_ohci_td_packet_status(ohci->usb_packet.status);
        // The TD stays at the ED's head. Later walks see its address in async_td and pass over it
        // until async_complete is set.
        if (ohci->usb_packet.status == USB_RET_ASYNC) {
            usb_dev_call_endpoint_flush(dev, ep);
            ohci->async_td = addr;
            return 1;
        }
    }

    // From here on one number carries both outcomes: a byte count if it is zero or more, otherwise
    // a negative USB_RET code.
    int ret = ohci->usb_packet.status == USB_RET_SUCCESS ? ohci->usb_packet.actual_length : ohci->usb_packet.status;
    if (ret >= 0) {
        if (dir == DIR_IN) {
            // The TD was read again if this is a completion, and its buffer may be smaller than
            // when the packet was sent, so the count is capped to the present length.
            ret = std::min(ret, int(len));
            if (ohci_td_dma(ohci, &td, ohci->usb_buf, uint32_t(ret), false) != 0) {
                ohci->ohci_die(ohci);
            }
            ohci_trace_packet_bytes("IN", ohci->usb_buf, pktlen);
        } else {
            ret = int(pktlen);
        }
    }

    // An IN may end short only if the TD allows it. If 18 bytes arrive for a 64-byte buffer, TD_R
    // makes that a success with cbp advanced by 18; without TD_R it is an underrun and the
    // endpoint halts.
    if (ret == int(pktlen) || (dir == DIR_IN && ret >= 0 && rounding)) {
        if (uint32_t(ret) == len) {
            // Zero tells the driver that the whole buffer was used; otherwise cbp is left at the
            // first byte not yet moved.
            td.cbp = 0;
        } else if ((td.cbp & 0xfff) + uint32_t(ret) > 0xfff) {
            // The new position lies in the second page, whose address comes from be. With cbp
            // 0x1ff0, be 0x800f and 24 bytes moved, 0xff0 + 0x18 passes the page end and cbp
            // becomes 0x8008.
            td.cbp = (td.be & ~0xfffu) + ((td.cbp + uint32_t(ret)) & 0xfff);
        } else {
            td.cbp += uint32_t(ret);
        }
        td.flags |= TD_T1;
        td.flags ^= TD_T0;
        td.flags = with_ec(with_cc(td.flags, CC_NOERROR), 0);
        // With a 100-byte buffer and a packet size of 64, the first pass sends 64 bytes, saves the
        // advanced cbp and returns 0. The walk then calls again for the same TD, which now
        // measures 36 bytes, sends them and is retired. Saving the TD between packets also means
        // that a NAK of the second piece does not repeat the first.
        if (dir != DIR_IN && uint32_t(ret) != len) {
            // The rest of the buffer goes in the next packet.
            if (!ohci_write_td(ohci, addr, &td)) {
                ohci->ohci_die(ohci);
                return 1;
            }
            return 0;
        }
        ed->head = (ed->head & ~ED_C) | ((td.flags & TD_T0) ? ED_C : 0);
    } else {
        if (ret >= 0) {
            trace_usb_ohci_td_underrun();
            td.flags = with_cc(td.flags, CC_DATAUNDERRUN);
        } else {
            switch (ret) {
            case USB_RET_IOERROR:
            case USB_RET_NODEV:
                trace_usb_ohci_td_dev_error();
                td.flags = with_cc(td.flags, CC_DEVICENOTRESPONDING);
                break;
            // A NAK is no error: nothing is written back, and a later walk tries the TD again.
            case USB_RET_NAK: trace_usb_ohci_td_nak(); return 1;
            case USB_RET_STALL:
                trace_usb_ohci_td_stall();
                td.flags = with_cc(td.flags, CC_STALL);
                break;
            case USB_RET_BABBLE:
                trace_usb_ohci_td_babble();
                td.flags = with_cc(td.flags, CC_DATAOVERRUN);
                break;
            default:
                trace_usb_ohci_td_bad_device_response(ret);
                td.flags = with_ec(with_cc(td.flags, CC_UNEXPECTEDPID), 3);
                break;
            }
            // Errors are reported at the end of this frame.
            ohci->done_count = 0;
        }
        // Halts the endpoint, so later walks skip the ED until the driver clears the bit. The
        // failed TD is still retired below, so that the driver finds its condition code in the
        // done queue.
        ed->head |= ED_H;
    }

    ohci_retire(ohci, addr, ed, &td.next, td_di(td.flags));
    if (!ohci_write_td(ohci, addr, &td)) {
        ohci->ohci_die(ohci);
        return 1;
    }
    // Zero lets the walk go on to the next TD of this ED; an error code stops it.
    return td_cc(td.flags) != 0;
}

/// Sends one packet of the ITD at the ED's head; non-zero stops the ED for this walk.
int ohci_run_iso_td(OHCICore* ohci, OHCIEd* ed) {
    const uint32_t addr = ed->head & ED_PTR_MASK;
    if (addr == 0) {
        ohci->ohci_die(ohci);
        return 1;
    }
    OHCIIsoTd iso_td;
    if (!ohci_read_iso_td(ohci, addr, &iso_td)) {
        trace_usb_ohci_iso_td_read_failed(addr);
        ohci->ohci_die(ohci);
        return 1;
    }
    const uint16_t starting_frame = uint16_t(iso_td.flags & 0xffff);
    const int frame_count = int((iso_td.flags >> 24) & 7);
    // The 16-bit signed difference survives the wrap of the frame counter: frame 0x0002 with a
    // start of 0xfffe gives 4, not a large negative number.
    const int relative = int16_t(uint16_t(ohci->frame_number - starting_frame));
    trace_usb_ohci_iso_td_head(ed->head & ED_PTR_MASK, ed->tail & ED_PTR_MASK, iso_td.flags, iso_td.bp, iso_td.next,
                               iso_td.be, unsigned(ohci->frame_number), unsigned(starting_frame), unsigned(frame_count),
                               relative);
    trace_usb_ohci_iso_td_head_offset(iso_td.offset[0], iso_td.offset[1], iso_td.offset[2], iso_td.offset[3],
                                      iso_td.offset[4], iso_td.offset[5], iso_td.offset[6], iso_td.offset[7]);
    // The first frame of this ITD is still to come, so it stays at the head untouched.
    if (relative < 0) {
        trace_usb_ohci_iso_td_relative_frame_number_neg(relative);
        return 1;
    }
    if (relative > frame_count) {
        // All of its frames have passed.
        trace_usb_ohci_iso_td_relative_frame_number_big(relative, frame_count);
        // An ITD that already carries this code is not retired again, since that could link it
        // into the done queue twice.
        if (td_cc(iso_td.flags) == CC_DATAOVERRUN) {
            return 1;
        }
        iso_td.flags = with_cc(iso_td.flags, CC_DATAOVERRUN);
        ohci_retire(ohci, addr, ed, &iso_td.next, td_di(iso_td.flags));
        if (!ohci_write_iso_td(ohci, addr, &iso_td)) {
            ohci->ohci_die(ohci);
            return 1;
        }
        // Zero lets the walk go straight on to the next ITD, so a run of late ones is cleared in
        // one walk instead of one per frame.
        return 0;
    }

    int pid;
    const char* label;
    if (!ohci_token_of(ed_d(ed->flags), &pid, &label)) {
        trace_usb_ohci_iso_td_bad_direction(int(ed_d(ed->flags)));
        return 1;
    }
    if (!iso_td.bp || !iso_td.be) {
        trace_usb_ohci_iso_td_bad_bp_be(iso_td.bp, iso_td.be);
        return 1;
    }
    // frame_count is one less than the number of frames, so relative is between 0 and 7 here. The
    // last frame has no following offset, and its data ends at be.
    const uint16_t start_offset = iso_td.offset[relative];
    const uint16_t next_offset = relative < frame_count ? iso_td.offset[relative + 1] : uint16_t(iso_td.be);
    // The offsets must still carry the "not accessed" code.
    if (!((start_offset >> 12) & 0xe) || (relative < frame_count && !((next_offset >> 12) & 0xe))) {
        trace_usb_ohci_iso_td_bad_cc_not_accessed(start_offset, next_offset);
        return 1;
    }
    if (relative < frame_count && start_offset > next_offset) {
        trace_usb_ohci_iso_td_bad_cc_overrun(start_offset, next_offset);
        return 1;
    }
    // Bit 12 of an offset chooses the page. With bp in page 0x5000 and be in page 0x6000, offset
    // 0xe010 is address 0x5010 and 0xf010 is 0x6010.
    auto page_of = [&](uint16_t offset) { return (offset & 0x1000) ? iso_td.be & ~0xfffu : iso_td.bp & ~0xfffu; };
    const uint32_t start_addr = page_of(start_offset) | (start_offset & 0xfff);
    uint32_t end_offset = 0;
    uint32_t end_addr;
    if (relative < frame_count) {
        // The next frame's start is one past this frame's last byte: offsets 0xe000 and 0xe040
        // give bytes 0x000 to 0x03f, a length of 64.
        end_offset = uint32_t(next_offset - 1);
        end_addr = page_of(uint16_t(end_offset)) | (end_offset & 0xfff);
    } else {
        end_addr = iso_td.be;
    }
    if (start_addr > end_addr) {
        trace_usb_ohci_iso_td_bad_cc_overrun(start_addr, end_addr);
        return 1;
    }
    uint32_t len;
    if ((start_addr & ~0xfffu) != (end_addr & ~0xfffu)) {
        len = (end_addr & 0xfff) + 0x1001 - (start_addr & 0xfff);
    } else {
        len = end_addr - start_addr + 1;
    }
    len = std::min<uint32_t>(len, OHCI_BUF_SIZE);

    struct IsoPacket {
        USBPacket packet;
        uint8_t buf[OHCI_BUF_SIZE];
    };
    // The packet has its own buffer because usb_packet and usb_buf may belong to a general TD that
    // is still in flight. The heap keeps this large buffer off the stack.
    auto iso = std::make_unique<IsoPacket>();
    if (len && pid != USB_TOKEN_IN && ohci_iso_dma(ohci, start_addr, end_addr, iso->buf, len, true) != 0) {
        ohci->ohci_die(ohci);
        return 1;
    }
    USBDevice* dev = ohci_lookup_device(ohci, uint8_t(ed_fa(ed->flags)));
    if (!dev || (pid == USB_TOKEN_SETUP && ed_en(ed->flags) != 0)) {
        trace_usb_ohci_td_dev_error();
        return 1;
    }
    USBEndpoint* ep = usb_ep_get(dev, pid, int(ed_en(ed->flags)));
    usb_packet_init(&iso->packet);
    // Only the last frame can finish the ITD, so only its packet asks for an interrupt, and only
    // when the delay is 0.
    const bool int_req = relative == frame_count && td_di(iso_td.flags) == 0;
    usb_packet_setup(&iso->packet, pid, ep, 0, addr, false, int_req);
    usb_packet_add_buffer(&iso->packet, iso->buf, len);
    usb_handle_packet(dev, &iso->packet);
    if (iso->packet.status == USB_RET_ASYNC) {
        // Isochronous data is not waited for: the packet is withdrawn and the ITD stays as it was.
        usb_dev_call_endpoint_flush(dev, ep);
        if (usb_packet_is_inflight(&iso->packet)) {
            usb_cancel_packet(&iso->packet);
        }
        usb_packet_cleanup(&iso->packet);
        return 1;
    }
    const int ret = iso->packet.status == USB_RET_SUCCESS ? iso->packet.actual_length : iso->packet.status;
    usb_packet_cleanup(&iso->packet);
    trace_usb_ohci_iso_td_so(start_offset, end_offset, start_addr, end_addr, label, int(len), ret);

    // Refers to the slot inside iso_td, so the status reaches memory with the write at the end.
    uint16_t& psw = iso_td.offset[relative];
    // A size of zero or more replaces the low 12 bits, while -1 keeps those of the offset. Code 0
    // with 188 bytes gives 0x00bc; code 9 with -1 turns 0xe040 into 0x9040.
    auto set_psw = [&psw](uint32_t cc, int size) {
        psw = uint16_t(cc << 12 | (size >= 0 ? uint32_t(size) & 0xfff : psw & 0xfffu));
    };
    if (pid == USB_TOKEN_IN && ret >= 0 && ret <= int(len)) {
        if (ohci_iso_dma(ohci, start_addr, end_addr, iso->buf, uint32_t(ret), false) != 0) {
            ohci->ohci_die(ohci);
            return 1;
        }
        // A short isochronous IN is not an error; the size in the slot tells the driver how much
        // arrived.
        set_psw(CC_NOERROR, ret);
    } else if (pid == USB_TOKEN_OUT && ret == int(len)) {
        set_psw(CC_NOERROR, 0);
    } else if (ret > int(len)) {
        trace_usb_ohci_iso_td_data_overrun(ret, int(len));
        set_psw(CC_DATAOVERRUN, int(len));
    } else if (ret >= 0) {
        trace_usb_ohci_iso_td_data_underrun(ret);
        set_psw(CC_DATAUNDERRUN, -1);
    } else {
        switch (ret) {
        case USB_RET_IOERROR:
        case USB_RET_NODEV: set_psw(CC_DEVICENOTRESPONDING, 0); break;
        case USB_RET_NAK:
        case USB_RET_STALL:
            trace_usb_ohci_iso_td_nak(ret);
            set_psw(CC_STALL, 0);
            break;
        default:
            trace_usb_ohci_iso_td_bad_response(ret);
            set_psw(CC_UNEXPECTEDPID, -1);
            break;
        }
    }
    // Until its last frame the ITD stays at the head and only its slots change. Retiring comes
    // before the write because it replaces next.
    if (relative == frame_count) {
        iso_td.flags = with_cc(iso_td.flags, CC_NOERROR);
        ohci_retire(ohci, addr, ed, &iso_td.next, td_di(iso_td.flags));
    }
    if (!ohci_write_iso_td(ohci, addr, &iso_td)) {
        ohci->ohci_die(ohci);
    }
    // Stops the ED even on success, as an isochronous endpoint sends one packet per walk.
    return 1;
}

}  // namespace

// Returns whether an endpoint that was neither halted nor skipped had a TD waiting, even if that
// TD made no progress. Each walk starts at the given head. A memory error ends the walk and
// returns false.
bool ohci_walk_ed_list(OHCICore* ohci, uint32_t head) {
    if (head == 0) {
        return false;
    }
    bool active = false;
    int packets = 0;
    uint32_t cur = head;
    for (int visited = 0; visited < MAX_ED_PER_WALK; visited++) {
        OHCIEd ed;
        if (!ohci_read_ed(ohci, cur, &ed)) {
            trace_usb_ohci_ed_read_error(cur);
            ohci->ohci_die(ohci);
            return false;
        }
        // Such an ED is not written back, so its head is left to the driver.
        if ((ed.head & ED_H) || (ed.flags & ED_K)) {
            // A halted or skipped endpoint loses its packet in flight.
            if (ohci->async_td && ohci->async_td == (ed.head & ED_PTR_MASK)) {
                USBPacket* p = &ohci->usb_packet;
                if (usb_packet_is_inflight(p)) {
                    usb_cancel_packet(p);
                }
                ohci->async_td = 0;
                ohci->async_complete = false;
                usb_dev_call_endpoint_stopped(p->ep->dev, p->ep);
            }
        } else {
            while ((ed.head & ED_PTR_MASK) != ed.tail) {
                trace_usb_ohci_ed_pkt(cur, unsigned(bool(ed.head & ED_H)), unsigned(bool(ed.head & ED_C)),
                                      ed.head & ED_PTR_MASK, ed.tail & ED_PTR_MASK, ed.next & ED_PTR_MASK);
                trace_usb_ohci_ed_pkt_flags(ed_fa(ed.flags), ed_en(ed.flags), ed_d(ed.flags), ed_s(ed.flags),
                                            unsigned(bool(ed.flags & ED_K)), unsigned(bool(ed.flags & ED_F)),
                                            ed_mps(ed.flags));
                active = true;
                // The count runs across all EDs of the walk, not for each one.
                if (++packets > MAX_PACKETS_PER_WALK) {
                    break;
                }
                const int stop = (ed.flags & ED_F) ? ohci_run_iso_td(ohci, &ed) : ohci_run_td(ohci, &ed);
                if (stop) {
                    break;
                }
            }
            // Done once per ED, after its last TD, because the run functions change only the local
            // copy of the head.
            if (!ohci_put_ed_head(ohci, cur, &ed)) {
                ohci->ohci_die(ohci);
                return false;
            }
        }
        cur = ed.next & ED_PTR_MASK;
        if (cur == 0) {
            break;
        }
    }
    return active;
}

// The filled bit is cleared only when the walk found nothing waiting. A list whose TDs were
// refused or are in flight keeps its bit and is walked again on the next call.
void ohci_process_lists(OHCICore* ohci) {
    if ((ohci->ctl & OHCI_CTL_CLE) && (ohci->status & OHCI_STATUS_CLF)) {
        if (ohci->ctrl_cur && ohci->ctrl_cur != ohci->ctrl_head) {
            trace_usb_ohci_process_lists(ohci->ctrl_head, ohci->ctrl_cur);
        }
        if (!ohci_walk_ed_list(ohci, ohci->ctrl_head)) {
            ohci->ctrl_cur = 0;
            ohci->status &= ~OHCI_STATUS_CLF;
        }
    }
    if ((ohci->ctl & OHCI_CTL_BLE) && (ohci->status & OHCI_STATUS_BLF)) {
        if (!ohci_walk_ed_list(ohci, ohci->bulk_head)) {
            ohci->bulk_cur = 0;
            ohci->status &= ~OHCI_STATUS_BLF;
        }
    }
}

void ohci_async_complete(USBPort* port, USBPacket*) {
    OHCICore* ohci = static_cast<OHCICore*>(port->opaque);
    trace_usb_ohci_async_complete();
    const ReentrancyScope dma(ohci->dma_guard);
    // The flag must be set before the walk; otherwise ohci_run_td would pass over the TD as still
    // pending. The packet argument is not needed, as the controller has only one such packet.
    ohci->async_complete = true;
    ohci_process_lists(ohci);
}

// The TD is not retired: it stays at its ED's head and is sent afresh by a later walk. A packet
// that has already completed is left for the walk to pick up.
void ohci_cancel_device_packet(OHCICore* ohci, USBDevice* dev) {
    USBPacket* p = &ohci->usb_packet;
    if (ohci->async_td && usb_packet_is_inflight(p) && p->ep && p->ep->dev == dev) {
        usb_cancel_packet(p);
        ohci->async_td = 0;
        ohci->async_complete = false;
    }
}

}  // namespace zova
