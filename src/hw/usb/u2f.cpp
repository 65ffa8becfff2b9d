// "u2f-key": the abstract U2F security key. It queues up to 32 reports for the guest on its interrupt IN
// endpoint and hands every 64-byte report from the guest to its subclass.

#include "hw/usb/u2f.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "hw/usb/desc.h"

namespace zova {
namespace {

// Reports for the guest pass through a ring of 32 slots: u2f_send_to_guest fills the slot at
// pending_in_end and wakes the endpoint, and u2f_key_handle_data empties the one at
// pending_in_start when the guest polls. In the other direction nothing is queued, as a report
// goes straight to the subclass's recv_from_guest. Start and end are equal both when the ring is
// empty and when it is full, so pending_in_num alone tells the two apart and has to change with
// them.
constexpr int USB_DT_REPORT = 0x22;
// Request codes carry the request type in the high byte and the request in the low byte, as the
// USB layer passes them to the control handler.
constexpr int HID_GET_IDLE = 0xa102;
constexpr int HID_SET_IDLE = 0x210a;

// These are indexes into u2f_strings, so the order of both has to match; index 0 is no string.
enum { STR_MANUFACTURER = 1, STR_PRODUCT, STR_SERIALNUMBER, STR_CONFIG, STR_INTERFACE };

// With 256 entries, any 8-bit string index stays inside the table, and those not listed are null.
constexpr const char* u2f_strings[256] = {
    nullptr, "ZOVA", "U2F USB key", "0", "U2F key config", "U2F key interface",
};

constexpr uint8_t u2f_hid_desc[] = {0x09, 0x21, 0x10, 0x01, 0x00, 0x01, 0x22, 0x22, 0x00};
constexpr USBDescOther u2f_other[] = {{.data = u2f_hid_desc}};

// Both directions use endpoint number 1 and differ only in the direction bit of the address, so
// the data handler checks the number first and then the token.
constexpr USBDescEndpoint u2f_eps[] = {
    {.bEndpointAddress = USB_DIR_IN | 0x01,
     .bmAttributes = USB_ENDPOINT_XFER_INT,
     .wMaxPacketSize = 64,
     .bInterval = 5},
    {.bEndpointAddress = USB_DIR_OUT | 0x01,
     .bmAttributes = USB_ENDPOINT_XFER_INT,
     .wMaxPacketSize = 64,
     .bInterval = 5},
};

constexpr USBDescIface u2f_iface[] = {{
    .bInterfaceNumber = 0,
    .bNumEndpoints = 2,
    .bInterfaceClass = 3,
    .ndesc = 1,
    .descs = u2f_other,
    .eps = u2f_eps,
}};

constexpr USBDescConfig u2f_config[] = {{
    .bNumInterfaces = 1,
    .bConfigurationValue = 1,
    .iConfiguration = STR_CONFIG,
    .bmAttributes = 0x80,
    .bMaxPower = 15,
    .nif = 1,
    .ifs = u2f_iface,
}};

constexpr USBDescDevice u2f_device{
    .bcdUSB = 0x0100, .bMaxPacketSize0 = 64, .bNumConfigurations = 1, .confs = u2f_config};

constexpr USBDesc u2f_desc{
    .id = {.idVendor = 0x46f4,
           .idProduct = 0x0005,
           .bcdDevice = 0,
           .iManufacturer = STR_MANUFACTURER,
           .iProduct = STR_PRODUCT,
           .iSerialNumber = STR_SERIALNUMBER},
    .full = &u2f_device,
    .str = u2f_strings,
};

// The FIDO usage page and the U2F authenticator usage, with one 64-byte input and one output report.
constexpr uint8_t u2f_report_descriptor[] = {
    0x06, 0xd0, 0xf1, 0x09, 0x01, 0xa1, 0x01,                          // FIDO, U2F device, application
    0x09, 0x20, 0x15, 0x00, 0x26, 0xff, 0x00, 0x75, 0x08, 0x95, 0x40,  // input report data
    0x81, 0x02,                                                        //
    0x09, 0x21, 0x15, 0x00, 0x26, 0xff, 0x00, 0x75, 0x08, 0x95, 0x40,  // output report data
    0x91, 0x02,                                                        //
    0xc0,
};
// The HID descriptor also states the length of the report descriptor, so a change in size has to
// be made in both.
static_assert(sizeof(u2f_report_descriptor) == 34);

// The reports themselves stay in memory, but with a count of 0 none of them can be read.
void u2f_pending_in_reset(U2FKeyState* key) {
    key->pending_in_start = 0;
    key->pending_in_end = 0;
    key->pending_in_num = 0;
}

void u2f_key_reset(U2FKeyState* key) { u2f_pending_in_reset(key); }

void u2f_key_handle_control(U2FKeyState* key, USBPacket* p, int request, int value, int index, int length,
                            uint8_t* data) {
    // Standard requests are answered from the descriptors; a negative result leaves the request to
    // the HID handling below.
    if (usb_desc_handle_control(key, p, request, value, index, length, data) >= 0) {
        return;
    }
    switch (request) {
    case InterfaceRequest | USB_REQ_GET_DESCRIPTOR:
        // The descriptor type is in the high byte of value, so 0x2200 asks for the report
        // descriptor. Other types end in the stall.
        if ((value >> 8) == USB_DT_REPORT) {
            memcpy(data, u2f_report_descriptor, sizeof(u2f_report_descriptor));
            p->actual_length = sizeof(u2f_report_descriptor);
            return;
        }
        break;
    case HID_GET_IDLE:
        data[0] = key->idle;
        p->actual_length = 1;
        return;
    // The duration is the high byte: a value of 0x0500 stores 5, which GET_IDLE then returns.
    case HID_SET_IDLE: key->idle = uint8_t(value >> 8); return;
    default: break;
    }
    p->status = USB_RET_STALL;
}

void u2f_key_recv_from_guest(U2FKeyState* key, USBPacket* p) {
    U2FKeyClass* kc = U2F_KEY_GET_CLASS(key);
    // A report of any other size than 64 bytes is dropped without an error to the guest, as is
    // every report when the subclass has no handler.
    if (!kc->recv_from_guest || p->iov.size != U2FHID_PACKET_SIZE) {
        return;
    }
    uint8_t packet[U2FHID_PACKET_SIZE];
    usb_packet_copy(p, packet, sizeof(packet));
    kc->recv_from_guest(key, packet);
}

void u2f_key_handle_data(U2FKeyState* key, USBPacket* p) {
    if (p->ep->nr != 1) {
        p->status = USB_RET_STALL;
        return;
    }
    switch (p->pid) {
    case USB_TOKEN_OUT: u2f_key_recv_from_guest(key, p); return;
    case USB_TOKEN_IN:
        // With nothing queued the guest is told to try again, which is no error on an interrupt
        // endpoint.
        if (key->pending_in_num == 0) {
            p->status = USB_RET_NAK;
            return;
        }
        // A request for less than 64 bytes gets the front of the report; the slot is released all
        // the same.
        usb_packet_copy(p, key->pending_in[key->pending_in_start], std::min(U2FHID_PACKET_SIZE, p->iov.size));
        // Wraps from slot 31 to slot 0.
        key->pending_in_start = uint8_t((key->pending_in_start + 1) % U2FHID_PENDING_IN_NUM);
        key->pending_in_num--;
        return;
    default: p->status = USB_RET_STALL; return;
    }
}

void u2f_key_realize(U2FKeyState* key, Error** errp) {
    usb_desc_create_serial(key);
    usb_desc_init(key);
    // Empties the queue before the subclass's realize runs, so that its setup starts from a known
    // state.
    u2f_pending_in_reset(key);
    U2FKeyClass* kc = U2F_KEY_GET_CLASS(key);
    if (kc->realize) {
        // A local error lets this function see a failure and stop, whatever the caller passed as
        // errp.
        LocalError err;
        kc->realize(key, err.out());
        if (err) {
            err.forward(errp);
            return;
        }
    }
    // Set only after the subclass has succeeded; before this, u2f_send_to_guest would hand a null
    // endpoint to usb_wakeup.
    key->ep = usb_ep_get(key, USB_TOKEN_IN, 1);
}

void u2f_key_unrealize(U2FKeyState* key) {
    U2FKeyClass* kc = U2F_KEY_GET_CLASS(key);
    if (kc->unrealize) {
        kc->unrealize(key);
    }
}

// The loaded positions index pending_in, so a start or end of 32 is refused, while a count of 32
// is a full queue and valid.
int u2f_key_post_load(U2FKeyState* key, int) {
    return key->pending_in_start < U2FHID_PENDING_IN_NUM && key->pending_in_end < U2FHID_PENDING_IN_NUM &&
                   key->pending_in_num <= U2FHID_PENDING_IN_NUM
               ? 0
               : -EINVAL;
}

constexpr VMStateField u2f_key_fields[] = {
    VMSTATE_PARENT(U2FKeyState, USBDevice, vmstate_usb_device),
    VMSTATE(U2FKeyState, idle),
    VMSTATE(U2FKeyState, pending_in),
    VMSTATE(U2FKeyState, pending_in_start),
    VMSTATE(U2FKeyState, pending_in_end),
    VMSTATE(U2FKeyState, pending_in_num),
};

void u2f_key_class_init(U2FKeyClass* kc) {
    // U2FKeyClass has its own realize and unrealize, which hide those of the USB class. The base
    // pointer is needed to set the USB hooks rather than the subclass's.
    USBDeviceClass* uc = kc;
    uc->product_name = "ZOVA U2F USB key";
    uc->descriptors = &u2f_desc;
    uc->realize = hook<u2f_key_realize>;
    uc->unrealize = hook<u2f_key_unrealize>;
    uc->on_reset = hook<u2f_key_reset>;
    uc->control_request = hook<u2f_key_handle_control>;
    uc->data_transfer = hook<u2f_key_handle_data>;
    uc->on_attach = usb_desc_attach;
    uc->desc = "ZOVA U2F key";
}

const TypeRegistration<U2FKeyState, U2FKeyClass> u2f_key_type{{
    .name = TYPE_U2F_KEY,
    .parent = TYPE_USB_DEVICE,
    .abstract = true,
    .class_init = hook<u2f_key_class_init>,
}};

}  // namespace

const VMStateDescription vmstate_u2f_key{
    .name = "u2f-key",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<u2f_key_post_load>,
    .fields = u2f_key_fields,
};

void u2f_send_to_guest(U2FKeyState* key, const uint8_t packet[U2FHID_PACKET_SIZE]) {
    // A full queue keeps its oldest reports and drops the new one; the wakeup below is sent in
    // either case, since reports are waiting.
    if (key->pending_in_num < U2FHID_PENDING_IN_NUM) {
        memcpy(key->pending_in[key->pending_in_end], packet, U2FHID_PACKET_SIZE);
        key->pending_in_end = uint8_t((key->pending_in_end + 1) % U2FHID_PENDING_IN_NUM);
        key->pending_in_num++;
    }
    usb_wakeup(key->ep, 0);
}

}  // namespace zova
