// Lists of device types, of their properties, and of the devices that the machine has.

#include "machine/device_add/listings.h"

#include <algorithm>

#include "base/hmp/hmp.h"
#include "base/options/opts.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/util/strings.h"
#include "base/zom/user_creatable.h"
#include "machine/device/clock.h"
#include "machine/device/device.h"
#include "machine/device/sysbus.h"
#include "machine/device_add/aliases.h"
#include "schema/zdev.h"
#include "schema/zom.h"

namespace zova {
namespace {

// Prints device types grouped by category, the properties of one driver, and the live tree of
// buses and devices. Help requests and "info zdm" share the type listing, but help hides the types
// that a user cannot create. The tree starts at the default system bus and goes from bus to device
// to child bus, indenting further at each level. The tree is written to the monitor it is given,
// while the other lists go through print_fmt. The last category name is the heading for types that
// set no category bit.
constexpr size_t UNCATEGORIZED = std::size(device_category_names) - 1;

// A type is listed under each category whose bit it sets: with categories 0b101 it appears under 0
// and 2. With 0 it appears only under the last heading, which is matched by the absence of bits
// and not by a bit of its own.
bool is_in_category(const DeviceClass* dc, size_t category) {
    return category == UNCATEGORIZED ? dc->categories == 0 : dc->categories >> category & 1;
}

void print_device_type(const DeviceClass* dc) {
    std::string line = string_printf("name \"%s\"", object_class_get_name(dc));
    if (dc->bus_type) {
        string_append_printf(line, ", bus %s", dc->bus_type);
    }
    if (const char* alias = zdev_class_alias(dc)) {
        string_append_printf(line, ", alias \"%s\"", alias);
    }
    if (dc->desc) {
        string_append_printf(line, ", desc \"%s\"", dc->desc);
    }
    // The no-user mark can appear only when the caller asked for such types, as the others are
    // filtered out beforehand.
    print_fmt("%s%s\n", line.c_str(), dc->user_creatable ? "" : ", no-user");
}

void print_device_properties(const char* driver) {
    LocalError err;
    const std::vector<ObjectPropertyInfo> properties = zmp_device_list_properties(driver, err.out());
    if (err) {
        err.report();
        return;
    }
    print_fmt(properties.empty() ? "There are no options for %s.\n" : "%s options:\n", driver);
    std::vector<std::string> lines;
    for (const ObjectPropertyInfo& info : properties) {
        // An absent default is passed as null and an absent description as empty text. The
        // temporary that owns the default lives until the call returns, so the raw pointer is good
        // for its duration.
        lines.push_back(object_property_help(info.name, info.type, info.default_value.value_or(nullptr).get(),
                                             info.description.value_or("")));
    }
    std::ranges::sort(lines);
    for (const std::string& line : lines) {
        print_fmt("%s\n", line.c_str());
    }
}

void print_pins(Monitor* mon, const Device* dev, int indent) {
    for (const NamedGPIOList& gpio : dev->gpios) {
        if (!gpio.in.empty()) {
            // Padding an empty string to a width of `indent` prints that many spaces.
            monitor_print_fmt(mon, "%*sgpio-in \"%s\" %zu\n", indent, "", gpio.name.c_str(), gpio.in.size());
        }
        if (gpio.num_out > 0) {
            monitor_print_fmt(mon, "%*sgpio-out \"%s\" %d\n", indent, "", gpio.name.c_str(), gpio.num_out);
        }
    }
    for (const NamedClockList& port : dev->clocks) {
        monitor_print_fmt(mon, "%*sclock-%s%s \"%s\" freq_hz=%s\n", indent, "", port.output ? "out" : "in",
                          port.alias ? " (alias)" : "", port.name.c_str(), clock_display_freq(port.clock).c_str());
    }
}

void print_property(Monitor* mon, Device* dev, const char* name, int indent) {
    const std::string legacy_name = string_printf("legacy-%s", name);
    // A "legacy-" twin of the property, where there is one, supplies the text in place of the
    // property's own printer. With no value the line is left out; an empty one shows as "<null>".
    const std::optional<std::string> value = object_property_find(dev, legacy_name)
                                                 ? object_property_get_str(dev, legacy_name, nullptr)
                                                 : object_property_print(dev, name, true, nullptr);
    if (value) {
        monitor_print_fmt(mon, "%*s%s = %s\n", indent, "", name, value->empty() ? "<null>" : value->c_str());
    }
}

void print_device(Monitor* mon, Device* dev, int indent) {
    print_pins(mon, dev, indent);
    const ObjectClass* base = object_class_by_name(TYPE_DEVICE);
    // Goes from the device's own class up to the base device class, whose own properties are not
    // printed. A name declared at two levels is printed twice.
    for (ObjectClass* klass = object_get_class(dev); klass != base; klass = object_class_get_parent(klass)) {
        for (const Property& property : DEVICE_CLASS(klass)->props) {
            print_property(mon, dev, property.name, indent);
        }
    }
    // Needs a parent bus, which holds because the devices come from a bus's list of children.
    if (const auto print_address = BUS_GET_CLASS(dev->parent_bus)->print_dev) {
        print_address(dev, mon, indent);
    }
}

// With indent 0, the bus line starts at column 0, its type and devices at 2, and device details
// and child buses at 4.
void zbus_print_tree(Monitor* mon, Bus* bus, int indent) {
    monitor_print_fmt(mon, "%*sbus: %s\n", indent, "", bus->name.c_str());
    monitor_print_fmt(mon, "%*stype %s\n", indent + 2, "", object_get_typename(bus));
    for (Device* dev : bus->children) {
        monitor_print_fmt(mon, "%*sdev: %s, id \"%s\"\n", indent + 2, "", object_get_typename(dev), dev->id.c_str());
        print_device(mon, dev, indent + 4);
        for (Bus* child : dev->child_bus) {
            zbus_print_tree(mon, child, indent + 4);
        }
    }
}

void hmp_info_ztree(Monitor* mon, const ZDict*) { zbus_print_tree(mon, sysbus_get_default(), 0); }

void hmp_info_zdm(Monitor*, const ZDict*) { zdev_print_devinfos(true); }

const HmpRegistration commands{{"info ztree", hmp_info_ztree}, {"info zdm", hmp_info_zdm}};

}  // namespace

void zdev_print_devinfos(bool show_no_user) {
    const std::vector<ObjectClass*> classes = object_class_get_list_sorted(TYPE_DEVICE, false);
    for (size_t category = 0; category <= UNCATEGORIZED; ++category) {
        bool first = true;
        for (ObjectClass* klass : classes) {
            const DeviceClass* dc = DEVICE_CLASS(klass);
            if (!is_in_category(dc, category) || !(show_no_user || dc->user_creatable)) {
                continue;
            }
            // The heading waits for the first type that passes the filter, so a category without
            // one prints nothing.
            if (std::exchange(first, false)) {
                print_fmt("%s%s devices:\n", category == 0 ? "" : "\n", device_category_names[category]);
            }
            print_device_type(dc);
        }
    }
}

// The driver is tested first: a help word in its place lists the types, while a real driver with a
// help option lists that driver's properties. Without a driver nothing is printed, even if help
// was asked for.
bool zdev_print_help_if_requested(const ZovaOpts* opts) {
    const char* driver = zova_opt_value(opts, "driver");
    if (driver && is_help_option(driver)) {
        zdev_print_devinfos(false);
        return true;
    }
    if (driver && zova_opts_wants_help(opts)) {
        print_device_properties(zdev_resolve_driver(driver));
        return true;
    }
    return false;
}

}  // namespace zova
