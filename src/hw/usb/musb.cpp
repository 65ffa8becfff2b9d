// The MUSB controller core in host role: registers, sixteen endpoints with FIFO windows in a 32 KiB FIFO RAM, one
// root port, and the packets that a FIFO loaded and marked ready becomes. A bus wrapper creates it and maps it.

#include "hw/usb/musb.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/async/clock.h"
#include "base/async/timer.h"
#include "base/util/bitfield.h"
#include "hw/usb/usb.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/register_map.h"

namespace zova {

// Emulates a USB host controller whose guest loads and drains endpoint FIFOs through registers and
// starts transfers with control bits. A control write reaches musb_tx_rdy or musb_rx_req, then
// musb_packet, which lets the device work directly on the FIFO RAM. Results come back through
// musb_schedule_cb, at once or later from the port, and it runs the endpoint's completion directly
// or from a timer. The completion sets status bits and raises the interrupt. In the two-element
// arrays index 0 is TX and 1 is RX. musb_reset must run before any register access, since it sets
// the back pointers these steps follow.
struct MUSBEndpoint;

// The USB packet is embedded so that musb_schedule_cb can get from the USBPacket the port hands it
// back to the endpoint and direction.
struct MUSBPacket {
    USBPacket p;
    MUSBEndpoint* ep = nullptr;
    int dir = 0;
};

// Endpoint 0 shares the TX half of its address, type, interval and FIFO window between both
// directions, but keeps a packet, status and timer for each.
struct MUSBEndpoint {
    uint16_t faddr[2] = {};
    uint8_t haddr[2] = {};
    uint8_t hport[2] = {};
    uint16_t csr[2] = {};
    uint16_t maxp[2] = {};
    uint16_t rxcount = 0;
    uint8_t type[2] = {};
    uint8_t interval[2] = {};
    uint8_t config = 0;
    uint8_t fifosize = 0;
    // Delay before a NAK is reported, in units of 125 microseconds.
    int timeout[2] = {};
    int buf[2] = {};  ///< FIFO windows, as offsets in the FIFO RAM.
    // Bytes moved by the guest since fifostart last changed; the next byte goes to or comes from
    // buf + fifostart + fifolen.
    int fifolen[2] = {};
    int fifostart[2] = {};
    int fifoaddr[2] = {};
    MUSBPacket packet[2];
    // Zero or more is a byte count, negative is a USB_RET code.
    int status[2] = {};
    // Length set by musb_set_size, or 0 to use the FIFO's fill level. musb_tx_rdy uses the TX
    // value once and clears it.
    int ext_size[2] = {};
    int epnum = 0;
    bool interrupt[2] = {};
    MUSBState* musb = nullptr;
    void (*delayed_cb[2])(MUSBPacket* packet) = {};
    // Created when a completion is first delayed, so null on an endpoint that has needed no delay.
    std::unique_ptr<Timer> intv_timer[2];
};

// The controller keeps three sets of pending flags: intr for core events, with a line for each
// bit, and tx_intr and rx_intr with a bit for each endpoint, where a whole set shares one line.
struct MUSBState {
    IRQ* irqs[MUSB_LINES] = {};
    USBBus bus;
    USBPort port;
    int idx = 0;
    uint8_t devctl = 0;
    uint8_t power = 0;
    uint8_t faddr = 0;
    uint8_t intr = 0;
    uint8_t mask = 0;
    uint16_t tx_intr = 0;
    uint16_t tx_mask = 0;
    uint16_t rx_intr = 0;
    uint16_t rx_mask = 0;
    int session = 0;
    uint8_t buf[0x8000] = {};
    MUSBEndpoint ep[16];
};

namespace {

// Has to equal the size of MUSBState::buf, as the bounds checks on the FIFO use this constant.
constexpr int FIFO_RAM = 0x8000;
// Bytes the guest can move in one load. Further bytes are dropped, or read as 0, until fifolen
// goes back to 0.
constexpr int FIFO_LIMIT = 64;

// Power
constexpr uint8_t POWER_HS_MODE = 0x10;
constexpr uint8_t POWER_RESET = 0x08;
constexpr uint8_t POWER_HS_ENABLE = 0x20;

// CSR0
constexpr uint16_t CSR0_RXPKTRDY = 0x0001;
constexpr uint16_t CSR0_TXPKTRDY = 0x0002;
constexpr uint16_t CSR0_RXSTALL = 0x0004;
constexpr uint16_t CSR0_SETUPPKT = 0x0008;
constexpr uint16_t CSR0_ERROR = 0x0010;
constexpr uint16_t CSR0_REQPKT = 0x0020;
constexpr uint16_t CSR0_NAKTIMEOUT = 0x0080;
constexpr uint16_t CSR0_FLUSHFIFO = 0x0100;
constexpr uint16_t CSR0_DATATOGGLE_BIT = 0x0800;

// TX control/status
constexpr uint16_t TXCSR_TXPKTRDY = 0x0001;
constexpr uint16_t TXCSR_FIFONOTEMPTY = 0x0002;
constexpr uint16_t TXCSR_ERROR = 0x0004;
constexpr uint16_t TXCSR_FLUSHFIFO = 0x0008;
constexpr uint16_t TXCSR_RXSTALL = 0x0020;
constexpr uint16_t TXCSR_NAKTIMEOUT = 0x0080;

// RX control/status
constexpr uint16_t RXCSR_RXPKTRDY = 0x0001;
constexpr uint16_t RXCSR_FIFOFULL = 0x0002;
constexpr uint16_t RXCSR_ERROR = 0x0004;
constexpr uint16_t RXCSR_DATAERROR = 0x0008;
constexpr uint16_t RXCSR_FLUSHFIFO = 0x0010;
constexpr uint16_t RXCSR_REQPKT = 0x0020;
constexpr uint16_t RXCSR_RXSTALL = 0x0040;
constexpr uint16_t RXCSR_AUTOREQ = 0x4000;
constexpr uint16_t RXCSR_AUTOCLEAR = 0x8000;

// Doesn't look at the interrupt mask: callers test s->mask before they raise a line. Flag and line
// change together, so that musb_intrusb_read can lower exactly what it reports.
void musb_intr_set(MUSBState* s, int line, int level) {
    if (!level) {
        s->intr &= uint8_t(~(1 << line));
        zova_set_irq(s->irqs[line], 0);
        return;
    }
    s->intr |= uint8_t(1 << line);
    zova_set_irq(s->irqs[line], 1);
}

// The line is shared by the endpoints, so it falls when the last flag goes. The mask is applied
// while raising: an event of a masked endpoint leaves no flag behind, and setting the mask bit
// later doesn't bring it up.
void musb_tx_intr_set(MUSBState* s, int line, int level) {
    if (!level) {
        s->tx_intr &= uint16_t(~(1 << line));
        if (!s->tx_intr) {
            zova_set_irq(s->irqs[MUSB_IRQ_TX], 0);
        }
        return;
    }
    if (s->tx_mask & (1 << line)) {
        s->tx_intr |= uint16_t(1 << line);
        zova_set_irq(s->irqs[MUSB_IRQ_TX], 1);
    }
}

void musb_rx_intr_set(MUSBState* s, int line, int level) {
    // Endpoint 0 interrupts as a TX endpoint in both directions.
    if (line == 0) {
        // As a result bit 0 of rx_intr stays clear, which musb_core_intr_get relies on.
        musb_tx_intr_set(s, line, level);
        return;
    }
    if (!level) {
        s->rx_intr &= uint16_t(~(1 << line));
        if (!s->rx_intr) {
            zova_set_irq(s->irqs[MUSB_IRQ_RX], 0);
        }
        return;
    }
    if (s->rx_mask & (1 << line)) {
        s->rx_intr |= uint16_t(1 << line);
        zova_set_irq(s->irqs[MUSB_IRQ_RX], 1);
    }
}

// Acts on a change of "a device is there and a session is on", so repeating the same state raises
// nothing. The caller passes the state from before its own change: musb_attach gives no device,
// musb_devctl_written the old session bit.
void musb_session_update(MUSBState* s, bool prev_dev, int prev_sess) {
    const bool detect_prev = prev_dev && prev_sess;
    const bool detect = s->port.dev && s->session;
    if (detect && !detect_prev) {
        if (s->mask & (1 << MUSB_IRQ_CONNECT)) {
            musb_intr_set(s, MUSB_IRQ_CONNECT, 1);
        }
        // Set from the inside; a guest write to DEVCTL changes the session bit alone. Low speed
        // shows as 0x20, other speeds as 0x40.
        s->devctl |= s->port.dev->speed == USB_SPEED_LOW ? 0x20 : 0x40;
        s->devctl &= uint8_t(~0x80);  // A-device
        s->devctl |= 0x1c;            // VBUS valid
        zova_set_irq(s->irqs[MUSB_LINE_VBUS], 1);
    } else if (!detect && detect_prev) {
        s->devctl &= uint8_t(~0x18);
        zova_set_irq(s->irqs[MUSB_LINE_VBUS], 0);
    }
}

// Stops a delayed completion, so its callback doesn't run for a transfer the guest has since
// reprogrammed. Does nothing when no timer was ever made.
void musb_cancel_timer(MUSBEndpoint* ep, int dir) {
    if (ep->intv_timer[dir]) {
        timer_cancel(ep->intv_timer[dir].get());
    }
}

// Timer end of musb_schedule_cb: the result already lies in ep->status, and the completion picks
// it up from there.
void musb_cb_tick(MUSBPacket* p) {
    MUSBEndpoint* ep = p->ep;
    if (ep->delayed_cb[p->dir]) {
        ep->delayed_cb[p->dir](p);
    }
}

// Declared ahead because the calls form a circle: musb_packet calls it, it runs the completion,
// and musb_rx_packet_complete may call musb_packet again.
void musb_schedule_cb(USBPort*, USBPacket* packey);

/// The byte window of an endpoint direction from `start`, clamped to the FIFO RAM.
uint8_t* musb_window(MUSBState* s, int offset, int* len) {
    // An offset at the very end gives a length of 0, not a pointer past the array. For example,
    // offset 2040 with length 32768 is cut to 30728 bytes.
    offset = std::clamp(offset, 0, FIFO_RAM);
    *len = std::clamp(*len, 0, FIFO_RAM - offset);
    return s->buf + offset;
}

/// Hands a packet to the device behind the port; false when it goes nowhere: no device answers at the address, or
/// a SETUP is aimed at an endpoint other than the control one.
bool musb_packet(MUSBState* s, MUSBEndpoint* ep, int epnum, int pid, int len, void (*cb)(MUSBPacket*), int dir) {
    // Endpoint 0 has one set of type, address, interval and window registers, the TX ones, so an
    // IN on it reads index 0 while its results still go to dir.
    const int i = epnum ? dir : 0;
    // Bits 4 and 5 of the type register hold the transfer type, and 3 is interrupt. Endpoint 0 is
    // the control endpoint and doesn't count as one whatever the register says.
    ep->interrupt[dir] = epnum && ((ep->type[i] >> 4) & 3) == 3;
    // Interval units of a millisecond become eighths: an interval of 10 gives 80, which is 10 ms
    // at 125 microseconds each.
    ep->timeout[dir] = ep->interval[i] * 8;
    ep->delayed_cb[dir] = cb;
    MUSBPacket* packet = &ep->packet[dir];
    // A packet still with the device is not set up again.
    if (usb_packet_is_inflight(&packet->p)) {
        return true;
    }
    USBDevice* dev = usb_find_device(&s->port, uint8_t(ep->faddr[i] & 0xff));
    const int endpoint = ep->type[i] & 0xf;
    if (!dev || (pid == USB_TOKEN_SETUP && endpoint != 0)) {
        return false;
    }
    USBEndpoint* uep = usb_ep_get(dev, pid, endpoint);
    // Packs token, endpoint and device address into separate bit ranges: an IN token (0x69) to
    // endpoint 1 of device 2 gives 0x20169.
    const uint64_t id = uint64_t(pid) | uint64_t(endpoint) << 8 | uint64_t(dev->addr) << 16;
    usb_packet_setup(&packet->p, pid, uep, 0, id, false, true);
    uint8_t* data = musb_window(s, ep->buf[i], &len);
    // The buffer is the FIFO RAM itself, with no copy in between: the device reads OUT data from
    // it and puts IN data where musb_read_fifo looks. The clamped length keeps the device inside
    // the array.
    usb_packet_add_buffer(&packet->p, data, size_t(len));
    usb_handle_packet(dev, &packet->p);
    if (packet->p.status == USB_RET_ASYNC) {
        usb_dev_call_endpoint_flush(dev, uep);
        // A value that isn't negative marks the result as still open, so musb_schedule_cb fills in
        // the real one when the port reports completion.
        ep->status[dir] = len;
        return true;
    }
    // A packet finished on the spot takes the same road as a late one, so NAK delays and
    // interrupts work alike for both.
    ep->status[dir] = packet->p.status == USB_RET_SUCCESS ? packet->p.actual_length : packet->p.status;
    musb_schedule_cb(&s->port, &packet->p);
    return true;
}

// Ends an OUT or SETUP: the FIFO counts as empty again, old status bits go, and the result turns
// into CSR bits. Stall and NAK set the status to 0 once handled, so that the later test for a
// negative value doesn't add the error bit to them.
void musb_tx_packet_complete(MUSBPacket* packey) {
    MUSBEndpoint* ep = packey->ep;
    MUSBState* s = ep->musb;
    const int epnum = ep->epnum;
    ep->fifostart[0] = 0;
    ep->fifolen[0] = 0;
    if (epnum) {
        ep->csr[0] &= 0xff58;  // bits 3, 4, 6 and 8-15
    } else {
        ep->csr[0] &= uint16_t(~(CSR0_TXPKTRDY | CSR0_RXSTALL | CSR0_ERROR | CSR0_NAKTIMEOUT | CSR0_DATATOGGLE_BIT));
    }
    if (ep->status[0] == USB_RET_STALL) {
        ep->status[0] = 0;
        ep->csr[0] |= epnum ? TXCSR_RXSTALL : CSR0_RXSTALL;
    }
    if (ep->status[0] == USB_RET_NAK) {
        ep->status[0] = 0;
        if (ep->interrupt[0]) {
            return;
        }
        ep->csr[0] |= epnum ? TXCSR_NAKTIMEOUT : CSR0_NAKTIMEOUT;
    }
    if (ep->status[0] < 0) {
        // Babble has a core interrupt of its own, raised if enabled, in addition to the endpoint's
        // error bit and interrupt.
        if (ep->status[0] == USB_RET_BABBLE && (s->mask & (1 << MUSB_IRQ_RESET_BABBLE))) {
            musb_intr_set(s, MUSB_IRQ_RESET_BABBLE, 1);
        }
        ep->csr[0] |= epnum ? TXCSR_ERROR : CSR0_ERROR;
    }
    // Reached on success as well as on errors; the guest tells them apart by the CSR.
    musb_tx_intr_set(s, epnum, 1);
}

// Ends an IN. The outcome goes into the RX status, and for endpoint 0 into csr[0] too, since CSR0
// is the register its guest driver reads for both directions.
void musb_rx_packet_complete(MUSBPacket* packey) {
    MUSBEndpoint* ep = packey->ep;
    MUSBState* s = ep->musb;
    const int epnum = ep->epnum;
    // Reading starts over at the head of the window, where the device has put the new data.
    ep->fifostart[1] = 0;
    ep->fifolen[1] = 0;
    ep->csr[1] &= uint16_t(~(RXCSR_ERROR | RXCSR_DATAERROR | RXCSR_REQPKT | RXCSR_RXSTALL));
    if (!epnum) {
        ep->csr[0] &= uint16_t(~(CSR0_RXSTALL | CSR0_ERROR | CSR0_REQPKT | CSR0_NAKTIMEOUT | CSR0_DATATOGGLE_BIT));
    }
    if (ep->status[1] == USB_RET_STALL) {
        ep->status[1] = 0;
        ep->csr[1] |= RXCSR_RXSTALL;
        if (!epnum) {
            ep->csr[0] |= CSR0_RXSTALL;
        }
    } else if (ep->status[1] == USB_RET_NAK) {
        ep->status[1] = 0;
        // An interrupt transfer is polled again.
        if (ep->interrupt[1]) {
            // The buffer size of the packet just finished is the length asked for the first time,
            // so the repeat asks for the same amount. Returning here keeps the poll from showing
            // as an interrupt.
            musb_packet(s, ep, epnum, USB_TOKEN_IN, int(packey->p.iov.size), musb_rx_packet_complete, 1);
            return;
        }
        // On the RX side a NAK timeout is reported in the data error bit; CSR0 has a bit of its
        // own for it.
        ep->csr[1] |= RXCSR_DATAERROR;
        if (!epnum) {
            ep->csr[0] |= CSR0_NAKTIMEOUT;
        }
    } else if (ep->status[1] < 0) {
        if (ep->status[1] == USB_RET_BABBLE) {
            if (s->mask & (1 << MUSB_IRQ_RESET_BABBLE)) {
                musb_intr_set(s, MUSB_IRQ_RESET_BABBLE, 1);
            }
            // Babble is reported by the core interrupt alone, without an RX interrupt.
            return;
        }
        ep->csr[1] |= RXCSR_ERROR;
        if (!epnum) {
            ep->csr[0] |= CSR0_ERROR;
        }
    } else if (!(ep->csr[1] & (RXCSR_RXSTALL | RXCSR_DATAERROR))) {
        ep->csr[1] |= RXCSR_FIFOFULL | RXCSR_RXPKTRDY;
        if (!epnum) {
            ep->csr[0] |= CSR0_RXPKTRDY;
        }
        // The count the guest reads to know how many bytes to take from the FIFO. A zero-length
        // packet gives 0 with RXPKTRDY still set.
        ep->rxcount = uint16_t(ep->status[1]);
    }
    musb_rx_intr_set(s, epnum, 1);
}

// Common end of a packet, called by musb_packet for immediate results and by the port for late
// ones. It settles the status first, then decides whether the completion runs now or after a
// delay.
void musb_schedule_cb(USBPort*, USBPacket* packey) {
    // Steps back from the embedded member to its MUSBPacket. This holds because the packets on
    // this port come from MUSBEndpoint::packet.
    auto* p = reinterpret_cast<MUSBPacket*>(reinterpret_cast<char*>(packey) - offsetof(MUSBPacket, p));
    MUSBEndpoint* ep = p->ep;
    const int dir = p->dir;
    if (packey->status == USB_RET_REMOVE_FROM_QUEUE) {
        // Queued behind a packet that halted the device's endpoint: it leaves the queue, and the guest sees the
        // stall that the halted endpoint answers.
        if (usb_packet_is_inflight(packey)) {
            usb_cancel_packet(packey);
        }
        // The completion is run straight away, without the interrupt delay below.
        ep->status[dir] = USB_RET_STALL;
        ep->delayed_cb[dir](p);
        return;
    }
    // A completion that came later carries its own result.
    if (ep->status[dir] >= 0 && packey->status != USB_RET_ASYNC) {
        // A negative status was stored by musb_packet and stays as it is. Otherwise the packet's
        // own result replaces the placeholder length of an asynchronous transfer.
        ep->status[dir] = packey->status == USB_RET_SUCCESS ? packey->actual_length : packey->status;
    }
    // Example: a bulk endpoint with interval 4 has timeout 32, so its NAK is reported after 32 *
    // 125 microseconds, or 4 ms. With interval 0 it is reported at once.
    int timeout = 0;
    if (ep->status[dir] == USB_RET_NAK) {
        timeout = ep->timeout[dir];
    }
    // An interrupt transfer polls once a frame, also where a NAK finds no interval set: it is sent again from its
    // completion, and would otherwise go round for as long as the device NAKs.
    if (!timeout && ep->interrupt[dir]) {
        // Eight units of 125 microseconds are one millisecond. Successful interrupt transfers pass
        // here too, since their timeout is still 0 at this point.
        timeout = 8;
    }
    if (!timeout) {
        ep->delayed_cb[dir](p);
        return;
    }
    if (!ep->intv_timer[dir]) {
        ep->intv_timer[dir] = std::make_unique<Timer>();
        // The timer keeps the pointer to p, which stays valid because the packet is part of the
        // endpoint and the endpoint owns the timer.
        timer_setup(ep->intv_timer[dir].get(), ZovaClockType::Virtual, SCALE_NS, {musb_cb_tick, p});
    }
    timer_arm_ns(ep->intv_timer[dir].get(), zova_clock_now_ns(ZovaClockType::Virtual) + int64_t(timeout) * 125000);
}

// Called when the guest sets TXPKTRDY. The bytes loaded since the last call are added to the
// packet being built, and the packet goes out once it is complete, so large packets can be loaded
// in several FIFO-sized steps.
void musb_tx_rdy(MUSBState* s, int epnum) {
    MUSBEndpoint* ep = &s->ep[epnum];
    // The fill position stays inside the FIFO RAM, also while a packet stays with the device and the guest goes on
    // loading the FIFO: past its end, bytes are dropped.
    ep->fifostart[0] = std::min(ep->fifostart[0] + ep->fifolen[0], FIFO_RAM);
    ep->fifolen[0] = 0;
    int total;
    if (epnum) {
        if (ep->ext_size[0]) {
            total = ep->ext_size[0];
            ep->ext_size[0] = 0;
            if (total > ep->fifostart[0]) {
                return;
            }
        } else {
            total = ep->fifostart[0];
            // The low ten bits are the packet size. With a size of 512, loads of 64 bytes are
            // collected here, and the eighth, at 8 * 64 = 512, sends the packet.
            if (total < (ep->maxp[0] & 0x3ff)) {
                return;
            }
        }
    } else {
        // Endpoint 0 sends whatever is there, including nothing: control transfers use short
        // packets and zero-length status stages.
        total = ep->ext_size[0] ? ep->ext_size[0] : ep->fifostart[0];
        ep->ext_size[0] = 0;
    }
    // The SETUP bit is read from the stored CSR, so musb_csr0_write has to store the new value
    // before it calls this function.
    const int pid = (!epnum && (ep->csr[0] & CSR0_SETUPPKT)) ? USB_TOKEN_SETUP : USB_TOKEN_OUT;
    // A packet that goes nowhere takes its data along: the next one starts from an empty FIFO.
    if (!musb_packet(s, ep, epnum, pid, total, musb_tx_packet_complete, 0)) {
        ep->fifostart[0] = 0;
    }
}

// Called when the guest asks for IN data. It either shows the next part of a packet already in the
// FIFO or sends a new IN token.
void musb_rx_req(MUSBState* s, int epnum) {
    MUSBEndpoint* ep = &s->ep[epnum];
    // The rest of the last packet is delivered from the FIFO first.
    if (ep->status[1] >= 0 && ep->fifostart[1] + ep->rxcount < ep->status[1]) {
        ep->fifostart[1] += ep->rxcount;
        // Restarts the 64-byte allowance of musb_read_fifo for the next part.
        ep->fifolen[1] = 0;
        ep->rxcount = uint16_t(std::min(ep->status[1] - ep->fifostart[1], int(ep->maxp[1])));
        ep->csr[1] &= uint16_t(~(RXCSR_ERROR | RXCSR_DATAERROR | RXCSR_REQPKT | RXCSR_RXSTALL));
        ep->csr[1] |= RXCSR_FIFOFULL | RXCSR_RXPKTRDY;
        if (!epnum) {
            ep->csr[0] &= uint16_t(~(CSR0_RXSTALL | CSR0_ERROR | CSR0_REQPKT | CSR0_NAKTIMEOUT | CSR0_DATATOGGLE_BIT));
            ep->csr[0] |= CSR0_RXPKTRDY;
        }
        musb_rx_intr_set(s, epnum, 1);
        return;
    }
    musb_packet(s, ep, epnum, USB_TOKEN_IN, ep->maxp[1] & 0x3ff, musb_rx_packet_complete, 1);
}

// Takes back the packets the device still holds, which point at its endpoints and would outlive
// it. Both directions of all sixteen endpoints are checked; packets of other devices go on.
void musb_async_cancel_device(MUSBState* s, USBDevice* dev) {
    for (MUSBEndpoint& ep : s->ep) {
        for (MUSBPacket& packet : ep.packet) {
            if (usb_packet_is_inflight(&packet.p) && packet.p.ep && packet.p.ep->dev == dev) {
                usb_cancel_packet(&packet.p);
            }
        }
    }
}

void musb_attach(USBPort* port) {
    MUSBState* s = static_cast<MUSBState*>(port->opaque);
    if (s->mask & (1 << MUSB_IRQ_SESSION_REQUEST)) {
        musb_intr_set(s, MUSB_IRQ_SESSION_REQUEST, 1);
    }
    // The previous state is given as "no device", so an attach during a running session counts as
    // a new connection. Without a session nothing happens until the guest sets the session bit in
    // DEVCTL.
    musb_session_update(s, false, s->session);
}

void musb_detach(USBPort* port) {
    MUSBState* s = static_cast<MUSBState*>(port->opaque);
    // Comes first, while port->dev still names the device whose packets are to be found.
    musb_async_cancel_device(s, port->dev);
    if (s->mask & (1 << MUSB_IRQ_DISCONNECT)) {
        musb_intr_set(s, MUSB_IRQ_DISCONNECT, 1);
    }
    musb_session_update(s, true, s->session);
}

// A device behind a hub went away. The root port keeps its own device, so the session and the
// connect state are left alone.
void musb_child_detach(USBPort* port, USBDevice* child) {
    musb_async_cancel_device(static_cast<MUSBState*>(port->opaque), child);
}

// The port reports late completions to the same function that musb_packet calls for immediate
// ones.
constexpr USBPortOps musb_port_ops{
    .attach = musb_attach,
    .detach = musb_detach,
    .downstream_detach = musb_child_detach,
    .complete = musb_schedule_cb,
};

constexpr USBBusOps musb_bus_ops{};

// ---- FIFO ----

uint8_t musb_read_fifo(MUSBEndpoint* ep) {
    MUSBState* s = ep->musb;
    if (ep->fifolen[1] >= FIFO_LIMIT) {
        return 0;
    }
    // The position moves on before the bounds check below, so reads past the RAM still use up the
    // allowance and return 0.
    const int at = ep->buf[1] + ep->fifostart[1] + ep->fifolen[1]++;
    // One byte taken is enough for the FIFO no longer to be full.
    ep->csr[1] &= uint16_t(~RXCSR_FIFOFULL);
    return at < FIFO_RAM ? s->buf[at] : 0;
}

void musb_write_fifo(MUSBEndpoint* ep, uint8_t value) {
    MUSBState* s = ep->musb;
    if (ep->fifolen[0] >= FIFO_LIMIT) {
        return;
    }
    // Bytes are placed behind those already committed by musb_tx_rdy. Past the end of the RAM the
    // position advances but nothing is stored.
    const int at = ep->buf[0] + ep->fifostart[0] + ep->fifolen[0]++;
    if (at < FIFO_RAM) {
        s->buf[at] = value;
    }
    ep->csr[0] |= TXCSR_FIFONOTEMPTY;
}

// ---- Registers ----
//
// The core decodes each access by its width: a byte and a halfword at one offset may reach different registers,
// and a halfword at an offset without a 16-bit register is the two bytes there. So each block of registers is a
// map of bytes and a map of halfwords whose `halves` is the byte map. The endpoints' registers are maps of their
// own, reached through the indexed window at 0x10, the per-endpoint windows at 0x100 and the target address
// registers at 0x80. Offsets that hold nothing read 0 and ignore writes.

constexpr BitField FADDR_ADDRESS{0, 7};
constexpr BitField INDEX_ENDPOINT{0, 4};
constexpr BitField DEVCTL_SESSION{0};
constexpr uint32_t CSR0_WRITABLE = 0x0f7a;
// Status bits that the guest can clear by writing 0 and cannot set: they stay when they were set
// before and are written as 1.
constexpr uint32_t CSR0_CLEARED_BY_ZERO = CSR0_RXPKTRDY | CSR0_RXSTALL | CSR0_NAKTIMEOUT;
// Together with the next constant this covers the 16 bits without overlap, so each TXCSR bit has
// exactly one behaviour.
constexpr uint32_t TXCSR_WRITABLE = 0xff59;
constexpr uint32_t TXCSR_CLEARED_BY_ZERO = 0x00a6;
// The three RXCSR masks split the register the same way. The bits here, FIFOFULL among them,
// ignore what the guest writes.
constexpr uint32_t RXCSR_KEPT = 0x0102;
constexpr uint32_t RXCSR_CLEARED_BY_ZERO = 0x004d;
constexpr uint32_t RXCSR_WRITABLE = 0xfeb0;

void musb_log_nothing(const char*, hwaddr, bool) {}

// Endpoint registers, as an endpoint's window at 0x100 lays them out.

uint32_t musb_ep_rxcount_low_read(MUSBEndpoint* e, hwaddr, uint32_t) { return e->rxcount & 0xff; }

// A new interval makes the running delay stale, so a pending completion is dropped along with its
// timer.
void musb_ep_tx_interval_written(MUSBEndpoint* e, hwaddr, uint32_t, uint32_t) { musb_cancel_timer(e, 0); }

void musb_ep_rx_interval_written(MUSBEndpoint* e, hwaddr, uint32_t, uint32_t) { musb_cancel_timer(e, 1); }

// Endpoint 0 reads its configuration where the others read their FIFO size.
uint32_t musb_ep_fifosize_read(MUSBEndpoint* e, hwaddr, uint32_t value) { return e->epnum ? value : e->config; }

constexpr RegisterRow<MUSBEndpoint> musb_ep_byte_rows[] = {
    {.offset = 0x08, .name = "RXCOUNT", .post_read = musb_ep_rxcount_low_read},
    {.offset = 0x0a, .name = "TXTYPE", .field = register_field<&MUSBEndpoint::type, 0>},
    {.offset = 0x0b,
     .name = "TXINTERVAL",
     .field = register_field<&MUSBEndpoint::interval, 0>,
     .post_write = musb_ep_tx_interval_written},
    {.offset = 0x0c, .name = "RXTYPE", .field = register_field<&MUSBEndpoint::type, 1>},
    {.offset = 0x0d,
     .name = "RXINTERVAL",
     .field = register_field<&MUSBEndpoint::interval, 1>,
     .post_write = musb_ep_rx_interval_written},
    {.offset = 0x0f,
     .name = "FIFOSIZE",
     .field = register_field<&MUSBEndpoint::fifosize>,
     .post_read = musb_ep_fifosize_read},
};
static_assert(register_rows_valid(musb_ep_byte_rows, 1));

// A step of 1 lets rows start at any byte offset, odd ones included.
constexpr RegisterMap<MUSBEndpoint> musb_ep_byte_map{
    .rows = musb_ep_byte_rows, .step = 1, .log_bad_offset = musb_log_nothing};

uint32_t musb_ep_txcsr_read(MUSBEndpoint* e, hwaddr, uint32_t) { return e->csr[0]; }

// Applies a CSR0 write in a fixed order: stop the delayed completion, flush, store the register,
// then start transfers.
void musb_csr0_write(MUSBState* s, MUSBEndpoint* e, uint16_t value) {
    musb_cancel_timer(e, 0);
    if (value & CSR0_FLUSHFIFO) {
        e->csr[0] &= uint16_t(~(CSR0_RXPKTRDY | CSR0_TXPKTRDY));
        e->fifolen[0] = 0;
        e->fifostart[0] = 0;
    }
    // Read after the flush, so that the ready bits it removed cannot survive through the line
    // below.
    const uint16_t old = e->csr[0];
    // Example: with RXPKTRDY and RXSTALL set (0x0005), writing 0x0001 leaves 0x0001: the stall was
    // written as 0 and goes, the ready bit was written as 1 and stays.
    e->csr[0] = uint16_t((value & CSR0_WRITABLE) | (old & value & CSR0_CLEARED_BY_ZERO));
    if (value & CSR0_TXPKTRDY) {
        // Has to follow the store. The transfer can complete inside this call and change csr[0],
        // and a later store would wipe out its result.
        musb_tx_rdy(s, 0);
    }
    // A request is held back while RXPKTRDY is written as 1, that is, while the guest is not yet
    // giving up the last packet.
    if ((value & CSR0_REQPKT) && !(value & CSR0_RXPKTRDY)) {
        musb_rx_req(s, 0);
    }
}

// The counterpart of musb_csr0_write for the other endpoints, with the same order of steps. There
// is no request bit here, as their IN side has a register of its own.
void musb_txcsr_write(MUSBState* s, int ep, uint16_t value) {
    MUSBEndpoint* e = &s->ep[ep];
    musb_cancel_timer(e, 0);
    if (value & TXCSR_FLUSHFIFO) {
        e->csr[0] &= uint16_t(~(TXCSR_TXPKTRDY | TXCSR_FIFONOTEMPTY));
        e->fifolen[0] = 0;
        e->fifostart[0] = 0;
    }
    const uint16_t old = e->csr[0];
    e->csr[0] = uint16_t((value & TXCSR_WRITABLE) | (old & value & TXCSR_CLEARED_BY_ZERO));
    if (value & TXCSR_TXPKTRDY) {
        musb_tx_rdy(s, ep);
    }
}

// One offset is two registers: CSR0 on endpoint 0 and TXCSR elsewhere, with different bit layouts.
void musb_ep_txcsr_write(MUSBEndpoint* e, hwaddr, uint32_t, uint32_t value) {
    if (e->epnum) {
        musb_txcsr_write(e->musb, e->epnum, uint16_t(value));
    } else {
        musb_csr0_write(e->musb, e, uint16_t(value));
    }
}

// Auto clear: reading the status takes the packet.
uint32_t musb_ep_rxcsr_read(MUSBEndpoint* e, hwaddr, uint32_t) {
    // The value from before the clearing is returned, so the guest still sees RXPKTRDY in the read
    // that takes it away.
    const uint16_t ret = e->csr[1];
    if (ret & RXCSR_AUTOCLEAR) {
        e->csr[1] &= uint16_t(~RXCSR_RXPKTRDY);
    }
    return ret;
}

void musb_ep_rxcsr_write(MUSBEndpoint* e, hwaddr, uint32_t, uint32_t value) {
    MUSBState* s = e->musb;
    musb_cancel_timer(e, 1);
    if (value & RXCSR_FLUSHFIFO) {
        e->csr[1] &= uint16_t(~(RXCSR_RXPKTRDY | RXCSR_FIFOFULL));
        e->fifolen[1] = 0;
        e->fifostart[1] = 0;
    }
    const uint16_t old = e->csr[1];
    // Stored before musb_rx_req is called, since a completion inside that call sets bits in this
    // register.
    e->csr[1] = uint16_t((old & RXCSR_KEPT) | (old & value & RXCSR_CLEARED_BY_ZERO) | (value & RXCSR_WRITABLE));
    bool request = value & RXCSR_REQPKT;
    // Auto request: clearing RXPKTRDY, set before and now written as 0, asks for the next packet.
    // Writing 0x4000 over a set ready bit thus starts an IN without REQPKT in the value.
    if ((value & RXCSR_AUTOREQ) && !(value & RXCSR_RXPKTRDY) && (old & RXCSR_RXPKTRDY)) {
        e->csr[1] |= RXCSR_REQPKT;
        request = true;
    }
    if (request) {
        musb_rx_req(s, e->epnum);
    }
}

// Offsets without a row go to the byte map through halves: a halfword at 0x0a reaches TXTYPE and
// TXINTERVAL.
constexpr RegisterRow<MUSBEndpoint> musb_ep_half_rows[] = {
    {.offset = 0x00, .name = "TXMAXP", .field = register_field<&MUSBEndpoint::maxp, 0>},
    {.offset = 0x02, .name = "TXCSR", .post_write = musb_ep_txcsr_write, .post_read = musb_ep_txcsr_read},
    {.offset = 0x04, .name = "RXMAXP", .field = register_field<&MUSBEndpoint::maxp, 1>},
    {.offset = 0x06, .name = "RXCSR", .post_write = musb_ep_rxcsr_write, .post_read = musb_ep_rxcsr_read},
    {.offset = 0x08, .name = "RXCOUNT", .field = register_field<&MUSBEndpoint::rxcount>},
};
static_assert(register_rows_valid(musb_ep_half_rows, 1));

constexpr RegisterMap<MUSBEndpoint> musb_ep_half_map{
    .rows = musb_ep_half_rows, .step = 1, .halves = &musb_ep_byte_map, .log_bad_offset = musb_log_nothing};

// Target address registers, eight bytes an endpoint. The function addresses take only 16-bit reads.

void musb_tx_function_written(MUSBEndpoint* e, hwaddr, uint32_t, uint32_t value) { e->faddr[0] = uint16_t(value); }

// faddr is 16 bits wide, so the byte is stored through a hook, which also sets the upper half to
// 0.
void musb_rx_function_written(MUSBEndpoint* e, hwaddr, uint32_t, uint32_t value) { e->faddr[1] = uint16_t(value); }

constexpr RegisterRow<MUSBEndpoint> musb_target_byte_rows[] = {
    {.offset = 0x00, .name = "TXFUNCADDR", .post_write = musb_tx_function_written},
    {.offset = 0x02, .name = "TXHUBADDR", .field = register_field<&MUSBEndpoint::haddr, 0>},
    {.offset = 0x03, .name = "TXHUBPORT", .field = register_field<&MUSBEndpoint::hport, 0>},
    {.offset = 0x04, .name = "RXFUNCADDR", .post_write = musb_rx_function_written},
    {.offset = 0x06, .name = "RXHUBADDR", .field = register_field<&MUSBEndpoint::haddr, 1>},
    {.offset = 0x07, .name = "RXHUBPORT", .field = register_field<&MUSBEndpoint::hport, 1>},
};
static_assert(register_rows_valid(musb_target_byte_rows, 1));

constexpr RegisterMap<MUSBEndpoint> musb_target_byte_map{
    .rows = musb_target_byte_rows, .step = 1, .log_bad_offset = musb_log_nothing};

// A halfword at a hub address is the address and its port; one at the port is the port twice.
template <int Dir>
uint32_t musb_hub_read(MUSBEndpoint* e, hwaddr, uint32_t) {
    // Hub address 0x02 and port 0x01 read as 0x0102.
    return uint32_t(e->haddr[Dir]) | uint32_t(e->hport[Dir]) << 8;
}

template <int Dir>
void musb_hub_write(MUSBEndpoint* e, hwaddr, uint32_t, uint32_t value) {
    e->haddr[Dir] = uint8_t(value);
    e->hport[Dir] = uint8_t(value >> 8);
}

template <int Dir>
uint32_t musb_hub_port_read(MUSBEndpoint* e, hwaddr, uint32_t) {
    return uint32_t(e->hport[Dir]) | uint32_t(e->hport[Dir]) << 8;
}

template <int Dir>
void musb_hub_port_write(MUSBEndpoint* e, hwaddr, uint32_t, uint32_t value) {
    // Of the two bytes the upper one stays, as if they had been written to the port one after the
    // other: writing 0x0503 stores 5, which reads back as 0x0505.
    e->hport[Dir] = uint8_t(value >> 8);
}

constexpr RegisterRow<MUSBEndpoint> musb_target_half_rows[] = {
    {.offset = 0x00, .name = "TXFUNCADDR", .field = register_field<&MUSBEndpoint::faddr, 0>},
    {.offset = 0x02, .name = "TXHUBADDR", .post_write = musb_hub_write<0>, .post_read = musb_hub_read<0>},
    {.offset = 0x03, .name = "TXHUBPORT", .post_write = musb_hub_port_write<0>, .post_read = musb_hub_port_read<0>},
    {.offset = 0x04, .name = "RXFUNCADDR", .field = register_field<&MUSBEndpoint::faddr, 1>},
    {.offset = 0x06, .name = "RXHUBADDR", .post_write = musb_hub_write<1>, .post_read = musb_hub_read<1>},
    {.offset = 0x07, .name = "RXHUBPORT", .post_write = musb_hub_port_write<1>, .post_read = musb_hub_port_read<1>},
};
static_assert(register_rows_valid(musb_target_half_rows, 1));

constexpr RegisterMap<MUSBEndpoint> musb_target_half_map{
    .rows = musb_target_half_rows, .step = 1, .halves = &musb_target_byte_map, .log_bad_offset = musb_log_nothing};

// The core's own registers, and the windows that reach the endpoints.

MUSBEndpoint* musb_indexed(MUSBState* s) { return &s->ep[s->idx]; }
// Sixteen bytes an endpoint: offset 0x132 is endpoint 3, register 2. The mask removes the window's
// base of 0x100 and keeps the index within the array.
MUSBEndpoint* musb_windowed(MUSBState* s, hwaddr offset) { return &s->ep[(offset >> 4) & 0xf]; }
// Eight bytes an endpoint: offset 0x98 shifted by 3 is 0x13, and the mask leaves endpoint 3.
MUSBEndpoint* musb_target(MUSBState* s, hwaddr offset) { return &s->ep[(offset >> 3) & 0xf]; }
// Four bytes an endpoint, any of which reaches the same FIFO: 0x2c to 0x2f are endpoint 3. Valid
// for 0x20 to 0x5f, the range the FIFO rows cover; a lower offset would wrap around.
MUSBEndpoint* musb_fifo_of(MUSBState* s, hwaddr offset) { return &s->ep[(offset - 0x20) >> 2]; }

// Map and width are template arguments so that each combination is a plain function a register row
// can point to. The index needs no check, because the INDEX register keeps four bits.
template <const RegisterMap<MUSBEndpoint>& Map, unsigned Size>
uint32_t musb_indexed_read(MUSBState* s, hwaddr offset, uint32_t) {
    return register_map_read(Map, musb_indexed(s), offset & 0xf, Size);
}

template <const RegisterMap<MUSBEndpoint>& Map, unsigned Size>
void musb_indexed_write(MUSBState* s, hwaddr offset, uint32_t, uint32_t value) {
    register_map_write(Map, musb_indexed(s), offset & 0xf, value, Size);
}

template <const RegisterMap<MUSBEndpoint>& Map, unsigned Size>
uint32_t musb_windowed_read(MUSBState* s, hwaddr offset, uint32_t) {
    return register_map_read(Map, musb_windowed(s, offset), offset & 0xf, Size);
}

template <const RegisterMap<MUSBEndpoint>& Map, unsigned Size>
void musb_windowed_write(MUSBState* s, hwaddr offset, uint32_t, uint32_t value) {
    register_map_write(Map, musb_windowed(s, offset), offset & 0xf, value, Size);
}

template <const RegisterMap<MUSBEndpoint>& Map, unsigned Size>
uint32_t musb_target_read(MUSBState* s, hwaddr offset, uint32_t) {
    return register_map_read(Map, musb_target(s, offset), offset & 7, Size);
}

template <const RegisterMap<MUSBEndpoint>& Map, unsigned Size>
void musb_target_write(MUSBState* s, hwaddr offset, uint32_t, uint32_t value) {
    register_map_write(Map, musb_target(s, offset), offset & 7, value, Size);
}

uint32_t musb_fifo_byte_read(MUSBState* s, hwaddr offset, uint32_t) { return musb_read_fifo(musb_fifo_of(s, offset)); }

void musb_fifo_byte_write(MUSBState* s, hwaddr offset, uint32_t, uint32_t value) {
    musb_write_fifo(musb_fifo_of(s, offset), uint8_t(value));
}

uint32_t musb_fifo_half_read(MUSBState* s, hwaddr offset, uint32_t) {
    MUSBEndpoint* e = musb_fifo_of(s, offset);
    // Read in a statement of its own: both reads advance the FIFO, and the order of two calls
    // within one expression is not fixed.
    const uint32_t lo = musb_read_fifo(e);
    return lo | uint32_t(musb_read_fifo(e)) << 8;
}

void musb_fifo_half_write(MUSBState* s, hwaddr offset, uint32_t, uint32_t value) {
    MUSBEndpoint* e = musb_fifo_of(s, offset);
    musb_write_fifo(e, uint8_t(value));
    musb_write_fifo(e, uint8_t(value >> 8));
}

// Needed ahead of its definition because the halfword map refers to the byte map, whose interrupt
// rows read through the halfword map.
uint32_t musb_half_register_read(MUSBState* s, hwaddr offset);

// A byte of the interrupt registers is read from the halfword, which a read of the status clears.
uint32_t musb_interrupt_byte_read(MUSBState* s, hwaddr offset, uint32_t) {
    // A read at 0x03 fetches the halfword at 0x02 and returns its upper byte.
    return (musb_half_register_read(s, offset & ~hwaddr(1)) >> (8 * (offset & 1))) & 0xff;
}

template <uint16_t MUSBState::*Mask>
void musb_mask_byte_write(MUSBState* s, hwaddr offset, uint32_t, uint32_t value) {
    // Both mask registers start at an even offset, so the lowest bit picks the byte. Writing 0 at
    // 0x07 turns a TX mask of 0xffff into 0x00ff.
    const unsigned shift = 8 * unsigned(offset & 1);
    s->*Mask = uint16_t((s->*Mask & ~(0xffu << shift)) | (uint32_t(uint8_t(value)) << shift));
}

// The reset bit acts when it is written, and does nothing on an empty port. High-speed mode is set
// here because the bit is read-only to the guest.
void musb_power_written(MUSBState* s, hwaddr, uint32_t, uint32_t value) {
    if ((value & POWER_RESET) && s->port.dev) {
        usb_device_reset(s->port.dev);
        if ((value & POWER_HS_ENABLE) && s->port.dev->speed == USB_SPEED_HIGH) {
            s->power |= POWER_HS_MODE;
        }
    }
}

// Reading acknowledges: the flags returned are cleared and their lines lowered, so a second read
// gives 0 unless something new has happened.
uint32_t musb_intrusb_read(MUSBState* s, hwaddr, uint32_t) {
    const uint8_t ret = s->intr;
    for (int i = 0; i < 8; i++) {
        if (ret & (1 << i)) {
            musb_intr_set(s, i, 0);
        }
    }
    return ret;
}

void musb_devctl_written(MUSBState* s, hwaddr, uint32_t, uint32_t value) {
    // Saved before it is replaced, since musb_session_update compares the old session with the new
    // one to find a change.
    const int prev_sess = s->session;
    s->session = int(DEVCTL_SESSION.get(value));
    musb_session_update(s, s->port.dev != nullptr, prev_sess);
}

// The windows span sixteen endpoints: 4 bytes each for the FIFOs (0x40), 8 for the targets (0x80)
// and 16 for the endpoint registers (0x100).
constexpr RegisterRow<MUSBState> musb_byte_rows[] = {
    {.offset = 0x00,
     .name = "FADDR",
     .field = register_field<&MUSBState::faddr>,
     .mask = uint32_t(FADDR_ADDRESS.mask())},
    {.offset = 0x01,
     .name = "POWER",
     .field = register_field<&MUSBState::power>,
     .ro = POWER_HS_MODE,
     .post_write = musb_power_written},
    {.offset = 0x02, .name = "INTRTX/INTRRX", .count = 4, .post_read = musb_interrupt_byte_read},
    {.offset = 0x06,
     .name = "INTRTXE",
     .count = 2,
     .post_write = musb_mask_byte_write<&MUSBState::tx_mask>,
     .post_read = musb_interrupt_byte_read},
    {.offset = 0x08,
     .name = "INTRRXE",
     .count = 2,
     .post_write = musb_mask_byte_write<&MUSBState::rx_mask>,
     .post_read = musb_interrupt_byte_read},
    {.offset = 0x0a, .name = "INTRUSB", .post_read = musb_intrusb_read},
    {.offset = 0x0b, .name = "INTRUSBE", .field = register_field<&MUSBState::mask>},
    {.offset = 0x0e,
     .name = "INDEX",
     .field = register_field<&MUSBState::idx>,
     .mask = uint32_t(INDEX_ENDPOINT.mask())},
    {.offset = 0x10,
     .name = "INDEXED",
     .count = 0x10,
     .post_write = musb_indexed_write<musb_ep_byte_map, 1>,
     .post_read = musb_indexed_read<musb_ep_byte_map, 1>},
    {.offset = 0x20,
     .name = "FIFO",
     .count = 0x40,
     .post_write = musb_fifo_byte_write,
     .post_read = musb_fifo_byte_read},
    {.offset = 0x60,
     .name = "DEVCTL",
     .field = register_field<&MUSBState::devctl>,
     .ro = uint32_t(~DEVCTL_SESSION.mask()),
     .post_write = musb_devctl_written},
    {.offset = 0x6c, .name = "HWVERS", .reset = 0x90},
    {.offset = 0x6d, .name = "HWVERS_HIGH", .reset = 0x05},
    {.offset = 0x80,
     .name = "TARGET",
     .count = 0x80,
     .post_write = musb_target_write<musb_target_byte_map, 1>,
     .post_read = musb_target_read<musb_target_byte_map, 1>},
    {.offset = 0x100,
     .name = "ENDPOINTS",
     .count = 0x100,
     .post_write = musb_windowed_write<musb_ep_byte_map, 1>,
     .post_read = musb_windowed_read<musb_ep_byte_map, 1>},
};
static_assert(register_rows_valid(musb_byte_rows, 1));

constexpr RegisterMap<MUSBState> musb_byte_map{.rows = musb_byte_rows, .step = 1, .log_bad_offset = musb_log_nothing};

// Reading takes the pending flags for all endpoints at once and lowers the shared line.
uint32_t musb_intrtx_read(MUSBState* s, hwaddr, uint32_t) {
    const uint16_t ret = s->tx_intr;
    s->tx_intr = 0;
    if (ret) {
        zova_set_irq(s->irqs[MUSB_IRQ_TX], 0);
    }
    return ret;
}

uint32_t musb_intrrx_read(MUSBState* s, hwaddr, uint32_t) {
    const uint16_t ret = s->rx_intr;
    for (int i = 0; i < 16; i++) {
        if (ret & (1 << i)) {
            musb_rx_intr_set(s, i, 0);
        }
    }
    return ret;
}

template <int Dir>
uint32_t musb_fifo_address_read(MUSBState* s, hwaddr, uint32_t) {
    // Returns the register as written, not the wrapped byte offset derived from it.
    return uint32_t(musb_indexed(s)->fifoaddr[Dir]);
}

// The window of a direction's FIFO in the FIFO RAM, in units of 8 bytes.
template <int Dir>
void musb_fifo_address_write(MUSBState* s, hwaddr, uint32_t, uint32_t value) {
    MUSBEndpoint* e = musb_indexed(s);
    e->fifoaddr[Dir] = uint16_t(value);
    // Example: 0x20 gives byte offset 256, and 0x100 wraps to 0. The largest start is therefore
    // 2040, far enough below the end of the RAM for a full-size packet.
    e->buf[Dir] = (int(uint16_t(value)) * 8) % 2048;
}

// Tried first for 16-bit accesses; HWVERS, 0x0590, is the same value that the byte map gives as
// 0x90 and 0x05. FRAME has no counter behind it and reads 0.
constexpr RegisterRow<MUSBState> musb_half_rows[] = {
    {.offset = 0x02, .name = "INTRTX", .post_read = musb_intrtx_read},
    {.offset = 0x04, .name = "INTRRX", .post_read = musb_intrrx_read},
    {.offset = 0x06, .name = "INTRTXE", .field = register_field<&MUSBState::tx_mask>},
    {.offset = 0x08, .name = "INTRRXE", .field = register_field<&MUSBState::rx_mask>},
    {.offset = 0x0c, .name = "FRAME"},
    {.offset = 0x10,
     .name = "INDEXED",
     .count = 0x10,
     .post_write = musb_indexed_write<musb_ep_half_map, 2>,
     .post_read = musb_indexed_read<musb_ep_half_map, 2>},
    {.offset = 0x20,
     .name = "FIFO",
     .count = 0x40,
     .post_write = musb_fifo_half_write,
     .post_read = musb_fifo_half_read},
    {.offset = 0x64,
     .name = "TXFIFOADD",
     .post_write = musb_fifo_address_write<0>,
     .post_read = musb_fifo_address_read<0>},
    {.offset = 0x66,
     .name = "RXFIFOADD",
     .post_write = musb_fifo_address_write<1>,
     .post_read = musb_fifo_address_read<1>},
    {.offset = 0x6c, .name = "HWVERS", .reset = 0x0590},
    {.offset = 0x80,
     .name = "TARGET",
     .count = 0x80,
     .post_write = musb_target_write<musb_target_half_map, 2>,
     .post_read = musb_target_read<musb_target_half_map, 2>},
    {.offset = 0x100,
     .name = "ENDPOINTS",
     .count = 0x100,
     .post_write = musb_windowed_write<musb_ep_half_map, 2>,
     .post_read = musb_windowed_read<musb_ep_half_map, 2>},
};
static_assert(register_rows_valid(musb_half_rows, 1));

constexpr RegisterMap<MUSBState> musb_half_map{
    .rows = musb_half_rows, .step = 1, .halves = &musb_byte_map, .log_bad_offset = musb_log_nothing};

uint32_t musb_half_register_read(MUSBState* s, hwaddr offset) { return register_map_read(musb_half_map, s, offset, 2); }

}  // namespace

// ---- Access entry points ----

uint32_t musb_readb(MUSBState* s, hwaddr addr) { return register_map_read(musb_byte_map, s, addr, 1); }

uint32_t musb_readh(MUSBState* s, hwaddr addr) { return register_map_read(musb_half_map, s, addr, 2); }

// Words reach nothing but the FIFOs. The first byte taken from the FIFO is the lowest of the
// result.
uint32_t musb_readw(MUSBState* s, hwaddr addr) {
    if (addr >= 0x20 && addr < 0x60) {
        MUSBEndpoint* e = &s->ep[(addr - 0x20) >> 2];
        uint32_t value = 0;
        for (int i = 0; i < 4; i++) {
            value |= uint32_t(musb_read_fifo(e)) << (8 * i);
        }
        return value;
    }
    return 0;
}

void musb_writeb(MUSBState* s, hwaddr addr, uint32_t value) {
    // Cut to the width of the access, so stray upper bits from the bus wrapper don't reach the
    // registers.
    register_map_write(musb_byte_map, s, addr, uint8_t(value), 1);
}

void musb_writeh(MUSBState* s, hwaddr addr, uint32_t value) {
    register_map_write(musb_half_map, s, addr, uint16_t(value), 2);
}

void musb_writew(MUSBState* s, hwaddr addr, uint32_t value) {
    if (addr >= 0x20 && addr < 0x60) {
        MUSBEndpoint* e = &s->ep[(addr - 0x20) >> 2];
        for (int i = 0; i < 4; i++) {
            // Lowest byte first, matching musb_readw.
            musb_write_fifo(e, uint8_t(value >> (8 * i)));
        }
    }
}

// ---- Life cycle and the wrapper's interface ----

void musb_reset(MUSBState* s) {
    s->faddr = 0;
    s->devctl = 0;
    s->power = POWER_HS_ENABLE;
    s->tx_intr = 0;
    s->rx_intr = 0;
    // Endpoint interrupts start enabled in both directions, so a guest that leaves these masks
    // alone still gets them.
    s->tx_mask = 0xffff;
    s->rx_mask = 0xffff;
    s->intr = 0;
    s->mask = 0x06;
    s->idx = 0;
    s->session = 0;
    memset(s->buf, 0, sizeof(s->buf));
    // Seen by the guest when it reads the FIFO size offset of endpoint 0.
    s->ep[0].config = 6;
    for (int i = 0; i < 16; i++) {
        MUSBEndpoint* ep = &s->ep[i];
        ep->epnum = i;
        ep->maxp[0] = 64;
        ep->maxp[1] = 64;
        ep->fifosize = 64;
        // The back pointers are set here and nowhere else; completions and register hooks follow
        // them without a check.
        ep->musb = s;
        for (int dir = 0; dir < 2; dir++) {
            ep->packet[dir].ep = ep;
            ep->packet[dir].dir = dir;
        }
    }
}

// The interrupt inputs are taken from consecutive GPIOs of the parent, starting at gpio_base. The
// port comes last, because its callbacks use the state, the lines and the endpoint pointers.
MUSBPtr musb_init(Device* parent_device, int gpio_base) {
    MUSBPtr s(new MUSBState);
    for (MUSBEndpoint& ep : s->ep) {
        for (MUSBPacket& packet : ep.packet) {
            usb_packet_init(&packet.p);
        }
    }
    for (int i = 0; i < MUSB_LINES; i++) {
        s->irqs[i] = zdev_get_gpio_in(parent_device, gpio_base + i);
    }
    musb_reset(s.get());
    usb_bus_new(&s->bus, sizeof(s->bus), &musb_bus_ops, parent_device);
    // The port keeps the raw state pointer as its opaque value, so the MUSBState must stay at one
    // address for as long as the port exists.
    usb_register_port(&s->bus, &s->port, s.get(), 0, &musb_port_ops, int(USB_SPEED_MASK_LOW | USB_SPEED_MASK_FULL));
    return s;
}

// Packets are cleaned up before the memory goes; the interval timers go with the endpoints that
// own them.
void musb_free(MUSBState* s) {
    for (MUSBEndpoint& ep : s->ep) {
        for (MUSBPacket& packet : ep.packet) {
            usb_packet_cleanup(&packet.p);
        }
    }
    delete s;
}

// Bits 0 to 15 are the TX endpoints. RX is shifted by 15, not 16, which puts endpoint 1 on bit 16
// and endpoint 15 on bit 30; RX bit 0 is not used and so doesn't collide with TX endpoint 15.
uint32_t musb_core_intr_get(MUSBState* s) { return uint32_t(s->rx_intr) << 15 | s->tx_intr; }

// The mask names the flags to keep: a 0 bit clears. Passing 0xfffeffff drops RX endpoint 1 alone,
// since shifted by 15 its low half is 0xfffd. A line is lowered when its last flag goes.
void musb_core_intr_clear(MUSBState* s, uint32_t mask) {
    if (s->rx_intr) {
        s->rx_intr &= uint16_t(mask >> 15);
        if (!s->rx_intr) {
            zova_set_irq(s->irqs[MUSB_IRQ_RX], 0);
        }
    }
    if (s->tx_intr) {
        s->tx_intr &= uint16_t(mask & 0xffff);
        if (!s->tx_intr) {
            zova_set_irq(s->irqs[MUSB_IRQ_TX], 0);
        }
    }
}

// Sets the length of the next transfer, with 0 meaning no fixed length. The FIFO positions of both
// directions go back to the start, so call it before loading the data, not after.
void musb_set_size(MUSBState* s, int epnum, int size, bool is_tx) {
    MUSBEndpoint* ep = &s->ep[epnum & 0xf];
    // Sizes past the FIFO RAM are cut to it.
    ep->ext_size[!is_tx] = std::clamp(size, 0, FIFO_RAM);
    ep->fifostart[0] = 0;
    ep->fifostart[1] = 0;
    ep->fifolen[0] = 0;
    ep->fifolen[1] = 0;
}

}  // namespace zova
