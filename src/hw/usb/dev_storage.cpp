// USB mass storage over the bulk-only transport: the host sends a command block wrapper on the bulk OUT
// endpoint, data moves on bulk IN or OUT, and a command status wrapper comes back on bulk IN. Each command
// becomes one request on the function's own SCSI bus. "usb-bot" takes SCSI devices from the user, up to 16 LUNs;
// "usb-storage" takes a drive and creates its one disk itself.

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>

#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/vmstate/stream.h"
#include "base/vmstate/vmstate.h"
#include "base/zapi/visitor.h"
#include "base/zom/property.h"
#include "host/block/core/block_backend.h"
#include "hw/block/block_conf.h"
#include "hw/scsi/scsi.h"
#include "hw/usb/desc.h"
#include "hw/usb/usb.h"
#include "machine/board/boot_order.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

// Runs a small state machine, kept in the device's mode, that pairs the host's bulk packets with
// the buffers of one SCSI request at a time. usb_msd_handle_data takes the wrapper and starts the
// request; after that, whichever comes later, packet or buffer, triggers the copy in
// usb_msd_copy_data. A packet that cannot finish yet is parked in the device, and the SCSI
// callbacks complete it when data or the end of the command arrives. The result of a command waits
// in csw until the host reads it. Errors that break the exchange set must_reset, which stalls bulk
// packets until a USB reset.
ZOVA_TRACE_EVENT(usb_msd_reset, "");
ZOVA_TRACE_EVENT(usb_msd_maxlun, "%d");
ZOVA_TRACE_EVENT(usb_msd_send_status, "status %d, tag 0x%x, len %zd");
ZOVA_TRACE_EVENT(usb_msd_data_in, "%zd/%d (scsi %d)");
ZOVA_TRACE_EVENT(usb_msd_data_out, "%zd/%d");
ZOVA_TRACE_EVENT(usb_msd_packet_async, "");
ZOVA_TRACE_EVENT(usb_msd_packet_complete, "");
ZOVA_TRACE_EVENT(usb_msd_cmd_submit, "lun %d, tag 0x%x, flags 0x%08x, len %d, data-len %d");
ZOVA_TRACE_EVENT(usb_msd_cmd_complete, "status %d, tag 0x%x");
ZOVA_TRACE_EVENT(usb_msd_cmd_cancel, "tag 0x%x");
ZOVA_TRACE_EVENT(usb_msd_fatal_error, "");

// A command with data goes from CBW to DATAOUT or DATAIN, then to CSW, and back to CBW once its
// status is sent; one without data goes straight to CSW. The numbers travel in the migration
// stream, and usb_msd_post_load relies on CSW being the highest.
enum USBMSDMode : uint32_t { USB_MSDM_CBW = 0, USB_MSDM_DATAOUT, USB_MSDM_DATAIN, USB_MSDM_CSW };

// Both signatures are stored little-endian, so this one goes over the wire as 55 53 42 43, the
// letters in reading order.
constexpr uint32_t CBW_SIGNATURE = 0x43425355;  // "USBC"
constexpr uint32_t CSW_SIGNATURE = 0x53425355;  // "USBS"
// A 15-byte header and a 16-byte command block: 15 + 16 = 31.
constexpr size_t CBW_SIZE = 31;
// Three 32-bit words and one status byte: 3 * 4 + 1 = 13.
constexpr size_t CSW_SIZE = 13;

// Class requests.
constexpr int MassStorageReset = 0x21ff;
// Both codes hold the request type in the high byte and the request number in the low one: 0xa1 is
// a class request to an interface that returns data, 0xfe its number.
constexpr int GetMaxLun = 0xa1fe;

// Result of the last command. A set sig means that a status waits for the host;
// usb_msd_send_status clears the whole struct once it is sent.
struct UsbMsdCsw {
    uint32_t sig = 0;
    uint32_t tag = 0;
    uint32_t residue = 0;
    uint8_t status = 0;
};

// State of both device types. The SCSI callbacks reach it through the request's hba_private, which
// usb_msd_command passes to scsi_req_new.
struct UsbStorageDev : USBDevice {
    uint32_t mode = USB_MSDM_CBW;
    // Position in the request's current buffer. It grows as scsi_len shrinks, so their sum stays
    // the length that usb_msd_scsi_data was given.
    uint32_t scsi_off = 0;
    uint32_t scsi_len = 0;
    // Bytes the host announced in its wrapper that have not moved yet. This is counted apart from
    // scsi_len, as host and command can disagree about the length.
    uint32_t data_len = 0;
    UsbMsdCsw csw;
    // The one command in flight, with a reference held on it; usb_msd_scsi_done and
    // usb_msd_scsi_cancelled drop the reference and clear the pointer.
    SCSIRequest* req = nullptr;
    SCSIBus bus;
    // The packet answered with USB_RET_ASYNC and not completed yet, or null.
    USBPacket* packet = nullptr;
    // For "usb-storage", blk is set here until the realize hands the backend to the disk, and
    // again after the unrealize.
    BlockConf conf;
    bool removable = false;
    bool commandlog = false;
    // The disk that "usb-storage" created for itself; it stays null for "usb-bot", whose disks
    // come from the user.
    SCSIDevice* scsi_target = nullptr;
    // Set when the exchange can no longer be trusted to be in step; usb_msd_handle_reset clears
    // it.
    bool must_reset = false;
};

inline constexpr ObjectCast<UsbStorageDev> USB_STORAGE_DEV{"usb-storage-dev"};

// ---- Descriptors ----

enum { STR_MANUFACTURER = 1, STR_PRODUCT, STR_SERIALNUMBER, STR_CONFIG_FULL, STR_CONFIG_HIGH, STR_CONFIG_SUPER };

// Indexed by the STR_ values above, so the order must match them. Index 0 is not a text in USB,
// and the entries after the last one are null.
constexpr const char* msd_strings[256] = {
    nullptr,
    "ZOVA",
    "ZOVA USB HARDDRIVE",
    "1",
    "Full speed config (usb 1.1)",
    "High speed config (usb 2.0)",
    "Super speed config (usb 3.0)",
};

// The address is left 0 here, as both directions share the other values; with_address fills it in.
constexpr USBDescEndpoint msd_eps(uint16_t max_packet, uint8_t burst) {
    return {.bEndpointAddress = 0,
            .bmAttributes = USB_ENDPOINT_XFER_BULK,
            .wMaxPacketSize = max_packet,
            .bMaxBurst = burst};
}

constexpr USBDescEndpoint with_address(USBDescEndpoint ep, uint8_t addr) {
    ep.bEndpointAddress = addr;
    return ep;
}

// Endpoint 1 is IN and endpoint 2 is OUT at all three speeds. usb_msd_handle_data compares against
// these numbers, so the two places must change together.
constexpr USBDescEndpoint msd_eps_full[] = {with_address(msd_eps(64, 0), USB_DIR_IN | 0x01),
                                            with_address(msd_eps(64, 0), USB_DIR_OUT | 0x02)};
// USB fixes the bulk packet size at 512 for high speed and at 1024 for SuperSpeed.
constexpr USBDescEndpoint msd_eps_high[] = {with_address(msd_eps(512, 0), USB_DIR_IN | 0x01),
                                            with_address(msd_eps(512, 0), USB_DIR_OUT | 0x02)};
// The burst value counts from zero, so 15 allows 16 packets in one burst.
constexpr USBDescEndpoint msd_eps_super[] = {with_address(msd_eps(1024, 15), USB_DIR_IN | 0x01),
                                             with_address(msd_eps(1024, 15), USB_DIR_OUT | 0x02)};

// The endpoint count must equal the length of the array that eps points to.
constexpr USBDescIface msd_iface(const USBDescEndpoint* eps) {
    return {.bInterfaceNumber = 0,
            .bNumEndpoints = 2,
            .bInterfaceClass = 8,        // mass storage
            .bInterfaceSubClass = 6,     // SCSI transparent
            .bInterfaceProtocol = 0x50,  // bulk-only
            .eps = eps};
}

constexpr USBDescIface msd_iface_full[] = {msd_iface(msd_eps_full)};
constexpr USBDescIface msd_iface_high[] = {msd_iface(msd_eps_high)};
constexpr USBDescIface msd_iface_super[] = {msd_iface(msd_eps_super)};

constexpr USBDescConfig msd_config(uint8_t iconfig, const USBDescIface* iface) {
    return {.bNumInterfaces = 1,
            .bConfigurationValue = 1,
            .iConfiguration = iconfig,
            .bmAttributes = 0xc0,  // self-powered
            .nif = 1,
            .ifs = iface};
}

constexpr USBDescConfig msd_config_full[] = {msd_config(STR_CONFIG_FULL, msd_iface_full)};
constexpr USBDescConfig msd_config_high[] = {msd_config(STR_CONFIG_HIGH, msd_iface_high)};
constexpr USBDescConfig msd_config_super[] = {msd_config(STR_CONFIG_SUPER, msd_iface_super)};

constexpr USBDescDevice msd_device_full{
    .bcdUSB = 0x0200, .bMaxPacketSize0 = 8, .bNumConfigurations = 1, .confs = msd_config_full};
constexpr USBDescDevice msd_device_high{
    .bcdUSB = 0x0200, .bMaxPacketSize0 = 64, .bNumConfigurations = 1, .confs = msd_config_high};
// At SuperSpeed the control packet size is an exponent: 2^9 = 512.
constexpr USBDescDevice msd_device_super{
    .bcdUSB = 0x0300, .bMaxPacketSize0 = 9, .bNumConfigurations = 1, .confs = msd_config_super};

constexpr USBDesc msd_desc{
    .id = {.idVendor = 0x46f4,
           .idProduct = 0x0001,
           .bcdDevice = 0,
           .iManufacturer = STR_MANUFACTURER,
           .iProduct = STR_PRODUCT,
           .iSerialNumber = STR_SERIALNUMBER},
    .full = &msd_device_full,
    .high = &msd_device_high,
    .super = &msd_device_super,
    .str = msd_strings,
};

// ---- Transport ----

void usb_msd_packet_complete(UsbStorageDev* s) {
    USBPacket* p = s->packet;
    trace_usb_msd_packet_complete();
    // The slot is emptied first, as completing a packet can bring in the next one, which may need
    // to be parked here.
    s->packet = nullptr;
    usb_packet_complete(s, p);
}

/// Moves what the packet has room for; false when the position in the request's buffer is not one it has.
bool usb_msd_copy_data(UsbStorageDev* s, USBPacket* p) {
    // A position loaded from a stream is checked here, as the request it points into is loaded after the device.
    if (!s->req || uint64_t(s->scsi_off) + s->scsi_len > scsi_req_get_buf_size(s->req)) {
        trace_usb_msd_fatal_error();
        s->scsi_len = 0;
        s->must_reset = true;
        return false;
    }
    // A parked packet may already hold bytes from an earlier buffer, so only what is left of it
    // counts as room.
    const uint32_t room = uint32_t(p->iov.size - size_t(p->actual_length));
    const uint32_t len = std::min(room, s->scsi_len);
    usb_packet_copy(p, scsi_req_get_buf(s->req) + s->scsi_off, len);
    s->scsi_len -= len;
    s->scsi_off += len;
    // Clamped at 0: if a command returns 64 bytes where the wrapper announced 36, a 64-byte packet
    // takes all 64, and a plain subtraction would wrap around.
    s->data_len -= std::min(len, s->data_len);
    // For example, the wrapper announces 512 bytes but the command wants 1024: after 512 bytes
    // data_len is 0 and scsi_len is still 512.
    if (p->pid == USB_TOKEN_OUT && s->data_len == 0 && s->scsi_len != 0) {
        // The host has sent all that its wrapper announced, yet the command wants more: writing the buffer would
        // put bytes on the disk that the host never sent. The command fails instead.
        scsi_req_cancel(s->req);
        s->scsi_len = 0;
        s->mode = USB_MSDM_CSW;
        return true;
    }
    // Either the buffer is used up or the host wants no more. Continuing may deliver the next
    // buffer or end the command before it returns, so callers must look at the device's state
    // again afterwards.
    if (s->scsi_len == 0 || s->data_len == 0) {
        scsi_req_continue(s->req);
    }
    return true;
}

void usb_msd_send_status(UsbStorageDev* s, USBPacket* p) {
    trace_usb_msd_send_status(s->csw.status, s->csw.tag, p->iov.size);
    // Both callers make sure of this: usb_msd_scsi_done fills csw just before, and
    // usb_msd_handle_data tests the signature.
    assert(s->csw.sig == CSW_SIGNATURE);
    uint8_t csw[CSW_SIZE];
    store_le<uint32_t>(csw, s->csw.sig);
    store_le<uint32_t>(csw + 4, s->csw.tag);
    store_le<uint32_t>(csw + 8, s->csw.residue);
    csw[12] = s->csw.status;
    usb_packet_copy(p, csw, std::min(CSW_SIZE, p->iov.size));
    // Clearing the residue matters as well: a value left over would make the next command's data
    // packets look like the tail of a finished one.
    s->csw = {};
}

// Moves the rest of a packet past as if transferred, once the command has ended early.
void usb_msd_skip_rest(UsbStorageDev* s, USBPacket* p) {
    // If the host announced 255 bytes and the command gave 36, a 255-byte packet has 219 left.
    // They are skipped, data_len drops from 219 to 0, and the status phase begins.
    const uint32_t len = uint32_t(p->iov.size - size_t(p->actual_length));
    usb_packet_skip(p, len);
    s->data_len -= std::min(len, s->data_len);
    if (s->data_len == 0) {
        s->mode = USB_MSDM_CSW;
    }
}

// The SCSI layer has a buffer of len bytes ready, to be read from or filled. A parked packet is
// served at once; without one, the position is kept for usb_msd_handle_data to use when the next
// packet comes.
void usb_msd_scsi_data(SCSIRequest* req, uint32_t len) {
    UsbStorageDev* s = static_cast<UsbStorageDev*>(req->hba_private);
    USBPacket* p = s->packet;
    // The command's direction must agree with the wrapper's.
    if ((s->mode == USB_MSDM_DATAOUT) != (req->cmd.mode == SCSI_XFER_TO_DEV)) {
        trace_usb_msd_fatal_error();
        if (p) {
            p->status = USB_RET_STALL;
            usb_msd_packet_complete(s);
        }
        s->must_reset = true;
        return;
    }
    s->scsi_len = len;
    s->scsi_off = 0;
    if (p) {
        if (!usb_msd_copy_data(s, p)) {
            p->status = USB_RET_STALL;
            usb_msd_packet_complete(s);
            return;
        }
        // Read again, as usb_msd_copy_data may have continued the request to its end, and
        // usb_msd_scsi_done then has completed the packet and emptied the slot.
        p = s->packet;
        if (p && size_t(p->actual_length) == p->iov.size) {
            p->status = USB_RET_SUCCESS;
            usb_msd_packet_complete(s);
        }
    }
}

// The command has ended, well or not. Fills the status and settles the packet that waits, which
// can be a status read or a data packet the command did not fill.
void usb_msd_scsi_done(SCSIRequest* req, size_t) {
    UsbStorageDev* s = static_cast<UsbStorageDev*>(req->hba_private);
    USBPacket* p = s->packet;
    trace_usb_msd_cmd_complete(req->status, req->tag);
    s->csw.sig = CSW_SIGNATURE;
    s->csw.tag = req->tag;
    // What the host announced but the command did not move: 255 announced and 36 moved gives 219.
    // While data packets are still due, a non-zero residue also tells usb_msd_handle_data to skip
    // them.
    s->csw.residue = s->data_len;
    // Every SCSI status other than 0 becomes 1, "command failed"; the host asks for the details
    // with a REQUEST SENSE command.
    s->csw.status = req->status != 0;

    if (s->packet) {
        if (s->data_len == 0 && s->mode == USB_MSDM_DATAOUT) {
            // The host reads the status while the write is still in flight.
            usb_msd_send_status(s, p);
            s->mode = USB_MSDM_CBW;
        } else if (s->mode == USB_MSDM_CSW) {
            usb_msd_send_status(s, p);
            s->mode = USB_MSDM_CBW;
        } else {
            // A data packet waits, and the command will not fill it any further. Its remainder is
            // skipped, and the status phase starts once nothing announced is left.
            if (s->data_len) {
                usb_msd_skip_rest(s, p);
            }
            if (s->data_len == 0) {
                s->mode = USB_MSDM_CSW;
            }
        }
        p->status = USB_RET_SUCCESS;
        usb_msd_packet_complete(s);
    } else if (s->data_len == 0) {
        s->mode = USB_MSDM_CSW;
    }
    scsi_req_unref(req);
    s->req = nullptr;
}

// Leaves a failed status behind, which the host can still fetch. A reset or a new wrapper wipes it
// right after cancelling.
void usb_msd_scsi_cancelled(SCSIRequest* req) {
    UsbStorageDev* s = static_cast<UsbStorageDev*>(req->hba_private);
    trace_usb_msd_cmd_cancel(req->tag);
    if (req == s->req) {
        s->csw.sig = CSW_SIGNATURE;
        s->csw.tag = req->tag;
        s->csw.status = 1;  // error
        scsi_req_unref(s->req);
        s->req = nullptr;
        s->scsi_len = 0;
    }
}

void* usb_msd_load_request(ZOVAFile* f, SCSIRequest* req) {
    UsbStorageDev* s = USB_STORAGE_DEV(req->bus->parent);
    // A migrated request in flight is taken up again. The device runs one command at a time, so a stream with a
    // second in flight was not saved by it.
    if (s->req) {
        error_report_msg("%s: more than one request in flight", object_get_typename(s));
        zova_file_set_error(f, -EINVAL);
        return nullptr;
    }
    // The device keeps its own reference, as it does for a request made by usb_msd_command, so
    // that both end the same way.
    scsi_req_ref(req);
    s->req = req;
    return s;
}

// Returns to waiting for a wrapper. It is also called at the end of both realize functions.
void usb_msd_handle_reset(UsbStorageDev* s) {
    trace_usb_msd_reset();
    if (s->req) {
        scsi_req_cancel(s->req);
    }
    // usb_msd_scsi_cancelled has cleared the pointer by now.
    assert(s->req == nullptr);
    if (s->packet) {
        s->packet->status = USB_RET_STALL;
        usb_msd_packet_complete(s);
    }
    // This must come after the cancel, which has just written a failed status into csw.
    s->csw = {};
    s->mode = USB_MSDM_CBW;
    s->must_reset = false;
}

void usb_msd_handle_control(UsbStorageDev* s, USBPacket* p, int request, int value, int index, int length,
                            uint8_t* data) {
    // The descriptor layer takes the standard requests; a negative result leaves the request to
    // the cases below.
    if (usb_desc_handle_control(s, p, request, value, index, length, data) >= 0) {
        return;
    }
    switch (request) {
    // Accepted with nothing to do: a stall answers one packet and leaves no halt state here, and
    // must_reset is not lifted by this request.
    case EndpointOutRequest | USB_REQ_CLEAR_FEATURE: break;
    case MassStorageReset:
        // Reset state ready for the next CBW.
        s->mode = USB_MSDM_CBW;
        break;
    case GetMaxLun: {
        // The answer is the highest LUN, not the number of LUNs, and the search stops at the first
        // gap: with LUNs 0, 1 and 3 it is 1.
        int maxlun = 0;
        while (true) {
            SCSIDevice* dev = scsi_device_find(&s->bus, 0, 0, maxlun + 1);
            // The lookup may return a device with another LUN, so the number is compared too.
            if (!dev || dev->lun != uint32_t(maxlun + 1)) {
                break;
            }
            maxlun++;
        }
        trace_usb_msd_maxlun(maxlun);
        data[0] = uint8_t(maxlun);
        p->actual_length = 1;
        break;
    }
    default: p->status = USB_RET_STALL; break;
    }
}

// The controller takes a parked packet back. The slot is emptied before the cancel so that nothing
// completes a packet the device no longer owns.
void usb_msd_cancel_io(UsbStorageDev* s, USBPacket* p) {
    assert(s->packet == p);
    s->packet = nullptr;
    if (s->req) {
        scsi_req_cancel(s->req);
    }
}

// Keeps the packet for later. It leaves the slot through usb_msd_packet_complete or
// usb_msd_cancel_io.
void usb_msd_park(UsbStorageDev* s, USBPacket* p) {
    trace_usb_msd_packet_async();
    s->packet = p;
    p->status = USB_RET_ASYNC;
}

// Checks a wrapper and starts its command. Size, signature and LUN are tested before any state
// changes, so a refused wrapper leaves the previous command as it was.
void usb_msd_command(UsbStorageDev* s, USBPacket* p) {
    if (p->iov.size != CBW_SIZE) {
        error_print_fmt("usb-msd: Bad CBW size\n");
        p->status = USB_RET_STALL;
        return;
    }
    uint8_t cbw[CBW_SIZE];
    usb_packet_copy(p, cbw, CBW_SIZE);
    const uint32_t sig = load_le<uint32_t>(cbw);
    if (sig != CBW_SIGNATURE) {
        error_print_fmt("usb-msd: Bad signature %08x\n", sig);
        p->status = USB_RET_STALL;
        return;
    }
    const uint32_t tag = load_le<uint32_t>(cbw + 4);
    const uint32_t data_len = load_le<uint32_t>(cbw + 8);
    const uint8_t flags = cbw[12];
    const uint8_t lun = cbw[13];
    const uint8_t cmd_len = cbw[14];
    SCSIDevice* scsi_dev = scsi_device_find(&s->bus, 0, 0, lun);
    if (!scsi_dev) {
        error_print_fmt("usb-msd: Bad LUN %d\n", lun);
        p->status = USB_RET_STALL;
        return;
    }
    // A wrapper that arrives while the previous command still holds its status: drop that command, as a
    // USB reset would, so that the new one starts clean.
    if (s->req) {
        scsi_req_cancel(s->req);
    }
    // A packet that still waits for that command, as one can after a Mass Storage Reset, ends with a stall as at
    // a USB reset: the new command's data must not go into it, nor the wrapper's bytes from it to the disk.
    if (s->packet) {
        s->packet->status = USB_RET_STALL;
        usb_msd_packet_complete(s);
    }
    // Done after the cancel above, which stores a failed status that must not be taken for the new
    // command's.
    s->csw = {};

    s->data_len = data_len;
    // The direction bit counts only if data follows. Without data the host reads the status next,
    // whatever the flag says.
    if (s->data_len == 0) {
        s->mode = USB_MSDM_CSW;
    } else if (flags & 0x80) {
        s->mode = USB_MSDM_DATAIN;
    } else {
        s->mode = USB_MSDM_DATAOUT;
    }
    trace_usb_msd_cmd_submit(lun, tag, flags, cmd_len, s->data_len);
    assert(s->csw.residue == 0);
    s->scsi_len = 0;
    // The command length comes from the host, up to 255, while the wrapper holds 16 bytes of
    // command: a length of 20 is cut to 16 so that the read stays inside cbw.
    s->req = scsi_req_new(scsi_dev, tag, lun, cbw + 15, std::min<size_t>(cmd_len, 16), s);
    if (s->commandlog) {
        scsi_req_print(s->req);
    }
    const int32_t len = scsi_req_enqueue(s->req);
    // The command may have ended inside the enqueue, in which case s->req is null again. Otherwise
    // a non-zero length means there is data to move, and continuing starts it.
    if (len && s->req) {
        scsi_req_continue(s->req);
    }
}

// Handles one bulk packet by endpoint and mode. Paths that return have served or parked the packet
// or set its status; a break leads to the stall at the end.
void usb_msd_handle_data(UsbStorageDev* s, USBPacket* p) {
    const uint8_t devep = p->ep->nr;
    if (s->must_reset) {
        p->status = USB_RET_STALL;
        return;
    }
    switch (p->pid) {
    case USB_TOKEN_OUT:
        if (devep != 2) {
            break;
        }
        switch (s->mode) {
        case USB_MSDM_CBW: usb_msd_command(s, p); return;
        case USB_MSDM_DATAOUT:
            trace_usb_msd_data_out(p->iov.size, int(s->data_len));
            // More bytes than the wrapper announced: the surplus would belong to no command.
            if (p->iov.size > s->data_len) {
                break;
            }
            if (s->scsi_len && !usb_msd_copy_data(s, p)) {
                break;
            }
            // The command ended during the copy or before it, with announced bytes left over, so
            // this packet's remainder has nowhere to go.
            if (s->csw.residue && size_t(p->actual_length) < p->iov.size) {
                usb_msd_skip_rest(s, p);
            }
            // The packet still has bytes to give, but the SCSI layer has no buffer for them yet;
            // usb_msd_scsi_data goes on with it.
            if (size_t(p->actual_length) < p->iov.size) {
                usb_msd_park(s, p);
            }
            return;
        default: break;
        }
        break;

    case USB_TOKEN_IN:
        if (devep != 1) {
            break;
        }
        switch (s->mode) {
        case USB_MSDM_DATAOUT:
            // A status read is accepted once all announced data has arrived, and it must have room
            // for the 13 bytes.
            if (s->data_len != 0 || p->iov.size < CSW_SIZE) {
                break;
            }
            // Waiting for the write to finish.
            usb_msd_park(s, p);
            return;
        case USB_MSDM_CSW:
            if (p->iov.size < CSW_SIZE) {
                break;
            }
            if (s->req) {
                // Still running.
                usb_msd_park(s, p);
            } else if (s->csw.sig != CSW_SIGNATURE) {
                // A status with no command behind it, as only a damaged stream leaves: the exchange is broken.
                trace_usb_msd_fatal_error();
                s->must_reset = true;
                break;
            } else {
                usb_msd_send_status(s, p);
                s->mode = USB_MSDM_CBW;
            }
            return;
        case USB_MSDM_DATAIN:
            trace_usb_msd_data_in(p->iov.size, int(s->data_len), int(s->scsi_len));
            if (s->scsi_len && !usb_msd_copy_data(s, p)) {
                break;
            }
            if (s->csw.residue && size_t(p->actual_length) < p->iov.size) {
                usb_msd_skip_rest(s, p);
            }
            // A short packet is a valid end. If 36 bytes were announced and the host offers 64, a
            // command that ends during the copy has set the mode to CSW, and the packet returns
            // with 36. If it still runs, the packet waits.
            if (size_t(p->actual_length) < p->iov.size && s->mode == USB_MSDM_DATAIN) {
                usb_msd_park(s, p);
            }
            return;
        default: break;
        }
        break;

    default: break;
    }
    p->status = USB_RET_STALL;
}

// One disk at LUN 0, and no command queueing, as the transport has one command in flight at a
// time.
constexpr SCSIBusInfo usb_msd_scsi_info_storage{
    .tcq = 0,
    .max_channel = 0,
    .max_target = 0,
    .max_lun = 0,
    .transfer_data = usb_msd_scsi_data,
    .complete = usb_msd_scsi_done,
    .cancel = usb_msd_scsi_cancelled,
    .load_request = usb_msd_load_request,
};

// Differs from the table above in the LUN range: 0 to 15.
constexpr SCSIBusInfo usb_msd_scsi_info_bot{
    .tcq = 0,
    .max_channel = 0,
    .max_target = 0,
    .max_lun = 15,
    .transfer_data = usb_msd_scsi_data,
    .complete = usb_msd_scsi_done,
    .cancel = usb_msd_scsi_cancelled,
    .load_request = usb_msd_load_request,
};

// Checks the drive settings first, then moves the backend to a new disk on a bus of its own. A
// failure up to the block options leaves conf.blk in place.
void usb_msd_storage_realize(UsbStorageDev* s, Error** errp) {
    BlockBackend* blk = s->conf.blk;
    if (!blk) {
        error_set_msg(errp, "drive property not set");
        return;
    }
    if (!blkconf_blocksizes(&s->conf, errp)) {
        return;
    }
    if (!blkconf_apply_backend_options(&s->conf, !blk_supports_write_perm(blk), true, errp)) {
        return;
    }
    // The disk below takes the backend over: hold it while it moves from this device to the disk.
    blk_ref(blk);
    blk_detach_dev(blk, s);
    s->conf.blk = nullptr;

    usb_desc_create_serial(s);
    usb_desc_init(s);
    s->flags |= 1 << USB_DEV_FLAG_SCSI_STORAGE;
    scsi_bus_init(&s->bus, sizeof(s->bus), s, &usb_msd_scsi_info_storage);
    SCSIDevice* scsi_dev =
        scsi_bus_legacy_add_drive(&s->bus, blk, 0, s->removable, s->conf.bootindex, s->conf.share_rw, s->conf.rerror,
                                  s->conf.werror, s->serial.empty() ? nullptr : s->serial.c_str(), errp);
    // The disk holds the backend by itself from here on, so the reference taken for the move can
    // go.
    blk_unref(blk);
    if (!scsi_dev) {
        return;
    }
    usb_msd_handle_reset(s);
    s->scsi_target = scsi_dev;
}

// The disk goes with the bus that the realize made, already unrealized with it: its backend comes back to this
// device, for the next realize to hand on again.
void usb_msd_storage_unrealize(UsbStorageDev* s) {
    SCSIDevice* disk = std::exchange(s->scsi_target, nullptr);
    BlockBackend* blk = disk ? disk->conf.blk : nullptr;
    if (!blk) {
        return;
    }
    blk_ref(blk);
    blk_detach_dev(blk, disk);
    disk->conf.blk = nullptr;
    // conf.blk is set only if the attach worked, so it does not name a backend that this device
    // does not hold.
    if (blk_attach_dev(blk, s) == 0) {
        s->conf.blk = blk;
    }
    blk_unref(blk);
}

void usb_bot_realize(UsbStorageDev* s, Error**) {
    usb_desc_create_serial(s);
    usb_desc_init(s);
    s->flags |= 1 << USB_DEV_FLAG_SCSI_STORAGE;
    // A hot-plugged device waits for its SCSI devices before it attaches.
    if (s->hotplugged) {
        s->auto_attach = 0;
    }
    scsi_bus_init(&s->bus, sizeof(s->bus), s, &usb_msd_scsi_info_bot);
    usb_msd_handle_reset(s);
}

void usb_msd_get_bootindex(Object* obj, Visitor* v, const char* name, void*, Error** errp) {
    visit_type_int32(v, name, &USB_STORAGE_DEV(obj)->conf.bootindex, errp);
}

// The value is parsed and checked before it is stored, so a refused one leaves the old index in
// force. The disk has an index of its own, which must follow if the disk exists already.
void usb_msd_set_bootindex(Object* obj, Visitor* v, const char* name, void*, Error** errp) {
    UsbStorageDev* s = USB_STORAGE_DEV(obj);
    int32_t boot_index;
    if (!visit_type_int32(v, name, &boot_index, errp)) {
        return;
    }
    if (!check_boot_index(boot_index, errp)) {
        return;
    }
    s->conf.bootindex = boot_index;
    if (s->scsi_target) {
        object_property_set_int(s->scsi_target, "bootindex", boot_index, nullptr);
    }
}

// Runs for "usb-storage" alone; "usb-bot" gets no boot index, as its disks carry their own.
void usb_msd_instance_init(UsbStorageDev* s) {
    object_property_add(s, "bootindex", "int32", usb_msd_get_bootindex, usb_msd_set_bootindex);
    s->conf.bootindex = -1;
}

// ---- Tables and types ----

constexpr VMStateField usb_msd_fields[] = {
    VMSTATE_PARENT(UsbStorageDev, USBDevice, vmstate_usb_device),
    VMSTATE(UsbStorageDev, mode),
    VMSTATE(UsbStorageDev, scsi_len),
    VMSTATE(UsbStorageDev, scsi_off),
    VMSTATE(UsbStorageDev, data_len),
    VMSTATE(UsbStorageDev, csw.sig),
    VMSTATE(UsbStorageDev, csw.tag),
    VMSTATE(UsbStorageDev, csw.residue),
    VMSTATE(UsbStorageDev, csw.status),
};

// The mode selects the branch in each data packet, so a stream with a value above 3 is refused
// here.
int usb_msd_post_load(UsbStorageDev* s, int) { return s->mode <= USB_MSDM_CSW ? 0 : -EINVAL; }

// The request in flight is not among these fields: it comes back through usb_msd_load_request,
// after the device.
constexpr VMStateDescription vmstate_usb_msd{
    .name = "usb-storage",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<usb_msd_post_load>,
    .fields = usb_msd_fields,
};

// Shared by both types: the packet handlers, descriptors and migration state. The class_init of
// each type adds its own realize.
void usb_msd_class_init(USBDeviceClass* uc) {
    uc->product_name = "ZOVA USB MSD";
    uc->descriptors = &msd_desc;
    uc->cancel = hook<usb_msd_cancel_io>;
    uc->on_attach = usb_desc_attach;
    uc->on_reset = hook<usb_msd_handle_reset>;
    uc->control_request = hook<usb_msd_handle_control>;
    uc->data_transfer = hook<usb_msd_handle_data>;
    uc->categories |= DEVICE_CATEGORY_STORAGE;
    uc->fw_name = "storage";
    uc->vmsd = &vmstate_usb_msd;
}

constexpr Property usb_msd_properties[] = {
    BLOCK_PROPERTIES(UsbStorageDev, conf),
    BLOCK_ERROR_PROPERTIES(UsbStorageDev, conf),
    PROPERTY(UsbStorageDev, removable, "removable", false),
    PROPERTY(UsbStorageDev, commandlog, "commandlog", false),
};

void usb_msd_storage_class_init(USBDeviceClass* uc) {
    uc->realize = hook<usb_msd_storage_realize>;
    uc->unrealize = hook<usb_msd_storage_unrealize>;
    device_class_set_props(uc, usb_msd_properties);
}

// The realize can leave a hot-plugged device unattached, so the attached state has to be settable
// from outside.
void usb_bot_class_init(USBDeviceClass* uc) {
    uc->realize = hook<usb_bot_realize>;
    uc->attach_settable_flag = true;
    uc->hotpluggable = true;
}

// Abstract, so it cannot be created itself; it gives the two types below their common state and
// handlers.
const TypeRegistration<UsbStorageDev> usb_storage_dev_type{{
    .name = "usb-storage-dev",
    .parent = TYPE_USB_DEVICE,
    .abstract = true,
    .class_init = hook<usb_msd_class_init>,
}};

const TypeRegistration<> usb_storage_type{{
    .name = "usb-storage",
    .parent = "usb-storage-dev",
    .instance_init = hook<usb_msd_instance_init>,
    .class_init = hook<usb_msd_storage_class_init>,
}};

const TypeRegistration<> usb_bot_type{{
    .name = "usb-bot",
    .parent = "usb-storage-dev",
    .class_init = hook<usb_bot_class_init>,
}};

}  // namespace
}  // namespace zova
