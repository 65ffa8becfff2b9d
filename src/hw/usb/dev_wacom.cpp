// "usb-wacom-tablet": a PenPartner pen tablet. It starts as a boot-protocol mouse that sends relative reports,
// and the guest's driver can switch it into its own mode, which sends absolute pen positions. Host pointer
// input comes through a simple mouse handler, relative or absolute after the mode, installed on first use.

#include <algorithm>
#include <cstring>

#include "base/util/hook.h"
#include "base/vmstate/vmstate.h"
#include "hw/usb/desc.h"
#include "hw/usb/usb.h"
#include "ui/input.h"

namespace zova {
namespace {

// Turns host pointer events into USB interrupt reports. An input callback stores movement or
// position and the buttons in USBWacomState, sets changed and wakes the interrupt endpoint; the
// guest's next IN token reaches usb_wacom_handle_data, which builds one report for the current
// mode, or answers NAK when nothing changed and idle is zero. The mode picks both the report
// layout and the kind of input handler, so a mode change by control request drops the installed
// handler first. Handlers are added only inside a poll, so input starts to arrive once a report
// has been built.
constexpr int WACOM_GET_REPORT = 0x2101;
constexpr int WACOM_SET_REPORT = 0x2109;
constexpr int HID_GET_REPORT = 0xa101;
constexpr int HID_GET_IDLE = 0xa102;
constexpr int HID_SET_IDLE = 0x210a;
constexpr int USB_DT_REPORT = 0x22;

enum : int32_t { WACOM_MODE_HID = 1, WACOM_MODE_WACOM = 2 };

// The input callbacks write this state and the polls read it. dx, dy and dz are sums of movement
// not yet sent, while x and y hold just the latest pen position. mouse_grabbed is 1 exactly while
// eh_entry names an installed handler.
struct USBWacomState : USBDevice {
    USBEndpoint* intr = nullptr;
    LegacyMouseEntry* eh_entry = nullptr;
    int32_t dx = 0;
    int32_t dy = 0;
    int32_t dz = 0;
    int32_t buttons_state = 0;
    int32_t x = 0;
    int32_t y = 0;
    int32_t mouse_grabbed = 0;
    int32_t mode = WACOM_MODE_HID;
    // Kept from the high byte of the set-idle value. The data handler only asks whether it is
    // zero: any other value makes it report on each IN token, changed or not.
    uint8_t idle = 0;
    int32_t changed = 0;
};

// ---- Descriptors ----

enum { STR_MANUFACTURER = 1, STR_PRODUCT, STR_SERIALNUMBER };

constexpr const char* wacom_strings[256] = {nullptr, "ZOVA", "Wacom PenPartner", "1"};

constexpr uint8_t wacom_hid_desc[] = {0x09, 0x21, 0x01, 0x10, 0x00, 0x01, 0x22, 0x6e, 0x00};
constexpr USBDescOther wacom_other[] = {{.data = wacom_hid_desc}};

constexpr USBDescEndpoint wacom_ep[] = {{
    .bEndpointAddress = USB_DIR_IN | 0x01,
    .bmAttributes = USB_ENDPOINT_XFER_INT,
    .wMaxPacketSize = 8,
    .bInterval = 0x0a,
}};

// The boot mouse triple matches the mode the device starts in. The descriptors stay the same when
// the guest switches the mode; only the reports differ.
constexpr USBDescIface wacom_iface[] = {{
    .bInterfaceNumber = 0,
    .bNumEndpoints = 1,
    .bInterfaceClass = 3,     // HID
    .bInterfaceSubClass = 1,  // boot
    .bInterfaceProtocol = 2,  // mouse
    .ndesc = 1,
    .descs = wacom_other,
    .eps = wacom_ep,
}};

constexpr USBDescConfig wacom_config[] = {{
    .bNumInterfaces = 1,
    .bConfigurationValue = 1,
    .bmAttributes = 0x80,
    .bMaxPower = 40,
    .nif = 1,
    .ifs = wacom_iface,
}};

// Only a full-speed description is given to wacom_desc, so the endpoint's interval of 10 counts
// frames of one millisecond.
constexpr USBDescDevice wacom_device{
    .bcdUSB = 0x0110, .bMaxPacketSize0 = 8, .bNumConfigurations = 1, .confs = wacom_config};

constexpr USBDesc wacom_desc{
    .id = {.idVendor = 0x056a,
           .idProduct = 0x0000,
           .bcdDevice = 0x4210,
           .iManufacturer = STR_MANUFACTURER,
           .iProduct = STR_PRODUCT,
           .iSerialNumber = STR_SERIALNUMBER},
    .full = &wacom_device,
    .str = wacom_strings,
};

constexpr uint8_t wacom_report_descriptor[] = {
    0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x85, 0x01, 0x09, 0x01, 0xa1, 0x00,  // mouse, report 1, pointer
    0x05, 0x09, 0x19, 0x01, 0x29, 0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03,  // three buttons
    0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x05, 0x81, 0x01,              // and padding
    0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x09, 0x38, 0x15, 0x81, 0x25, 0x7f,  // x, y, wheel
    0x75, 0x08, 0x95, 0x03, 0x81, 0x06, 0x95, 0x03, 0x81, 0x01, 0xc0, 0xc0,  //
    0x05, 0x0d, 0x09, 0x01, 0xa1, 0x01, 0x85, 0x02, 0xa1, 0x00,              // digitizer, report 2
    0x06, 0x00, 0xff, 0x09, 0x01, 0x15, 0x00, 0x26, 0xff, 0x00,              // vendor page
    0x75, 0x08, 0x95, 0x07, 0x81, 0x02, 0xc0,                                //
    0x09, 0x01, 0x85, 0x63, 0x95, 0x07, 0x81, 0x02,                          // report 0x63
    0x09, 0x01, 0x85, 0x02, 0x95, 0x01, 0xb1, 0x02,                          // feature 2
    0x09, 0x01, 0x85, 0x03, 0x95, 0x01, 0xb1, 0x02,                          // feature 3
    0xc0,
};
// The control handler copies the whole table and reports its sizeof as the length, so an edit that
// alters the byte count stops the build here.
static_assert(sizeof(wacom_report_descriptor) == 110);

// ---- Input ----

void usb_mouse_event(USBWacomState* s, int dx1, int dy1, int dz1, int buttons_state) {
    // Movement adds up between polls, so two events of 5 and 7 before one IN token give a single
    // report of 12. Buttons are a level, not a sum: the last event wins.
    s->dx += dx1;
    s->dy += dy1;
    s->dz += dz1;
    s->buttons_state = buttons_state;
    s->changed = 1;
    usb_wakeup(s->intr, 0);
}

// The handler is added as absolute, and full scale 0x7fff maps to the last pen unit: x = 0x7fff
// gives 5040, and x = 16384 gives 82575360 / 32767 = 2520, rounded down. The product is formed
// before the division, since dividing first would give 0 for every x below full scale.
void usb_wacom_event(USBWacomState* s, int x, int y, int dz, int buttons_state) {
    // The pen's own units: 5040 by 3780.
    s->x = x * 5040 / 0x7fff;
    s->y = y * 3780 / 0x7fff;
    s->dz += dz;
    s->buttons_state = buttons_state;
    s->changed = 1;
    usb_wakeup(s->intr, 0);
}

void usb_wacom_release_handler(USBWacomState* s) {
    // The flag makes a second call harmless, which matters because both a mode change and
    // unrealize come here, in either order and perhaps before any handler was added.
    if (s->mouse_grabbed) {
        zova_legacy_mouse_handler_remove(s->eh_entry);
        s->eh_entry = nullptr;
        s->mouse_grabbed = 0;
    }
}

// Takes what fits a signed report byte and leaves the rest in the counter. A sum of 300 yields 127
// and leaves 173; the next calls yield 127 and then 46.
int clamp_take(int32_t* value) {
    const int taken = std::clamp(*value, -128, 127);
    *value -= taken;
    return taken;
}

int usb_mouse_poll(USBWacomState* s, uint8_t* buf, int len) {
    if (!s->mouse_grabbed) {
        s->eh_entry = zova_legacy_mouse_handler_add({usb_mouse_event, s}, false, "ZOVA PenPartner tablet");
        zova_legacy_mouse_handler_activate(s->eh_entry);
        s->mouse_grabbed = 1;
    }
    const int dx = clamp_take(&s->dx);
    const int dy = clamp_take(&s->dy);
    const int dz = clamp_take(&s->dz);
    int b = 0;
    if (s->buttons_state & 1) {
        b |= 0x01;
    }
    if (s->buttons_state & 2) {
        b |= 0x02;
    }
    if (s->buttons_state & 4) {
        b |= 0x04;
    }
    if (len < 3) {
        return 0;
    }
    // Negative steps go out in two's complement: a dx of -3 becomes 0xfd. The wheel byte is added
    // only when the caller has room for a fourth byte.
    buf[0] = uint8_t(b);
    buf[1] = uint8_t(dx);
    buf[2] = uint8_t(dy);
    if (len >= 4) {
        buf[3] = uint8_t(dz);
        return 4;
    }
    return 3;
}

int usb_wacom_poll(USBWacomState* s, uint8_t* buf, int len) {
    if (!s->mouse_grabbed) {
        s->eh_entry = zova_legacy_mouse_handler_add({usb_wacom_event, s}, true, "ZOVA PenPartner tablet");
        zova_legacy_mouse_handler_activate(s->eh_entry);
        s->mouse_grabbed = 1;
    }
    int b = 0;
    if (s->buttons_state & 1) {
        b |= 0x01;
    }
    if (s->buttons_state & 2) {
        // Button bits sit elsewhere than in the mouse report. 0x40 and 0x20 reach the guest in
        // byte 5, whereas 0x01 is masked off there and shows only through byte 6.
        b |= 0x40;
    }
    if (s->buttons_state & 4) {
        b |= 0x20;  // eraser
    }
    if (len < 7) {
        return 0;
    }
    // Mode 2 doubles as the report number that the descriptor gives the digitizer. Coordinates
    // follow low byte first: x = 2520, or 0x09d8, is sent as 0xd8, 0x09.
    buf[0] = uint8_t(s->mode);
    buf[1] = uint8_t(s->x);
    buf[2] = uint8_t(s->x >> 8);
    buf[3] = uint8_t(s->y);
    buf[4] = uint8_t(s->y >> 8);
    buf[5] = uint8_t(b & 0xf0);
    // The last byte is 0 while bit 0x01 or 0x20 is set and 0x81 otherwise. Button 2 alone gives
    // 0x40 in byte 5 and still 0x81 here, because 0x3f leaves out 0x40.
    buf[6] = (b & 0x3f) ? 0 : 0x81;
    return 7;
}

int usb_wacom_report(USBWacomState* s, uint8_t* buf, int len) {
    switch (s->mode) {
    case WACOM_MODE_HID: return usb_mouse_poll(s, buf, len);
    case WACOM_MODE_WACOM: return usb_wacom_poll(s, buf, len);
    // The guest picks the mode byte freely, so a value other than 1 or 2 ends here with an empty
    // report.
    default: return 0;
    }
}

// ---- Class operations ----

void usb_wacom_handle_reset(USBWacomState* s) {
    s->dx = 0;
    s->dy = 0;
    s->dz = 0;
    s->x = 0;
    s->y = 0;
    s->buttons_state = 0;
    s->mode = WACOM_MODE_HID;
}

void usb_wacom_handle_control(USBWacomState* s, USBPacket* p, int request, int value, int index, int length,
                              uint8_t* data) {
    // Standard requests are settled by the descriptor code; a negative result means it did not
    // take the request, and the class and vendor requests below get their turn.
    if (usb_desc_handle_control(s, p, request, value, index, length, data) >= 0) {
        return;
    }
    switch (request) {
    case WACOM_GET_REPORT:
        data[0] = 0;
        data[1] = uint8_t(s->mode);
        p->actual_length = 2;
        return;
    case WACOM_SET_REPORT:
        // The next poll installs the handler of the new mode.
        usb_wacom_release_handler(s);
        // The release has to come first: the old handler has the other coordinate kind, and the
        // polls add a new one only while mouse_grabbed is 0.
        s->mode = data[0];
        return;
    case HID_SET_IDLE: s->idle = uint8_t(value >> 8); return;
    case InterfaceRequest | USB_REQ_GET_DESCRIPTOR:
        if ((value >> 8) == USB_DT_REPORT) {
            memcpy(data, wacom_report_descriptor, sizeof(wacom_report_descriptor));
            p->actual_length = sizeof(wacom_report_descriptor);
            return;
        }
        // Other descriptor types fall out of the switch to the stall at the end, as unknown
        // requests do.
        break;
    case HID_GET_REPORT: p->actual_length = usb_wacom_report(s, data, length); return;
    case HID_GET_IDLE:
        data[0] = s->idle;
        p->actual_length = 1;
        return;
    default: break;
    }
    p->status = USB_RET_STALL;
}

void usb_wacom_handle_data(USBWacomState* s, USBPacket* p) {
    if (p->pid != USB_TOKEN_IN || p->ep->nr != 1) {
        p->status = USB_RET_STALL;
        return;
    }
    if (!s->changed && !s->idle) {
        // NAK tells the host to ask again later. The input callbacks end this state by setting
        // changed and waking the endpoint.
        p->status = USB_RET_NAK;
        return;
    }
    s->changed = 0;
    uint8_t buf[8];
    // The report is bounded by the guest's buffer and by buf, whichever is smaller; the longest
    // one built is 7 bytes. A guest buffer too short for the mode's report yields length 0.
    const int len = usb_wacom_report(s, buf, int(std::min<size_t>(p->iov.size, sizeof(buf))));
    usb_packet_copy(p, buf, size_t(len));
}

// The installed handler carries a pointer to this device, so it must be gone before the device is.
void usb_wacom_unrealize(USBWacomState* s) { usb_wacom_release_handler(s); }

void usb_wacom_realize(USBWacomState* s, Error**) {
    usb_desc_create_serial(s);
    usb_desc_init(s);
    // The input callbacks wake this endpoint, so it must be looked up before any handler can be
    // installed.
    s->intr = usb_ep_get(s, USB_TOKEN_IN, 1);
    // The first poll delivers a report.
    s->changed = 1;
}

// Marks the device as one whose state cannot be migrated, which is why no field list follows.
constexpr VMStateDescription vmstate_usb_wacom{.name = "usb-wacom", .unmigratable = true};

void usb_wacom_class_init(USBDeviceClass* uc) {
    uc->product_name = "ZOVA PenPartner Tablet";
    uc->descriptors = &wacom_desc;
    uc->realize = hook<usb_wacom_realize>;
    uc->on_reset = hook<usb_wacom_handle_reset>;
    uc->control_request = hook<usb_wacom_handle_control>;
    uc->data_transfer = hook<usb_wacom_handle_data>;
    uc->unrealize = hook<usb_wacom_unrealize>;
    uc->categories |= DEVICE_CATEGORY_INPUT;
    uc->desc = "ZOVA PenPartner Tablet";
    uc->vmsd = &vmstate_usb_wacom;
}

const TypeRegistration<USBWacomState> usb_wacom_type{{
    .name = "usb-wacom-tablet",
    .parent = TYPE_USB_DEVICE,
    .class_init = hook<usb_wacom_class_init>,
}};

const TypeFamilyRegistration usb_wacom_legacy_name{
    [] { usb_legacy_register("usb-wacom-tablet", "wacom-tablet", nullptr); }};

}  // namespace
}  // namespace zova
