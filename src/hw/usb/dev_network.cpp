// "usb-net": a USB Ethernet adapter that a guest drives as a CDC Ethernet function or as an RNDIS function,
// whichever configuration it selects. Frames go to and come from the NIC's back end one at a time; RNDIS control
// messages travel in the encapsulated class requests, with response-available notifications on the interrupt
// endpoint.

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/vmstate/vmstate.h"
#include "host/net/net.h"
#include "host/net/net_prop.h"
#include "hw/usb/desc.h"
#include "hw/usb/usb.h"
#include "machine/board/boot_order.h"
#include "machine/device/properties.h"
#include "machine/device/properties_system.h"

namespace zova {
namespace {

// Moves Ethernet frames between a guest's USB transfers and the host network through two staging
// buffers, one per direction, and answers RNDIS control messages from a queue of responses. The
// selected configuration decides the framing: CDC frames are raw and end at a short packet, while
// RNDIS frames sit behind a header that gives their length. Realize must run first, because it
// creates the NIC and looks up the endpoints that the handlers wake. In RNDIS mode the guest
// receives nothing until it has set a nonzero packet filter. Emptying the guest-bound buffer also
// flushes the network queue, which keeps reception going.
constexpr char TYPE_USB_NET[] = "usb-net";

// Doubles as the reply to OID_GEN_SUPPORTED_LIST and as the size of the scratch buffer in
// rndis_query. Its 28 entries of 4 bytes make 112 bytes, the longest answer ndis_query writes; a
// longer answer of another kind would need a bigger buffer there.
constexpr int RNDIS_QUERY_OIDS[] = {
    0x00010101, 0x00010102, 0x00010103, 0x00010104, 0x00010106, 0x00010107, 0x0001010a,
    0x0001010b, 0x0001010c, 0x0001010d, 0x00010116, 0x0001010e, 0x00010111, 0x00010114,
    0x00010202, 0x00020101, 0x00020102, 0x00020103, 0x00020104, 0x00020105, 0x01010101,
    0x01010102, 0x01010103, 0x01010105, 0x01010104, 0x01020101, 0x01020102, 0x01020103,
};

// RNDIS messages
constexpr uint32_t RNDIS_PACKET_MSG = 1;
constexpr uint32_t RNDIS_INITIALIZE_MSG = 2;
constexpr uint32_t RNDIS_HALT_MSG = 3;
constexpr uint32_t RNDIS_QUERY_MSG = 4;
constexpr uint32_t RNDIS_SET_MSG = 5;
constexpr uint32_t RNDIS_RESET_MSG = 6;
constexpr uint32_t RNDIS_KEEPALIVE_MSG = 8;
// A completion code is its request code with the top bit set, so query 4 is answered by
// 0x80000004. Halt has no completion.
constexpr uint32_t RNDIS_INITIALIZE_CMPLT = 0x80000002;
constexpr uint32_t RNDIS_QUERY_CMPLT = 0x80000004;
constexpr uint32_t RNDIS_SET_CMPLT = 0x80000005;
constexpr uint32_t RNDIS_RESET_CMPLT = 0x80000006;
constexpr uint32_t RNDIS_KEEPALIVE_CMPLT = 0x80000008;

constexpr uint32_t RNDIS_STATUS_SUCCESS = 0;
constexpr uint32_t RNDIS_STATUS_NOT_SUPPORTED = 0xc00000bb;

// Initialize moves the state to RNDIS_INITIALIZED, and a nonzero packet filter moves it on to
// RNDIS_DATA_INITIALIZED, the one state in which usbnet_receive accepts frames for an RNDIS guest.
// Setting the filter to zero steps back, and halt returns to the start.
enum RndisState : uint32_t { RNDIS_UNINITIALIZED = 0, RNDIS_INITIALIZED = 1, RNDIS_DATA_INITIALIZED = 2 };

// OIDs
constexpr uint32_t OID_GEN_SUPPORTED_LIST = 0x00010101;
constexpr uint32_t OID_GEN_HARDWARE_STATUS = 0x00010102;
constexpr uint32_t OID_GEN_MEDIA_SUPPORTED = 0x00010103;
constexpr uint32_t OID_GEN_MEDIA_IN_USE = 0x00010104;
constexpr uint32_t OID_GEN_MAXIMUM_FRAME_SIZE = 0x00010106;
constexpr uint32_t OID_GEN_LINK_SPEED = 0x00010107;
constexpr uint32_t OID_GEN_TRANSMIT_BLOCK_SIZE = 0x0001010a;
constexpr uint32_t OID_GEN_RECEIVE_BLOCK_SIZE = 0x0001010b;
constexpr uint32_t OID_GEN_VENDOR_ID = 0x0001010c;
constexpr uint32_t OID_GEN_VENDOR_DESCRIPTION = 0x0001010d;
constexpr uint32_t OID_GEN_CURRENT_PACKET_FILTER = 0x0001010e;
constexpr uint32_t OID_GEN_MAXIMUM_TOTAL_SIZE = 0x00010111;
constexpr uint32_t OID_GEN_MAC_OPTIONS = 0x00010113;
constexpr uint32_t OID_GEN_MEDIA_CONNECT_STATUS = 0x00010114;
constexpr uint32_t OID_GEN_VENDOR_DRIVER_VERSION = 0x00010116;
constexpr uint32_t OID_GEN_PHYSICAL_MEDIUM = 0x00010202;
// This and OID_GEN_RCV_NO_BUFFER are the ends of a range that ndis_query answers with zero, so the
// OIDs between them need no constants. The two 0x010201xx constants below work the same way.
constexpr uint32_t OID_GEN_XMIT_OK = 0x00020101;
constexpr uint32_t OID_GEN_RCV_NO_BUFFER = 0x00020105;
constexpr uint32_t OID_802_3_PERMANENT_ADDRESS = 0x01010101;
constexpr uint32_t OID_802_3_CURRENT_ADDRESS = 0x01010102;
constexpr uint32_t OID_802_3_MULTICAST_LIST = 0x01010103;
constexpr uint32_t OID_802_3_MAXIMUM_LIST_SIZE = 0x01010104;
constexpr uint32_t OID_802_3_MAC_OPTIONS = 0x01010105;
constexpr uint32_t OID_802_3_RCV_ERROR_ALIGNMENT = 0x01020101;
constexpr uint32_t OID_802_3_XMIT_MORE_COLLISIONS = 0x01020103;

constexpr int ETH_FRAME_LEN = 1514;
// Bytes in front of the frame in an RNDIS packet message sent to the guest. Messages from the
// guest state their own data offset, so this value is not assumed for them.
constexpr uint32_t RNDIS_HEADER = 44;
// Size of each staging buffer. It caps a frame for the guest at 2048 bytes under CDC and at 2048 -
// 44 = 2004 bytes under RNDIS.
constexpr size_t NET_BUF = 2048;

// Class requests
constexpr int SEND_ENCAPSULATED_COMMAND = 0x00;
constexpr int GET_ENCAPSULATED_RESPONSE = 0x01;
constexpr int USB_CDC_SET_ETHERNET_PACKET_FILTER = 0x43;
constexpr int ClassInterfaceOutRequestFilter = ClassInterfaceOutRequest | USB_CDC_SET_ETHERNET_PACKET_FILTER;

// The guest selects a configuration by these values, and is_rndis compares against the second, so
// the descriptors and the framing code depend on the same constants.
constexpr int DEV_CONFIG_VALUE = 1;  // CDC Ethernet
constexpr int DEV_RNDIS_CONFIG_VALUE = 2;

// Per-device state. Each direction has one buffer, so a frame for the guest must be read
// completely before the next is accepted, while data from the guest gathers until a whole frame or
// message is present.
struct USBNetState : USBDevice {
    uint32_t rndis_state = RNDIS_UNINITIALIZED;
    uint32_t medium = 0;
    uint32_t speed = 0;
    uint32_t media_state = 0;
    // Last packet filter set over RNDIS, returned by the matching query. The code uses it as an
    // on/off switch for reception and does not match frames against its bits.
    uint16_t filter = 0;
    uint32_t vendorid = 0;
    // Sent as the value field of the CDC connection notification; realize sets it to 1.
    uint16_t connection = 0;

    // Count of bytes gathered in out_buf, and so the place where the next packet is appended. It
    // never exceeds NET_BUF, because usb_net_handle_dataout clamps each copy to the room left.
    uint32_t out_ptr = 0;
    uint8_t out_buf[NET_BUF] = {};
    // Read position in in_buf. Zero in_len means the buffer is free; otherwise in_ptr runs from 0
    // up to in_len as the guest reads.
    uint32_t in_ptr = 0;
    uint32_t in_len = 0;
    uint8_t in_buf[NET_BUF] = {};

    USBEndpoint* intr = nullptr;
    USBEndpoint* bulk_in = nullptr;

    NICState* nic = nullptr;
    NICConfig conf;
    // Complete replies, oldest first, each fetched by one GET_ENCAPSULATED_RESPONSE. While the
    // queue is not empty, the interrupt endpoint reports a response as available.
    std::deque<std::vector<uint8_t>> rndis_resp;
};

[[maybe_unused]] inline constexpr ObjectCast<USBNetState> USB_NET{TYPE_USB_NET};

// ---- Descriptors ----

enum {
    // These values index usb_net_strings, so the order here and in that table must match.
    // STRING_ETHADDR, for instance, is 3 and selects the fourth slot, since slot 0 is unused.
    STRING_MANUFACTURER = 1,
    STRING_PRODUCT,
    STRING_ETHADDR,
    STRING_DATA,
    STRING_CONTROL,
    STRING_RNDIS_CONTROL,
    STRING_CDC,
    STRING_SUBSET,
    STRING_RNDIS,
    STRING_SERIALNUMBER,
};

// The address string here is only a default: realize overrides STRING_ETHADDR for each device with
// one built from its configured MAC.
constexpr const char* usb_net_strings[256] = {
    nullptr,
    "ZOVA",
    "RNDIS/ZOVA USB Network Device",
    "400102030405",
    "ZOVA USB Net Data Interface",
    "ZOVA USB Net Control Interface",
    "ZOVA USB Net RNDIS Control Interface",
    "ZOVA USB Net CDC",
    "ZOVA USB Net Subset",
    "ZOVA USB Net RNDIS",
    "1",
};

// The first byte of each of these class descriptors is its own size, 5 here and 0x0d for the
// 13-byte Ethernet one, so adding or removing bytes means changing it as well.
constexpr uint8_t cdc_header[] = {0x05, 0x24, 0x00, 0x10, 0x01};
constexpr uint8_t cdc_call_management[] = {0x05, 0x24, 0x01, 0x00, 0x01};
constexpr uint8_t cdc_acm[] = {0x04, 0x24, 0x02, 0x00};
constexpr uint8_t cdc_union[] = {0x05, 0x24, 0x06, 0x00, 0x01};
// MAC address string 3, no statistics, 1514-byte segments, no multicast or power filters.
constexpr uint8_t cdc_ethernet[] = {0x0d, 0x24, 0x0f, STRING_ETHADDR, 0, 0, 0, 0, 0xea, 0x05, 0, 0, 0};

constexpr USBDescOther rndis_control_descs[] = {
    {.data = cdc_header}, {.data = cdc_call_management}, {.data = cdc_acm}, {.data = cdc_union}};
constexpr USBDescOther cdc_control_descs[] = {{.data = cdc_header}, {.data = cdc_union}, {.data = cdc_ethernet}};

// Shared by both configurations. Its number, 1, is what usb_net_handle_data dispatches on and what
// realize looks up for wakeups; 16 bytes hold the 8-byte notification in one packet.
constexpr USBDescEndpoint status_ep[] = {{
    .bEndpointAddress = USB_DIR_IN | 0x01,
    .bmAttributes = USB_ENDPOINT_XFER_INT,
    .wMaxPacketSize = 16,
    .bInterval = 0x20,
}};

// The 0x40 packet size is repeated as the literal 64 in the end-of-frame tests of the data
// handlers. Changing it in one place only would break the detection of CDC frame ends.
constexpr USBDescEndpoint data_eps[] = {
    {.bEndpointAddress = USB_DIR_IN | 0x02, .bmAttributes = USB_ENDPOINT_XFER_BULK, .wMaxPacketSize = 0x40},
    {.bEndpointAddress = USB_DIR_OUT | 0x02, .bmAttributes = USB_ENDPOINT_XFER_BULK, .wMaxPacketSize = 0x40},
};

// The ndesc and bNumEndpoints counts must agree with the arrays they accompany, as the pointers
// carry no length.
constexpr USBDescIface rndis_ifaces[] = {
    {
        .bInterfaceNumber = 0,
        .bNumEndpoints = 1,
        .bInterfaceClass = 0x02,     // communications
        .bInterfaceSubClass = 0x02,  // abstract control model
        .bInterfaceProtocol = 0xff,  // vendor: RNDIS
        .iInterface = STRING_RNDIS_CONTROL,
        .ndesc = 4,
        .descs = rndis_control_descs,
        .eps = status_ep,
    },
    {
        .bInterfaceNumber = 1,
        .bNumEndpoints = 2,
        .bInterfaceClass = 0x0a,  // CDC data
        .iInterface = STRING_DATA,
        .eps = data_eps,
    },
};

// The data interface has two alternate settings: 0 without endpoints and 1 with the bulk pair, so
// a CDC guest has to select setting 1 before it can move frames.
constexpr USBDescIface cdc_ifaces[] = {
    {
        .bInterfaceNumber = 0,
        .bNumEndpoints = 1,
        .bInterfaceClass = 0x02,
        .bInterfaceSubClass = 0x06,  // Ethernet networking
        .iInterface = STRING_CONTROL,
        .ndesc = 3,
        .descs = cdc_control_descs,
        .eps = status_ep,
    },
    {.bInterfaceNumber = 1, .bAlternateSetting = 0, .bInterfaceClass = 0x0a},
    {
        .bInterfaceNumber = 1,
        .bAlternateSetting = 1,
        .bNumEndpoints = 2,
        .bInterfaceClass = 0x0a,
        .iInterface = STRING_DATA,
        .eps = data_eps,
    },
};

// The RNDIS configuration is listed first although its value is 2; the guest selects by
// bConfigurationValue, not by position. In the CDC entry nif is 3 while bNumInterfaces is 2,
// because nif also counts the alternate setting.
constexpr USBDescConfig usb_net_configs[] = {
    {
        .bNumInterfaces = 2,
        .bConfigurationValue = DEV_RNDIS_CONFIG_VALUE,
        .iConfiguration = STRING_RNDIS,
        .bmAttributes = 0xc0,
        .bMaxPower = 0x32,
        .nif = 2,
        .ifs = rndis_ifaces,
    },
    {
        .bNumInterfaces = 2,
        .bConfigurationValue = DEV_CONFIG_VALUE,
        .iConfiguration = STRING_CDC,
        .bmAttributes = 0xc0,
        .bMaxPower = 0x32,
        .nif = 3,
        .ifs = cdc_ifaces,
    },
};

constexpr USBDescDevice usb_net_device{
    .bcdUSB = 0x0200,
    .bDeviceClass = 0x02,  // communications
    .bMaxPacketSize0 = 0x40,
    .bNumConfigurations = 2,
    .confs = usb_net_configs,
};

constexpr USBDesc usb_net_desc{
    .id = {.idVendor = 0x0525,
           .idProduct = 0xa4a2,
           .bcdDevice = 0,
           .iManufacturer = STRING_MANUFACTURER,
           .iProduct = STRING_PRODUCT,
           .iSerialNumber = STRING_SERIALNUMBER},
    .full = &usb_net_device,
    .str = usb_net_strings,
};

// ---- Helpers ----

bool is_rndis(const USBNetState* s) { return s->config && s->config->bConfigurationValue == DEV_RNDIS_CONFIG_VALUE; }

/// Answers the guest has not fetched yet, at most.
constexpr size_t RNDIS_MAX_RESPONSES = 16;

// Appends a zeroed reply of the given length and returns its bytes for the caller to fill. The
// pointer stays valid while later replies are appended, but not once this one is popped or the
// queue is cleared.
uint8_t* rndis_queue_response(USBNetState* s, size_t length) {
    // The guest hears of the first one through the interrupt endpoint.
    if (s->rndis_resp.empty()) {
        usb_wakeup(s->intr, 0);
    }
    s->rndis_resp.emplace_back(length, 0);
    return s->rndis_resp.back().data();
}

// Frees the guest-bound buffer and asks the network layer to deliver what it held back. The
// lengths are cleared first, since usbnet_receive turns frames away while in_len is nonzero.
void usb_net_reset_in_buf(USBNetState* s) {
    s->in_ptr = s->in_len = 0;
    zova_flush_queued_packets(zova_get_queue(s->nic));
}

// ---- RNDIS control messages ----

/// The answer to a query, into `out`; its length.
size_t ndis_query(USBNetState* s, uint32_t oid, uint8_t* out) {
    // Writes one little-endian word and yields its size, so that each simple case can return the
    // length of its answer directly.
    auto u32 = [out](uint32_t v) {
        store_le<uint32_t>(out, v);
        return size_t(4);
    };
    switch (oid) {
    case OID_GEN_SUPPORTED_LIST:
        for (size_t i = 0; i < std::size(RNDIS_QUERY_OIDS); i++) {
            store_le<uint32_t>(out + 4 * i, uint32_t(RNDIS_QUERY_OIDS[i]));
        }
        return sizeof(RNDIS_QUERY_OIDS);
    case OID_GEN_HARDWARE_STATUS: return u32(0);
    case OID_GEN_MEDIA_SUPPORTED:
    case OID_GEN_MEDIA_IN_USE: return u32(s->medium);
    case OID_GEN_MAXIMUM_FRAME_SIZE:
    case OID_GEN_TRANSMIT_BLOCK_SIZE:
    case OID_GEN_RECEIVE_BLOCK_SIZE: return u32(ETH_FRAME_LEN);
    case OID_GEN_LINK_SPEED: return u32(s->speed);
    case OID_GEN_VENDOR_ID: return u32(s->vendorid);
    case OID_GEN_VENDOR_DESCRIPTION: {
        constexpr char description[] = "ZOVA USB RNDIS Net";
        memcpy(out, description, sizeof(description));
        // The size includes the terminating zero, so 19 bytes are returned for 18 characters.
        return sizeof(description);
    }
    case OID_GEN_CURRENT_PACKET_FILTER: return u32(s->filter);
    // Gives 1514 + 44 = 1558, a full frame plus the header that usbnet_receive puts before it.
    case OID_GEN_MAXIMUM_TOTAL_SIZE: return u32(ETH_FRAME_LEN + RNDIS_HEADER);
    case OID_GEN_MAC_OPTIONS: return u32(0x12);  // no loopback, full duplex
    case OID_GEN_MEDIA_CONNECT_STATUS: return u32(s->media_state);
    case OID_GEN_VENDOR_DRIVER_VERSION: return u32(1);
    case OID_802_3_PERMANENT_ADDRESS:
    case OID_802_3_CURRENT_ADDRESS: memcpy(out, s->conf.macaddr.a.data(), 6); return 6;
    case OID_802_3_MULTICAST_LIST: return u32(0xe0000000);
    case OID_802_3_MAXIMUM_LIST_SIZE: return u32(1);
    case OID_802_3_MAC_OPTIONS: return 0;
    default:
        if (oid == OID_GEN_PHYSICAL_MEDIUM || (oid >= OID_GEN_XMIT_OK && oid <= OID_GEN_RCV_NO_BUFFER) ||
            (oid >= OID_802_3_RCV_ERROR_ALIGNMENT && oid <= OID_802_3_XMIT_MORE_COLLISIONS)) {
            return u32(0);
        }
        // An unknown OID yields an empty answer; rndis_query still sends a reply, with length and
        // offset both 0.
        error_print_fmt("usbnet: unknown OID 0x%08x\n", oid);
        return 0;
    }
}

/// Whether the information buffer of a query or set lies inside the request.
bool rndis_buffer_fits(const uint8_t* buf, int length) {
    // Callers must have checked that 24 bytes are present before these reads.
    const uint32_t len = load_le<uint32_t>(buf + 16);
    const uint32_t off = load_le<uint32_t>(buf + 20);
    // The offset counts from byte 8 of the message, hence the added 8. The sum is 64-bit because a
    // huge guest offset would wrap in 32 bits and look small. With length 28, offset 16 and len 4,
    // the data starts at 24 and ends at 28, so it fits; offset 20 would start at 28 and is
    // refused.
    const uint64_t end = uint64_t(off) + 8 + len;
    return len <= uint32_t(length) && uint64_t(off) + 8 < uint64_t(length) && end <= uint64_t(length);
}

bool rndis_query(USBNetState* s, const uint8_t* buf, int length) {
    if (length < 24 || !rndis_buffer_fits(buf, length)) {
        return false;
    }
    uint8_t info[sizeof(RNDIS_QUERY_OIDS)];
    // The answer goes to a local buffer first because its length decides how large a reply to
    // queue.
    const size_t n = ndis_query(s, load_le<uint32_t>(buf + 12), info);
    uint8_t* resp = rndis_queue_response(s, 24 + n);
    store_le<uint32_t>(resp, RNDIS_QUERY_CMPLT);
    store_le<uint32_t>(resp + 4, uint32_t(24 + n));
    store_le<uint32_t>(resp + 8, load_le<uint32_t>(buf + 8));
    store_le<uint32_t>(resp + 12, RNDIS_STATUS_SUCCESS);
    store_le<uint32_t>(resp + 16, uint32_t(n));
    // Offset 16, counted from byte 8, points at byte 24, where the answer is copied. An empty
    // answer has offset 0.
    store_le<uint32_t>(resp + 20, n ? 16 : 0);
    memcpy(resp + 24, info, n);
    return true;
}

// Replies even when the OID is not supported, with the status carrying the refusal. Only a
// malformed request returns false, which makes the control transfer stall.
bool rndis_set(USBNetState* s, const uint8_t* buf, int length) {
    if (length < 24 || !rndis_buffer_fits(buf, length)) {
        return false;
    }
    const uint32_t oid = load_le<uint32_t>(buf + 12);
    // The addition cannot wrap, as rndis_buffer_fits has already shown that the offset plus 8 lies
    // below the message length.
    const uint32_t off = load_le<uint32_t>(buf + 20) + 8;
    const uint32_t len = load_le<uint32_t>(buf + 16);
    uint32_t status = RNDIS_STATUS_NOT_SUPPORTED;
    switch (oid) {
    case OID_GEN_CURRENT_PACKET_FILTER:
        // The word is read only if the guest supplied all four bytes; a shorter buffer leaves
        // filter and state alone and gets the not-supported status.
        if (len >= 4) {
            s->filter = uint16_t(load_le<uint32_t>(buf + off));
            s->rndis_state = s->filter ? RNDIS_DATA_INITIALIZED : RNDIS_INITIALIZED;
            status = RNDIS_STATUS_SUCCESS;
        }
        break;
    case OID_802_3_MULTICAST_LIST: status = RNDIS_STATUS_SUCCESS; break;
    default: break;
    }
    uint8_t* resp = rndis_queue_response(s, 16);
    store_le<uint32_t>(resp, RNDIS_SET_CMPLT);
    store_le<uint32_t>(resp + 4, 16);
    store_le<uint32_t>(resp + 8, load_le<uint32_t>(buf + 8));
    store_le<uint32_t>(resp + 12, status);
    return true;
}

// Carries out one control message and queues its reply, if it has one. False means the message was
// too short, malformed or of unknown type, and the caller then stalls the request. The 12-byte
// minimum covers the type and request id words read before the dispatch.
bool rndis_parse(USBNetState* s, const uint8_t* buf, int length) {
    if (length < 12) {
        return false;
    }
    const uint32_t type = load_le<uint32_t>(buf);
    const uint32_t request_id = load_le<uint32_t>(buf + 8);
    switch (type) {
    case RNDIS_INITIALIZE_MSG: {
        s->rndis_state = RNDIS_INITIALIZED;
        uint8_t* resp = rndis_queue_response(s, 52);
        // Thirteen words of 4 bytes give the 52 stated as the message length and allocated above;
        // the three must change together.
        const uint32_t words[13] = {
            RNDIS_INITIALIZE_CMPLT, 52, request_id, RNDIS_STATUS_SUCCESS, 1, 0, 1, 0, 1, 1580, 0, 0, 0};
        for (int i = 0; i < 13; i++) {
            store_le<uint32_t>(resp + 4 * i, words[i]);
        }
        return true;
    }
    case RNDIS_HALT_MSG: s->rndis_state = RNDIS_UNINITIALIZED; return true;
    case RNDIS_QUERY_MSG: return rndis_query(s, buf, length);
    case RNDIS_SET_MSG: return rndis_set(s, buf, length);
    case RNDIS_RESET_MSG: {
        // Old replies go before the new one is queued, so the reset completion is the next thing
        // the guest fetches, and the empty queue makes rndis_queue_response wake the interrupt
        // endpoint. Partly gathered and partly read frames are dropped too.
        s->rndis_resp.clear();
        s->out_ptr = 0;
        usb_net_reset_in_buf(s);
        uint8_t* resp = rndis_queue_response(s, 16);
        store_le<uint32_t>(resp, RNDIS_RESET_CMPLT);
        store_le<uint32_t>(resp + 4, 16);
        // Unlike the other completions, this one carries no request id, so the status takes its
        // place at byte 8.
        store_le<uint32_t>(resp + 8, RNDIS_STATUS_SUCCESS);
        store_le<uint32_t>(resp + 12, 1);  // addressing reset
        return true;
    }
    case RNDIS_KEEPALIVE_MSG: {
        uint8_t* resp = rndis_queue_response(s, 16);
        store_le<uint32_t>(resp, RNDIS_KEEPALIVE_CMPLT);
        store_le<uint32_t>(resp + 4, 16);
        store_le<uint32_t>(resp + 8, request_id);
        store_le<uint32_t>(resp + 12, RNDIS_STATUS_SUCCESS);
        return true;
    }
    default: return false;
    }
}

// ---- Device ----

void usb_net_handle_reset(USBNetState*) {}

// Offers each request to the common descriptor code first and handles only what that declines.
// Returning from a case means success; breaking out of the switch logs the request and stalls it.
void usb_net_handle_control(USBNetState* s, USBPacket* p, int request, int value, int index, int length,
                            uint8_t* data) {
    if (usb_desc_handle_control(s, p, request, value, index, length, data) >= 0) {
        return;
    }
    switch (request) {
    case ClassInterfaceOutRequestFilter:
        // A CDC guest's filter request is accepted without being stored, so frames reach it
        // whatever filter it asks for.
        if (!is_rndis(s)) {
            return;
        }
        break;
    case ClassInterfaceOutRequest | SEND_ENCAPSULATED_COMMAND:
        if (!is_rndis(s) || value || index) {
            break;
        }
        // A guest that never fetches the answers does not make them pile up: with the queue full, messages stall
        // until one is fetched; a reset, which empties the queue, is always taken.
        if (s->rndis_resp.size() >= RNDIS_MAX_RESPONSES && (length < 4 || load_le<uint32_t>(data) != RNDIS_RESET_MSG)) {
            break;
        }
        if (!rndis_parse(s, data, length)) {
            break;
        }
        return;
    case ClassInterfaceRequest | GET_ENCAPSULATED_RESPONSE:
        if (!is_rndis(s) || value || index) {
            break;
        }
        if (s->rndis_resp.empty() || s->rndis_resp.front().empty()) {
            if (!s->rndis_resp.empty()) {
                s->rndis_resp.pop_front();
            }
            // With nothing queued the guest gets a single zero byte instead of a stall.
            data[0] = 0;
            p->actual_length = 1;
            return;
        } else {
            // The reply is moved out before the pop, which would otherwise destroy the bytes about
            // to be copied.
            std::vector<uint8_t> resp = std::move(s->rndis_resp.front());
            s->rndis_resp.pop_front();
            // A negative length counts as zero, and the copy never exceeds the control buffer. A
            // 136-byte reply fetched with length 64 delivers 64 bytes, and the rest is gone
            // because the entry was already popped.
            const size_t n = std::min({resp.size(), size_t(std::max(length, 0)), sizeof(s->data_buf)});
            memcpy(data, resp.data(), n);
            p->actual_length = int(n);
            return;
        }
    default: break;
    }
    error_print_fmt("usbnet: failed control transaction: request 0x%x value 0x%x index 0x%x length 0x%x\n",
                    unsigned(request), unsigned(value), unsigned(index), unsigned(length));
    p->status = USB_RET_STALL;
}

// Answers a poll of the interrupt endpoint. An RNDIS guest gets a NAK until a reply is queued,
// then the same notice on every poll until the queue is empty; a CDC guest gets the connection
// notice each time.
void usb_net_handle_statusin(USBNetState* s, USBPacket* p) {
    if (p->iov.size < 8) {
        p->status = USB_RET_STALL;
        return;
    }
    uint8_t buf[8];
    if (is_rndis(s)) {
        if (s->rndis_resp.empty()) {
            p->status = USB_RET_NAK;
            return;
        }
        store_le<uint32_t>(buf, 1);  // response available
        store_le<uint32_t>(buf + 4, 0);
    } else {
        // CDC network connection notification.
        buf[0] = 0xa1;
        buf[1] = 0x00;
        buf[2] = uint8_t(s->connection);
        buf[3] = uint8_t(s->connection >> 8);
        buf[4] = 0x01;
        buf[5] = 0x00;
        buf[6] = 0x00;
        buf[7] = 0x00;
    }
    usb_packet_copy(p, buf, sizeof(buf));
}

// Hands the buffered frame to the guest one transfer at a time and frees the buffer after the last
// piece. A NAK tells the guest to ask again later.
void usb_net_handle_datain(USBNetState* s, USBPacket* p) {
    if (s->in_ptr > s->in_len) {
        usb_net_reset_in_buf(s);
        p->status = USB_RET_NAK;
        return;
    }
    if (!s->in_len) {
        p->status = USB_RET_NAK;
        return;
    }
    const uint32_t chunk = std::min<uint32_t>(s->in_len - s->in_ptr, uint32_t(p->iov.size));
    usb_packet_copy(p, s->in_buf + s->in_ptr, chunk);
    s->in_ptr += chunk;
    if (s->in_ptr >= s->in_len) {
        // A CDC frame whose length is a multiple of the packet size ends with a zero-length packet.
        if (!is_rndis(s) && (s->in_len % 64) == 0 && chunk) {
            // The buffer stays occupied with in_ptr equal to in_len. The next read then computes a
            // chunk of 0, sends the empty packet and falls through to the reset. A 128-byte frame
            // thus takes two full packets and an empty one.
            return;
        }
        usb_net_reset_in_buf(s);
    }
}

// Appends a bulk packet to out_buf and passes on a frame once it is complete. CDC relies on a
// short packet to mark the end, RNDIS on the length in the message header.
void usb_net_handle_dataout(USBNetState* s, USBPacket* p) {
    const uint32_t chunk = std::min<uint32_t>(uint32_t(NET_BUF) - s->out_ptr, uint32_t(p->iov.size));
    usb_packet_copy(p, s->out_buf + s->out_ptr, chunk);
    s->out_ptr += chunk;

    if (!is_rndis(s)) {
        // A 1514-byte frame arrives as 23 packets of 64 bytes and one of 42, and the 42 triggers
        // the send. A frame that is an exact multiple of 64 needs the empty packet.
        if (p->iov.size % 64 || p->iov.size == 0) {
            zova_send_packet(zova_get_queue(s->nic), s->out_buf, s->out_ptr);
            s->out_ptr = 0;
        }
        return;
    }
    // The message length occupies bytes 4 to 7, so it can't be read until 8 bytes have arrived.
    if (s->out_ptr < 8) {
        return;
    }
    const uint32_t msg_len = load_le<uint32_t>(s->out_buf + 4);
    if (s->out_ptr < msg_len) {
        return;
    }
    if (load_le<uint32_t>(s->out_buf) == RNDIS_PACKET_MSG) {
        // The data offset is relative to byte 8 of the message, and the 64-bit type keeps a large
        // guest value from wrapping. An offset of 36 puts the frame at byte 44.
        const uint64_t offs = uint64_t(load_le<uint32_t>(s->out_buf + 8)) + 8;
        const uint32_t size = load_le<uint32_t>(s->out_buf + 12);
        // Data must lie inside this message, not merely inside out_buf, or leftover bytes could be
        // sent as a frame. A message failing this test is consumed without sending anything.
        if (offs < msg_len && size < msg_len && offs + size <= msg_len) {
            zova_send_packet(zova_get_queue(s->nic), s->out_buf + offs, size);
        }
    }
    // One message per packet: what follows it moves to the front.
    s->out_ptr -= msg_len;
    memmove(s->out_buf, s->out_buf + msg_len, s->out_ptr);
}

void usb_net_handle_data(USBNetState* s, USBPacket* p) {
    switch (p->pid) {
    case USB_TOKEN_IN:
        switch (p->ep->nr) {
        case 1: usb_net_handle_statusin(s, p); break;
        case 2: usb_net_handle_datain(s, p); break;
        default: p->status = USB_RET_STALL; break;
        }
        break;
    case USB_TOKEN_OUT:
        switch (p->ep->nr) {
        case 2: usb_net_handle_dataout(s, p); break;
        default: p->status = USB_RET_STALL; break;
        }
        break;
    default: p->status = USB_RET_STALL; break;
    }
    // Stalls are logged, but NAKs are not, as they are the normal answer to an idle poll.
    if (p->status == USB_RET_STALL) {
        error_print_fmt("usbnet: failed data transaction: pid 0x%x ep 0x%x len 0x%zx\n", unsigned(p->pid),
                        unsigned(p->ep->nr), p->iov.size);
    }
}

// ---- Network side ----

ssize_t usbnet_receive(NetClientState* nc, const uint8_t* buf, size_t size) {
    // Called by the network layer for each frame bound for the guest. A result of -1 refuses a
    // frame that doesn't suit the present configuration, state or buffer size, while 0 asks for it
    // to be offered again later.
    USBNetState* s = static_cast<USBNetState*>(zova_get_nic_opaque(nc));
    if (!s->config) {
        return -1;
    }
    size_t total;
    if (is_rndis(s)) {
        if (s->rndis_state != RNDIS_DATA_INITIALIZED) {
            return -1;
        }
        total = size + RNDIS_HEADER;
    } else {
        total = size;
    }
    if (total > sizeof(s->in_buf)) {
        return -1;
    }
    // One frame at a time: the network layer queues the rest until the guest has read this one.
    if (s->in_len > 0) {
        return 0;
    }
    if (is_rndis(s)) {
        uint8_t* msg = s->in_buf;
        memset(msg, 0, RNDIS_HEADER);
        store_le<uint32_t>(msg, RNDIS_PACKET_MSG);
        store_le<uint32_t>(msg + 4, uint32_t(size + RNDIS_HEADER));
        // The offset field counts from byte 8, so 44 - 8 = 36 points just past the header. A
        // 100-byte frame gives a message length of 144, offset 36 and data length 100.
        store_le<uint32_t>(msg + 8, RNDIS_HEADER - 8);
        store_le<uint32_t>(msg + 12, uint32_t(size));
        memcpy(msg + RNDIS_HEADER, buf, size);
    } else {
        memcpy(s->in_buf, buf, size);
    }
    // Storing the length marks the buffer as full, so it comes after the contents are in place and
    // before the guest is woken to read them.
    s->in_len = uint32_t(total);
    s->in_ptr = 0;
    usb_wakeup(s->bulk_in, 0);
    return ssize_t(size);
}

// Drops the device's pointer when the network side tears down the NIC, so that a later unrealize
// doesn't delete it a second time.
void usbnet_cleanup(NetClientState* nc) {
    USBNetState* s = static_cast<USBNetState*>(zova_get_nic_opaque(nc));
    s->nic = nullptr;
}

constexpr NetClientInfo net_usbnet_info{
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(NICState),
    .receive = usbnet_receive,
    .cleanup = usbnet_cleanup,
};

void usb_net_realize(USBNetState* s, Error**) {
    usb_desc_create_serial(s);
    usb_desc_init(s);
    s->rndis_state = RNDIS_UNINITIALIZED;
    s->rndis_resp.clear();
    s->medium = 0;       // 802.3
    s->speed = 1000000;  // 100 Mb/s, in units of 100 b/s
    s->media_state = 0;  // connected
    s->filter = 0;
    s->vendorid = 0x1234;
    s->connection = 1;
    s->intr = usb_ep_get(s, USB_TOKEN_IN, 1);
    s->bulk_in = usb_ep_get(s, USB_TOKEN_IN, 2);

    // A missing MAC has to be filled in before the NIC is created from this configuration and
    // before the address string is derived from it.
    zova_macaddr_default_if_unset(&s->conf.macaddr);
    s->nic = zova_new_nic<NICState>(&net_usbnet_info, &s->conf, object_get_typename(s), s->id.c_str(), s);
    zova_format_nic_info_str(zova_get_queue(s->nic), s->conf.macaddr.a.data());
    const uint8_t* mac = s->conf.macaddr.a.data();
    // The string descriptor keeps its own copy.
    const std::string ethaddr = string_printf("%02x%02x%02x%02x%02x%02x", 0x40, mac[1], mac[2], mac[3], mac[4], mac[5]);
    usb_desc_set_string(s, STRING_ETHADDR, ethaddr.c_str());
}

void usb_net_unrealize(USBNetState* s) {
    s->rndis_resp.clear();
    if (s->nic) {
        // Works from a local copy, since usbnet_cleanup may clear s->nic while the NIC is being
        // deleted.
        NICState* nic = s->nic;
        zova_del_nic(nic);
        s->nic = nullptr;
    }
}

void usb_net_instance_init(USBNetState* s) {
    bootindex_property_add(s, &s->conf.bootindex, "bootindex", "/ethernet-phy@0", s);
}

// Marked as unmigratable and without a field list, so buffered frames and queued replies are not
// carried across a migration.
constexpr VMStateDescription vmstate_usb_net{.name = "usb-net", .unmigratable = true};

constexpr Property net_properties[] = {
    PROPERTY_AS(USBNetState, conf.macaddr, "mac", zdev_prop_macaddr),
    PROPERTY(USBNetState, conf.peers, "netdev"),
};

void usb_net_class_init(USBDeviceClass* uc) {
    uc->realize = hook<usb_net_realize>;
    uc->unrealize = hook<usb_net_unrealize>;
    uc->on_reset = hook<usb_net_handle_reset>;
    uc->control_request = hook<usb_net_handle_control>;
    uc->data_transfer = hook<usb_net_handle_data>;
    uc->product_name = "ZOVA USB Network Interface";
    uc->descriptors = &usb_net_desc;
    uc->categories |= DEVICE_CATEGORY_NETWORK;
    uc->fw_name = "network";
    uc->vmsd = &vmstate_usb_net;
    device_class_set_props(uc, net_properties);
}

const TypeRegistration<USBNetState> usb_net_type{{
    .name = TYPE_USB_NET,
    .parent = TYPE_USB_DEVICE,
    .instance_init = hook<usb_net_instance_init>,
    .class_init = hook<usb_net_class_init>,
}};

}  // namespace
}  // namespace zova
