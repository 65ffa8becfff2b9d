// "usb-serial" and "usb-braille": a USB-to-serial converter of the FT232 kind on a host character device. Bulk
// OUT goes to the character device; its data is buffered and returned on bulk IN with the two status bytes in
// front of every 64-byte slice. The vendor requests set the line, the modem lines and flow control. The device is
// attached only while the character device is open, unless it is "always-plugged".

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/hook.h"
#include "base/vmstate/vmstate.h"
#include "host/chardev/char.h"
#include "host/chardev/char_fe.h"
#include "host/chardev/char_prop.h"
#include "hw/usb/desc.h"
#include "hw/usb/usb.h"
#include "machine/device/properties.h"
#include "machine/device/properties_system.h"

namespace zova {
namespace {

// Control requests, bulk packets and character device events all work on one USBSerialState.
// Received bytes enter a ring through usb_serial_can_read and usb_serial_read, which wakes the IN
// endpoint, and leave it through usb_serial_token_in. Outgoing bytes are not queued:
// usb_serial_handle_out passes them straight on, and when the character device is full it NAKs the
// packet, keeps the offset reached and sets a watch whose callback prompts the retry. Realize
// installs the handlers before it decides on attachment; later open and close events attach and
// detach the device. Both device types share this code and differ in descriptors and properties.
ZOVA_TRACE_EVENT(usb_serial_reset, "dev %d reset");
ZOVA_TRACE_EVENT(usb_serial_handle_control, "dev %d, req 0x%x, val 0x%x");
ZOVA_TRACE_EVENT(usb_serial_unsupported_control, "dev %d, req 0x%x, val 0x%x");
ZOVA_TRACE_EVENT(usb_serial_set_baud, "dev %d, baud %d");
ZOVA_TRACE_EVENT(usb_serial_set_data, "dev %d, parity %c, data %d, stop %d");
ZOVA_TRACE_EVENT(usb_serial_unsupported_parity, "dev %d, value %d");
ZOVA_TRACE_EVENT(usb_serial_unsupported_stopbits, "dev %d, value %d");
ZOVA_TRACE_EVENT(usb_serial_unsupported_data_bits, "dev %d, value %d");
ZOVA_TRACE_EVENT(usb_serial_bad_token, "dev %d");
ZOVA_TRACE_EVENT(usb_serial_set_flow_control, "dev %d, flow control %d");
ZOVA_TRACE_EVENT(usb_serial_set_xonxoff, "dev %d, xon 0x%x, xoff 0x%x");

// 496 bytes is eight slices of 62 data bytes. With two status bytes in front of each slice, a full
// ring fills a 512-byte transfer exactly.
constexpr int RECV_BUF = 512 - 16;

// Vendor requests.
constexpr int FTDI_RESET = 0x4000;
// The high byte is the request type of the USB setup packet: 0x40 is a vendor request to the
// device, 0xc0 one that returns data. The low byte is the request number.
constexpr int FTDI_SET_MDM_CTRL = 0x4001;
constexpr int FTDI_SET_FLOW_CTRL = 0x4002;
constexpr int FTDI_SET_BAUD = 0x4003;
constexpr int FTDI_SET_DATA = 0x4004;
constexpr int FTDI_GET_MDM_ST = 0xc005;
constexpr int FTDI_SET_EVENT_CHR = 0x4006;
constexpr int FTDI_SET_ERROR_CHR = 0x4007;
constexpr int FTDI_SET_LATENCY = 0x4009;
constexpr int FTDI_GET_LATENCY = 0xc00a;

// Reset kinds.
constexpr int FTDI_RESET_SIO = 0;
constexpr int FTDI_RESET_RX = 1;

// Modem control.
constexpr int FTDI_DTR = 1;
// The high byte of the request value says which lines to change, the low byte their new levels.
// 0x0101 raises DTR, 0x0100 drops it, and both leave RTS as it was.
constexpr int FTDI_SET_DTR = FTDI_DTR << 8;
constexpr int FTDI_RTS = 2;
constexpr int FTDI_SET_RTS = FTDI_RTS << 8;

// Status byte 0.
constexpr uint8_t FTDI_CTS = 0x10;
constexpr uint8_t FTDI_DSR = 0x20;
constexpr uint8_t FTDI_RI = 0x40;
constexpr uint8_t FTDI_RLSD = 0x80;
// Status byte 1.
constexpr uint8_t FTDI_BI = 0x10;
constexpr uint8_t FTDI_THRE = 0x20;
constexpr uint8_t FTDI_TEMT = 0x40;

constexpr uint8_t FTDI_PARITY_MASK_SHIFT = 8;
// The set-data value packs three things: data bits in the low byte, parity in bits 8 to 10, stop
// bits in bits 11 and 12. For example 0x1208 is 8 data bits, even parity, 2 stop bits.
constexpr int FTDI_STOP_MASK = 0x1800;
constexpr int FTDI_PARITY_MASK = 0x700;

struct USBSerialState : USBDevice {
    // The bulk IN endpoint, despite the name. It is looked up in realize and woken when received
    // bytes arrive.
    USBEndpoint* intr = nullptr;
    uint8_t recv_buf[RECV_BUF] = {};
    // Together with recv_used this describes the ring: recv_ptr is the oldest unread byte, below
    // RECV_BUF, and recv_used counts the bytes held. The write position is computed from the two
    // and not stored.
    uint16_t recv_ptr = 0;
    uint16_t recv_used = 0;
    uint8_t event_chr = 0;
    uint8_t error_chr = 0;
    // Pending conditions in the bit layout of status byte 1. The break bit is set by the character
    // device event and cleared once an IN packet has reported it.
    uint8_t event_trigger = 0;
    bool always_plugged = false;
    uint8_t flow_control = 0;
    uint8_t xon = 0;
    uint8_t xoff = 0;
    // Kept whole because the character device takes speed, parity, data and stop bits in one call,
    // while the guest sets the speed by a separate request.
    SerialSetParams params{};
    int latency = 0;
    int modem_lines = 0;  ///< The last that the character device reported, for one that cannot.
    CharFrontEnd cs;
    /// A bulk OUT packet of which the character device took only the first `out_sent` bytes is NAKed, and the
    /// watch wakes the endpoint when the device has room; the controller's retry of that packet goes on from there.
    uint64_t out_id = 0;
    size_t out_sent = 0;
    bool out_partial = false;
    // The GLib source id, 0 when no watch is pending. While it is set, every non-replayed OUT
    // packet is NAKed without an attempt to write.
    guint out_watch = 0;
};

// ---- Descriptors ----

enum { STR_MANUFACTURER = 1, STR_PRODUCT_SERIAL, STR_PRODUCT_BRAILLE, STR_SERIALNUMBER };

// Indexed by the STR_ values, so the order must match that enum. String indexes in USB descriptors
// are one byte, so 256 entries cover each possible index, with null for the unused ones.
constexpr const char* serial_strings[256] = {nullptr, "ZOVA", "ZOVA USB SERIAL", "ZOVA USB BAUM BRAILLE", "1"};

// The endpoint numbers 1 and 2 are repeated in usb_serial_handle_data, usb_serial_out_room and
// realize, and the packet size of 64 in usb_serial_token_in. They must change together.
constexpr USBDescEndpoint serial_eps[] = {
    {.bEndpointAddress = USB_DIR_IN | 0x01, .bmAttributes = USB_ENDPOINT_XFER_BULK, .wMaxPacketSize = 64},
    {.bEndpointAddress = USB_DIR_OUT | 0x02, .bmAttributes = USB_ENDPOINT_XFER_BULK, .wMaxPacketSize = 64},
};

constexpr USBDescIface serial_iface[] = {{
    .bInterfaceNumber = 0,
    .bNumEndpoints = 2,
    .bInterfaceClass = 0xff,
    .bInterfaceSubClass = 0xff,
    .bInterfaceProtocol = 0xff,
    .eps = serial_eps,
}};

constexpr USBDescConfig serial_config[] = {{
    .bNumInterfaces = 1,
    .bConfigurationValue = 1,
    .bmAttributes = 0xa0,  // remote wake-up
    .bMaxPower = 50,
    .nif = 1,
    .ifs = serial_iface,
}};

constexpr USBDescDevice serial_device{
    .bcdUSB = 0x0200, .bMaxPacketSize0 = 8, .bNumConfigurations = 1, .confs = serial_config};

// The two devices differ here in product id and product string alone; configuration and endpoints
// are the same.
constexpr USBDescID serial_id(uint16_t product, uint8_t iproduct) {
    return {.idVendor = 0x0403,
            .idProduct = product,
            .bcdDevice = 0x0400,
            .iManufacturer = STR_MANUFACTURER,
            .iProduct = iproduct,
            .iSerialNumber = STR_SERIALNUMBER};
}

constexpr USBDesc desc_serial{
    .id = serial_id(0x6001, STR_PRODUCT_SERIAL), .full = &serial_device, .str = serial_strings};
constexpr USBDesc desc_braille{
    .id = serial_id(0xfe72, STR_PRODUCT_BRAILLE), .full = &serial_device, .str = serial_strings};

// ---- Behaviour ----

void usb_serial_set_flow_control(USBSerialState* s, uint8_t flow_control) {
    // Stored only: the character device is not told.
    s->flow_control = flow_control;
    trace_usb_serial_set_flow_control(s->addr, flow_control);
}

// Drops the watch and the resume offset together. The watch holds a pointer to the state, so it
// must not outlive the device, and a stale offset must not be applied to a later packet.
void usb_serial_forget_out(USBSerialState* s) {
    if (s->out_watch) {
        g_source_remove(s->out_watch);
        s->out_watch = 0;
    }
    s->out_partial = false;
    s->out_sent = 0;
}

// Empties the receive ring and restores the event and flow settings. It leaves the line parameters
// and a waiting OUT packet alone, because the vendor reset also comes here and does not end the
// controller's transfers.
void usb_serial_reset(USBSerialState* s) {
    s->event_chr = 0x0d;
    s->event_trigger = 0;
    s->recv_ptr = 0;
    s->recv_used = 0;
    usb_serial_set_flow_control(s, 0);
}

void usb_serial_handle_reset(USBSerialState* s) {
    trace_usb_serial_reset(s->addr);
    // The bus reset ends the controller's transfers, the one that waits for room among them.
    usb_serial_forget_out(s);
    usb_serial_reset(s);
}

uint8_t usb_get_modem_lines(USBSerialState* s) {
    int flags;
    if (zova_chr_fe_ioctl(&s->cs, CHAR_IOCTL_SERIAL_GET_TIOCM, &flags) == -ENOTSUP) {
        // A character device without modem lines is shown as ready: clear to send, data set ready
        // and carrier present, with no ring.
        return FTDI_CTS | FTDI_DSR | FTDI_RLSD;
    }
    uint8_t ret = 0;
    if (flags & CHAR_TIOCM_CTS) {
        ret |= FTDI_CTS;
    }
    if (flags & CHAR_TIOCM_DSR) {
        ret |= FTDI_DSR;
    }
    if (flags & CHAR_TIOCM_RI) {
        ret |= FTDI_RI;
    }
    if (flags & CHAR_TIOCM_CAR) {
        ret |= FTDI_RLSD;
    }
    return ret;
}

// The line speed from the baud divisor, in eighths: 24 MHz / (8 × divisor + fraction).
int usb_serial_baud(int value, int index) {
    // The fraction code has three bits, two from the top of value and the third from bit 0 of
    // index. The table turns it into eighths. Value 0x4138 with index 0 gives divisor 312 and code
    // 1, which is 4 eighths: 24000000 / 2500 = 9600 baud.
    static constexpr int subdivisors8[8] = {0, 4, 2, 1, 3, 5, 6, 7};
    int divisor = value & 0x3fff;
    int subdivisor8 = subdivisors8[((value & 0xc000) >> 14) | ((index & 1) << 2)];
    // Divisors 1 and 0 without a fraction are special: 1 means 12 eighths, 2000000 baud, and 0
    // means 8 eighths, 3000000 baud. The order of the two tests matters, as the 1 stored by the
    // second would otherwise be taken for the first case. The second also keeps the division from
    // being by zero.
    if (divisor == 1 && subdivisor8 == 0) {
        subdivisor8 = 4;
    }
    if (divisor == 0 && subdivisor8 == 0) {
        divisor = 1;
    }
    return 24000000 / (divisor * 8 + subdivisor8);
}

bool usb_serial_set_data(USBSerialState* s, int value) {
    const int data_bits = value & 0xff;
    // An unsupported number of data bits falls back to 8 and the request goes on, while
    // unsupported parity or stop bits return false and the caller stalls the request.
    if (data_bits == 7 || data_bits == 8) {
        s->params.data_bits = data_bits;
    } else {
        trace_usb_serial_unsupported_data_bits(s->addr, data_bits);
        s->params.data_bits = 8;
    }
    switch (value & FTDI_PARITY_MASK) {
    case 0: s->params.parity = 'N'; break;
    case 1 << FTDI_PARITY_MASK_SHIFT: s->params.parity = 'O'; break;
    case 2 << FTDI_PARITY_MASK_SHIFT: s->params.parity = 'E'; break;
    default: trace_usb_serial_unsupported_parity(s->addr, value & FTDI_PARITY_MASK); return false;
    }
    switch (value & FTDI_STOP_MASK) {
    case 0: s->params.stop_bits = 1; break;
    case 0x1000: s->params.stop_bits = 2; break;
    default: trace_usb_serial_unsupported_stopbits(s->addr, value & FTDI_STOP_MASK); return false;
    }
    trace_usb_serial_set_data(s->addr, s->params.parity, s->params.data_bits, s->params.stop_bits);
    zova_chr_fe_ioctl(&s->cs, CHAR_IOCTL_SERIAL_SET_PARAMS, &s->params);
    return true;
}

void usb_serial_handle_control(USBSerialState* s, USBPacket* p, int request, int value, int index, int length,
                               uint8_t* data) {
    trace_usb_serial_handle_control(s->addr, request, value);
    // Standard requests are answered from the descriptors first. A negative result means that the
    // request was not handled there, and it is tried as a vendor request below.
    if (usb_desc_handle_control(s, p, request, value, index, length, data) >= 0) {
        return;
    }
    switch (request) {
    // Accepted with nothing more to do here; without this case it would end in the stall at the
    // bottom.
    case EndpointOutRequest | USB_REQ_CLEAR_FEATURE: return;
    case FTDI_RESET:
        switch (value) {
        case FTDI_RESET_SIO: usb_serial_reset(s); break;
        case FTDI_RESET_RX:
            s->recv_ptr = 0;
            s->recv_used = 0;
            break;
        default: break;  // The transmit side has nothing buffered.
        }
        return;
    case FTDI_SET_MDM_CTRL: {
        int flags;
        if (zova_chr_fe_ioctl(&s->cs, CHAR_IOCTL_SERIAL_GET_TIOCM, &flags) == -ENOTSUP) {
            // A device that cannot report its lines gets the last value set here as the starting
            // point, so that a request that changes DTR alone does not lose RTS.
            flags = s->modem_lines;
        }
        if (value & FTDI_SET_RTS) {
            flags = (value & FTDI_RTS) ? flags | CHAR_TIOCM_RTS : flags & ~CHAR_TIOCM_RTS;
        }
        if (value & FTDI_SET_DTR) {
            flags = (value & FTDI_DTR) ? flags | CHAR_TIOCM_DTR : flags & ~CHAR_TIOCM_DTR;
        }
        s->modem_lines = flags;
        zova_chr_fe_ioctl(&s->cs, CHAR_IOCTL_SERIAL_SET_TIOCM, &flags);
        return;
    }
    case FTDI_SET_FLOW_CTRL:
        usb_serial_set_flow_control(s, uint8_t(index >> 8));
        // Bit 10 of index is bit 2 of the mode byte stored above. The characters come in value,
        // XON in the low byte and XOFF in the high byte: 0x1311 gives XON 0x11 and XOFF 0x13.
        if (index & 0x400) {  // XON/XOFF
            s->xon = uint8_t(value);
            s->xoff = uint8_t(value >> 8);
            trace_usb_serial_set_xonxoff(s->addr, s->xon, s->xoff);
        }
        return;
    case FTDI_SET_BAUD:
        s->params.speed = usb_serial_baud(value, index);
        trace_usb_serial_set_baud(s->addr, s->params.speed);
        zova_chr_fe_ioctl(&s->cs, CHAR_IOCTL_SERIAL_SET_PARAMS, &s->params);
        return;
    case FTDI_SET_DATA:
        if (!usb_serial_set_data(s, value)) {
            // Leaves the switch for the trace and stall below, unlike the cases that return.
            break;
        }
        return;
    case FTDI_GET_MDM_ST:
        data[0] = usb_get_modem_lines(s) | 1;
        // The transmitter is reported empty, since the device keeps no outgoing bytes of its own.
        data[1] = FTDI_THRE | FTDI_TEMT;
        p->actual_length = 2;
        return;
    case FTDI_SET_EVENT_CHR: s->event_chr = uint8_t(value); return;
    case FTDI_SET_ERROR_CHR: s->error_chr = uint8_t(value); return;
    case FTDI_SET_LATENCY: s->latency = value; return;
    case FTDI_GET_LATENCY:
        data[0] = uint8_t(s->latency);
        p->actual_length = 1;
        return;
    default: break;
    }
    trace_usb_serial_unsupported_control(s->addr, request, value);
    p->status = USB_RET_STALL;
}

void usb_serial_token_in(USBSerialState* s, USBPacket* p) {
    size_t len = p->iov.size;
    // Two status bytes and at least one data byte must fit, or the packet is NAKed and the ring
    // stays untouched.
    if (len <= 2) {
        p->status = USB_RET_NAK;
        return;
    }
    uint8_t header[2];
    header[0] = usb_get_modem_lines(s) | 1;
    // A break is reported on its own.
    if (s->event_trigger & FTDI_BI) {
        s->event_trigger &= ~FTDI_BI;
        header[1] = FTDI_BI;
        usb_packet_copy(p, header, 2);
        return;
    }
    header[1] = 0;
    // With no data the packet is NAKed rather than answered with bare status bytes, so a change of
    // the modem lines alone does not complete a transfer.
    if (!s->recv_used) {
        p->status = USB_RET_NAK;
        return;
    }
    // One transfer can carry several slices. With 100 bytes held and a 512-byte packet, the first
    // slice takes 62 bytes and the second the other 38, so 104 bytes are sent including the status
    // bytes.
    while (s->recv_used && len > 2) {
        const size_t slice = std::min<size_t>(len, 64) - 2;
        size_t chunk = std::min<size_t>(slice, s->recv_used);
        usb_packet_copy(p, header, 2);
        // The chunk may wrap round the end of the ring. With recv_ptr at 480 and a chunk of 62, 16
        // bytes come from the end and 46 from the start, and recv_ptr becomes 46.
        const size_t first = std::min<size_t>(chunk, size_t(RECV_BUF - s->recv_ptr));
        usb_packet_copy(p, s->recv_buf + s->recv_ptr, first);
        if (chunk > first) {
            usb_packet_copy(p, s->recv_buf, chunk - first);
        }
        s->recv_used = uint16_t(s->recv_used - chunk);
        s->recv_ptr = uint16_t((s->recv_ptr + chunk) % RECV_BUF);
        len -= chunk + 2;
    }
}

gboolean usb_serial_out_room(void*, GIOCondition, USBSerialState* s) {
    // GLib removes the source when this returns G_SOURCE_REMOVE, so the id is cleared first;
    // otherwise usb_serial_forget_out would remove a source that no longer exists. Clearing it
    // also lets the retried packet through.
    s->out_watch = 0;
    if (s->attached) {
        usb_wakeup(usb_ep_get(s, USB_TOKEN_OUT, 2), 0);
    }
    return G_SOURCE_REMOVE;
}

/// Writes the packet from `from` on, as far as the character device takes it now; returns where it stopped.
size_t usb_serial_write_from(USBSerialState* s, USBPacket* p, size_t from) {
    size_t at = 0;
    for (const iovec& element : p->iov.elements()) {
        const auto* bytes = static_cast<const uint8_t*>(element.iov_base);
        // Skips what an earlier attempt sent. With elements of 16 and 48 bytes and from at 20, the
        // first element counts as done and the second starts at its byte 4.
        size_t done = at + element.iov_len <= from ? element.iov_len : from > at ? from - at : 0;
        while (done < element.iov_len) {
            const int written = zova_chr_fe_write(&s->cs, bytes + done, int(element.iov_len - done));
            if (written > 0) {
                done += size_t(written);
                continue;
            }
            if (written < 0 && errno == EAGAIN) {
                return at + done;
            }
            // Without a device, or with one that has gone, the bytes go nowhere, as the line's would.
            done = element.iov_len;
        }
        at += element.iov_len;
    }
    return at;
}

void usb_serial_handle_out(USBSerialState* s, USBPacket* p) {
    if (zova_chr_fe_write_is_replayed(&s->cs)) {
        // Under record and replay the bytes go at once, so that the log has them at this instruction.
        for (const iovec& element : p->iov.elements()) {
            zova_chr_fe_write_all(&s->cs, static_cast<const uint8_t*>(element.iov_base), int(element.iov_len));
        }
        p->actual_length = int(p->iov.size);
        return;
    }
    if (s->out_watch) {
        p->status = USB_RET_NAK;
        return;
    }
    // Another packet than the one that waited: that one was given up, and what it sent stays sent.
    const size_t from = s->out_partial && s->out_id == p->id && s->out_sent < p->iov.size ? s->out_sent : 0;
    const size_t sent = usb_serial_write_from(s, p, from);
    if (sent < p->iov.size) {
        // A hang-up ends the wait as well as room does. The retry then writes again, and an error
        // other than EAGAIN discards the rest so that the packet can complete.
        s->out_watch = zova_chr_fe_add_watch(&s->cs, GIOCondition(G_IO_OUT | G_IO_HUP), hook<usb_serial_out_room>, s);
        if (s->out_watch) {
            s->out_partial = true;
            s->out_id = p->id;
            // Counted from the start of the packet, not from this attempt, because
            // usb_serial_write_from returns an absolute position.
            s->out_sent = sent;
            p->status = USB_RET_NAK;
            return;
        }
        // A device that cannot say when it has room is waited for here.
        for (size_t at = 0; const iovec& element : p->iov.elements()) {
            const size_t skip = std::min(element.iov_len, sent > at ? sent - at : 0);
            zova_chr_fe_write_all(&s->cs, static_cast<const uint8_t*>(element.iov_base) + skip,
                                  int(element.iov_len - skip));
            at += element.iov_len;
        }
    }
    s->out_partial = false;
    s->out_sent = 0;
    // The whole packet is reported as taken, including bytes discarded for want of a device.
    p->actual_length = int(p->iov.size);
}

void usb_serial_handle_data(USBSerialState* s, USBPacket* p) {
    const uint8_t devep = p->ep->nr;
    switch (p->pid) {
    case USB_TOKEN_OUT:
        if (devep != 2) {
            break;
        }
        usb_serial_handle_out(s, p);
        return;
    case USB_TOKEN_IN:
        if (devep != 1) {
            break;
        }
        usb_serial_token_in(s, p);
        return;
    default: trace_usb_serial_bad_token(s->addr); break;
    }
    p->status = USB_RET_STALL;
}

// The free space is the flow control towards the character device: a full ring returns 0, and so
// does a detached device, whose data no guest could fetch.
int usb_serial_can_read(USBSerialState* s) {
    if (!s->attached) {
        return 0;
    }
    return RECV_BUF - s->recv_used;
}

void usb_serial_read(USBSerialState* s, const uint8_t* buf, int size) {
    size = std::min(size, RECV_BUF - int(s->recv_used));
    // The first free byte, wrapped: recv_ptr 490 with 10 bytes held gives 500 % 496 = 4.
    int start = (s->recv_ptr + s->recv_used) % RECV_BUF;
    for (int i = 0; i < size; i++) {
        s->recv_buf[start] = buf[i];
        start = (start + 1) % RECV_BUF;
    }
    s->recv_used = uint16_t(s->recv_used + size);
    usb_wakeup(s->intr, 0);
}

void usb_serial_event(USBSerialState* s, CharEvent event) {
    switch (event) {
    case CHAR_EVENT_BREAK: s->event_trigger |= FTDI_BI; break;
    case CHAR_EVENT_OPENED:
        // An always-plugged device ignores open and close. The attached test keeps a repeated
        // event from attaching or detaching twice.
        if (!s->always_plugged && !s->attached) {
            usb_device_attach(s, &error_abort);
        }
        break;
    case CHAR_EVENT_CLOSED:
        if (!s->always_plugged && s->attached) {
            // Done before the detach, so that no watch or offset is carried over to the next time
            // the device is plugged in.
            usb_serial_forget_out(s);
            usb_device_detach(s);
        }
        break;
    default: break;
    }
}

void usb_serial_realize(USBSerialState* s, Error** errp) {
    usb_desc_create_serial(s);
    usb_desc_init(s);
    // Turns off automatic attachment, since this code ties it to the state of the character
    // device.
    s->auto_attach = 0;
    if (!zova_chr_fe_backend_connected(&s->cs)) {
        error_set_msg(errp, "Property chardev is required");
        return;
    }
    LocalError err;
    // Asked beforehand so that a failure reaches the caller through errp; the attach calls
    // themselves pass error_abort.
    usb_check_attach(s, err.out());
    if (err) {
        err.forward(errp);
        return;
    }
    zova_chr_fe_set_handlers(&s->cs, {usb_serial_can_read, s}, {usb_serial_read, s}, {usb_serial_event, s}, nullptr,
                             nullptr, true);
    usb_serial_handle_reset(s);
    // An open event may already have attached the device after the handlers were set, hence the
    // test of attached.
    if ((s->always_plugged || zova_chr_fe_backend_open(&s->cs)) && !s->attached) {
        usb_device_attach(s, &error_abort);
    }
    s->intr = usb_ep_get(s, USB_TOKEN_IN, 1);
}

// A pending watch would otherwise call back with a pointer to a device that is gone.
void usb_serial_unrealize(USBSerialState* s) { usb_serial_forget_out(s); }

USBDevice* usb_braille_init() {
    Chardev* cdrv = zova_chr_new("braille", "braille", nullptr);
    // Without a braille character device no USB device is created, and the caller gets null.
    if (!cdrv) {
        return nullptr;
    }
    Device* dev = zdev_new("usb-braille");
    zdev_prop_set_chr(dev, "chardev", cdrv);
    return USB_DEVICE(dev);
}

// ---- Tables and types ----

constexpr VMStateDescription vmstate_usb_serial{.name = "usb-serial", .unmigratable = true};

constexpr Property serial_properties[] = {
    PROPERTY(USBSerialState, cs, "chardev"),
    PROPERTY(USBSerialState, always_plugged, "always-plugged", false),
};

// There is no always-plugged property here, so the flag keeps its default of false and the braille
// device follows its character device.
constexpr Property braille_properties[] = {PROPERTY(USBSerialState, cs, "chardev")};

// The behaviour common to both devices. The derived class initialisers add the product name,
// descriptors and properties.
void usb_serial_dev_class_init(USBDeviceClass* uc) {
    uc->realize = hook<usb_serial_realize>;
    uc->unrealize = hook<usb_serial_unrealize>;
    uc->on_reset = hook<usb_serial_handle_reset>;
    uc->control_request = hook<usb_serial_handle_control>;
    uc->data_transfer = hook<usb_serial_handle_data>;
    uc->vmsd = &vmstate_usb_serial;
    uc->categories |= DEVICE_CATEGORY_INPUT;
}

void usb_serial_class_init(USBDeviceClass* uc) {
    uc->product_name = "ZOVA USB Serial";
    uc->descriptors = &desc_serial;
    device_class_set_props(uc, serial_properties);
}

void usb_braille_class_init(USBDeviceClass* uc) {
    uc->product_name = "ZOVA USB Braille";
    uc->descriptors = &desc_braille;
    device_class_set_props(uc, braille_properties);
}

// Abstract, so it cannot be created itself. It carries the state type, which the two concrete
// types below inherit without naming one.
const TypeRegistration<USBSerialState> usb_serial_dev_type{{
    .name = "usb-serial-dev",
    .parent = TYPE_USB_DEVICE,
    .abstract = true,
    .class_init = hook<usb_serial_dev_class_init>,
}};

const TypeRegistration<> usb_serial_type{{
    .name = "usb-serial",
    .parent = "usb-serial-dev",
    .class_init = hook<usb_serial_class_init>,
}};

const TypeRegistration<> usb_braille_type{{
    .name = "usb-braille",
    .parent = "usb-serial-dev",
    .class_init = hook<usb_braille_class_init>,
}};

// Maps the legacy name "braille" to usb_braille_init, which creates the character device as well
// as the USB device.
const TypeFamilyRegistration usb_serial_legacy_names{
    [] { usb_legacy_register("usb-braille", "braille", usb_braille_init); }};

}  // namespace
}  // namespace zova
