// The USB bus, its ports and the abstract USB device: which port a new device gets, whether device and port speeds
// fit, attach and detach, port paths, resets, remote wake-up, the class dispatchers, the monitor listing and the
// -usbdevice legacy names.

#include <fcntl.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/hmp/hmp.h"
#include "base/hmp/monitor.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/util/never_destroyed.h"
#include "base/vmstate/vmstate.h"
#include "hw/usb/desc.h"
#include "hw/usb/usb.h"
#include "machine/device/hotplug.h"
#include "machine/device/phase.h"
#include "schema/machine.h"

namespace zova {
namespace {

// Carries a device through claim, attach, reset, detach and release, and keeps the buses those
// steps work on. Realize claims a port, lets the class set itself up and then attaches; unrealize
// undoes this in reverse, and both lean on the port's link to its device. A port sits on its bus's
// free or used list, and nfree and nused must change together with those lists. Two marks describe
// a connection: attached says the device is plugged in, while state follows what the controller
// has been told. The controller is reached through the ops of port and bus, the device model
// through class hooks that may be null.
ZOVA_TRACE_EVENT(usb_port_claim, "bus %d, port %s");
ZOVA_TRACE_EVENT(usb_port_attach, "bus %d, port %s, devspeed %s, portspeed %s");
ZOVA_TRACE_EVENT(usb_port_detach, "bus %d, port %s");
ZOVA_TRACE_EVENT(usb_port_release, "bus %d, port %s");

// Only ever counts up: releasing a bus does not give its number back, so a bus created later gets
// a fresh one.
constinit int next_usb_bus = 0;

// Built on the first call. The links live inside the buses themselves, so a bus must be taken off
// before its memory goes, which usb_bus_release and usb_bus_finalize both see to.
IntrusiveList<USBBus, &USBBus::all>& usb_buses() {
    static NeverDestroyed<IntrusiveList<USBBus, &USBBus::all>> buses;
    return *buses;
}

// One accepted -usbdevice name. With a null factory the device is created from type_name alone.
struct LegacyName {
    std::string type_name;
    std::string legacy_name;
    USBDevice* (*factory)() = nullptr;
};

std::vector<LegacyName>& legacy_names() {
    static NeverDestroyed<std::vector<LegacyName>> names;
    return *names;
}

USBDeviceClass* usb_class(USBDevice* dev) { return USB_DEVICE_GET_CLASS(dev); }

// Runs after the saved fields are loaded and fails the load when they would lead do_token_data
// outside data_buf. An index equal to the length is fine: it is a data stage that has moved all
// its bytes.
int usb_device_post_load(USBDevice* dev, int) {
    // The control transfer's length and position index its data buffer.
    if (dev->setup_index < 0 || dev->setup_len < dev->setup_index || size_t(dev->setup_len) > sizeof dev->data_buf) {
        return -EINVAL;
    }
    // attached is not among the saved fields, so it is worked out from the state that is.
    dev->attached = dev->state != USB_STATE_NOTATTACHED;
    return 0;
}

constexpr VMStateField usb_device_fields[] = {
    VMSTATE(USBDevice, addr),        VMSTATE(USBDevice, state),     VMSTATE(USBDevice, remote_wakeup),
    VMSTATE(USBDevice, setup_state), VMSTATE(USBDevice, setup_len), VMSTATE(USBDevice, setup_index),
    VMSTATE(USBDevice, setup_buf),
};

// Speed masks as words: "full", "high" and "super" joined by "+", or "unknown".
std::string usb_mask_to_str(uint32_t mask) {
    // The order of the table is the order of the words: a mask with the full and high bits gives
    // "full+high".
    static constexpr struct {
        uint32_t mask;
        const char* name;
    } speeds[] = {{USB_SPEED_MASK_FULL, "full"}, {USB_SPEED_MASK_HIGH, "high"}, {USB_SPEED_MASK_SUPER, "super"}};
    std::string text;
    for (const auto& speed : speeds) {
        if (mask & speed.mask) {
            text += text.empty() ? "" : "+";
            text += speed.name;
        }
    }
    if (text.empty()) {
        text = "unknown";
    }
    // The longest text the table can give, "full+high+super", has 15 characters, so the cut at 31
    // leaves it whole.
    return text.substr(0, 31);
}

// ---- Realize and unrealize ----

void usb_zdev_unrealize(Device* base) {
    USBDevice* dev = USB_DEVICE(base);
    dev->strings.clear();
    if (dev->pcap) {
        fclose(dev->pcap);
        dev->pcap = nullptr;
    }
    if (dev->attached) {
        usb_device_detach(dev);
    }
    if (USBDeviceClass* klass = usb_class(dev); klass->unrealize) {
        klass->unrealize(dev);
    }
    if (dev->port) {
        usb_release_port(dev);
    }
}

// Claims the port before the class realize runs, so that the class finds dev->port set. Each
// failure undoes just what has been done up to that point and hands the error on.
void usb_zdev_realize(Device* base, Error** errp) {
    USBDevice* dev = USB_DEVICE(base);
    snprintf(dev->product_desc, sizeof(dev->product_desc), "%s", usb_dev_product_name(dev));
    // Set ahead of the class realize so that a class can clear it and attach by itself later, for
    // instance once its back end is ready.
    dev->auto_attach = 1;
    dev->strings.clear();
    usb_ep_init(dev);

    LocalError err;
    usb_claim_port(dev, err.out());
    if (err) {
        err.forward(errp);
        return;
    }
    if (USBDeviceClass* klass = usb_class(dev); klass->realize) {
        klass->realize(dev, err.out());
        if (err) {
            // The class failed to realize, so its unrealize is not called; the port is the only
            // thing to give back.
            usb_release_port(dev);
            err.forward(errp);
            return;
        }
    }
    if (dev->auto_attach) {
        usb_device_attach(dev, err.out());
        if (err) {
            // From here on the class is realized, so the full unrealize is needed. It skips the
            // detach, because a failed attach leaves attached false.
            usb_zdev_unrealize(dev);
            err.forward(errp);
            return;
        }
    }
    if (!dev->pcap_filename.empty()) {
        // An existing capture is truncated. Opening and wrapping are two steps, so a failed fdopen
        // leaves a descriptor that has to be closed by hand.
        const int fd = open(dev->pcap_filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        FILE* fp = fd >= 0 ? fdopen(fd, "w") : nullptr;
        if (!fp) {
            if (fd >= 0) {
                close(fd);
            }
            error_set_msg(errp, "open %s failed", dev->pcap_filename.c_str());
            // The device may already be attached here; unrealize then tells the controller about
            // the detach before it releases the port.
            usb_zdev_unrealize(dev);
            return;
        }
        dev->pcap = fp;
        usb_pcap_init(dev->pcap);
    }
}

// ---- Bus class ----

void usb_bus_dev_print(USBDevice* dev, Monitor* mon, int indent) {
    USBBus* bus = usb_bus_from_device(dev);
    monitor_print_fmt(mon, "%*saddr %d.%d, port %s, speed %s, name %s%s\n", indent, "", bus->busnr, dev->addr,
                      dev->port ? dev->port->path : "-", usb_speed(unsigned(dev->speed)), dev->product_desc,
                      dev->attached ? ", attached" : "");
}

// Joins the controller's own path and the port path: a controller at "0000:00:04.0" and port "1.2"
// give "0000:00:04.0/1.2". When the controller has no path, the port path stands alone.
std::string usb_get_dev_path(USBDevice* dev) {
    Device* hcd = USB_BUS(dev->parent_bus)->parent;
    const std::string hcd_path = hcd ? zdev_get_dev_path(hcd) : std::string();
    const char* port = dev->port ? dev->port->path : "";
    return hcd_path.empty() ? std::string(port) : hcd_path + "/" + port;
}

// Turns the dotted port path into firmware nodes, each number but the last becoming a hub. Port
// "1.2.3" of a device named "storage" gives "hub@1/hub@2/storage@3". Numbers are read as decimal
// and written as hex, so port 10 appears as "a". Without a port the path is empty, strtoul yields
// 0 and the result is "storage@0".
std::string usb_get_fw_dev_path(USBDevice* dev) {
    const char* path = dev->port ? dev->port->path : "";
    DeviceClass* dc = DEVICE_GET_CLASS(dev);
    const char* name = dc->fw_name ? dc->fw_name : object_get_typename(dev);
    std::string fw_path;
    // A guess at the size to save reallocations: a hop such as "1." grows from two characters to
    // the six of "hub@1/".
    fw_path.reserve(32 + strlen(path) * 6);
    const char* pos = path;
    while (true) {
        char* end = nullptr;
        const unsigned long nr = strtoul(pos, &end, 10);
        if (*end == '.') {
            string_append_printf(fw_path, "hub@%lx/", nr);
            pos = end + 1;
            continue;
        }
        string_append_printf(fw_path, "%s@%lx", name, nr);
        break;
    }
    return fw_path;
}

// A controller that never released its bus still takes it off the list when the bus goes, so that the next
// controller's bus is not linked to freed memory.
void usb_bus_finalize(USBBus* bus) {
    if (bus->all.linked()) {
        usb_buses().remove(bus);
    }
    // The ports are the controller's, which may register them on the bus of its next realize.
    while (bus->free.pop_front()) {
    }
    while (bus->used.pop_front()) {
    }
}

void usb_bus_class_init(BusClass* k) {
    k->print_dev = hook<usb_bus_dev_print>;
    k->get_dev_path = hook<usb_get_dev_path>;
    k->get_fw_dev_path = hook<usb_get_fw_dev_path>;
    // The bus is its own hotplug handler, and unplugging only unrealizes the device.
    HotplugHandlerClass* hc = HOTPLUG_HANDLER_CLASS(k);
    hc->unplug = zdev_simple_unplug_cb;
}

// ---- Device class ----

bool usb_get_attached(Object* obj, Error**) { return USB_DEVICE(obj)->attached; }

// Setting the current value again does nothing. This matters because attaching twice would trip
// the assertion in usb_check_attach, and detaching twice the one in usb_device_detach.
void usb_set_attached(Object* obj, bool value, Error** errp) {
    USBDevice* dev = USB_DEVICE(obj);
    if (dev->attached == value) {
        return;
    }
    // Before realize the device has no port to attach to.
    if (!dev->realized) {
        error_set_msg(errp, "a USB device is attached only once it is realized");
        return;
    }
    if (value) {
        usb_device_attach(dev, errp);
    } else {
        usb_device_detach(dev);
    }
}

// Each device can report "attached", but the property gets a setter only when the class allows it;
// otherwise it is read-only.
void usb_device_instance_init(USBDevice* dev) {
    if (usb_class(dev)->attach_settable_flag) {
        object_property_add_bool(dev, "attached", usb_get_attached, usb_set_attached);
    } else {
        object_property_add_bool(dev, "attached", usb_get_attached, nullptr);
    }
}

constexpr Property usb_props[] = {
    PROPERTY(USBDevice, port_path, "port"),
    PROPERTY(USBDevice, serial, "serial"),
    PROPERTY_BIT(USBDevice, flags, "msos-desc", USB_DEV_FLAG_MSOS_DESC_ENABLE, true),
    PROPERTY(USBDevice, pcap_filename, "pcap"),
};

void usb_device_class_init(USBDeviceClass* k) {
    // The device layer's slots, which the USB class's own realize and unrealize shadow.
    DeviceClass* dc = k;
    dc->bus_type = TYPE_USB_BUS;
    dc->realize = hook<usb_zdev_realize>;
    dc->unrealize = hook<usb_zdev_unrealize>;
    device_class_set_props(dc, usb_props);
}

const TypeRegistration<USBBus> usb_bus_type{{
    .name = TYPE_USB_BUS,
    .parent = TYPE_BUS,
    .instance_finalize = hook<usb_bus_finalize>,
    .class_init = hook<usb_bus_class_init>,
    .interfaces = {TYPE_HOTPLUG_HANDLER},
}};

const TypeRegistration<USBDevice, USBDeviceClass> usb_device_type{{
    .name = TYPE_USB_DEVICE,
    .parent = TYPE_DEVICE,
    .instance_init = hook<usb_device_instance_init>,
    .abstract = true,
    .class_init = hook<usb_device_class_init>,
}};

}  // namespace

const VMStateDescription vmstate_usb_device{
    .name = "USBDevice",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<usb_device_post_load>,
    .fields = usb_device_fields,
};

// Megabits per second for a speed number used as an index: 2 gives "480". Callers cast a signed
// speed to unsigned, so a negative one becomes huge and falls through to "?".
const char* usb_speed(unsigned speed) {
    static constexpr const char* text[] = {"1.5", "12", "480", "5000"};
    return speed < std::size(text) ? text[speed] : "?";
}

// ---- Bus ----

void usb_bus_new(USBBus* bus, size_t, const USBBusOps* ops, Device* host) {
    zbus_init(bus, TYPE_USB_BUS, host, {});
    zbus_set_bus_hotplug_handler(bus);
    bus->ops = ops;
    bus->busnr = next_usb_bus++;
    bus->nfree = bus->nused = 0;
    // New buses go to the end, so the front of the list, which usb_bus_find(-1) returns, is the
    // oldest bus still registered.
    usb_buses().push_back(bus);
}

void usb_bus_release(USBBus* bus) {
    assert(next_usb_bus > 0);
    // The bus may have gone before the core that carries it, when the device that embeds both lets go of them.
    if (bus->all.linked()) {
        usb_buses().remove(bus);
    }
}

// Returns null when no bus matches. The number -1 matches any bus, so it yields the first on the
// list.
USBBus* usb_bus_find(int busnr) {
    for (USBBus* bus : usb_buses()) {
        if (busnr == -1 || bus->busnr == busnr) {
            return bus;
        }
    }
    return nullptr;
}

USBBus* usb_bus_from_device(USBDevice* dev) { return USB_BUS(dev->parent_bus); }

// ---- Ports ----

void usb_register_port(USBBus* bus, USBPort* port, void* opaque, int index, const USBPortOps* ops, int speedmask) {
    port->opaque = opaque;
    port->index = uint32_t(index);
    port->ops = ops;
    port->speedmask = uint32_t(speedmask);
    usb_port_location(port, nullptr, index + 1);
    bus->free.push_back(port);
    bus->nfree++;
}

// Hands the ports of a companion controller to the bus with the given name instead of to a bus of
// their own. The ports are fully filled in before the master's hook sees them, and they are not
// put on a free list here; that is left to the hook. Returns false with errp set when the bus is
// missing, lacks the hook, or refuses.
bool usb_register_companion(const char* masterbus_name, std::span<USBPort*> ports, uint32_t firstport, void* opaque,
                            const USBPortOps* ops, int speedmask, Error** errp) {
    USBBus* bus = nullptr;
    for (USBBus* candidate : usb_buses()) {
        if (candidate->name == masterbus_name) {
            bus = candidate;
            break;
        }
    }
    if (!bus) {
        error_set_msg(errp, "USB bus '%s' not found", masterbus_name);
        return false;
    }
    if (!bus->ops->register_companion) {
        error_set_msg(errp, "Can't use USB bus '%s' as masterbus, it doesn't support companion controllers",
                      masterbus_name);
        return false;
    }
    const size_t portcount = ports.size();
    for (size_t i = 0; i < portcount; i++) {
        ports[i]->opaque = opaque;
        ports[i]->index = uint32_t(i);
        ports[i]->ops = ops;
        ports[i]->speedmask = uint32_t(speedmask);
        usb_port_location(ports[i], nullptr, int(i) + 1);
    }
    LocalError err;
    bus->ops->register_companion(bus, ports, firstport, err.out());
    if (err) {
        err.forward(errp);
        return false;
    }
    return true;
}

// Builds the dotted path and the hub depth. Port 3 below an upstream port with path "1.2" and
// hubcount 1 becomes "1.2.3" with hubcount 2; without an upstream port it is just "3" with
// hubcount 0.
void usb_port_location(USBPort* downstream, USBPort* upstream, int portnr) {
    int l;
    if (upstream) {
        l = snprintf(downstream->path, sizeof(downstream->path), "%s.%d", upstream->path, portnr);
        downstream->hubcount = upstream->hubcount + 1;
    } else {
        l = snprintf(downstream->path, sizeof(downstream->path), "%d", portnr);
        downstream->hubcount = 0;
    }
    // snprintf returns the length it would have needed, so a path cut short is caught here and
    // does not become a wrong port name.
    assert(l < int(sizeof(downstream->path)));
}

// A device still plugged in is removed first. Its unrealize releases the port back to the free
// list, and that is the list the port is then taken off, so the order matters.
void usb_unregister_port(USBBus* bus, USBPort* port) {
    if (port->dev) {
        object_unparent(port->dev);
    }
    bus->free.remove(port);
    bus->nfree--;
}

// Gives the device the port named in its "port" property or else the first free one. On failure
// errp is set and dev->port stays null. A requested path that is already taken is reported as not
// found, since only the free list is searched.
void usb_claim_port(USBDevice* dev, Error** errp) {
    USBBus* bus = usb_bus_from_device(dev);
    assert(dev->port == nullptr);
    USBPort* port = nullptr;
    if (!dev->port_path.empty()) {
        port = bus->free.find_if([&](USBPort* p) { return dev->port_path == p->path; });
        if (!port) {
            error_set_msg(errp, "usb port %s (bus %s) not found (in use?)", dev->port_path.c_str(), bus->name.c_str());
            return;
        }
    } else {
        // The last free port goes to a hub, so that the bus never runs out of ports.
        if (bus->nfree == 1 && strcmp(object_get_typename(dev), "usb-hub") != 0) {
            if (Device* hub = zdev_try_new("usb-hub")) {
                // A hub that cannot be realized is no error for the device: it goes on with
                // whatever is free, and the check below reports a bus with nothing left.
                LocalError ignored;
                zdev_realize_and_unref(hub, bus, ignored.out());
            }
        }
        if (bus->nfree == 0) {
            error_set_msg(errp, "tried to attach usb device %s to a bus with no free ports", dev->product_desc);
            return;
        }
        port = bus->free.front();
    }
    trace_usb_port_claim(bus->busnr, port->path);
    bus->free.remove(port);
    bus->nfree--;
    dev->port = port;
    port->dev = dev;
    bus->used.push_back(port);
    bus->nused++;
}

// Reverses usb_claim_port and clears both links. The port goes to the end of the free list, so
// claims without a path use the other free ports before it. The device should be detached by now,
// since usb_device_detach needs the port.
void usb_release_port(USBDevice* dev) {
    USBBus* bus = usb_bus_from_device(dev);
    USBPort* port = dev->port;
    assert(port != nullptr);
    trace_usb_port_release(bus->busnr, port->path);
    bus->used.remove(port);
    bus->nused--;
    dev->port = nullptr;
    port->dev = nullptr;
    bus->free.push_back(port);
    bus->nfree++;
}

// Compares the speeds without changing anything. One common bit is enough: a high and super speed
// device fits a full and high speed port through high, while a device with super alone is refused
// there.
void usb_check_attach(USBDevice* dev, Error** errp) {
    USBBus* bus = usb_bus_from_device(dev);
    USBPort* port = dev->port;
    assert(port != nullptr);
    assert(!dev->attached);
    const std::string devspeed = usb_mask_to_str(dev->speedmask);
    const std::string portspeed = usb_mask_to_str(port->speedmask);
    trace_usb_port_attach(bus->busnr, port->path, devspeed.c_str(), portspeed.c_str());
    if (!(port->speedmask & dev->speedmask)) {
        error_set_msg(errp,
                      "Warning: speed mismatch trying to attach usb device \"%s\" (%s speed) to bus \"%s\", "
                      "port \"%s\" (%s speed)",
                      dev->product_desc, devspeed.c_str(), bus->name.c_str(), port->path, portspeed.c_str());
    }
}

// Fails without touching the device when the speeds do not fit.
void usb_device_attach(USBDevice* dev, Error** errp) {
    LocalError err;
    usb_check_attach(dev, err.out());
    if (err) {
        err.forward(errp);
        return;
    }
    // Has to come first, because usb_attach asserts it.
    dev->attached = true;
    usb_attach(dev->port);
}

// Needs a claimed port and an attached device, and keeps the port, so the device can be attached
// again without a new claim.
void usb_device_detach(USBDevice* dev) {
    USBBus* bus = usb_bus_from_device(dev);
    USBPort* port = dev->port;
    assert(port != nullptr);
    assert(dev->attached);
    trace_usb_port_detach(bus->busnr, port->path);
    usb_detach(port);
    dev->attached = false;
}

USBDevice* usb_device_new(const char* type_name) { return USB_DEVICE(zdev_new(type_name)); }

// Uses up the caller's reference whether or not the realize succeeds; after that the device is
// held by the bus alone.
bool usb_realize_device(USBDevice* dev, USBBus* bus, Error** errp) { return zdev_realize_and_unref(dev, bus, errp); }

// For devices the machine cannot do without: a failure is fatal, so the result needs no check. The
// pointer returned is borrowed from the bus.
USBDevice* usb_create_and_realize(USBBus* bus, const char* type_name) {
    USBDevice* dev = usb_device_new(type_name);
    usb_realize_device(dev, bus, &error_fatal);
    return dev;
}

// ---- Port notifications ----

void usb_pick_speed(USBPort* port) {
    static constexpr int speeds[] = {USB_SPEED_SUPER, USB_SPEED_HIGH, USB_SPEED_FULL, USB_SPEED_LOW};
    USBDevice* udev = port->dev;
    for (const int speed : speeds) {
        if ((udev->speedmask & (1u << speed)) && (port->speedmask & (1u << speed))) {
            udev->speed = speed;
            return;
        }
    }
}

// Picks the speed before calling the controller, whose attach hook may read it, and calls the
// device's own hook last. The device ends up in the attached state and takes no packets yet:
// usb_handle_packet demands the default state, which usb_device_reset sets.
void usb_attach(USBPort* port) {
    USBDevice* dev = port->dev;
    assert(dev != nullptr);
    assert(dev->attached);
    assert(dev->state == USB_STATE_NOTATTACHED);
    usb_pick_speed(port);
    port->ops->attach(port);
    dev->state = USB_STATE_ATTACHED;
    usb_dev_call_on_attach(dev);
}

// The controller is told while the state is still the old one. dev->attached is left alone, and
// that is what lets usb_port_reset follow with usb_attach.
void usb_detach(USBPort* port) {
    USBDevice* dev = port->dev;
    assert(dev != nullptr);
    assert(dev->state != USB_STATE_NOTATTACHED);
    port->ops->detach(port);
    dev->state = USB_STATE_NOTATTACHED;
}

// To the controller a reset looks like an unplug and a new plug, which also picks the speed again.
// The device reset must come last, as usb_attach leaves the attached state and only the reset
// moves on to default.
void usb_port_reset(USBPort* port) {
    USBDevice* dev = port->dev;
    assert(dev != nullptr);
    usb_detach(port);
    usb_attach(port);
    usb_device_reset(dev);
}

// Accepts null and detached devices and does nothing for them. Afterwards the device answers at
// address 0 until the guest assigns a new one.
void usb_device_reset(USBDevice* dev) {
    if (!dev || !dev->attached) {
        return;
    }
    usb_dev_call_on_reset(dev);
    dev->remote_wakeup = 0;
    dev->addr = 0;
    dev->state = USB_STATE_DEFAULT;
}

// Tells the controller that an endpoint has something to do. The port's wakeup hook runs only if
// remote wake-up is enabled on the device, but the bus's endpoint hook runs regardless, so that a
// controller can look again at an endpoint that had no data.
void usb_wakeup(USBEndpoint* ep, unsigned stream) {
    // Until the machine is ready every device is reset anyway.
    if (!phase_check(PHASE_MACHINE_READY)) {
        return;
    }
    USBDevice* dev = ep->dev;
    if (dev->remote_wakeup && dev->port && dev->port->ops->wakeup) {
        dev->port->ops->wakeup(dev->port);
    }
    USBBus* bus = usb_bus_from_device(dev);
    if (bus->ops->endpoint_wakeup) {
        bus->ops->endpoint_wakeup(bus, ep, stream);
    }
}

// Finds who answers to an address at this port: the device itself, or one behind it that its
// lookup hook knows, as with a hub. A device that has not been reset since it was attached is not
// found.
USBDevice* usb_find_device(USBPort* port, uint8_t addr) {
    USBDevice* dev = port->dev;
    if (!dev || !dev->attached || dev->state != USB_STATE_DEFAULT) {
        return nullptr;
    }
    if (dev->addr == addr) {
        return dev;
    }
    return usb_dev_call_lookup(dev, addr);
}

// ---- Class dispatchers ----

USBDevice* usb_dev_call_lookup(USBDevice* dev, uint8_t addr) {
    USBDeviceClass* klass = usb_class(dev);
    return klass->lookup_device ? klass->lookup_device(dev, addr) : nullptr;
}

void usb_dev_call_cancel(USBDevice* dev, USBPacket* p) {
    if (USBDeviceClass* klass = usb_class(dev); klass->cancel) {
        klass->cancel(dev, p);
    }
}

void usb_dev_call_on_attach(USBDevice* dev) {
    if (USBDeviceClass* klass = usb_class(dev); klass->on_attach) {
        klass->on_attach(dev);
    }
}

void usb_dev_call_on_reset(USBDevice* dev) {
    if (USBDeviceClass* klass = usb_class(dev); klass->on_reset) {
        klass->on_reset(dev);
    }
}

void usb_dev_call_control(USBDevice* dev, USBPacket* p, int request, int value, int index, int length, uint8_t* data) {
    if (USBDeviceClass* klass = usb_class(dev); klass->control_request) {
        klass->control_request(dev, p, request, value, index, length, data);
    }
}

void usb_dev_call_data(USBDevice* dev, USBPacket* p) {
    if (USBDeviceClass* klass = usb_class(dev); klass->data_transfer) {
        klass->data_transfer(dev, p);
    }
}

void usb_dev_call_interface_changed(USBDevice* dev, int interface, int old_alt, int new_alt) {
    if (USBDeviceClass* klass = usb_class(dev); klass->interface_changed) {
        klass->interface_changed(dev, interface, old_alt, new_alt);
    }
}

void usb_dev_call_endpoint_flush(USBDevice* dev, USBEndpoint* ep) {
    if (USBDeviceClass* klass = usb_class(dev); klass->endpoint_flush) {
        klass->endpoint_flush(dev, ep);
    }
}

void usb_dev_call_endpoint_stopped(USBDevice* dev, USBEndpoint* ep) {
    if (USBDeviceClass* klass = usb_class(dev); klass->endpoint_stopped) {
        klass->endpoint_stopped(dev, ep);
    }
}

// A class without the hook counts as a success with 0.
int usb_dev_call_streams_alloc(USBDevice* dev, std::span<USBEndpoint*> eps, int streams) {
    USBDeviceClass* klass = usb_class(dev);
    return klass->streams_alloc ? klass->streams_alloc(dev, eps, streams) : 0;
}

void usb_dev_call_streams_free(USBDevice* dev, std::span<USBEndpoint*> eps) {
    if (USBDeviceClass* klass = usb_class(dev); klass->streams_free) {
        klass->streams_free(dev, eps);
    }
}

const char* usb_dev_product_name(USBDevice* dev) {
    const char* name = usb_class(dev)->product_name;
    return name ? name : "";
}

// Descriptors set on the instance take precedence over those of the class, which lets one type
// present different ones.
const USBDesc* usb_dev_descriptors(USBDevice* dev) {
    return dev->usb_desc ? dev->usb_desc : usb_class(dev)->descriptors;
}

// ---- Monitor and legacy names ----

HumanReadableText zmp_x_query_usb(Error** errp) {
    if (usb_buses().empty()) {
        error_set_msg(errp, "USB support not enabled");
        return {};
    }
    std::string text;
    for (USBBus* bus : usb_buses()) {
        for (USBPort* port : bus->used) {
            USBDevice* dev = port->dev;
            if (!dev) {
                continue;
            }
            string_append_printf(text, "  Device %d.%d, Port %s, Speed %s Mb/s, Product %s%s%s\n", bus->busnr,
                                 dev->addr, port->path, usb_speed(unsigned(dev->speed)), dev->product_desc,
                                 dev->id.empty() ? "" : ", ID: ", dev->id.c_str());
        }
    }
    return {text};
}

void usb_legacy_register(const char* type_name, const char* legacy_name, USBDevice* (*factory)()) {
    if (legacy_name) {
        legacy_names().push_back({type_name, legacy_name, factory});
    }
}

// Creates and realizes a device on the first bus. An unknown name returns null without a message,
// so the caller has to report it; the other failures print their own.
USBDevice* usb_legacy_device_create(const char* name) {
    if (strchr(name, ':')) {
        error_report_msg("usbdevice parameters are not supported anymore");
        return nullptr;
    }
    const LegacyName* entry = nullptr;
    for (const LegacyName& candidate : legacy_names()) {
        if (candidate.legacy_name == name) {
            entry = &candidate;
            break;
        }
    }
    if (!entry) {
        return nullptr;
    }
    USBBus* bus = usb_bus_find(-1);
    if (!bus) {
        error_report_msg("Error: no usb bus to attach usbdevice %s, please try -machine usb=on and check that the "
                         "machine model supports USB",
                         name);
        return nullptr;
    }
    USBDevice* dev = nullptr;
    if (entry->factory) {
        dev = entry->factory();
    } else if (Device* created = zdev_try_new(entry->type_name)) {
        dev = USB_DEVICE(created);
    }
    if (!dev) {
        error_report_msg("Failed to create USB device '%s'", entry->type_name.c_str());
        return nullptr;
    }
    LocalError err;
    // Unlike zdev_realize_and_unref, this leaves the creation reference with the caller. It is
    // dropped at the end on both paths, after a failed device has been unparented.
    const bool realized = zdev_realize(dev, bus, err.out());
    if (!realized) {
        error_report_prefixed(err.release(), "Failed to initialize USB device '%s': ", entry->type_name.c_str());
        object_unparent(dev);
    }
    object_unref(dev);
    // On success the bus keeps the device alive, so the pointer remains usable after the unref.
    return realized ? dev : nullptr;
}

namespace {

const HmpRegistration usb_commands{
    {"info usb", zmp_x_query_usb},
};

}  // namespace
}  // namespace zova
