// "usb-hub": a full-speed USB 1.1 hub with 1 to 8 downstream ports, registered on the hub's own bus. It reports
// port changes on its interrupt endpoint, answers the hub class requests, forwards completions and detach notices
// to its upstream port, and with "port-power" lets connections appear 5 ms after the guest powers a port.

#include <cstring>

#include "base/async/clock.h"
#include "base/async/timer.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "hw/usb/desc.h"
#include "hw/usb/usb.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(usb_hub_reset, "dev %d");
ZOVA_TRACE_EVENT(usb_hub_control, "dev %d, req 0x%x, value %d, index %d, langth %d");
ZOVA_TRACE_EVENT(usb_hub_get_port_status, "dev %d, port %d, status 0x%x, changed 0x%x");
ZOVA_TRACE_EVENT(usb_hub_set_port_feature, "dev %d, port %d, feature %s");
ZOVA_TRACE_EVENT(usb_hub_clear_port_feature, "dev %d, port %d, feature %s");
ZOVA_TRACE_EVENT(usb_hub_attach, "dev %d, port %d");
ZOVA_TRACE_EVENT(usb_hub_detach, "dev %d, port %d");
ZOVA_TRACE_EVENT(usb_hub_status_report, "dev %d, status 0x%x");

// Sizes the port array, the interrupt packet and the upper limit for the "ports" property. The
// status buffer in usb_hub_handle_data holds 2 bytes, enough for 8 ports plus the hub bit, and
// would have to grow with this.
constexpr int MAX_PORTS = 8;
constexpr int MAX_HUB_CHAIN = 5;

// Bits of wPortStatus, in the layout that the guest reads with GetPortStatus.
enum : uint16_t {
    PORT_STAT_CONNECTION = 0x0001,
    PORT_STAT_ENABLE = 0x0002,
    PORT_STAT_SUSPEND = 0x0004,
    PORT_STAT_OVERCURRENT = 0x0008,
    PORT_STAT_RESET = 0x0010,
    PORT_STAT_POWER = 0x0100,
    PORT_STAT_LOW_SPEED = 0x0200,
};

// Bits of wPortChange. Each has the same value as its status bit, which lets port_set and
// port_clear copy one into the other.
enum : uint16_t {
    PORT_STAT_C_CONNECTION = 0x0001,
    PORT_STAT_C_ENABLE = 0x0002,
    PORT_STAT_C_SUSPEND = 0x0004,
    PORT_STAT_C_OVERCURRENT = 0x0008,
    PORT_STAT_C_RESET = 0x0010,
};

// Feature numbers, not masks. A status feature is the bit's position, so PORT_POWER 8 is 1 << 8 =
// 0x0100. A change feature is 16 plus the position, so PORT_C_RESET 20 is 1 << 4 = 0x0010.
enum : int {
    PORT_CONNECTION = 0,
    PORT_ENABLE = 1,
    PORT_SUSPEND = 2,
    PORT_OVERCURRENT = 3,
    PORT_RESET = 4,
    PORT_POWER = 8,
    PORT_LOWSPEED = 9,
    PORT_HIGHSPEED = 10,
    PORT_C_CONNECTION = 16,
    PORT_C_ENABLE = 17,
    PORT_C_SUSPEND = 18,
    PORT_C_OVERCURRENT = 19,
    PORT_C_RESET = 20,
    PORT_TEST = 21,
    PORT_INDICATOR = 22,
};

// Hub class requests, as bmRequestType × 256 + bRequest.
constexpr int ClearHubFeature = (0x20 << 8) | USB_REQ_CLEAR_FEATURE;
// Recipient "other" (0x23, 0xa3) addresses a port and recipient "device" (0x20, 0xa0) the hub
// itself. As an example, clearing a port feature comes in as 0x2301 and setting one as 0x2303.
constexpr int ClearPortFeature = (0x23 << 8) | USB_REQ_CLEAR_FEATURE;
constexpr int GetHubDescriptor = (0xa0 << 8) | USB_REQ_GET_DESCRIPTOR;
constexpr int GetHubStatus = (0xa0 << 8) | USB_REQ_GET_STATUS;
constexpr int GetPortStatus = (0xa3 << 8) | USB_REQ_GET_STATUS;
constexpr int SetHubFeature = (0x20 << 8) | USB_REQ_SET_FEATURE;
constexpr int SetPortFeature = (0x23 << 8) | USB_REQ_SET_FEATURE;

// In nanoseconds of virtual time, so the delay does not run on while the guest is stopped.
constexpr int64_t POWER_ON_DELAY_NS = 5000000;

// A downstream port with the two words reported to the guest. A status bit says how things are
// now; a change bit stays set until the guest clears it.
struct USBHubPort {
    USBPort port;
    uint16_t wPortStatus = 0;
    uint16_t wPortChange = 0;
};

// The ports live inside the hub, so their USBPort addresses stay valid from registration in
// realize until unrealize.
struct USBHubState : USBDevice {
    USBEndpoint* intr = nullptr;
    uint32_t num_ports = 0;
    bool port_power = false;
    // One timer for the whole hub, armed only when port_power is set.
    Timer port_timer;
    USBHubPort ports[MAX_PORTS];
};

// ---- Descriptors ----

enum { STR_MANUFACTURER = 1, STR_PRODUCT, STR_SERIALNUMBER };

constexpr const char* hub_strings[256] = {
    nullptr,
    "ZOVA",
    "ZOVA USB Hub",
    "314159",
};

// 1 + 8 / 8 = 2 bytes, room for the hub bit and eight port bits. The size stays 2 even if fewer
// ports are configured.
constexpr USBDescEndpoint hub_ep[] = {{
    .bEndpointAddress = USB_DIR_IN | 0x01,
    .bmAttributes = USB_ENDPOINT_XFER_INT,
    .wMaxPacketSize = 1 + MAX_PORTS / 8,
    .bInterval = 0xff,
}};

constexpr USBDescIface hub_iface[] = {{
    .bInterfaceNumber = 0,
    .bNumEndpoints = 1,
    .bInterfaceClass = 9,
    .eps = hub_ep,
}};

constexpr USBDescConfig hub_config[] = {{
    .bNumInterfaces = 1,
    .bConfigurationValue = 1,
    .bmAttributes = 0xe0,  // self-powered, remote wake-up
    .nif = 1,
    .ifs = hub_iface,
}};

constexpr USBDescDevice hub_device_full{
    .bcdUSB = 0x0110,
    .bDeviceClass = 9,
    .bMaxPacketSize0 = 8,
    .bNumConfigurations = 1,
    .confs = hub_config,
};

// There is no high-speed device here, which fits the low and full speed mask given to the
// downstream ports.
constexpr USBDesc hub_desc{
    .id = {.idVendor = 0x0409,
           .idProduct = 0x55aa,
           .bcdDevice = 0x0101,
           .iManufacturer = STR_MANUFACTURER,
           .iProduct = STR_PRODUCT,
           .iSerialNumber = STR_SERIALNUMBER},
    .full = &hub_device_full,
    .str = hub_strings,
};

// Serves the trace lines only. It runs before the request is checked, so unknown numbers must give
// a string too.
const char* feature_name(int feature) {
    switch (feature) {
    case PORT_CONNECTION: return "connection";
    case PORT_ENABLE: return "enable";
    case PORT_SUSPEND: return "suspend";
    case PORT_OVERCURRENT: return "overcurrent";
    case PORT_RESET: return "reset";
    case PORT_POWER: return "power";
    case PORT_LOWSPEED: return "lowspeed";
    case PORT_HIGHSPEED: return "highspeed";
    case PORT_C_CONNECTION: return "change-connection";
    case PORT_C_ENABLE: return "change-enable";
    case PORT_C_SUSPEND: return "change-suspend";
    case PORT_C_OVERCURRENT: return "change-overcurrent";
    case PORT_C_RESET: return "change-reset";
    case PORT_TEST: return "test";
    case PORT_INDICATOR: return "indicator";
    default: return "?";
    }
}

// ---- Port status ----

// The low five status bits raise the change bit of the same value when they flip.
constexpr uint16_t CHANGE_BITS = 0x001f;

// Pass one bit at a time: if any of the given bits is already set, nothing happens. From status
// 0x0101, setting ENABLE gives 0x0103 and adds 0x0002 to the changes. Setting POWER, 0x0100,
// raises no change because it lies outside CHANGE_BITS.
void port_set(USBHubPort* port, uint16_t status) {
    if (port->wPortStatus & status) {
        return;
    }
    port->wPortStatus |= status;
    port->wPortChange |= status & CHANGE_BITS;
}

// Clearing a bit that is not set raises no change, so detaching a port that was never enabled
// reports only the lost connection.
void port_clear(USBHubPort* port, uint16_t status) {
    if (!(port->wPortStatus & status)) {
        return;
    }
    port->wPortStatus &= uint16_t(~status);
    port->wPortChange |= status & CHANGE_BITS;
}

// Handles only the arrival of a device. It never clears CONNECTION, so an empty port keeps its
// state; removal is dealt with in usb_hub_detach. The result is true only when the connection is
// new.
bool port_update(USBHubPort* port) {
    bool notify = false;
    USBDevice* dev = port->port.dev;
    if (dev && dev->attached) {
        // Taken before port_set, which would set the very bit tested here.
        notify = !(port->wPortStatus & PORT_STAT_CONNECTION);
        port_set(port, PORT_STAT_CONNECTION);
        // Written directly because the speed bit has no change bit. The else branch matters when a
        // full-speed device replaces a low-speed one, as detach leaves the bit alone.
        if (dev->speed == USB_SPEED_LOW) {
            port->wPortStatus |= PORT_STAT_LOW_SPEED;
        } else {
            port->wPortStatus &= uint16_t(~PORT_STAT_LOW_SPEED);
        }
    }
    return notify;
}

void usb_hub_port_update(USBHubState* s) {
    bool notify = false;
    for (uint32_t i = 0; i < s->num_ports; i++) {
        // port_update has to stand on the left. With notify first, the short circuit would skip
        // the update of each port after the first new connection.
        notify = port_update(&s->ports[i]) || notify;
    }
    if (notify) {
        usb_wakeup(s->intr, 0);
    }
}

// ---- Port operations ----

USBHubState* hub_of(USBPort* port) { return static_cast<USBHubState*>(static_cast<USBDevice*>(port->opaque)); }

// Runs when a device is plugged into a port of this hub. The device is seen as connected but not
// enabled; the guest has to reset the port before it can be addressed.
void usb_hub_attach(USBPort* port1) {
    // The opaque pointer was stored as a USBDevice*, so hub_of goes back through that type before
    // casting down to the hub.
    USBHubState* s = hub_of(port1);
    USBHubPort* port = &s->ports[port1->index];
    trace_usb_hub_attach(s->addr, int(port1->index) + 1);
    port_update(port);
    usb_wakeup(s->intr, 0);
}

void usb_hub_detach(USBPort* port1) {
    USBHubState* s = hub_of(port1);
    USBHubPort* port = &s->ports[port1->index];
    trace_usb_hub_detach(s->addr, int(port1->index) + 1);
    usb_wakeup(s->intr, 0);
    // Let the controller forget what it holds for the device.
    if (s->port && s->port->ops->downstream_detach) {
        s->port->ops->downstream_detach(s->port, port1->dev);
    }
    // Each bit that was set also raises its change bit, so a device pulled from an enabled port
    // reports both a connection and an enable change.
    port_clear(port, PORT_STAT_CONNECTION);
    port_clear(port, PORT_STAT_ENABLE);
    port_clear(port, PORT_STAT_SUSPEND);
    // Comes after the change bits, so a poll that follows has something to report.
    usb_wakeup(s->intr, 0);
}

// Passes on a detach from a hub further down. Each hub hands it to its own upstream port, and so
// it climbs level by level to the controller.
void usb_hub_downstream_detach(USBPort* port1, USBDevice* child) {
    USBHubState* s = hub_of(port1);
    if (s->port && s->port->ops->downstream_detach) {
        s->port->ops->downstream_detach(s->port, child);
    }
}

// A device signalled resume. Only a suspended port reacts, and the cleared SUSPEND bit leaves a
// change bit for the guest to find. On a port that is not suspended there is nothing to report.
void usb_hub_wakeup(USBPort* port1) {
    USBHubState* s = hub_of(port1);
    USBHubPort* port = &s->ports[port1->index];
    if (port->wPortStatus & PORT_STAT_SUSPEND) {
        port_clear(port, PORT_STAT_SUSPEND);
        usb_wakeup(s->intr, 0);
    }
}

// Uses s->port without a test, so the hub must still be plugged in when a packet from below
// completes.
void usb_hub_complete(USBPort* port, USBPacket* packet) {
    USBHubState* s = hub_of(port);
    // Completions of devices behind the hub travel to the controller through the hub's own port.
    s->port->ops->complete(s->port, packet);
}

constexpr USBPortOps usb_hub_port_ops{
    .attach = usb_hub_attach,
    .detach = usb_hub_detach,
    .downstream_detach = usb_hub_downstream_detach,
    .wakeup = usb_hub_wakeup,
    .complete = usb_hub_complete,
};

// ---- Class operations ----

USBDevice* usb_hub_find_device(USBHubState* s, uint8_t addr) {
    // Addresses are searched through the ports, and the first match wins.
    for (uint32_t i = 0; i < s->num_ports; i++) {
        USBHubPort* port = &s->ports[i];
        // A port that is not enabled hides its device. This keeps a newly plugged device, still
        // waiting for its reset, from answering at the default address.
        if (!(port->wPortStatus & PORT_STAT_ENABLE)) {
            continue;
        }
        if (USBDevice* downstream = usb_find_device(&port->port, addr)) {
            return downstream;
        }
    }
    return nullptr;
}

// Also called at the end of realize to give the ports their first state.
void usb_hub_handle_reset(USBHubState* s) {
    trace_usb_hub_reset(s->addr);
    for (uint32_t i = 0; i < s->num_ports; i++) {
        USBHubPort* port = &s->ports[i];
        // Assignment, not port_set: enable, suspend and all old changes are dropped at once.
        port->wPortStatus = PORT_STAT_POWER;
        port->wPortChange = 0;
        // Devices still plugged in show up again as new connections: status goes from 0x0100 to
        // 0x0101 and change to 0x0001, so the guest enumerates them afresh.
        port_update(port);
    }
}

// Fills in the hub descriptor and returns its length, which varies with the port count.
int hub_descriptor(const USBHubState* s, uint8_t* data) {
    // One bit for each port plus the reserved bit 0, rounded up to bytes. With 8 ports this is 16
    // / 8 = 2 while the power mask takes 15 / 8 = 1, giving 10 bytes in total; with 7 ports both
    // are 1 and the total is 9.
    const int removable = int(s->num_ports + 1 + 7) / 8;
    const int power = int(s->num_ports + 7) / 8;
    const int length = 7 + removable + power;
    data[0] = uint8_t(length);
    data[1] = 0x29;
    data[2] = uint8_t(s->num_ports);
    // Per-port over-current reporting; with "port-power" also individual power switching.
    data[3] = s->port_power ? 0x09 : 0x0a;
    data[4] = 0;
    data[5] = 0x01;  // 2 ms from power on to power good
    data[6] = 0;
    // Zero bits mark the devices as removable.
    memset(data + 7, 0x00, size_t(removable));
    // USB 1.1 keeps this mask for older software and wants its bits set to 1.
    memset(data + 7 + removable, 0xff, size_t(power));
    return length;
}

// Returns false for features that cannot be set, which the caller turns into a stall. A feature
// that is accepted without effect returns true.
bool set_port_feature(USBHubState* s, USBHubPort* port, int feature) {
    USBDevice* dev = port->port.dev;
    switch (feature) {
    // Set directly, as port_set would also raise the suspend change, which is meant to report the
    // end of a resume.
    case PORT_SUSPEND: port->wPortStatus |= PORT_STAT_SUSPEND; return true;
    case PORT_RESET:
        // The reset completes within the request. Setting and clearing the bit leaves only its
        // change bit, which tells the guest that the reset is over.
        port_set(port, PORT_STAT_RESET);
        port_clear(port, PORT_STAT_RESET);
        // Enabled only after the device has been reset, so it becomes reachable in its default
        // state. An empty port reports the reset but stays disabled.
        if (dev && dev->attached) {
            usb_device_reset(dev);
            port_set(port, PORT_STAT_ENABLE);
        }
        usb_wakeup(s->intr, 0);
        return true;
    case PORT_POWER:
        // Without switching, the ports have power from the hub reset on, and the request succeeds
        // with no effect.
        if (s->port_power) {
            port_set(port, PORT_STAT_POWER);
            // The connection is left for the timer to report, so a guest sees power first and the
            // device later. The timer walks all ports, not just this one.
            timer_arm_ns(&s->port_timer, zova_clock_now_ns(ZovaClockType::Virtual) + POWER_ON_DELAY_NS);
        }
        return true;
    default: return false;
    }
}

bool clear_port_feature(USBHubState* s, USBHubPort* port, int feature) {
    switch (feature) {
    // The guest asked for this itself, so no enable change is raised, unlike the port_clear used
    // on detach.
    case PORT_ENABLE: port->wPortStatus &= uint16_t(~PORT_STAT_ENABLE); return true;
    // Resume on request of the guest does raise the suspend change, which tells it that the resume
    // is complete.
    case PORT_SUSPEND: port_clear(port, PORT_STAT_SUSPEND); return true;
    case PORT_POWER:
        if (s->port_power) {
            port_clear(port, PORT_STAT_POWER);
            port_clear(port, PORT_STAT_CONNECTION);
            port_clear(port, PORT_STAT_ENABLE);
            port_clear(port, PORT_STAT_SUSPEND);
            // Must come last, because the port_clear calls above raise change bits that would look
            // like an unplugged device.
            port->wPortChange = 0;
        }
        return true;
    // This and the cases below acknowledge a change. With 0x0011 pending, clearing the reset
    // change leaves 0x0001, so the port keeps showing in the interrupt report until the connection
    // change is cleared too.
    case PORT_C_CONNECTION: port->wPortChange &= uint16_t(~PORT_STAT_C_CONNECTION); return true;
    case PORT_C_ENABLE: port->wPortChange &= uint16_t(~PORT_STAT_C_ENABLE); return true;
    case PORT_C_SUSPEND: port->wPortChange &= uint16_t(~PORT_STAT_C_SUSPEND); return true;
    case PORT_C_OVERCURRENT: port->wPortChange &= uint16_t(~PORT_STAT_C_OVERCURRENT); return true;
    case PORT_C_RESET: port->wPortChange &= uint16_t(~PORT_STAT_C_RESET); return true;
    default: return false;
    }
}

// Standard requests are offered to the descriptor code first; the switch takes the rest. Any
// request that needs a port stalls when index is 0 or above num_ports, since port is then null.
void usb_hub_handle_control(USBHubState* s, USBPacket* p, int request, int value, int index, int length,
                            uint8_t* data) {
    trace_usb_hub_control(s->addr, request, value, index, length);
    if (usb_desc_handle_control(s, p, request, value, index, length, data) >= 0) {
        return;
    }
    // Ports are numbered from 1 in the requests.
    USBHubPort* port = index >= 1 && uint32_t(index) <= s->num_ports ? &s->ports[index - 1] : nullptr;
    switch (request) {
    case EndpointOutRequest | USB_REQ_CLEAR_FEATURE:
        if (value == 0 && index != 0x81) {  // endpoint halt
            p->status = USB_RET_STALL;
        }
        return;
    // The hub has no power or over-current conditions of its own to report, so both words are
    // zero.
    case GetHubStatus:
        memset(data, 0, 4);
        p->actual_length = 4;
        return;
    case GetPortStatus:
        if (!port) {
            p->status = USB_RET_STALL;
            return;
        }
        trace_usb_hub_get_port_status(s->addr, index, port->wPortStatus, port->wPortChange);
        // Both words go out low byte first. A full-speed device plugged in and then reset has
        // status 0x0103 and change 0x0013, sent as 03 01 13 00.
        data[0] = uint8_t(port->wPortStatus);
        data[1] = uint8_t(port->wPortStatus >> 8);
        data[2] = uint8_t(port->wPortChange);
        data[3] = uint8_t(port->wPortChange >> 8);
        p->actual_length = 4;
        return;
    case SetHubFeature:
    case ClearHubFeature:
        // Features 0 and 1 are the hub's own change bits. They are accepted without effect, as
        // GetHubStatus reports them as zero.
        if (value != 0 && value != 1) {
            p->status = USB_RET_STALL;
        }
        return;
    case SetPortFeature:
        trace_usb_hub_set_port_feature(s->addr, index, feature_name(value));
        if (!port || !set_port_feature(s, port, value)) {
            p->status = USB_RET_STALL;
        }
        return;
    case ClearPortFeature:
        trace_usb_hub_clear_port_feature(s->addr, index, feature_name(value));
        if (!port || !clear_port_feature(s, port, value)) {
            p->status = USB_RET_STALL;
        }
        return;
    case GetHubDescriptor: p->actual_length = hub_descriptor(s, data); return;
    default: p->status = USB_RET_STALL;
    }
}

// Reports which ports have changes pending. Nothing is cleared here: the same report is given on
// each poll until the guest acknowledges the changes with ClearPortFeature.
void usb_hub_handle_data(USBHubState* s, USBPacket* p) {
    if (p->pid != USB_TOKEN_IN || p->ep->nr != 1) {
        p->status = USB_RET_STALL;
        return;
    }
    // Bit 0 belongs to the hub, so 7 ports still fit in one byte while 8 need (8 + 1 + 7) / 8 = 2.
    const unsigned n = (s->num_ports + 1 + 7) / 8;
    const size_t size = p->iov.size;
    if (size == 1) {
        // Old hosts read a single byte whatever the number of ports.
    } else if (size < n) {
        p->status = USB_RET_BABBLE;
        return;
    }
    unsigned status = 0;
    for (uint32_t i = 0; i < s->num_ports; i++) {
        if (s->ports[i].wPortChange) {
            // Shifted by one to leave bit 0, the hub's own, at zero. Changes on ports 1 and 8 give
            // 0x102, sent as 0x02 and 0x01.
            status |= 1u << (i + 1);
        }
    }
    // With no change pending the host is told to poll again later.
    if (status == 0) {
        p->status = USB_RET_NAK;
        return;
    }
    trace_usb_hub_status_report(s->addr, status);
    uint8_t buf[2];
    const unsigned count = size == 1 ? 1 : n;
    for (unsigned i = 0; i < count; i++) {
        buf[i] = uint8_t(status >> (8 * i));
    }
    usb_packet_copy(p, buf, count);
}

// Fires after a port was powered and brings in the devices found on the ports.
void usb_hub_port_timer(USBHubState* s) { usb_hub_port_update(s); }

void usb_hub_realize(USBHubState* s, Error** errp) {
    // Both checks come before anything is registered, so a failed realize leaves no ports or timer
    // behind. The range check also keeps the loops inside the ports array.
    if (s->num_ports < 1 || s->num_ports > MAX_PORTS) {
        error_set_msg(errp, "num_ports (%d) out of range (1..%d)", int(s->num_ports), MAX_PORTS);
        return;
    }
    // Counts the hubs above the port this one is plugged into, so s->port must already be
    // assigned.
    if (s->port->hubcount == MAX_HUB_CHAIN) {
        error_set_msg(errp, "usb hub chain too deep");
        return;
    }
    usb_desc_create_serial(s);
    usb_desc_init(s);
    // The timer and intr are set up before the ports are registered, because the port operations
    // and requests use them.
    timer_setup(&s->port_timer, ZovaClockType::Virtual, SCALE_NS, {usb_hub_port_timer, s});
    s->intr = usb_ep_get(s, USB_TOKEN_IN, 1);
    USBBus* bus = usb_bus_from_device(s);
    for (uint32_t i = 0; i < s->num_ports; i++) {
        USBHubPort* port = &s->ports[i];
        // The owner of a hub port is the hub as a USB device, so that controllers can climb to the root.
        usb_register_port(bus, &port->port, static_cast<USBDevice*>(s), int(i), &usb_hub_port_ops,
                          USB_SPEED_MASK_LOW | USB_SPEED_MASK_FULL);
        // Locations count from 1, as the guest and the trace lines do, while the index registered
        // above counts from 0 and selects the entry in ports.
        usb_port_location(&port->port, s->port, int(i) + 1);
    }
    usb_hub_handle_reset(s);
}

// Undoes realize. The timer has to be cancelled because its callback holds a pointer to the hub.
void usb_hub_unrealize(USBHubState* s) {
    USBBus* bus = usb_bus_from_device(s);
    for (uint32_t i = 0; i < s->num_ports; i++) {
        usb_unregister_port(bus, &s->ports[i].port);
    }
    timer_cancel(&s->port_timer);
}

// ---- Tables and type ----

constexpr VMStateField usb_hub_port_fields[] = {
    VMSTATE(USBHubPort, wPortStatus),
    VMSTATE(USBHubPort, wPortChange),
};
constexpr VMStateDescription vmstate_usb_hub_port{
    .name = "usb-hub-port", .version_id = 1, .minimum_version_id = 1, .fields = usb_hub_port_fields};

// Without port_power the timer is never armed, so the subsection is left out of the stream.
bool usb_hub_port_timer_needed(USBHubState* s) { return s->port_power; }

constexpr VMStateField usb_hub_port_timer_fields[] = {VMSTATE(USBHubState, port_timer)};
constexpr VMStateDescription vmstate_usb_hub_port_timer{
    .name = "usb-hub/port-timer",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<usb_hub_port_timer_needed>,
    .fields = usb_hub_port_timer_fields,
};
constexpr const VMStateDescription* usb_hub_subsections[] = {&vmstate_usb_hub_port_timer};

// num_ports and port_power are not among the fields. They are configuration, so the destination
// has to be started with the same properties.
constexpr VMStateField usb_hub_fields[] = {
    VMSTATE_PARENT(USBHubState, USBDevice, vmstate_usb_device),
    VMSTATE_STRUCT(USBHubState, ports, vmstate_usb_hub_port),
};
constexpr VMStateDescription vmstate_usb_hub{
    .name = "usb-hub",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = usb_hub_fields,
    .subsections = usb_hub_subsections,
};

// The range of "ports" is not checked here but in usb_hub_realize.
constexpr Property usb_hub_properties[] = {
    PROPERTY(USBHubState, num_ports, "ports", 8u),
    PROPERTY(USBHubState, port_power, "port-power", false),
};

void usb_hub_class_init(USBDeviceClass* uc) {
    uc->realize = hook<usb_hub_realize>;
    uc->product_name = "ZOVA USB Hub";
    // The single descriptor set goes into the class, so all hubs share it.
    uc->descriptors = &hub_desc;
    uc->lookup_device = hook<usb_hub_find_device>;
    uc->on_reset = hook<usb_hub_handle_reset>;
    uc->control_request = hook<usb_hub_handle_control>;
    uc->data_transfer = hook<usb_hub_handle_data>;
    uc->unrealize = hook<usb_hub_unrealize>;
    uc->categories |= DEVICE_CATEGORY_BRIDGE;
    uc->fw_name = "hub";
    uc->vmsd = &vmstate_usb_hub;
    device_class_set_props(uc, usb_hub_properties);
}

const TypeRegistration<USBHubState> usb_hub_type{{
    .name = "usb-hub",
    .parent = TYPE_USB_DEVICE,
    .class_init = hook<usb_hub_class_init>,
}};

}  // namespace
}  // namespace zova
