// The transfer engine between host controllers and device models: packet submission, queueing and completion,
// the three stages of control transfers on endpoint 0, the endpoint table of every device, and the mapping of
// guest scatter-gather lists into packets.

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/trace/trace.h"
#include "base/util/error_report.h"
#include "hw/usb/usb.h"
#include "machine/dma/dma.h"
#include "machine/memory/address_space.h"

namespace zova {
namespace {

// Takes packets from a controller to a device model and returns them when they finish. A packet is
// set up, given buffers and passed to usb_handle_packet, which processes it at once or queues it
// behind others on its endpoint. Endpoint 0 runs through the control stages kept in the USBDevice,
// while other endpoints go straight to the class's data hook. A device that answers USB_RET_ASYNC
// must finish later through usb_packet_complete or its control or combined variant, and that also
// starts what waited behind. The packet state, the endpoint queue and the halted flag have to
// agree throughout, and assertions check them.
ZOVA_TRACE_EVENT(usb_packet_state_change, "bus %d, port %s, ep %d, packet %p, state %s -> %s");
ZOVA_TRACE_EVENT(usb_packet_state_fault, "bus %d, port %s, ep %d, packet %p, state %s, expected %s");

constexpr size_t CTRL_BUF_SIZE = sizeof(USBDevice::data_buf);

// Indexed by state, so the names must stay in the order of USBPacketState.
const char* usb_packet_state_name(USBPacketState state) {
    static constexpr const char* names[] = {"undef", "setup", "queued", "async", "complete", "canceled"};
    return unsigned(state) < std::size(names) ? names[state] : "INVALID";
}

// The direction bit of the first setup byte covers the whole transfer, whichever way a single
// packet goes.
bool setup_is_in(const USBDevice* s) { return s->setup_buf[0] & USB_DIR_IN; }

// Puts the request type in the high byte and the request in the low one; value and index are
// little-endian. The bytes 80 06 00 01 00 00 12 00 give request 0x8006, value 0x0100 and index 0,
// and their last two bytes mean a length of 18.
void setup_decode(const USBDevice* s, int* request, int* value, int* index) {
    *request = (s->setup_buf[0] << 8) | s->setup_buf[1];
    *value = (s->setup_buf[3] << 8) | s->setup_buf[2];
    *index = (s->setup_buf[5] << 8) | s->setup_buf[4];
}

// Starts a control transfer. For an IN transfer the device is asked right away and its answer
// waits in data_buf for the data stage; for an OUT transfer the request reaches the device only in
// the status stage, once its data has arrived.
void do_token_setup(USBDevice* s, USBPacket* p) {
    if (p->iov.size != 8) {
        p->status = USB_RET_STALL;
        return;
    }
    usb_packet_copy(p, s->setup_buf, 8);
    s->setup_index = 0;
    // The copy has counted the 8 setup bytes. They are cleared because the control handler reports
    // the length of its answer in the same field.
    p->actual_length = 0;
    const int length = (s->setup_buf[7] << 8) | s->setup_buf[6];
    // The length is the guest's, up to 65535, and data_buf has to hold all of it, so a larger one
    // stalls before any handler sees it.
    if (size_t(length) > CTRL_BUF_SIZE) {
        error_print_fmt("usb_generic_handle_packet: ctrl buffer too small (%u > %zu)\n", unsigned(length),
                        CTRL_BUF_SIZE);
        p->status = USB_RET_STALL;
        return;
    }
    s->setup_len = length;
    int request, value, index;
    setup_decode(s, &request, &value, &index);
    if (setup_is_in(s)) {
        usb_pcap_ctrl(p, true);
        usb_dev_call_control(s, p, request, value, index, s->setup_len, s->data_buf);
        if (p->status == USB_RET_ASYNC) {
            // Marks where to go on: usb_control_async_complete does the rest of this stage when
            // the device answers.
            s->setup_state = CTRL_STAGE_SETUP;
        }
        if (p->status != USB_RET_SUCCESS) {
            return;
        }
        // A device may have less than was asked for: a request for 255 bytes answered with 18
        // leaves a data stage of 18.
        s->setup_len = std::min(s->setup_len, p->actual_length);
        s->setup_state = CTRL_STAGE_DATA;
    } else {
        // An OUT transfer without data goes straight to the status stage, where its request is
        // carried out.
        s->setup_state = s->setup_len == 0 ? CTRL_STAGE_STATUS : CTRL_STAGE_DATA;
    }
    // What the controller sees is the setup packet itself, which moved its 8 bytes.
    p->actual_length = 8;
}

// A packet of a control transfer's data stage: one that goes the transfer's way moves its next part, and the last
// part leads to the status stage; one that goes the other way stalls the transfer.
void do_token_data(USBDevice* s, USBPacket* p, bool in) {
    if (setup_is_in(s) != in) {
        s->setup_state = CTRL_STAGE_IDLE;
        p->status = USB_RET_STALL;
        usb_pcap_ctrl(p, false);
        return;
    }
    // A transfer of 18 bytes read with 8-byte packets moves 8, 8 and 2; the index then reaches 18
    // and the status stage begins. The index must not exceed the length, or this would turn
    // negative.
    const int len = std::min<int>(s->setup_len - s->setup_index, int(p->iov.size));
    usb_packet_copy(p, s->data_buf + s->setup_index, size_t(len));
    s->setup_index += len;
    if (s->setup_index >= s->setup_len) {
        s->setup_state = CTRL_STAGE_STATUS;
    }
}

void do_token_in(USBDevice* s, USBPacket* p) {
    assert(p->ep->nr == 0);
    int request, value, index;
    setup_decode(s, &request, &value, &index);
    switch (s->setup_state) {
    case CTRL_STAGE_STATUS:
        // An IN token in the status stage ends an OUT transfer, and here the device finally gets
        // the request with all its data. For an IN transfer the token succeeds and changes
        // nothing.
        if (!setup_is_in(s)) {
            usb_pcap_ctrl(p, true);
            usb_dev_call_control(s, p, request, value, index, s->setup_len, s->data_buf);
            // The stage stays at status, which is how usb_control_async_complete knows what
            // remains to be done.
            if (p->status == USB_RET_ASYNC) {
                return;
            }
            s->setup_state = CTRL_STAGE_IDLE;
            p->actual_length = 0;
            usb_pcap_ctrl(p, false);
        }
        break;
    case CTRL_STAGE_DATA: do_token_data(s, p, true); break;
    default: p->status = USB_RET_STALL;
    }
}

void do_token_out(USBDevice* s, USBPacket* p) {
    assert(p->ep->nr == 0);
    switch (s->setup_state) {
    case CTRL_STAGE_STATUS:
        // An empty OUT packet confirms an IN transfer whose request was already handled in the
        // setup stage, so no device call is needed.
        if (setup_is_in(s)) {
            s->setup_state = CTRL_STAGE_IDLE;
            usb_pcap_ctrl(p, false);
        }
        break;
    case CTRL_STAGE_DATA: do_token_data(s, p, false); break;
    default: p->status = USB_RET_STALL;
    }
}

// Carries out a whole control transfer in one packet, for controllers that pass the setup bytes in
// p->parameter. The lowest byte comes first: 0x0012000001000680 unpacks to 80 06 00 01 00 00 12
// 00.
void do_parameter(USBDevice* s, USBPacket* p) {
    for (int i = 0; i < 8; i++) {
        s->setup_buf[i] = uint8_t(p->parameter >> (i * 8));
    }
    // Set before the handler runs, so that an asynchronous answer finds the right case in
    // usb_control_async_complete.
    s->setup_state = CTRL_STAGE_PARAM;
    s->setup_index = 0;
    const int length = (s->setup_buf[7] << 8) | s->setup_buf[6];
    if (size_t(length) > CTRL_BUF_SIZE) {
        error_print_fmt("usb_generic_handle_packet: ctrl buffer too small (%u > %zu)\n", unsigned(length),
                        CTRL_BUF_SIZE);
        p->status = USB_RET_STALL;
        return;
    }
    s->setup_len = length;
    if (p->pid == USB_TOKEN_OUT) {
        // A guest may announce more than the packet holds: take no more than it carries.
        const size_t len = std::min<size_t>(size_t(s->setup_len), p->iov.size);
        usb_packet_copy(p, s->data_buf, len);
    }
    int request, value, index;
    setup_decode(s, &request, &value, &index);
    usb_pcap_ctrl(p, true);
    usb_dev_call_control(s, p, request, value, index, s->setup_len, s->data_buf);
    if (p->status == USB_RET_ASYNC) {
        return;
    }
    s->setup_len = std::min(s->setup_len, p->actual_length);
    if (p->pid == USB_TOKEN_IN) {
        // Until now this held the length of the answer, already saved in setup_len.
        // usb_packet_copy writes at this offset and adds to it, so it has to start from 0.
        p->actual_length = 0;
        usb_packet_copy(p, s->data_buf, std::min<size_t>(size_t(s->setup_len), p->iov.size));
    }
    usb_pcap_ctrl(p, false);
}

// Hands one packet to the device and leaves the outcome in p->status. The old status is read
// before it is overwritten: a packet that was answered with NAK and is tried again has been
// captured once already, so it is not captured a second time.
void usb_packet_process(USBDevice* dev, USBPacket* p) {
    const bool nak = p->status == USB_RET_NAK;
    p->status = USB_RET_SUCCESS;
    if (p->ep->nr) {
        if (!nak) {
            usb_pcap_data(p, true);
        }
        usb_dev_call_data(dev, p);
        return;
    }
    // A parameter of zero means that there is none, and the packet goes through the separate token
    // stages.
    if (p->parameter) {
        do_parameter(dev, p);
        return;
    }
    switch (p->pid) {
    case USB_TOKEN_SETUP: do_token_setup(dev, p); break;
    case USB_TOKEN_IN: do_token_in(dev, p); break;
    case USB_TOKEN_OUT: do_token_out(dev, p); break;
    default: p->status = USB_RET_STALL;
    }
}

void usb_queue_one(USBPacket* p) {
    usb_packet_set_state(p, USB_PACKET_QUEUED);
    p->ep->queue.push_back(p);
    p->status = USB_RET_ASYNC;
}

// The part of completion shared by every path: halt on error, capture, hand back to the controller.
void usb_packet_complete_one(USBDevice* dev, USBPacket* p) {
    USBEndpoint* ep = p->ep;
    // Packets without a stream finish in the order they were queued. Streams are independent of
    // each other and may finish in any order.
    assert(p->stream || ep->queue.front() == p);
    assert(p->status != USB_RET_ASYNC && p->status != USB_RET_NAK);
    // A short transfer can halt the endpoint even with a good status: 100 bytes into a 512-byte
    // packet marked short_not_ok does so.
    if (p->status != USB_RET_SUCCESS || (p->short_not_ok && size_t(p->actual_length) < p->iov.size)) {
        ep->halted = true;
    }
    usb_pcap_data(p, false);
    usb_packet_set_state(p, USB_PACKET_COMPLETE);
    // The packet leaves the queue before the controller hears of it, so the controller is free to
    // set it up again inside its complete hook.
    ep->queue.remove(p);
    dev->port->ops->complete(dev->port, p);
}

// Appends the packet's buffers to the combined vector. Both refer to the same memory, so data
// copied into the combined packet lands directly in the members' buffers.
void usb_combined_packet_add(USBCombinedPacket* combined, USBPacket* p) {
    p->combined = combined;
    combined->packets.push_back(p);
    zova_iovec_concat_iov(&combined->iov, p->iov.elements(), 0, p->iov.size);
}

// Frees the combined packet along with its last member, so a caller must not touch it afterwards
// unless members remain.
void usb_combined_packet_remove(USBCombinedPacket* combined, USBPacket* p) {
    assert(p->combined == combined);
    p->combined = nullptr;
    combined->packets.remove(p);
    if (combined->packets.empty()) {
        std::unique_ptr<USBCombinedPacket> last{combined};
    }
}

}  // namespace

// ---- Packet life ----

void usb_packet_init(USBPacket* p) { zova_iovec_alloc(&p->iov, 1); }

// A mismatch is traced before the assertion fires, so the trace shows both states.
void usb_packet_check_state(USBPacket* p, USBPacketState expected) {
    if (p->state == expected) {
        return;
    }
    USBDevice* dev = p->ep->dev;
    USBBus* bus = usb_bus_from_device(dev);
    trace_usb_packet_state_fault(bus->busnr, dev->port->path, p->ep->nr, p, usb_packet_state_name(p->state),
                                 usb_packet_state_name(expected));
    assert(!"usb packet state check failed");
}

// Copes with a packet that has no endpoint yet by tracing -1 for bus and endpoint.
void usb_packet_set_state(USBPacket* p, USBPacketState state) {
    if (p->ep) {
        USBDevice* dev = p->ep->dev;
        USBBus* bus = usb_bus_from_device(dev);
        trace_usb_packet_state_change(bus->busnr, dev->port ? dev->port->path : "", p->ep->nr, p,
                                      usb_packet_state_name(p->state), usb_packet_state_name(state));
    } else {
        trace_usb_packet_state_change(-1, "", -1, p, usb_packet_state_name(p->state), usb_packet_state_name(state));
    }
    p->state = state;
}

// Prepares a packet for another round and empties its buffer list. It must not be in flight and
// needs the vector from usb_packet_init; its buffers are added afterwards.
void usb_packet_setup(USBPacket* p, int pid, USBEndpoint* ep, unsigned stream, uint64_t id, bool short_not_ok,
                      bool int_req) {
    assert(!usb_packet_is_inflight(p));
    assert(p->iov.iov != nullptr || p->iov.growable);
    p->id = id;
    p->pid = pid;
    p->ep = ep;
    p->stream = stream;
    p->status = USB_RET_SUCCESS;
    p->actual_length = 0;
    p->parameter = 0;
    p->short_not_ok = short_not_ok;
    p->int_req = int_req;
    p->combined = nullptr;
    zova_iovec_reset(&p->iov);
    usb_packet_set_state(p, USB_PACKET_SETUP);
}

void usb_packet_add_buffer(USBPacket* p, void* ptr, size_t len) { zova_iovec_add(&p->iov, ptr, len); }

// Maps the guest memory of a list into the packet. An IN packet has the device write to that
// memory, hence is_write. Returns -1 with nothing left mapped if any part fails.
int usb_packet_map(USBPacket* p, SgList* sgl) {
    const bool is_write = p->pid == USB_TOKEN_IN;
    for (int i = 0; i < sgl->count; i++) {
        uint64_t base = sgl->entries[size_t(i)].base;
        uint64_t len = sgl->entries[size_t(i)].len;
        // One entry may take several mappings: if 0x3000 bytes are asked for and 0x1000 come back,
        // the loop goes on for the other 0x2000 and the entry ends up as two buffers.
        while (len) {
            std::span<uint8_t> mem = address_space_map_range(sgl->as, base, len, is_write, MEMTXATTRS_UNSPECIFIED);
            if (mem.data() == nullptr || mem.empty()) {
                // Unmapping walks the vector, so it has to happen before the reset empties it.
                usb_packet_unmap(p, sgl);
                zova_iovec_reset(&p->iov);
                return -1;
            }
            const uint64_t chunk = std::min<uint64_t>(mem.size(), len);
            usb_packet_add_buffer(p, mem.data(), size_t(chunk));
            base += chunk;
            len -= chunk;
        }
    }
    return 0;
}

// The direction comes from the pid, which must therefore be the same as when the packet was
// mapped. The vector is left as it is.
void usb_packet_unmap(USBPacket* p, SgList* sgl) {
    const bool is_write = p->pid == USB_TOKEN_IN;
    for (const iovec& element : p->iov.elements()) {
        address_space_unmap(sgl->as, element.iov_base, is_write, element.iov_len);
    }
}

// Moves bytes between ptr and the packet, the direction following from the pid, and picks up where
// the last copy stopped. The caller limits bytes to the space left, since going beyond it is an
// assertion. On a combined packet the offset runs across all members.
void usb_packet_copy(USBPacket* p, void* ptr, size_t bytes) {
    ZovaIovec* iov = p->combined ? &p->combined->iov : &p->iov;
    assert(p->actual_length >= 0);
    assert(size_t(p->actual_length) + bytes <= iov->size);
    switch (p->pid) {
    case USB_TOKEN_SETUP:
    case USB_TOKEN_OUT: zova_iovec_copy_to_buf(iov, size_t(p->actual_length), ptr, bytes); break;
    case USB_TOKEN_IN: zova_iovec_copy_from_buf(iov, size_t(p->actual_length), ptr, bytes); break;
    default: error_print_fmt("%s: invalid pid: %x\n", "usb_packet_copy", p->pid); abort();
    }
    p->actual_length += int(bytes);
}

// Moves on without any data from the device. An IN packet is filled with zeros over the skipped
// part, so the guest does not read stale memory as if the device had sent it.
void usb_packet_skip(USBPacket* p, size_t bytes) {
    ZovaIovec* iov = p->combined ? &p->combined->iov : &p->iov;
    assert(p->actual_length >= 0);
    assert(size_t(p->actual_length) + bytes <= iov->size);
    if (p->pid == USB_TOKEN_IN) {
        zova_iovec_fill(iov, size_t(p->actual_length), 0, bytes);
    }
    p->actual_length += int(bytes);
}

size_t usb_packet_size(USBPacket* p) { return p->combined ? p->combined->iov.size : p->iov.size; }

void usb_packet_cleanup(USBPacket* p) {
    assert(!usb_packet_is_inflight(p));
    zova_iovec_release(&p->iov);
}

// ---- Submission and completion ----

void usb_handle_packet(USBDevice* dev, USBPacket* p) {
    if (!dev) {
        p->status = USB_RET_NODEV;
        return;
    }
    assert(dev == p->ep->dev);
    assert(dev->state == USB_STATE_DEFAULT);
    usb_packet_check_state(p, USB_PACKET_SETUP);
    assert(p->ep != nullptr);

    // A new packet clears a halt; the queue was emptied when the endpoint halted.
    if (p->ep->halted) {
        assert(p->ep->queue.empty());
        p->ep->halted = false;
    }

    // Goes to the device at once if nothing is ahead of it, if the endpoint takes several packets
    // at a time, or if it belongs to a stream. Otherwise it waits, and usb_packet_complete submits
    // it later.
    if (p->ep->queue.empty() || p->ep->pipeline || p->stream) {
        usb_packet_process(dev, p);
        if (p->status == USB_RET_ASYNC) {
            // Isochronous endpoints must answer at once, and interrupt endpoints too, except on
            // devices flagged USB_DEV_FLAG_IS_HOST.
            assert(p->ep->type != USB_ENDPOINT_XFER_ISOC);
            assert(p->ep->type != USB_ENDPOINT_XFER_INT || (dev->flags & (1 << USB_DEV_FLAG_IS_HOST)));
            usb_packet_set_state(p, USB_PACKET_ASYNC);
            p->ep->queue.push_back(p);
        } else if (p->status == USB_RET_ADD_TO_QUEUE) {
            usb_queue_one(p);
        } else {
            // A pipelined device answers everything asynchronously while others are outstanding.
            assert(p->stream || !p->ep->pipeline || p->ep->queue.empty());
            // A packet refused with NAK stays in the setup state with its status kept, so the
            // controller can submit the same one again.
            if (p->status != USB_RET_NAK) {
                usb_pcap_data(p, false);
                usb_packet_set_state(p, USB_PACKET_COMPLETE);
            }
        }
    } else {
        usb_queue_one(p);
    }
}

// Finishes a packet the device had kept, then feeds the waiting ones to it until one goes
// asynchronous, one is already with the device, or the queue is empty.
void usb_packet_complete(USBDevice* dev, USBPacket* p) {
    USBEndpoint* ep = p->ep;
    usb_packet_check_state(p, USB_PACKET_ASYNC);
    usb_packet_complete_one(dev, p);

    while (!ep->queue.empty()) {
        p = ep->queue.front();
        if (ep->halted) {
            // Drop the packets behind a halt; the controller takes each one off the queue.
            p->status = USB_RET_REMOVE_FROM_QUEUE;
            // The loop ends only because the hook removes the packet from the queue; a controller
            // that left it there would be called for it without end.
            dev->port->ops->complete(dev->port, p);
            continue;
        }
        // On a pipelined endpoint the next packet is already with the device, and its own
        // completion will carry on from there.
        if (p->state == USB_PACKET_ASYNC) {
            break;
        }
        usb_packet_check_state(p, USB_PACKET_QUEUED);
        usb_packet_process(dev, p);
        if (p->status == USB_RET_ASYNC) {
            usb_packet_set_state(p, USB_PACKET_ASYNC);
            break;
        }
        usb_packet_complete_one(ep->dev, p);
    }
}

void usb_cancel_packet(USBPacket* p) {
    assert(usb_packet_is_inflight(p));
    // Read before the state changes. A packet that is merely queued is dropped without telling the
    // device, which is not working on it.
    const bool callback = p->state == USB_PACKET_ASYNC;
    usb_packet_set_state(p, USB_PACKET_CANCELED);
    p->ep->queue.remove(p);
    if (callback) {
        usb_dev_call_cancel(p->ep->dev, p);
    }
}

// Does what the control stages put off when the device answered asynchronously. The device sets
// p->status and p->actual_length first; the case is chosen by the stage left in setup_state.
void usb_control_async_complete(USBDevice* s, USBPacket* p) {
    // After an error the stage is idle, so the switch falls to its default and the packet
    // completes with the error as it stands.
    if (p->status < 0) {
        s->setup_state = CTRL_STAGE_IDLE;
        usb_pcap_ctrl(p, false);
    }
    switch (s->setup_state) {
    case CTRL_STAGE_SETUP:
        if (p->actual_length < s->setup_len) {
            s->setup_len = p->actual_length;
        }
        s->setup_state = CTRL_STAGE_DATA;
        // The setup token reports its own 8 bytes; the length of the answer has been taken over
        // into setup_len.
        p->actual_length = 8;
        break;
    case CTRL_STAGE_STATUS:
        s->setup_state = CTRL_STAGE_IDLE;
        p->actual_length = 0;
        usb_pcap_ctrl(p, false);
        break;
    case CTRL_STAGE_PARAM:
        if (p->actual_length < s->setup_len) {
            s->setup_len = p->actual_length;
        }
        if (p->pid == USB_TOKEN_IN) {
            p->actual_length = 0;
            usb_packet_copy(p, s->data_buf, std::min<size_t>(size_t(s->setup_len), p->iov.size));
        }
        break;
    default: break;
    }
    usb_packet_complete(s, p);
}

// ---- Endpoints ----

void usb_ep_reset(USBDevice* dev) {
    dev->ep_ctl.nr = 0;
    dev->ep_ctl.type = USB_ENDPOINT_XFER_CONTROL;
    dev->ep_ctl.ifnum = 0;
    dev->ep_ctl.max_packet_size = 64;
    dev->ep_ctl.max_streams = 0;
    dev->ep_ctl.dev = dev;
    dev->ep_ctl.pipeline = false;
    for (int ep = 0; ep < USB_MAX_ENDPOINTS; ep++) {
        for (USBEndpoint* e : {&dev->ep_in[ep], &dev->ep_out[ep]}) {
            e->nr = uint8_t(ep + 1);
            e->pid = uint8_t(e == &dev->ep_in[ep] ? USB_TOKEN_IN : USB_TOKEN_OUT);
            e->type = USB_ENDPOINT_XFER_INVALID;
            e->ifnum = USB_INTERFACE_INVALID;
            e->max_packet_size = 0;
            e->max_streams = 0;
            e->dev = dev;
            e->pipeline = false;
        }
    }
}

void usb_ep_init(USBDevice* dev) {
    usb_ep_reset(dev);
    dev->ep_ctl.queue = {};
    for (int ep = 0; ep < USB_MAX_ENDPOINTS; ep++) {
        dev->ep_in[ep].queue = {};
        dev->ep_out[ep].queue = {};
    }
}

void usb_ep_dump(USBDevice* dev) {
    static constexpr const char* tname[] = {"control", "isoc", "bulk", "int"};
    auto type_name = [](uint8_t type) { return type < std::size(tname) ? tname[type] : "?"; };
    error_print_fmt("Device \"%s\", config %d\n", dev->product_desc, dev->configuration);
    for (int ifnum = 0; ifnum < 16; ifnum++) {
        bool first = true;
        for (int ep = 0; ep < USB_MAX_ENDPOINTS; ep++) {
            for (const USBEndpoint* e : {&dev->ep_in[ep], &dev->ep_out[ep]}) {
                if (e->type == USB_ENDPOINT_XFER_INVALID || e->ifnum != ifnum) {
                    continue;
                }
                if (first) {
                    first = false;
                    error_print_fmt("  Interface %d, alternative %d\n", ifnum, dev->altsetting[ifnum]);
                }
                error_print_fmt(
                    e->pid == USB_TOKEN_IN ? "    Endpoint %d, IN, %s, %d max\n" : "    Endpoint %d, OUT, %s, %d max\n",
                    ep + 1, type_name(e->type), e->max_packet_size);
            }
        }
    }
    error_print_fmt("--\n");
}

// Endpoint 0 serves both directions, so pid is ignored for it; for the others it must be IN or
// OUT. The number is asserted, so one that comes from the guest has to be checked by the caller.
USBEndpoint* usb_ep_get(USBDevice* dev, int pid, int ep) {
    assert(dev != nullptr);
    if (ep == 0) {
        return &dev->ep_ctl;
    }
    assert(pid == USB_TOKEN_IN || pid == USB_TOKEN_OUT);
    assert(ep > 0 && ep <= USB_MAX_ENDPOINTS);
    return pid == USB_TOKEN_IN ? &dev->ep_in[ep - 1] : &dev->ep_out[ep - 1];
}

uint8_t usb_ep_get_type(USBDevice* dev, int pid, int ep) { return usb_ep_get(dev, pid, ep)->type; }

void usb_ep_set_type(USBDevice* dev, int pid, int ep, uint8_t type) { usb_ep_get(dev, pid, ep)->type = type; }

void usb_ep_set_ifnum(USBDevice* dev, int pid, int ep, uint8_t ifnum) { usb_ep_get(dev, pid, ep)->ifnum = ifnum; }

// Takes the raw descriptor value: the low 11 bits are the size and the next two the extra
// transactions per microframe. 0x1400 is 1024 bytes with two extra, so 3072. The value 3 in those
// two bits counts as none.
void usb_ep_set_max_packet_size(USBDevice* dev, int pid, int ep, uint16_t raw) {
    const int size = raw & 0x7ff;
    const int microframes = (raw >> 11) & 3;
    const int factor = microframes == 1 ? 2 : microframes == 2 ? 3 : 1;
    usb_ep_get(dev, pid, ep)->max_packet_size = size * factor;
}

// The low five bits are an exponent: 4 gives 16 streams, and 0 means no streams at all, not one.
void usb_ep_set_max_streams(USBDevice* dev, int pid, int ep, uint8_t raw) {
    const int n = raw & 0x1f;
    usb_ep_get(dev, pid, ep)->max_streams = n ? 1 << n : 0;
}

void usb_ep_set_halted(USBDevice* dev, int pid, int ep, bool halted) { usb_ep_get(dev, pid, ep)->halted = halted; }

USBPacket* usb_ep_find_packet_by_id(USBDevice* dev, int pid, int ep, uint64_t id) {
    return usb_ep_get(dev, pid, ep)->queue.find_if([id](USBPacket* p) { return p->id == id; });
}

// ---- Recombination of split bulk-in transfers ----

void usb_combined_packet_cancel(USBDevice* dev, USBPacket* p) {
    USBCombinedPacket* combined = p->combined;
    assert(combined != nullptr);
    USBPacket* first = combined->first;
    usb_combined_packet_remove(combined, p);
    if (p == first) {
        usb_dev_call_cancel(dev, p);
    }
}

// Gathers queued bulk IN packets that belong to one guest transfer and gives them to the device as
// a single request, carried by the first packet. Runs for pipelined IN endpoints, and again after
// each completion to submit what has queued up since.
void usb_ep_combine_input_packets(USBEndpoint* ep) {
    assert(ep->pipeline);
    assert(ep->pid == USB_TOKEN_IN);
    USBPort* port = ep->dev->port;
    USBPacket* prev = nullptr;
    USBPacket* first = nullptr;
    size_t totalsize = 0;

    for (USBPacket* p = ep->queue.front(); p;) {
        // Fetched now because the complete hook takes the packet off the queue.
        USBPacket* next = USBPacketQueue::next(p);
        if (ep->halted) {
            p->status = USB_RET_REMOVE_FROM_QUEUE;
            port->ops->complete(port, p);
            p = next;
            continue;
        }
        if (p->state == USB_PACKET_ASYNC) {
            prev = p;
            p = next;
            continue;
        }
        usb_packet_check_state(p, USB_PACKET_QUEUED);
        // Nothing may be submitted behind a transfer that may end short.
        if (prev && prev->short_not_ok) {
            break;
        }
        if (first) {
            if (first->combined == nullptr) {
                USBCombinedPacket* combined = std::make_unique<USBCombinedPacket>().release();
                combined->first = first;
                zova_iovec_alloc(&combined->iov, 2);
                usb_combined_packet_add(combined, first);
            }
            usb_combined_packet_add(first->combined, p);
        } else {
            first = p;
        }
        totalsize += p->iov.size;
        // The group ends where the transfer does: at a size that is no multiple of the maximum
        // packet size (with 512, a packet of 700 ends it), at a packet that may be short, at the
        // end of the queue, or when it grows too large.
        const bool done = (ep->max_packet_size && p->iov.size % size_t(ep->max_packet_size) != 0) || !p->short_not_ok ||
                          next == nullptr || (totalsize == (16 * 1024 - 36) && p->int_req) ||
                          totalsize > size_t(1024 * 1024 - ep->max_packet_size);
        if (done) {
            usb_dev_call_data(ep->dev, first);
            // The device must keep the request and answer through
            // usb_combined_input_packet_complete. Each member then becomes asynchronous, as all of
            // them are now with the device.
            assert(first->status == USB_RET_ASYNC);
            if (first->combined) {
                for (USBPacket* member : first->combined->packets) {
                    usb_packet_set_state(member, USB_PACKET_ASYNC);
                }
            } else {
                usb_packet_set_state(first, USB_PACKET_ASYNC);
            }
            first = nullptr;
            prev = p;
        }
        p = next;
    }
}

// Splits the result of a combined transfer over its members in order. With three packets of 512
// bytes and 600 received, the first gets 512 and success, the second 88 and the real status, and
// the third is dropped. A packet that was never combined completes as usual.
void usb_combined_input_packet_complete(USBDevice* dev, USBPacket* p) {
    USBCombinedPacket* combined = p->combined;
    USBEndpoint* ep = p->ep;
    if (combined == nullptr) {
        usb_packet_complete_one(dev, p);
    } else {
        assert(combined->first == p && p == combined->packets.front());
        const int status = combined->first->status;
        int actual_length = combined->first->actual_length;
        const bool short_not_ok = combined->packets.back()->short_not_ok;
        for (USBPacket* member = combined->packets.front(); member;) {
            USBPacket* next = decltype(combined->packets)::next(member);
            const bool is_last = next == nullptr;
            if (actual_length >= int(member->iov.size)) {
                member->actual_length = int(member->iov.size);
            } else {
                member->actual_length = actual_length;
            }
            actual_length -= member->actual_length;
            const bool short_one = member->actual_length < int(member->iov.size);
            member->status = (is_last || short_one) ? status : USB_RET_SUCCESS;
            // The last packet decides for the whole transfer whether a short end halts the
            // endpoint, so its flag is given to the member before usb_packet_complete_one looks at
            // it.
            member->short_not_ok = short_not_ok;
            // Comes before the completion, because the controller may reuse the packet there.
            // After the last member the combination is gone, which is why its fields were read
            // above.
            usb_combined_packet_remove(combined, member);
            usb_packet_complete_one(dev, member);
            if (short_one && !is_last) {
                // The packets after a short one are dropped.
                for (USBPacket* rest = next; rest;) {
                    USBPacket* following = decltype(combined->packets)::next(rest);
                    usb_combined_packet_remove(combined, rest);
                    rest->status = USB_RET_REMOVE_FROM_QUEUE;
                    dev->port->ops->complete(dev->port, rest);
                    rest = following;
                }
                break;
            }
            member = next;
        }
    }
    // If the completion halted the endpoint, this call drops what is still queued; otherwise it
    // submits the next group.
    usb_ep_combine_input_packets(ep);
}

}  // namespace zova
