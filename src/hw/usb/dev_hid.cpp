// "usb-kbd", "usb-mouse" and "usb-tablet": boot-protocol HID devices over the HID state, which queues host input
// and builds the reports. This side supplies the descriptors, the interrupt IN endpoint, the HID class requests,
// the controller wake-up when input arrives and the binding to a display console.

#include <cstring>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "hw/input/hid.h"
#include "hw/usb/desc.h"
#include "hw/usb/usb.h"
#include "ui/input.h"

namespace zova {
namespace {

// HID class requests.
constexpr int HID_GET_REPORT = 0xa101;
// The high byte is bmRequestType and the low byte bRequest: 0xa1 reads from a class interface,
// 0x21 writes to one. Each SET code lies 8 above its GET code in the low byte, so 0x02 pairs with
// 0x0a.
constexpr int HID_GET_IDLE = 0xa102;
constexpr int HID_GET_PROTOCOL = 0xa103;
constexpr int HID_SET_REPORT = 0x2109;
constexpr int HID_SET_IDLE = 0x210a;
constexpr int HID_SET_PROTOCOL = 0x210b;

// Descriptor type that arrives in the high byte of wValue, so a guest asking for the report
// descriptor sends a value of 0x22xx.
constexpr int USB_DT_REPORT = 0x22;

// One instance of any of the three devices. Which of them it is comes from the class, through
// hid.kind, so the handlers below branch on that and not on the type name.
struct USBHIDState : USBDevice {
    // Endpoint 1 IN, looked up in realize. usb_hid_changed wakes it, so it has to be set before
    // the HID state can call back.
    USBEndpoint* intr = nullptr;
    HIDState hid;
    // Picks the descriptor set in realize: 1 gives full speed only, 2 adds high speed. Other
    // values make realize fail.
    uint32_t usb_version = 2;
    // Console that host input is taken from. Empty means no binding is made.
    std::string display;
    // Head number passed along with display. Only the tablet exposes it as a property, so it stays
    // 0 for the others.
    uint32_t head = 0;
};

// Per-type data that lets one realize function serve all three devices. usb_hid_kind_class_init
// fills it in, while the abstract "usb-hid" class leaves the defaults.
struct USBHIDClass : USBDeviceClass {
    int kind = 0;
    const USBDesc* usb_desc_v1 = nullptr;
    const USBDesc* usb_desc_v2 = nullptr;
};

inline constexpr ClassOf<USBHIDClass> USB_HID_GET_CLASS{"usb-hid"};

// ---- Descriptors ----

enum {
    // Indices into hid_strings, starting at 1 because index 0 means "no string" in USB. The order
    // here and in the table must match: STR_SERIAL_KEYBOARD counts up to 11, which is "68284". An
    // entry added in the middle has to be added to both.
    STR_MANUFACTURER = 1,
    STR_PRODUCT_MOUSE,
    STR_PRODUCT_TABLET,
    STR_PRODUCT_KEYBOARD,
    STR_SERIAL_COMPAT,
    STR_CONFIG_MOUSE,
    STR_CONFIG_TABLET,
    STR_CONFIG_KEYBOARD,
    STR_SERIAL_MOUSE,
    STR_SERIAL_TABLET,
    STR_SERIAL_KEYBOARD,
};

// Entries past index 11 are null through aggregate initialization.
constexpr const char* hid_strings[256] = {
    nullptr,        "ZOVA",  "ZOVA USB Mouse", "ZOVA USB Tablet", "ZOVA USB Keyboard", "42", "HID Mouse", "HID Tablet",
    "HID Keyboard", "89126", "28754",          "68284",
};

constexpr USBDescMSOS hid_msos{.SelectiveSuspendEnabled = true};

// The two bytes after 0x22 give the length of the matching report descriptor, low byte first:
// 0x34, 0x4a and 0x3f are 52, 74 and 63. A guest uses this length to fetch the descriptor, so
// these bytes must follow any change in the arrays below.
constexpr uint8_t mouse_hid_desc[] = {0x09, 0x21, 0x01, 0x00, 0x00, 0x01, 0x22, 0x34, 0x00};
constexpr uint8_t tablet_hid_desc[] = {0x09, 0x21, 0x01, 0x00, 0x00, 0x01, 0x22, 0x4a, 0x00};
constexpr uint8_t keyboard_hid_desc[] = {0x09, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, 0x3f, 0x00};

constexpr USBDescOther mouse_other[] = {{.data = mouse_hid_desc}};
constexpr USBDescOther tablet_other[] = {{.data = tablet_hid_desc}};
constexpr USBDescOther keyboard_other[] = {{.data = keyboard_hid_desc}};

// Address 0x81, that is endpoint 1 with the IN bit. usb_hid_handle_data stalls any other endpoint
// number, so the two have to agree.
constexpr USBDescEndpoint intr_ep(uint16_t max_packet, uint8_t interval) {
    return {.bEndpointAddress = USB_DIR_IN | 0x01,
            .bmAttributes = USB_ENDPOINT_XFER_INT,
            .wMaxPacketSize = max_packet,
            .bInterval = interval};
}

// Packet sizes follow the reports. The mouse sends one button byte plus x, y and wheel, 4 bytes in
// all. At full speed the interval is in milliseconds, so 10 asks for a poll every 10 ms.
constexpr USBDescEndpoint mouse_ep_full[] = {intr_ep(4, 10)};
// At high speed the interval is an exponent over 125 us microframes: 7 means 2^6 × 125 us = 8 ms.
// Copying the full-speed 10 here would mean 64 ms.
constexpr USBDescEndpoint mouse_ep_high[] = {intr_ep(4, 7)};
// A tablet report is one button byte, two 16-bit coordinates and a wheel byte, 6 bytes, which fits
// in 8.
constexpr USBDescEndpoint tablet_ep_full[] = {intr_ep(8, 10)};
// 2^3 × 125 us = 1 ms, a faster poll than the 8 ms of the mouse and the keyboard.
constexpr USBDescEndpoint tablet_ep_high[] = {intr_ep(8, 4)};
// One modifier byte, one reserved byte and six key codes fill the 8 bytes exactly.
constexpr USBDescEndpoint keyboard_ep_full[] = {intr_ep(8, 10)};
constexpr USBDescEndpoint keyboard_ep_high[] = {intr_ep(8, 7)};

// Class 3 is HID. Subclass 1 marks a boot interface, with protocol 1 for a keyboard and 2 for a
// mouse.
constexpr USBDescIface hid_iface(uint8_t subclass, uint8_t protocol, const USBDescOther* other,
                                 const USBDescEndpoint* eps) {
    return {.bInterfaceNumber = 0,
            .bNumEndpoints = 1,
            .bInterfaceClass = 3,
            .bInterfaceSubClass = subclass,
            .bInterfaceProtocol = protocol,
            .ndesc = 1,
            .descs = other,
            .eps = eps};
}

constexpr USBDescIface mouse_iface_full[] = {hid_iface(1, 2, mouse_other, mouse_ep_full)};
constexpr USBDescIface mouse_iface_high[] = {hid_iface(1, 2, mouse_other, mouse_ep_high)};
// The tablet passes 0 and 0, so it offers no boot protocol. That matches the control handler,
// which stalls GET_PROTOCOL and SET_PROTOCOL for it.
constexpr USBDescIface tablet_iface_full[] = {hid_iface(0, 0, tablet_other, tablet_ep_full)};
constexpr USBDescIface tablet_iface_high[] = {hid_iface(0, 0, tablet_other, tablet_ep_high)};
constexpr USBDescIface keyboard_iface_full[] = {hid_iface(1, 1, keyboard_other, keyboard_ep_full)};
constexpr USBDescIface keyboard_iface_high[] = {hid_iface(1, 1, keyboard_other, keyboard_ep_high)};

// bMaxPower counts in units of 2 mA, so 50 declares 100 mA. In bmAttributes, 0x80 is the bit that
// USB requires and 0x20 is the wake-up bit.
constexpr USBDescConfig hid_config(uint8_t iconfig, const USBDescIface* iface) {
    return {.bNumInterfaces = 1,
            .bConfigurationValue = 1,
            .iConfiguration = iconfig,
            .bmAttributes = 0xa0,  // remote wake-up
            .bMaxPower = 50,
            .nif = 1,
            .ifs = iface};
}

constexpr USBDescConfig mouse_config_full[] = {hid_config(STR_CONFIG_MOUSE, mouse_iface_full)};
constexpr USBDescConfig mouse_config_high[] = {hid_config(STR_CONFIG_MOUSE, mouse_iface_high)};
constexpr USBDescConfig tablet_config_full[] = {hid_config(STR_CONFIG_TABLET, tablet_iface_full)};
constexpr USBDescConfig tablet_config_high[] = {hid_config(STR_CONFIG_TABLET, tablet_iface_high)};
constexpr USBDescConfig keyboard_config_full[] = {hid_config(STR_CONFIG_KEYBOARD, keyboard_iface_full)};
constexpr USBDescConfig keyboard_config_high[] = {hid_config(STR_CONFIG_KEYBOARD, keyboard_iface_high)};

// Used in both descriptor sets, as the only speed in version 1 and as the full-speed side in
// version 2.
constexpr USBDescDevice full_device(const USBDescConfig* conf) {
    return {.bcdUSB = 0x0100, .bMaxPacketSize0 = 8, .bNumConfigurations = 1, .confs = conf};
}
// USB requires a 64-byte control endpoint at high speed, hence the difference from the 8 bytes
// above.
constexpr USBDescDevice high_device(const USBDescConfig* conf) {
    return {.bcdUSB = 0x0200, .bMaxPacketSize0 = 64, .bNumConfigurations = 1, .confs = conf};
}

constexpr USBDescDevice mouse_full = full_device(mouse_config_full);
constexpr USBDescDevice mouse_high = high_device(mouse_config_high);
constexpr USBDescDevice tablet_full = full_device(tablet_config_full);
constexpr USBDescDevice tablet_high = high_device(tablet_config_high);
constexpr USBDescDevice keyboard_full = full_device(keyboard_config_full);
constexpr USBDescDevice keyboard_high = high_device(keyboard_config_high);

// All three devices share the vendor and product numbers; only the string indices tell them apart
// at this level.
constexpr USBDescID hid_id(uint8_t product, uint8_t serial) {
    return {.idVendor = 0x0627,
            .idProduct = 0x0001,
            .bcdDevice = 0,
            .iManufacturer = STR_MANUFACTURER,
            .iProduct = product,
            .iSerialNumber = serial};
}

// With no .high member this set limits the device to full speed. It is the one chosen by
// usb_version 1.
constexpr USBDesc mouse_desc{
    .id = hid_id(STR_PRODUCT_MOUSE, STR_SERIAL_MOUSE), .full = &mouse_full, .str = hid_strings, .msos = &hid_msos};
constexpr USBDesc mouse_desc2{.id = hid_id(STR_PRODUCT_MOUSE, STR_SERIAL_MOUSE),
                              .full = &mouse_full,
                              .high = &mouse_high,
                              .str = hid_strings,
                              .msos = &hid_msos};
constexpr USBDesc tablet_desc{
    .id = hid_id(STR_PRODUCT_TABLET, STR_SERIAL_TABLET), .full = &tablet_full, .str = hid_strings, .msos = &hid_msos};
constexpr USBDesc tablet_desc2{.id = hid_id(STR_PRODUCT_TABLET, STR_SERIAL_TABLET),
                               .full = &tablet_full,
                               .high = &tablet_high,
                               .str = hid_strings,
                               .msos = &hid_msos};
constexpr USBDesc keyboard_desc{.id = hid_id(STR_PRODUCT_KEYBOARD, STR_SERIAL_KEYBOARD),
                                .full = &keyboard_full,
                                .str = hid_strings,
                                .msos = &hid_msos};
constexpr USBDesc keyboard_desc2{.id = hid_id(STR_PRODUCT_KEYBOARD, STR_SERIAL_KEYBOARD),
                                 .full = &keyboard_full,
                                 .high = &keyboard_high,
                                 .str = hid_strings,
                                 .msos = &hid_msos};

// Report descriptors, as HID items.
constexpr uint8_t keyboard_report_descriptor[] = {
    0x05, 0x01, 0x09, 0x06, 0xa1, 0x01,                                      // keyboard application
    0x75, 0x01, 0x95, 0x08, 0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7, 0x15, 0x00,  // modifier bits
    0x25, 0x01, 0x81, 0x02,                                                  //
    0x95, 0x01, 0x75, 0x08, 0x81, 0x01,                                      // reserved byte
    0x95, 0x05, 0x75, 0x01, 0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02,  // LEDs
    0x95, 0x01, 0x75, 0x03, 0x91, 0x01,                                      // LED padding
    0x95, 0x06, 0x75, 0x08, 0x15, 0x00, 0x25, 0xff, 0x05, 0x07, 0x19, 0x00,  // six key codes
    0x29, 0xff, 0x81, 0x00,                                                  //
    0xc0,
};
// The size is sent as actual_length and also stands in keyboard_hid_desc as 0x3f. The check stops
// the build when an edit here changes the size, as a reminder to update that byte.
static_assert(sizeof(keyboard_report_descriptor) == 63);

constexpr uint8_t mouse_report_descriptor[] = {
    0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x09, 0x01, 0xa1, 0x00,              // mouse, pointer
    0x05, 0x09, 0x19, 0x01, 0x29, 0x05, 0x15, 0x00, 0x25, 0x01, 0x95, 0x05,  // five buttons
    0x75, 0x01, 0x81, 0x02,                                                  //
    0x95, 0x01, 0x75, 0x03, 0x81, 0x01,                                      // padding
    0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x09, 0x38, 0x15, 0x81, 0x25, 0x7f,  // x, y, wheel
    0x75, 0x08, 0x95, 0x03, 0x81, 0x06,                                      //
    0xc0, 0xc0,
};
// 52 is the 0x34 in mouse_hid_desc.
static_assert(sizeof(mouse_report_descriptor) == 52);

constexpr uint8_t tablet_report_descriptor[] = {
    0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x09, 0x01, 0xa1, 0x00,              // mouse, pointer
    0x05, 0x09, 0x19, 0x01, 0x29, 0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03,  // three buttons
    0x75, 0x01, 0x81, 0x02,                                                  //
    0x95, 0x01, 0x75, 0x05, 0x81, 0x01,                                      // padding
    0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15, 0x00, 0x26, 0xff, 0x7f,        // absolute x, y
    0x35, 0x00, 0x46, 0xff, 0x7f, 0x75, 0x10, 0x95, 0x02, 0x81, 0x02,        //
    0x05, 0x01, 0x09, 0x38, 0x15, 0x81, 0x25, 0x7f, 0x35, 0x00, 0x45, 0x00,  // wheel
    0x75, 0x08, 0x95, 0x01, 0x81, 0x06,                                      //
    0xc0, 0xc0,
};
// 74 is the 0x4a in tablet_hid_desc.
static_assert(sizeof(tablet_report_descriptor) == 74);

// ---- Behaviour ----

void usb_hid_changed(USBHIDState* us) { usb_wakeup(us->intr, 0); }

void usb_hid_handle_reset(USBHIDState* us) { hid_state_reset(&us->hid); }

// Returns the number of bytes written. Both the control path and the interrupt path go through
// here, so a guest gets the same report layout either way.
int build_report(HIDState* hs, uint8_t* buf, int len) {
    return hs->kind == HID_KEYBOARD ? hid_keyboard_build_report(hs, buf, len) : hid_pointer_build_report(hs, buf, len);
}

// Standard requests go to the descriptor code first, and only what it turns down reaches the
// switch. A case that returns has succeeded; a case that breaks falls to the stall at the end. A
// new case must therefore end in return once it is done.
void usb_hid_handle_control(USBHIDState* us, USBPacket* p, int request, int value, int index, int length,
                            uint8_t* data) {
    HIDState* hs = &us->hid;
    if (usb_desc_handle_control(us, p, request, value, index, length, data) >= 0) {
        return;
    }
    const bool pointer = hs->kind == HID_MOUSE || hs->kind == HID_TABLET;
    switch (request) {
    case InterfaceRequest | USB_REQ_GET_DESCRIPTOR:
        // The low byte of wValue, the descriptor index, is not looked at: 0x2200 and 0x2201 get
        // the same answer.
        if ((value >> 8) != USB_DT_REPORT) {
            break;
        }
        switch (hs->kind) {
        case HID_MOUSE:
            memcpy(data, mouse_report_descriptor, sizeof(mouse_report_descriptor));
            p->actual_length = sizeof(mouse_report_descriptor);
            return;
        case HID_TABLET:
            memcpy(data, tablet_report_descriptor, sizeof(tablet_report_descriptor));
            p->actual_length = sizeof(tablet_report_descriptor);
            return;
        case HID_KEYBOARD:
            memcpy(data, keyboard_report_descriptor, sizeof(keyboard_report_descriptor));
            p->actual_length = sizeof(keyboard_report_descriptor);
            return;
        default: break;
        }
        break;
    // Builds a report at once, without the pending check that makes the interrupt path answer NAK.
    case HID_GET_REPORT: p->actual_length = build_report(hs, data, length); return;
    case HID_SET_REPORT:
        // The LEDs are the keyboard's output report. The two pointer kinds declare no output
        // items, so for them the request stalls.
        if (hs->kind == HID_KEYBOARD) {
            p->actual_length = hid_keyboard_set_leds(hs, data, length);
            return;
        }
        break;
    case HID_GET_PROTOCOL:
        if (hs->kind == HID_TABLET) {
            break;
        }
        // The value is kept in the HID state and handed back as one byte.
        data[0] = uint8_t(hs->protocol);
        p->actual_length = 1;
        return;
    case HID_SET_PROTOCOL:
        if (hs->kind == HID_TABLET) {
            break;
        }
        hs->protocol = value;
        return;
    case HID_GET_IDLE:
        data[0] = hs->idle;
        p->actual_length = 1;
        return;
    case HID_SET_IDLE:
        // The high byte of wValue is the idle period in units of 4 ms and the low byte a report
        // ID, which is dropped. For example 0x7d00 stores 0x7d = 125, or 500 ms. Zero means no
        // periodic repeat in HID.
        hs->idle = uint8_t(value >> 8);
        // Has to follow the store, since the timer is to be worked out from the new period.
        hid_idle_timer_update(hs);
        if (pointer) {
            hid_activate(hs);
        }
        return;
    default: break;
    }
    p->status = USB_RET_STALL;
}

// Answers an interrupt poll: stall for a wrong endpoint or direction, NAK when there is nothing to
// send, otherwise one report.
void usb_hid_handle_data(USBHIDState* us, USBPacket* p) {
    HIDState* hs = &us->hid;
    if (p->pid != USB_TOKEN_IN || p->ep->nr != 1) {
        p->status = USB_RET_STALL;
        return;
    }
    // A poll shows that the guest is using the pointer, so it is activated here as well as on
    // SET_IDLE. This comes before the pending check and so also happens on polls that end in NAK.
    if (hs->kind == HID_MOUSE || hs->kind == HID_TABLET) {
        hid_activate(hs);
    }
    // Despite its name the check is applied to the keyboard too. NAK tells the host to ask again
    // later, which is the normal answer on an idle device.
    if (!hid_pointer_events_pending(hs)) {
        p->status = USB_RET_NAK;
        return;
    }
    // Runs only when a report goes out, so polls answered with NAK leave the idle timer as it was.
    hid_idle_timer_update(hs);
    uint8_t buf[64];
    // The report is limited by the guest's buffer and by buf: a request for 4 bytes gives 4, one
    // for 512 gives 64.
    const int size = int(std::min<size_t>(p->iov.size, sizeof(buf)));
    const int len = build_report(hs, buf, size);
    usb_packet_copy(p, buf, size_t(len));
}

void usb_hid_unrealize(USBHIDState* us) { hid_state_free(&us->hid); }

// Everything that can fail comes first. On an invalid version the function returns before the HID
// state is set up.
void usb_hid_initfn(USBHIDState* us, Error** errp) {
    USBHIDClass* klass = USB_HID_GET_CLASS(us);
    // The descriptor set depends on a per-instance property, so it is stored in the instance here;
    // the hub, with a single set, puts its own in the class.
    switch (us->usb_version) {
    case 1: us->usb_desc = klass->usb_desc_v1; break;
    case 2: us->usb_desc = klass->usb_desc_v2; break;
    default:
        us->usb_desc = nullptr;
        error_set_msg(errp, "Invalid usb version %d for usb hid device", int(us->usb_version));
        return;
    }
    usb_desc_create_serial(us);
    usb_desc_init(us);
    // Must precede hid_state_init, which is given usb_hid_changed as its callback, and that
    // callback uses intr.
    us->intr = usb_ep_get(us, USB_TOKEN_IN, 1);
    hid_state_init(&us->hid, klass->kind, {usb_hid_changed, us});
    // Binding needs both a console name and an input handler in the HID state; without either the
    // device stays unbound.
    if (!us->display.empty() && us->hid.s) {
        zova_input_handler_bind_console(us->hid.s, us->display.c_str(), us->head, nullptr);
    }
}

// After migration, a guest that had enabled remote wake-up expects input to wake it before it
// polls again. Activating the pointer here avoids waiting for a poll or SET_IDLE that may not come
// while the device is suspended.
int usb_ptr_post_load(USBHIDState* us, int) {
    if (us->remote_wakeup) {
        hid_activate(&us->hid);
    }
    return 0;
}

// ---- Tables and types ----

constexpr VMStateField usb_ptr_fields[] = {
    VMSTATE_PARENT(USBHIDState, USBDevice, vmstate_usb_device),
    VMSTATE_STRUCT(USBHIDState, hid, vmstate_hid_ptr_device),
};
// Shared by mouse and tablet, whose state has the same fields. The name and the field order are
// part of the migration stream.
constexpr VMStateDescription vmstate_usb_ptr{
    .name = "usb-ptr",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<usb_ptr_post_load>,
    .fields = usb_ptr_fields,
};

// The keyboard saves its HID state through a different description and needs no post-load step,
// since pointer activation does not concern it.
constexpr VMStateField usb_kbd_fields[] = {
    VMSTATE_PARENT(USBHIDState, USBDevice, vmstate_usb_device),
    VMSTATE_STRUCT(USBHIDState, hid, vmstate_hid_keyboard_device),
};
constexpr VMStateDescription vmstate_usb_kbd{
    .name = "usb-kbd", .version_id = 1, .minimum_version_id = 1, .fields = usb_kbd_fields};

// The mouse has no display property, so its display stays empty and realize skips the console
// binding.
constexpr Property usb_mouse_properties[] = {PROPERTY(USBHIDState, usb_version, "usb_version", 2u)};
constexpr Property usb_tablet_properties[] = {
    PROPERTY(USBHIDState, usb_version, "usb_version", 2u),
    PROPERTY(USBHIDState, display, "display"),
    PROPERTY(USBHIDState, head, "head", 0u),
};
constexpr Property usb_keyboard_properties[] = {
    PROPERTY(USBHIDState, usb_version, "usb_version", 2u),
    PROPERTY(USBHIDState, display, "display"),
};

// Handlers common to all three kinds, set on the abstract parent. Realize is left to the concrete
// classes, since it needs the kind and descriptors they supply.
void usb_hid_class_init(USBHIDClass* uc) {
    uc->on_attach = usb_desc_attach;
    uc->on_reset = hook<usb_hid_handle_reset>;
    uc->control_request = hook<usb_hid_handle_control>;
    uc->data_transfer = hook<usb_hid_handle_data>;
    uc->unrealize = hook<usb_hid_unrealize>;
}

// The kind is a template argument because the class_init hook passes only the class. Each
// instantiation is a separate function that can be named in a type registration.
template <int Kind>
void usb_hid_kind_class_init(USBHIDClass* uc) {
    uc->realize = hook<usb_hid_initfn>;
    uc->kind = Kind;
    // Or-ed in so that categories already set on the class are kept.
    uc->categories |= DEVICE_CATEGORY_INPUT;
    switch (Kind) {
    case HID_KEYBOARD:
        uc->product_name = "ZOVA USB Keyboard";
        uc->usb_desc_v1 = &keyboard_desc;
        uc->usb_desc_v2 = &keyboard_desc2;
        uc->vmsd = &vmstate_usb_kbd;
        device_class_set_props(uc, usb_keyboard_properties);
        break;
    case HID_MOUSE:
        uc->product_name = "ZOVA USB Mouse";
        uc->usb_desc_v1 = &mouse_desc;
        uc->usb_desc_v2 = &mouse_desc2;
        uc->vmsd = &vmstate_usb_ptr;
        device_class_set_props(uc, usb_mouse_properties);
        break;
    case HID_TABLET:
        uc->product_name = "ZOVA USB Tablet";
        uc->usb_desc_v1 = &tablet_desc;
        uc->usb_desc_v2 = &tablet_desc2;
        uc->vmsd = &vmstate_usb_ptr;
        device_class_set_props(uc, usb_tablet_properties);
        break;
    default: break;
    }
}

// Gives the instance and class sizes to the three types below, which name it as parent and add
// only their class_init. Being abstract, it cannot be created itself.
const TypeRegistration<USBHIDState, USBHIDClass> usb_hid_type{{
    .name = "usb-hid",
    .parent = TYPE_USB_DEVICE,
    .abstract = true,
    .class_init = hook<usb_hid_class_init>,
}};

const TypeRegistration<> usb_kbd_type{{
    .name = "usb-kbd",
    .parent = "usb-hid",
    .class_init = hook<usb_hid_kind_class_init<HID_KEYBOARD>>,
}};

const TypeRegistration<> usb_mouse_type{{
    .name = "usb-mouse",
    .parent = "usb-hid",
    .class_init = hook<usb_hid_kind_class_init<HID_MOUSE>>,
}};

const TypeRegistration<> usb_tablet_type{{
    .name = "usb-tablet",
    .parent = "usb-hid",
    .class_init = hook<usb_hid_kind_class_init<HID_TABLET>>,
}};

// Maps the short names to the types, for example "tablet" to "usb-tablet".
const TypeFamilyRegistration usb_hid_legacy_names{[] {
    usb_legacy_register("usb-kbd", "keyboard", nullptr);
    usb_legacy_register("usb-mouse", "mouse", nullptr);
    usb_legacy_register("usb-tablet", "tablet", nullptr);
}};

}  // namespace
}  // namespace zova
