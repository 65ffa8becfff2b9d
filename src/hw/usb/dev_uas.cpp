// "usb-uas": a SCSI host adapter reached over USB Attached SCSI. Commands arrive as information units on the
// command pipe; status and data move on three more bulk pipes, which at SuperSpeed carry one stream per command
// tag. At high speed the device announces each data phase with a Read Ready or Write Ready unit instead.

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>

#include "base/async/bottom_half.h"
#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/scsi/scsi.h"
#include "hw/usb/desc.h"
#include "hw/usb/usb.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

// Carries many tagged commands at once, keeping one UasRequest for each and a queue of status
// units for the host. usb_uas_handle_data sorts packets by endpoint: the command pipe starts or
// aborts requests, the data pipes feed them, and the status pipe empties the queue. A packet that
// comes too early is parked by stream, in a single slot, or in its request, and completed later.
// With streams the tag itself selects the parked packet; without them uas_start_next_transfer
// grants the data pipes to one read and one write at a time. A request lives until the SCSI layer
// drops its last reference and calls usb_uas_free_request.
ZOVA_TRACE_EVENT(usb_uas_reset, "dev %d");
ZOVA_TRACE_EVENT(usb_uas_command, "dev %d, tag 0x%x, lun %d, lun64 0x%08x-0x%08x");
ZOVA_TRACE_EVENT(usb_uas_response, "dev %d, tag 0x%x, code 0x%x");
ZOVA_TRACE_EVENT(usb_uas_sense, "dev %d, tag 0x%x, status 0x%x");
ZOVA_TRACE_EVENT(usb_uas_read_ready, "dev %d, tag 0x%x");
ZOVA_TRACE_EVENT(usb_uas_write_ready, "dev %d, tag 0x%x");
ZOVA_TRACE_EVENT(usb_uas_xfer_data, "dev %d, tag 0x%x, copy %d/%d, usb-pkt %zd/%zd, req %d/%d");
ZOVA_TRACE_EVENT(usb_uas_scsi_data, "dev %d, tag 0x%x, bytes %d");
ZOVA_TRACE_EVENT(usb_uas_scsi_complete, "dev %d, tag 0x%x, status 0x%x, residue %zd");
ZOVA_TRACE_EVENT(usb_uas_tmf_abort_task, "dev %d, tag 0x%x, task-tag 0x%x");
ZOVA_TRACE_EVENT(usb_uas_tmf_logical_unit_reset, "dev %d, tag 0x%x, lun %d");
ZOVA_TRACE_EVENT(usb_uas_tmf_unsupported, "dev %d, tag 0x%x, function 0x%x");
ZOVA_TRACE_EVENT(usb_uas_cancel_unknown, "dev %d, packet 0x%" PRIx64 " is not the device's");

// The SuperSpeed endpoints announce this as an exponent: the 4 in uas_eps_super means 2^4 = 16
// streams, so both must change together.
constexpr int UAS_MAX_STREAMS = 1 << 4;
// Fits the longest unit built here, a sense unit: 4 bytes of header, 12 of status fields and 18 of
// sense data make 34.
constexpr size_t UAS_IU_MAX = 34;
/// Status units the guest has not fetched yet, at most: with this many waiting, the command pipe answers NAK until
/// the status pipe takes one, so a guest that never reads its statuses does not make them pile up.
constexpr size_t UAS_MAX_PENDING_STATUS = 256;

// The first byte of a unit. Command and task management units come from the host; the other four
// are sent by the device.
enum : uint8_t {
    UAS_UI_COMMAND = 0x01,
    UAS_UI_SENSE = 0x03,
    UAS_UI_RESPONSE = 0x04,
    UAS_UI_TASK_MGMT = 0x05,
    UAS_UI_READ_READY = 0x06,
    UAS_UI_WRITE_READY = 0x07,
};

// Codes for a response unit, which answers task management requests; commands are answered with
// sense units instead.
enum : uint8_t {
    UAS_RC_TMF_COMPLETE = 0x00,
    UAS_RC_INVALID_INFO_UNIT = 0x02,
    UAS_RC_TMF_NOT_SUPPORTED = 0x04,
    UAS_RC_INCORRECT_LUN = 0x09,
    UAS_RC_OVERLAPPED_TAG = 0x0a,
};

enum : uint8_t { UAS_TMF_ABORT_TASK = 0x01, UAS_TMF_LOGICAL_UNIT_RESET = 0x08 };

// These serve both as pipe IDs in the descriptors and as endpoint numbers, which is why
// usb_uas_handle_data can switch on the endpoint number with them.
constexpr uint8_t UAS_PIPE_ID_COMMAND = 1;
constexpr uint8_t UAS_PIPE_ID_STATUS = 2;
constexpr uint8_t UAS_PIPE_ID_DATA_IN = 3;
constexpr uint8_t UAS_PIPE_ID_DATA_OUT = 4;

struct UsbUas;

// One command, owned by the device's requests list and reached from the SCSI callbacks through
// hba_private.
struct UasRequest {
    uint16_t tag = 0;
    uint64_t lun = 0;
    UsbUas* uas = nullptr;
    SCSIDevice* dev = nullptr;
    SCSIRequest* req = nullptr;
    // The data packet being filled or emptied. While data_async is false, usb_uas_data_pipe is
    // still working on it and ends it by returning; once it is true, the packet has to be
    // completed explicitly.
    USBPacket* data = nullptr;
    bool data_async = false;
    // Set when the Read Ready or Write Ready unit has been queued, so that it is not announced
    // twice.
    bool active = false;
    bool complete = false;
    // Position and size of the buffer the SCSI layer has handed over; both are 0 while there is
    // none.
    uint32_t buf_off = 0;
    uint32_t buf_size = 0;
    // Bytes moved so far and bytes expected for the whole command. Both serve the trace output
    // alone.
    uint32_t data_off = 0;
    uint32_t data_size = 0;
};

// A unit ready to send. stream is the tag when streams are in use and 0 otherwise, and length
// counts the valid bytes of status.
struct UasStatus {
    uint32_t stream = 0;
    uint8_t status[UAS_IU_MAX] = {};
    uint32_t length = 0;
};

struct UsbUas : USBDevice {
    SCSIBus bus;
    BottomHalfPtr status_bh;
    std::list<std::unique_ptr<UasStatus>> results;
    std::list<std::unique_ptr<UasRequest>> requests;
    uint32_t requestlog = 0;
    // The fields ending in 2 serve transfers without streams: one status packet, one read and one
    // write.
    USBPacket* status2 = nullptr;
    UasRequest* datain2 = nullptr;
    UasRequest* dataout2 = nullptr;
    // Packets parked by stream number. Index 16 is valid, hence the + 1; callers check the stream
    // number against UAS_MAX_STREAMS first.
    USBPacket* data3[UAS_MAX_STREAMS + 1] = {};
    USBPacket* status3[UAS_MAX_STREAMS + 1] = {};
};

inline constexpr ObjectCast<UsbUas> USB_UAS{"usb-uas"};

// ---- Descriptors ----

enum { STR_MANUFACTURER = 1, STR_PRODUCT, STR_SERIALNUMBER, STR_CONFIG_HIGH, STR_CONFIG_SUPER };

constexpr const char* uas_strings[256] = {
    nullptr, "ZOVA", "USB Attached SCSI HBA", "27842", "High speed config (usb 2.0)", "Super speed config (usb 3.0)",
};

// A Pipe Usage descriptor follows every endpoint.
constexpr uint8_t pipe_command[] = {4, 0x24, UAS_PIPE_ID_COMMAND, 0};
constexpr uint8_t pipe_status[] = {4, 0x24, UAS_PIPE_ID_STATUS, 0};
constexpr uint8_t pipe_data_in[] = {4, 0x24, UAS_PIPE_ID_DATA_IN, 0};
constexpr uint8_t pipe_data_out[] = {4, 0x24, UAS_PIPE_ID_DATA_OUT, 0};

// The pipe array travels as extra bytes behind the endpoint, which is how the host learns the role
// of each pipe.
constexpr USBDescEndpoint uas_ep(uint8_t addr, uint16_t max_packet, const uint8_t* pipe, uint8_t burst,
                                 uint8_t streams) {
    return {.bEndpointAddress = addr,
            .bmAttributes = USB_ENDPOINT_XFER_BULK,
            .wMaxPacketSize = max_packet,
            .extra = pipe,
            .bMaxBurst = burst,
            .bmAttributes_super = streams};
}

constexpr USBDescEndpoint uas_eps_high[] = {
    uas_ep(USB_DIR_OUT | UAS_PIPE_ID_COMMAND, 512, pipe_command, 0, 0),
    uas_ep(USB_DIR_IN | UAS_PIPE_ID_STATUS, 512, pipe_status, 0, 0),
    uas_ep(USB_DIR_IN | UAS_PIPE_ID_DATA_IN, 512, pipe_data_in, 0, 0),
    uas_ep(USB_DIR_OUT | UAS_PIPE_ID_DATA_OUT, 512, pipe_data_out, 0, 0),
};

// The command pipe has no streams; its units carry the tag themselves.
constexpr USBDescEndpoint uas_eps_super[] = {
    uas_ep(USB_DIR_OUT | UAS_PIPE_ID_COMMAND, 1024, pipe_command, 15, 0),
    uas_ep(USB_DIR_IN | UAS_PIPE_ID_STATUS, 1024, pipe_status, 15, 4),
    uas_ep(USB_DIR_IN | UAS_PIPE_ID_DATA_IN, 1024, pipe_data_in, 15, 4),
    uas_ep(USB_DIR_OUT | UAS_PIPE_ID_DATA_OUT, 1024, pipe_data_out, 15, 4),
};

constexpr USBDescIface uas_iface(const USBDescEndpoint* eps) {
    return {.bInterfaceNumber = 0,
            .bNumEndpoints = 4,
            .bInterfaceClass = 8,
            .bInterfaceSubClass = 6,
            .bInterfaceProtocol = 0x62,
            .eps = eps};
}

constexpr USBDescIface uas_iface_high[] = {uas_iface(uas_eps_high)};
constexpr USBDescIface uas_iface_super[] = {uas_iface(uas_eps_super)};

constexpr USBDescConfig uas_config(uint8_t iconfig, const USBDescIface* iface) {
    return {.bNumInterfaces = 1,
            .bConfigurationValue = 1,
            .iConfiguration = iconfig,
            .bmAttributes = 0xc0,
            .nif = 1,
            .ifs = iface};
}

constexpr USBDescConfig uas_config_high[] = {uas_config(STR_CONFIG_HIGH, uas_iface_high)};
constexpr USBDescConfig uas_config_super[] = {uas_config(STR_CONFIG_SUPER, uas_iface_super)};

constexpr USBDescDevice uas_device_high{
    .bcdUSB = 0x0200, .bMaxPacketSize0 = 64, .bNumConfigurations = 1, .confs = uas_config_high};
constexpr USBDescDevice uas_device_super{
    .bcdUSB = 0x0300, .bMaxPacketSize0 = 9, .bNumConfigurations = 1, .confs = uas_config_super};

// There is no full-speed entry, so the device describes itself for high speed and SuperSpeed only.
constexpr USBDesc uas_desc{
    .id = {.idVendor = 0x46f4,
           .idProduct = 0x0003,
           .bcdDevice = 0,
           .iManufacturer = STR_MANUFACTURER,
           .iProduct = STR_PRODUCT,
           .iSerialNumber = STR_SERIALNUMBER},
    .high = &uas_device_high,
    .super = &uas_device_super,
    .str = uas_strings,
};

// ---- Status ----

bool uas_using_streams(const UsbUas* uas) { return uas->speed == USB_SPEED_SUPER; }

// Starts a unit with its 4-byte header: the ID in byte 0 and the tag, big-endian, in bytes 2 and
// 3. The caller fills in the rest and passes its length to uas_queue_status.
std::unique_ptr<UasStatus> uas_status_new(UsbUas* uas, uint8_t id, uint16_t tag) {
    auto st = std::make_unique<UasStatus>();
    st->status[0] = id;
    store_be<uint16_t>(st->status + 2, tag);
    st->length = 4;
    if (uas_using_streams(uas)) {
        st->stream = tag;
    }
    return st;
}

void uas_queue_status(UsbUas* uas, std::unique_ptr<UasStatus> st, uint32_t length) {
    // The header's 4 bytes are counted already, so length is only what follows them: 4 for a
    // response, which makes 8 in all.
    st->length += length;
    const uint32_t stream = st->stream;
    // A refusal for a tag beyond the streams has no status slot to travel in: it is dropped.
    if (stream > UAS_MAX_STREAMS) {
        return;
    }
    uas->results.push_back(std::move(st));
    USBPacket* parked = uas_using_streams(uas) ? uas->status3[stream] : uas->status2;
    if (parked) {
        // Deliver after the packet in flight has completed.
        bh_schedule(uas->status_bh);
    } else {
        // No packet waits, so the controller is told to try the status endpoint again and finds
        // the unit in usb_uas_status_pipe.
        usb_wakeup(usb_ep_get(uas, USB_TOKEN_IN, UAS_PIPE_ID_STATUS), stream);
    }
}

void uas_queue_response(UsbUas* uas, uint16_t tag, uint8_t code) {
    trace_usb_uas_response(uas->addr, tag, code);
    auto st = uas_status_new(uas, UAS_UI_RESPONSE, tag);
    // The response code is byte 7, the last of the unit.
    st->status[4 + 3] = code;
    uas_queue_status(uas, std::move(st), 4);
}

// Reports the end of a command. The sense data is read from the SCSI request, so this must run
// before the reference to it is dropped.
void uas_queue_sense(UasRequest* req, uint8_t status) {
    UsbUas* uas = req->uas;
    trace_usb_uas_sense(uas->addr, req->tag, status);
    auto st = uas_status_new(uas, UAS_UI_SENSE, req->tag);
    st->status[4 + 2] = status;
    int len = 0;
    if (status != 0) {
        uint8_t sense[18] = {};
        len = scsi_req_get_sense(req->req, sense, sizeof(sense));
        // Keeps the length inside both buffers: 16 + 18 = 34 is exactly the size of the unit.
        len = std::clamp(len, 0, 18);
        memcpy(st->status + 16, sense, size_t(len));
    }
    store_be<uint16_t>(st->status + 4 + 10, uint16_t(len));
    uas_queue_status(uas, std::move(st), uint32_t(12 + len));
}

// Refuses a command before a SCSI request exists for it, so the sense data is made up here instead
// of being read from one.
void uas_queue_fake_sense(UsbUas* uas, uint16_t tag, uint8_t key, uint8_t asc, uint8_t ascq) {
    auto st = uas_status_new(uas, UAS_UI_SENSE, tag);
    uint8_t* sense = st->status + 16;
    st->status[4 + 2] = CHECK_CONDITION;
    sense[0] = 0x70;
    sense[2] = key;
    // Additional sense length: the bytes after the first 8, so 8 + 10 = 18 in all.
    sense[7] = 10;
    sense[12] = asc;
    sense[13] = ascq;
    store_be<uint16_t>(st->status + 4 + 10, 18);
    uas_queue_status(uas, std::move(st), 12 + 18);
}

/// Takes a fetched status off the queue; one taken from a full queue lets the command pipe go on.
void uas_status_taken(UsbUas* uas, decltype(UsbUas::results)::iterator it) {
    // Measured before the erase. The size can pass the limit, as commands that are already running
    // still queue their statuses, hence >= and not ==.
    const bool was_full = uas->results.size() >= UAS_MAX_PENDING_STATUS;
    uas->results.erase(it);
    if (was_full) {
        usb_wakeup(usb_ep_get(uas, USB_TOKEN_OUT, UAS_PIPE_ID_COMMAND), 0);
    }
}

/// The first status, in the order they were queued, whose stream has a packet waiting; end() when there is none.
decltype(UsbUas::results)::iterator uas_next_deliverable(UsbUas* uas) {
    // Each stream has its own packet: a status whose stream the host has not read yet holds back no other.
    return std::find_if(uas->results.begin(), uas->results.end(), [uas](const std::unique_ptr<UasStatus>& st) {
        return (uas_using_streams(uas) ? uas->status3[st->stream] : uas->status2) != nullptr;
    });
}

// Sends the queued units that have a packet waiting, and leaves the others for a later run or for
// usb_uas_status_pipe.
void usb_uas_send_status_bh(UsbUas* uas) {
    // Completing a packet can bring the next one in at once, so the queue is looked at afresh each time.
    for (auto it = uas_next_deliverable(uas); it != uas->results.end(); it = uas_next_deliverable(uas)) {
        UasStatus* st = it->get();
        USBPacket** slot = uas_using_streams(uas) ? &uas->status3[st->stream] : &uas->status2;
        USBPacket* p = *slot;
        *slot = nullptr;
        usb_packet_copy(p, st->status, std::min<size_t>(st->length, p->iov.size));
        p->status = USB_RET_SUCCESS;
        // This frees the unit, so st must not be used below. It comes before the completion, which
        // can change the queue.
        uas_status_taken(uas, it);
        usb_packet_complete(uas, p);
    }
}

// ---- Requests ----

UasRequest* uas_find_request(UsbUas* uas, uint16_t tag) {
    for (const auto& req : uas->requests) {
        if (req->tag == tag) {
            return req.get();
        }
    }
    return nullptr;
}

// Without streams the host cannot tell whose data a pipe carries, so a transfer is announced first
// and holds its direction until its request is freed. One call starts one transfer: with a read
// and then a write waiting, the first call announces the read and the next one the write.
void uas_start_next_transfer(UsbUas* uas) {
    if (uas_using_streams(uas)) {
        return;
    }
    for (const auto& owned : uas->requests) {
        UasRequest* req = owned.get();
        // Skips requests that were announced already, that have ended, or that have no SCSI
        // request yet.
        if (req->active || req->complete || !req->req) {
            continue;
        }
        if (req->req->cmd.mode == SCSI_XFER_FROM_DEV && uas->datain2 == nullptr) {
            uas->datain2 = req;
            trace_usb_uas_read_ready(uas->addr, req->tag);
            uas_queue_status(uas, uas_status_new(uas, UAS_UI_READ_READY, req->tag), 0);
            req->active = true;
            break;
        }
        if (req->req->cmd.mode == SCSI_XFER_TO_DEV && uas->dataout2 == nullptr) {
            uas->dataout2 = req;
            trace_usb_uas_write_ready(uas->addr, req->tag);
            uas_queue_status(uas, uas_status_new(uas, UAS_UI_WRITE_READY, req->tag), 0);
            req->active = true;
            break;
        }
    }
}

void uas_complete_data_packet(UasRequest* req) {
    // With data_async false, either there is no packet or usb_uas_data_pipe is still handling it
    // and will finish it on return.
    if (!req->data_async) {
        return;
    }
    USBPacket* p = req->data;
    // Detached before the completion, so that a packet arriving during it finds the request free.
    req->data = nullptr;
    req->data_async = false;
    p->status = USB_RET_SUCCESS;
    usb_packet_complete(req->uas, p);
}

// Moves as much as both the packet and the buffer allow. Called from both sides: when a packet
// arrives and when the SCSI layer delivers a buffer. A 4096-byte buffer read with 1024-byte
// packets takes four calls, and the fourth asks for more data.
void uas_copy_data(UasRequest* req) {
    USBPacket* p = req->data;
    const uint32_t room = uint32_t(p->iov.size - size_t(p->actual_length));
    const uint32_t length = std::min(req->buf_size - req->buf_off, room);
    trace_usb_uas_xfer_data(req->uas->addr, req->tag, int(length), int(req->buf_off), size_t(p->actual_length),
                            p->iov.size, int(req->data_off), int(req->data_size));
    usb_packet_copy(p, scsi_req_get_buf(req->req) + req->buf_off, length);
    req->buf_off += length;
    req->data_off += length;
    if (size_t(p->actual_length) == p->iov.size) {
        uas_complete_data_packet(req);
    }
    // The test for a non-zero size matters: a packet can come before the first buffer, and 0 == 0
    // would continue a request that has not delivered anything.
    if (req->buf_size && req->buf_off == req->buf_size) {
        // Cleared before continuing, as that can call usb_uas_scsi_data at once, which sets the
        // next buffer and may fill more of the same packet.
        req->buf_off = 0;
        req->buf_size = 0;
        scsi_req_continue(req->req);
    }
}

SCSIDevice* usb_uas_get_dev(UsbUas* uas, uint64_t lun64) {
    // Only the single-level form: the first byte is 0 and the second the LUN.
    if ((lun64 >> 56) != 0x00) {
        return nullptr;
    }
    // For LUN 5 the field is 0x0005000000000000: the top byte is 0, and the shift by 48 leaves 5.
    return scsi_device_find(&uas->bus, 0, 0, int((lun64 >> 48) & 0xff));
}

// A new buffer is ready. With a packet in hand the copy starts now; without one, the host may
// first have to be told that the transfer can begin.
void usb_uas_scsi_data(SCSIRequest* r, uint32_t len) {
    UasRequest* req = static_cast<UasRequest*>(r->hba_private);
    trace_usb_uas_scsi_data(req->uas->addr, req->tag, int(len));
    req->buf_off = 0;
    req->buf_size = len;
    if (req->data) {
        uas_copy_data(req);
    } else {
        uas_start_next_transfer(req->uas);
    }
}

// The data packet ends before the status is queued, and may end short. A packet still inside
// usb_uas_data_pipe is left alone here and ended there, which is what the complete flag is for.
void usb_uas_scsi_complete(SCSIRequest* r, size_t residue) {
    UasRequest* req = static_cast<UasRequest*>(r->hba_private);
    trace_usb_uas_scsi_complete(req->uas->addr, req->tag, r->status, residue);
    req->complete = true;
    if (req->data) {
        uas_complete_data_packet(req);
    }
    uas_queue_sense(req, uint8_t(r->status));
    // May be the last reference, in which case usb_uas_free_request deletes req: nothing may use
    // it afterwards.
    scsi_req_unref(req->req);
}

void usb_uas_scsi_cancelled(SCSIRequest* r) {
    UasRequest* req = static_cast<UasRequest*>(r->hba_private);
    // The owner's reference goes; no unit is queued.
    scsi_req_unref(req->req);
}

// Called when the SCSI request's last reference is gone. Gives back the data direction it held,
// removes the entry, and lets the next transfer start.
void usb_uas_free_request(SCSIBus* bus, UasRequest* req) {
    UsbUas* uas = USB_UAS(bus->parent);
    if (req == uas->datain2) {
        uas->datain2 = nullptr;
    }
    if (req == uas->dataout2) {
        uas->dataout2 = nullptr;
    }
    // A data packet still waiting on it (a task aborted mid-transfer) ends with what it moved.
    uas_complete_data_packet(req);
    // Destroys the request, so the steps that still read it come first.
    uas->requests.remove_if([req](const std::unique_ptr<UasRequest>& owned) { return owned.get() == req; });
    uas_start_next_transfer(uas);
}

// Queueing is on, as tags keep many commands apart. One LUN byte is decoded, which gives 0 to 255.
constexpr SCSIBusInfo usb_uas_scsi_info{
    .tcq = 1,
    .max_channel = 0,
    .max_target = 0,
    .max_lun = 255,
    .transfer_data = usb_uas_scsi_data,
    .complete = usb_uas_scsi_complete,
    .cancel = usb_uas_scsi_cancelled,
    .free_request = hook<usb_uas_free_request>,
};

// ---- Pipes ----

void usb_uas_command(UsbUas* uas, const uint8_t* iu) {
    const uint16_t tag = load_be<uint16_t>(iu + 2);
    // The upper six bits count extra command bytes in words of four: 0x04 >> 2 = 1 means a command
    // block of 20 bytes.
    const uint8_t add_cdb_length = iu[6] >> 2;
    const uint64_t lun64 = load_be<uint64_t>(iu + 8);
    if (add_cdb_length > 0) {
        log_unimp("additional adb length not yet supported\n");
        uas_queue_fake_sense(uas, tag, ILLEGAL_REQUEST, 0x26, 0x01);  // invalid parameter value
        return;
    }
    if (uas_using_streams(uas) && tag > UAS_MAX_STREAMS) {
        // No stream carries the answer; see the status pipe.
        uas_queue_fake_sense(uas, tag, ILLEGAL_REQUEST, 0x4b, 0x01);  // invalid tag
        return;
    }
    if (uas_find_request(uas, tag)) {
        uas_queue_fake_sense(uas, tag, ABORTED_COMMAND, 0x4e, 0x00);  // overlapped commands
        return;
    }
    SCSIDevice* dev = usb_uas_get_dev(uas, lun64);
    if (!dev) {
        uas_queue_fake_sense(uas, tag, ILLEGAL_REQUEST, 0x25, 0x00);  // LUN not supported
        return;
    }
    auto owned = std::make_unique<UasRequest>();
    UasRequest* req = owned.get();
    req->uas = uas;
    req->tag = tag;
    req->lun = lun64;
    req->dev = dev;
    const int lun = int((lun64 >> 48) & 0xff);
    trace_usb_uas_command(uas->addr, tag, lun, uint32_t(lun64 >> 32), uint32_t(lun64));
    // Listed before the command starts, as it can end inside scsi_req_enqueue, and
    // usb_uas_free_request then looks for it in the list.
    uas->requests.push_back(std::move(owned));
    // With streams the host may send the data packet ahead of the command. It was parked under the
    // tag and now moves to the request, already asynchronous.
    if (uas_using_streams(uas) && uas->data3[tag]) {
        req->data = uas->data3[tag];
        req->data_async = true;
        uas->data3[tag] = nullptr;
    }
    req->req = scsi_req_new(req->dev, req->tag, uint32_t(lun), iu + 16, 16, req);
    if (uas->requestlog) {
        scsi_req_print(req->req);
    }
    const int32_t len = scsi_req_enqueue(req->req);
    if (len) {
        // The sign of the length gives the direction of the data; only the amount is kept.
        req->data_size = uint32_t(len < 0 ? -len : len);
        scsi_req_continue(req->req);
    }
}

// Runs a task management request. It has a tag of its own, which must not be in use by a command,
// and names the task to abort separately in bytes 6 and 7.
void usb_uas_task(UsbUas* uas, const uint8_t* iu) {
    const uint16_t tag = load_be<uint16_t>(iu + 2);
    const uint8_t function = iu[4];
    const uint16_t task_tag = load_be<uint16_t>(iu + 6);
    const uint64_t lun64 = load_be<uint64_t>(iu + 8);
    if (uas_using_streams(uas) && tag > UAS_MAX_STREAMS) {
        uas_queue_response(uas, tag, UAS_RC_INVALID_INFO_UNIT);
        return;
    }
    if (UasRequest* req = uas_find_request(uas, tag)) {
        uas_queue_response(uas, req->tag, UAS_RC_OVERLAPPED_TAG);
        return;
    }
    SCSIDevice* dev = usb_uas_get_dev(uas, lun64);
    if (!dev) {
        uas_queue_response(uas, tag, UAS_RC_INCORRECT_LUN);
        return;
    }
    switch (function) {
    case UAS_TMF_ABORT_TASK:
        trace_usb_uas_tmf_abort_task(uas->addr, tag, task_tag);
        // A task that has ended already, or that belongs to another device, is not touched, and
        // the answer is still "complete". The aborted command sends no status of its own.
        if (UasRequest* req = uas_find_request(uas, task_tag); req && req->dev == dev && req->req) {
            scsi_req_cancel(req->req);
        }
        uas_queue_response(uas, tag, UAS_RC_TMF_COMPLETE);
        break;
    case UAS_TMF_LOGICAL_UNIT_RESET:
        trace_usb_uas_tmf_logical_unit_reset(uas->addr, tag, int((lun64 >> 48) & 0xff));
        zdev_reset_all(dev);
        uas_queue_response(uas, tag, UAS_RC_TMF_COMPLETE);
        break;
    default:
        trace_usb_uas_tmf_unsupported(uas->addr, tag, function);
        uas_queue_response(uas, tag, UAS_RC_TMF_NOT_SUPPORTED);
        break;
    }
}

// Hands over a queued unit at once or parks the packet. A stream packet takes the oldest unit of
// its own stream, and a packet without a stream takes the oldest of all.
void usb_uas_status_pipe(UsbUas* uas, USBPacket* p) {
    UasStatus* st = nullptr;
    decltype(uas->results)::iterator it;
    if (p->stream) {
        it = std::find_if(uas->results.begin(), uas->results.end(),
                          [p](const std::unique_ptr<UasStatus>& s) { return s->stream == p->stream; });
        if (it == uas->results.end()) {
            if (uas->status3[p->stream]) {
                p->status = USB_RET_STALL;  // a second packet on a parked stream
                return;
            }
            uas->status3[p->stream] = p;
            p->status = USB_RET_ASYNC;
            return;
        }
    } else {
        it = uas->results.begin();
        if (it == uas->results.end()) {
            if (uas->status2) {
                p->status = USB_RET_STALL;
                return;
            }
            uas->status2 = p;
            p->status = USB_RET_ASYNC;
            return;
        }
    }
    st = it->get();
    // A packet smaller than the unit gets only its beginning, and the unit counts as fetched all
    // the same.
    usb_packet_copy(p, st->status, std::min<size_t>(st->length, p->iov.size));
    uas_status_taken(uas, it);
}

// Connects a data packet with its request. On a stream the packet may come before its command and
// waits in data3; without streams a request must have been announced first.
void usb_uas_data_pipe(UsbUas* uas, USBPacket* p, uint8_t devep) {
    UasRequest* req;
    if (p->stream) {
        req = uas_find_request(uas, uint16_t(p->stream));
        if (!req) {
            if (uas->data3[p->stream]) {
                p->status = USB_RET_STALL;
                return;
            }
            uas->data3[p->stream] = p;
            p->status = USB_RET_ASYNC;
            return;
        }
    } else {
        req = devep == UAS_PIPE_ID_DATA_IN ? uas->datain2 : uas->dataout2;
        if (!req) {
            log_guest_error("usb_uas_handle_data: no inflight request\n");
            p->status = USB_RET_STALL;
            return;
        }
    }
    if (!req->req) {
        p->status = USB_RET_STALL;
        return;
    }
    // The copy can run the command to its end and drop the owner's reference, which would delete
    // req while it is still read below. This extra reference keeps it until then.
    SCSIRequest* sreq = scsi_req_ref(req->req);
    req->data = p;
    uas_copy_data(req);
    // A full packet, or one whose command has ended, finishes by returning. Otherwise it is parked
    // in the request, to be filled by later buffers.
    if (size_t(p->actual_length) == p->iov.size || req->complete) {
        req->data = nullptr;
    } else {
        req->data_async = true;
        p->status = USB_RET_ASYNC;
    }
    scsi_req_unref(sreq);
    // req may be gone after the unref above, so only the device is used here.
    uas_start_next_transfer(uas);
}

void usb_uas_handle_data(UsbUas* uas, USBPacket* p) {
    const uint8_t devep = p->ep->nr;
    switch (devep) {
    case UAS_PIPE_ID_COMMAND: {
        // Checked before the unit is read from the packet, so the controller can offer the same
        // packet again; uas_status_taken wakes the endpoint when there is room.
        if (uas->results.size() >= UAS_MAX_PENDING_STATUS) {
            p->status = USB_RET_NAK;
            return;
        }
        // Zeroed first, so the missing fields of a short unit read as 0 and not as stack contents.
        uint8_t iu[UAS_IU_MAX] = {};
        usb_packet_copy(p, iu, std::min(sizeof(iu), p->iov.size));
        switch (iu[0]) {
        case UAS_UI_COMMAND: usb_uas_command(uas, iu); break;
        case UAS_UI_TASK_MGMT: usb_uas_task(uas, iu); break;
        default:
            log_guest_error("usb_uas_handle_data: unknown command iu: id 0x%x\n", iu[0]);
            p->status = USB_RET_STALL;
            break;
        }
        return;
    }
    case UAS_PIPE_ID_STATUS:
        // The number comes from outside and indexes arrays of 17 entries, so it is checked before
        // any lookup.
        if (p->stream > UAS_MAX_STREAMS) {
            log_guest_error("usb_uas_handle_data: invalid stream %d\n", int(p->stream));
            p->status = USB_RET_STALL;
            return;
        }
        usb_uas_status_pipe(uas, p);
        return;
    case UAS_PIPE_ID_DATA_IN:
    case UAS_PIPE_ID_DATA_OUT:
        if (p->stream > UAS_MAX_STREAMS) {
            log_guest_error("usb_uas_handle_data: invalid stream %d\n", int(p->stream));
            p->status = USB_RET_STALL;
            return;
        }
        usb_uas_data_pipe(uas, p, devep);
        return;
    default:
        log_guest_error("usb_uas_handle_data: invalid endpoint %d\n", devep);
        p->status = USB_RET_STALL;
        return;
    }
}

void usb_uas_handle_control(UsbUas* uas, USBPacket* p, int request, int value, int index, int length, uint8_t* data) {
    if (usb_desc_handle_control(uas, p, request, value, index, length, data) >= 0) {
        return;
    }
    log_guest_error("usb_uas_handle_control: unhandled control request (req 0x%x, val 0x%x, idx 0x%x\n", request, value,
                    index);
    p->status = USB_RET_STALL;
}

// The controller takes a parked packet back. It is in one of three places: the single status slot,
// a stream slot, or a request; the command itself goes on without it.
void usb_uas_cancel_io(UsbUas* uas, USBPacket* p) {
    if (p == uas->status2) {
        uas->status2 = nullptr;
        // With that packet gone, a pending run has nothing to deliver to it. The units stay queued
        // for the next status packet.
        bh_cancel(uas->status_bh);
        return;
    }
    // A controller can send stream packets at any speed, and they wait in the stream slots.
    for (int i = 0; i <= UAS_MAX_STREAMS; i++) {
        if (uas->status3[i] == p) {
            uas->status3[i] = nullptr;
            return;
        }
        if (uas->data3[i] == p) {
            uas->data3[i] = nullptr;
            return;
        }
    }
    for (const auto& req : uas->requests) {
        if (req->data == p) {
            req->data = nullptr;
            req->data_async = false;
            return;
        }
    }
    trace_usb_uas_cancel_unknown(uas->addr, p->id);
}

// Cancels the commands and forgets the statuses.
void uas_handle_reset(UsbUas* uas) {
    trace_usb_uas_reset(uas->addr);
    // Cancelling may free the request, so the walk takes the next one first.
    for (auto it = uas->requests.begin(); it != uas->requests.end();) {
        UasRequest* req = it->get();
        ++it;
        if (req->req) {
            scsi_req_cancel(req->req);
        }
    }
    // Cleared last: freeing a cancelled request can announce the next transfer, and that unit must
    // not outlive the reset either.
    uas->results.clear();
}

void uas_realize(UsbUas* uas, Error**) {
    usb_desc_create_serial(uas);
    usb_desc_init(uas);
    // A hot-plugged adapter stays unattached until its SCSI devices have been added, so that the
    // host does not find an empty bus.
    if (uas->hotplugged) {
        uas->auto_attach = 0;
    }
    uas->results.clear();
    uas->requests.clear();
    // The guard ties the bottom half to this device's reentrancy protection.
    uas->status_bh =
        main_loop_bh_create({usb_uas_send_status_bh, uas}, "usb_uas_send_status_bh", &uas->mem_reentrancy_guard);
    uas->flags |= 1 << USB_DEV_FLAG_SCSI_STORAGE;
    scsi_bus_init(&uas->bus, sizeof(uas->bus), uas, &usb_uas_scsi_info);
}

// The bottom half holds a pointer to the device, so it has to go when the device is taken down.
void uas_unrealize(UsbUas* uas) { uas->status_bh.reset(); }

// ---- Tables and type ----

constexpr VMStateDescription vmstate_usb_uas{.name = "usb-uas", .unmigratable = true};

constexpr Property uas_properties[] = {PROPERTY(UsbUas, requestlog, "log-scsi-req", 0u)};

void usb_uas_class_init(USBDeviceClass* uc) {
    uc->realize = hook<uas_realize>;
    uc->unrealize = hook<uas_unrealize>;
    uc->product_name = "USB Attached SCSI HBA";
    uc->descriptors = &uas_desc;
    uc->cancel = hook<usb_uas_cancel_io>;
    uc->on_attach = usb_desc_attach;
    uc->on_reset = hook<uas_handle_reset>;
    uc->control_request = hook<usb_uas_handle_control>;
    uc->data_transfer = hook<usb_uas_handle_data>;
    // Needed because the realize turns automatic attachment off for a hot-plugged device; it is
    // attached by setting the property afterwards.
    uc->attach_settable_flag = true;
    uc->categories |= DEVICE_CATEGORY_STORAGE;
    uc->fw_name = "storage";
    uc->vmsd = &vmstate_usb_uas;
    device_class_set_props(uc, uas_properties);
}

const TypeRegistration<UsbUas> usb_uas_type{{
    .name = "usb-uas",
    .parent = TYPE_USB_DEVICE,
    .class_init = hook<usb_uas_class_init>,
}};

}  // namespace
}  // namespace zova
