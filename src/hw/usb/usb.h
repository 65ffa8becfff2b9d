// The USB model shared by host controllers and device models: the bus a controller creates, the ports that
// controllers and hubs register on it, the abstract USB device with its class operations, packets and endpoints,
// and the static descriptor sets. Everything runs under the big lock, in the main loop or on a vCPU thread that
// holds it; nothing here has a thread or a lock of its own.
//
// A controller builds a USBPacket from the guest's descriptors and submits it with usb_handle_packet() to an
// endpoint of the device that answers the address. The device completes it at once or later (USB_RET_ASYNC), and
// a later completion comes back through the port's `complete` operation.

#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/util/intrusive_list.h"
#include "base/util/iovec.h"
#include "machine/device/device.h"

namespace zova {

struct SgList;
struct USBBus;
struct USBDesc;
struct USBDescConfig;
struct USBDescDevice;
struct USBDescIface;
struct USBDevice;
struct USBEndpoint;
struct USBPacket;
struct USBPort;
struct VMStateDescription;

inline constexpr char TYPE_USB_BUS[] = "usb-bus";
inline constexpr char TYPE_USB_DEVICE[] = "usb-device";

// ---- Speeds, states, flags ----

enum : int { USB_SPEED_LOW = 0, USB_SPEED_FULL = 1, USB_SPEED_HIGH = 2, USB_SPEED_SUPER = 3 };
inline constexpr uint32_t USB_SPEED_MASK_LOW = 1 << USB_SPEED_LOW;
inline constexpr uint32_t USB_SPEED_MASK_FULL = 1 << USB_SPEED_FULL;
inline constexpr uint32_t USB_SPEED_MASK_HIGH = 1 << USB_SPEED_HIGH;
inline constexpr uint32_t USB_SPEED_MASK_SUPER = 1 << USB_SPEED_SUPER;

enum : int { USB_STATE_NOTATTACHED = 0, USB_STATE_ATTACHED = 1, USB_STATE_DEFAULT = 3 };

enum : int {
    USB_DEV_FLAG_IS_HOST = 0,
    USB_DEV_FLAG_MSOS_DESC_ENABLE = 1,
    USB_DEV_FLAG_MSOS_DESC_IN_USE = 2,
    USB_DEV_FLAG_SCSI_STORAGE = 3,
};

// ---- Packets ----

inline constexpr int USB_TOKEN_SETUP = 0x2d;
inline constexpr int USB_TOKEN_IN = 0x69;
inline constexpr int USB_TOKEN_OUT = 0xe1;

enum : int {
    USB_RET_SUCCESS = 0,
    USB_RET_NODEV = -1,
    USB_RET_NAK = -2,
    USB_RET_STALL = -3,
    USB_RET_BABBLE = -4,
    USB_RET_IOERROR = -5,
    USB_RET_ASYNC = -6,
    USB_RET_ADD_TO_QUEUE = -7,
    USB_RET_REMOVE_FROM_QUEUE = -8,
};

enum USBPacketState : int {
    USB_PACKET_UNDEFINED = 0,
    USB_PACKET_SETUP,
    USB_PACKET_QUEUED,
    USB_PACKET_ASYNC,
    USB_PACKET_COMPLETE,
    USB_PACKET_CANCELED,
};

enum : uint8_t {
    USB_ENDPOINT_XFER_CONTROL = 0,
    USB_ENDPOINT_XFER_ISOC = 1,
    USB_ENDPOINT_XFER_BULK = 2,
    USB_ENDPOINT_XFER_INT = 3,
    USB_ENDPOINT_XFER_INVALID = 255,
};

inline constexpr uint8_t USB_INTERFACE_INVALID = 255;
inline constexpr int USB_MAX_ENDPOINTS = 15;
inline constexpr int USB_MAX_INTERFACES = 16;

/// Control pipe stages of a device.
enum : int { CTRL_STAGE_IDLE = 0, CTRL_STAGE_SETUP, CTRL_STAGE_DATA, CTRL_STAGE_STATUS, CTRL_STAGE_PARAM };

/// Requests, as bmRequestType × 256 + bRequest.
enum : int {
    USB_DIR_OUT = 0,
    USB_DIR_IN = 0x80,
    USB_TYPE_CLASS = 0x20,
    USB_TYPE_VENDOR = 0x40,
    USB_RECIP_DEVICE = 0,
    USB_RECIP_INTERFACE = 1,
    USB_RECIP_ENDPOINT = 2,
    USB_RECIP_OTHER = 3,
};
enum : int {
    USB_REQ_GET_STATUS = 0x00,
    USB_REQ_CLEAR_FEATURE = 0x01,
    USB_REQ_SET_FEATURE = 0x03,
    USB_REQ_SET_ADDRESS = 0x05,
    USB_REQ_GET_DESCRIPTOR = 0x06,
    USB_REQ_SET_DESCRIPTOR = 0x07,
    USB_REQ_GET_CONFIGURATION = 0x08,
    USB_REQ_SET_CONFIGURATION = 0x09,
    USB_REQ_GET_INTERFACE = 0x0a,
    USB_REQ_SET_INTERFACE = 0x0b,
    USB_REQ_SET_SEL = 0x30,
    USB_REQ_SET_ISOCH_DELAY = 0x31,
};
inline constexpr int DeviceRequest = (USB_DIR_IN | USB_RECIP_DEVICE) << 8;
inline constexpr int DeviceOutRequest = (USB_DIR_OUT | USB_RECIP_DEVICE) << 8;
inline constexpr int InterfaceRequest = (USB_DIR_IN | USB_RECIP_INTERFACE) << 8;
inline constexpr int InterfaceOutRequest = (USB_DIR_OUT | USB_RECIP_INTERFACE) << 8;
inline constexpr int EndpointRequest = (USB_DIR_IN | USB_RECIP_ENDPOINT) << 8;
inline constexpr int EndpointOutRequest = (USB_DIR_OUT | USB_RECIP_ENDPOINT) << 8;
inline constexpr int ClassInterfaceRequest = (USB_DIR_IN | USB_TYPE_CLASS | USB_RECIP_INTERFACE) << 8;
inline constexpr int ClassInterfaceOutRequest = (USB_DIR_OUT | USB_TYPE_CLASS | USB_RECIP_INTERFACE) << 8;

inline constexpr int USB_DEVICE_REMOTE_WAKEUP = 1;

inline constexpr int USB_DT_DEVICE = 1;
inline constexpr int USB_DT_CONFIG = 2;
inline constexpr int USB_DT_STRING = 3;
inline constexpr int USB_DT_INTERFACE = 4;
inline constexpr int USB_DT_ENDPOINT = 5;
inline constexpr int USB_DT_DEVICE_QUALIFIER = 6;
inline constexpr int USB_DT_OTHER_SPEED_CONFIG = 7;
inline constexpr int USB_DT_DEBUG = 10;
inline constexpr int USB_DT_INTERFACE_ASSOC = 0x0b;
inline constexpr int USB_DT_BOS = 0x0f;
inline constexpr int USB_DT_DEVICE_CAPABILITY = 0x10;
inline constexpr int USB_DT_ENDPOINT_COMPANION = 0x30;

struct USBCombinedPacket;

struct USBPacket {
    int pid = 0;
    uint64_t id = 0;
    USBEndpoint* ep = nullptr;
    unsigned stream = 0;
    ZovaIovec iov;
    uint64_t parameter = 0;
    bool short_not_ok = false;
    bool int_req = false;
    int status = USB_RET_SUCCESS;
    int actual_length = 0;
    USBPacketState state = USB_PACKET_UNDEFINED;
    USBCombinedPacket* combined = nullptr;
    ListLink queue;
    ListLink combined_entry;
};

using USBPacketQueue = IntrusiveList<USBPacket, &USBPacket::queue>;

/// A run of queued IN packets that the device sees as one transfer.
struct USBCombinedPacket {
    USBPacket* first = nullptr;
    IntrusiveList<USBPacket, &USBPacket::combined_entry> packets;
    ZovaIovec iov;
};

struct USBEndpoint {
    uint8_t nr = 0;
    uint8_t pid = 0;
    uint8_t type = 0;
    uint8_t ifnum = 0;
    int max_packet_size = 0;
    int max_streams = 0;
    bool pipeline = false;
    bool halted = false;
    USBDevice* dev = nullptr;
    USBPacketQueue queue;
};

// ---- Bus and ports ----

struct USBBusOps {
    void (*register_companion)(USBBus* bus, std::span<USBPort*> ports, uint32_t firstport, Error** errp) = nullptr;
    void (*endpoint_wakeup)(USBBus* bus, USBEndpoint* ep, unsigned stream) = nullptr;
};

struct USBPortOps {
    void (*attach)(USBPort* port) = nullptr;
    void (*detach)(USBPort* port) = nullptr;
    /// A device further down, behind a hub on this port, was detached.
    void (*downstream_detach)(USBPort* port, USBDevice* child) = nullptr;
    void (*wakeup)(USBPort* port) = nullptr;
    /// A packet of a device on this port finished after it was submitted. Required.
    void (*complete)(USBPort* port, USBPacket* p) = nullptr;
};

struct USBPort {
    USBDevice* dev = nullptr;
    uint32_t speedmask = 0;
    uint32_t hubcount = 0;
    char path[16] = {};
    const USBPortOps* ops = nullptr;
    void* opaque = nullptr;
    uint32_t index = 0;
    ListLink next;
};

using USBPortList = IntrusiveList<USBPort, &USBPort::next>;

struct USBBus : Bus {
    const USBBusOps* ops = nullptr;
    int busnr = 0;
    int nfree = 0;
    int nused = 0;
    USBPortList free;
    USBPortList used;
    ListLink all;
};

// ---- Devices ----

struct USBDescString {
    uint8_t index = 0;
    std::string str;
};

struct USBDevice : Device {
    USBPort* port = nullptr;
    std::string port_path;
    std::string serial;
    uint32_t flags = 0;
    std::string pcap_filename;
    FILE* pcap = nullptr;

    int speed = 0;
    uint32_t speedmask = 0;
    uint8_t addr = 0;
    char product_desc[32] = {};
    int auto_attach = 0;
    bool attached = false;

    int32_t state = USB_STATE_NOTATTACHED;
    uint8_t setup_buf[8] = {};
    uint8_t data_buf[4096] = {};
    int32_t remote_wakeup = 0;
    int32_t setup_state = 0;
    int32_t setup_len = 0;
    int32_t setup_index = 0;

    USBEndpoint ep_ctl;
    USBEndpoint ep_in[USB_MAX_ENDPOINTS];
    USBEndpoint ep_out[USB_MAX_ENDPOINTS];

    std::vector<USBDescString> strings;
    const USBDesc* usb_desc = nullptr;
    const USBDescDevice* device = nullptr;

    int configuration = 0;
    int ninterfaces = 0;
    int altsetting[USB_MAX_INTERFACES] = {};
    const USBDescConfig* config = nullptr;
    const USBDescIface* ifaces[USB_MAX_INTERFACES] = {};
};

struct USBDeviceClass : DeviceClass {
    void (*realize)(USBDevice* dev, Error** errp) = nullptr;
    void (*unrealize)(USBDevice* dev) = nullptr;
    /// A device below this one with the address; only hubs have it.
    USBDevice* (*lookup_device)(USBDevice* dev, uint8_t addr) = nullptr;
    void (*cancel)(USBDevice* dev, USBPacket* p) = nullptr;
    void (*on_attach)(USBDevice* dev) = nullptr;
    void (*on_reset)(USBDevice* dev) = nullptr;
    void (*control_request)(USBDevice* dev, USBPacket* p, int request, int value, int index, int length,
                            uint8_t* data) = nullptr;
    void (*data_transfer)(USBDevice* dev, USBPacket* p) = nullptr;
    void (*interface_changed)(USBDevice* dev, int interface, int old_alt, int new_alt) = nullptr;
    void (*endpoint_flush)(USBDevice* dev, USBEndpoint* ep) = nullptr;
    void (*endpoint_stopped)(USBDevice* dev, USBEndpoint* ep) = nullptr;
    int (*streams_alloc)(USBDevice* dev, std::span<USBEndpoint*> eps, int streams) = nullptr;
    void (*streams_free)(USBDevice* dev, std::span<USBEndpoint*> eps) = nullptr;

    const char* product_name = nullptr;
    const USBDesc* descriptors = nullptr;
    bool attach_settable_flag = false;
};

inline constexpr ObjectCast<USBBus> USB_BUS{TYPE_USB_BUS};
inline constexpr ObjectCast<USBDevice> USB_DEVICE{TYPE_USB_DEVICE};
inline constexpr ClassCast<USBDeviceClass> USB_DEVICE_CLASS{TYPE_USB_DEVICE};
inline constexpr ClassOf<USBDeviceClass> USB_DEVICE_GET_CLASS{TYPE_USB_DEVICE};

/// The saved state that every device's own section embeds as field "dev".
extern const VMStateDescription vmstate_usb_device;

// ---- Bus ----

/// Initialises a bus in the controller's memory, below `host`.
void usb_bus_new(USBBus* bus, size_t bus_size, const USBBusOps* ops, Device* host);
void usb_bus_release(USBBus* bus);
/// -1 gives the first bus; null when there is none of that number.
USBBus* usb_bus_find(int busnr);
USBBus* usb_bus_from_device(USBDevice* dev);

void usb_register_port(USBBus* bus, USBPort* port, void* opaque, int index, const USBPortOps* ops, int speedmask);
bool usb_register_companion(const char* masterbus_name, std::span<USBPort*> ports, uint32_t firstport, void* opaque,
                            const USBPortOps* ops, int speedmask, Error** errp);
void usb_port_location(USBPort* downstream, USBPort* upstream, int portnr);
void usb_unregister_port(USBBus* bus, USBPort* port);

void usb_claim_port(USBDevice* dev, Error** errp);
void usb_release_port(USBDevice* dev);
void usb_check_attach(USBDevice* dev, Error** errp);
void usb_device_attach(USBDevice* dev, Error** errp);
void usb_device_detach(USBDevice* dev);

USBDevice* usb_device_new(const char* type_name);
bool usb_realize_device(USBDevice* dev, USBBus* bus, Error** errp);
USBDevice* usb_create_and_realize(USBBus* bus, const char* type_name);

void usb_attach(USBPort* port);
void usb_detach(USBPort* port);
void usb_port_reset(USBPort* port);
void usb_device_reset(USBDevice* dev);
void usb_pick_speed(USBPort* port);
void usb_wakeup(USBEndpoint* ep, unsigned stream);
USBDevice* usb_find_device(USBPort* port, uint8_t addr);

/// Registers a name for -usbdevice; a null legacy name registers nothing.
void usb_legacy_register(const char* type_name, const char* legacy_name, USBDevice* (*factory)());
/// The device that a -usbdevice text names, realized on the first bus; null with the reason reported, or with
/// none for a name that is not in the table.
USBDevice* usb_legacy_device_create(const char* name);

// Class dispatchers: each calls the slot when the class has one.
USBDevice* usb_dev_call_lookup(USBDevice* dev, uint8_t addr);
void usb_dev_call_cancel(USBDevice* dev, USBPacket* p);
void usb_dev_call_on_attach(USBDevice* dev);
void usb_dev_call_on_reset(USBDevice* dev);
void usb_dev_call_control(USBDevice* dev, USBPacket* p, int request, int value, int index, int length, uint8_t* data);
void usb_dev_call_data(USBDevice* dev, USBPacket* p);
void usb_dev_call_interface_changed(USBDevice* dev, int interface, int old_alt, int new_alt);
void usb_dev_call_endpoint_flush(USBDevice* dev, USBEndpoint* ep);
void usb_dev_call_endpoint_stopped(USBDevice* dev, USBEndpoint* ep);
int usb_dev_call_streams_alloc(USBDevice* dev, std::span<USBEndpoint*> eps, int streams);
void usb_dev_call_streams_free(USBDevice* dev, std::span<USBEndpoint*> eps);
const char* usb_dev_product_name(USBDevice* dev);
const USBDesc* usb_dev_descriptors(USBDevice* dev);

/// The speed as listings print it in Mb/s.
const char* usb_speed(unsigned speed);

// ---- Packets and endpoints ----

void usb_packet_init(USBPacket* p);
void usb_packet_set_state(USBPacket* p, USBPacketState state);
void usb_packet_check_state(USBPacket* p, USBPacketState expected);
void usb_packet_setup(USBPacket* p, int pid, USBEndpoint* ep, unsigned stream, uint64_t id, bool short_not_ok,
                      bool int_req);
void usb_packet_add_buffer(USBPacket* p, void* ptr, size_t len);
int usb_packet_map(USBPacket* p, SgList* sgl);
void usb_packet_unmap(USBPacket* p, SgList* sgl);
void usb_packet_copy(USBPacket* p, void* ptr, size_t bytes);
void usb_packet_skip(USBPacket* p, size_t bytes);
size_t usb_packet_size(USBPacket* p);
void usb_packet_cleanup(USBPacket* p);

inline bool usb_packet_is_inflight(const USBPacket* p) {
    return p->state == USB_PACKET_QUEUED || p->state == USB_PACKET_ASYNC;
}

void usb_handle_packet(USBDevice* dev, USBPacket* p);
void usb_packet_complete(USBDevice* dev, USBPacket* p);
void usb_cancel_packet(USBPacket* p);
void usb_control_async_complete(USBDevice* dev, USBPacket* p);

void usb_ep_init(USBDevice* dev);
void usb_ep_reset(USBDevice* dev);
void usb_ep_dump(USBDevice* dev);
USBEndpoint* usb_ep_get(USBDevice* dev, int pid, int ep);
uint8_t usb_ep_get_type(USBDevice* dev, int pid, int ep);
void usb_ep_set_type(USBDevice* dev, int pid, int ep, uint8_t type);
void usb_ep_set_ifnum(USBDevice* dev, int pid, int ep, uint8_t ifnum);
void usb_ep_set_max_packet_size(USBDevice* dev, int pid, int ep, uint16_t raw);
void usb_ep_set_max_streams(USBDevice* dev, int pid, int ep, uint8_t raw);
void usb_ep_set_halted(USBDevice* dev, int pid, int ep, bool halted);
USBPacket* usb_ep_find_packet_by_id(USBDevice* dev, int pid, int ep, uint64_t id);

void usb_ep_combine_input_packets(USBEndpoint* ep);
void usb_combined_input_packet_complete(USBDevice* dev, USBPacket* p);
void usb_combined_packet_cancel(USBDevice* dev, USBPacket* p);

// ---- Capture ----

void usb_pcap_init(FILE* fp);
void usb_pcap_ctrl(USBPacket* p, bool setup);
void usb_pcap_data(USBPacket* p, bool setup);

}  // namespace zova
