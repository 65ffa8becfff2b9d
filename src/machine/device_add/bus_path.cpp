// Bus paths.

#include "machine/device_add/bus_path.h"

#include "base/util/error.h"
#include "base/util/format.h"
#include "base/util/strings.h"
#include "machine/device/device.h"
#include "machine/device/sysbus.h"
#include "machine/device_add/aliases.h"

namespace zova {
namespace {

Device* find_child_device(Bus* bus, const std::string& element) {
    using Naming = const char* (*)(Device*);
    constexpr Naming namings[] = {
        [](Device* dev) { return dev->id.c_str(); },
        [](Device* dev) { return object_get_typename(dev); },
        [](Device* dev) { return text_or(zdev_class_alias(DEVICE_GET_CLASS(dev))); },
    };
    for (const Naming name_of : namings) {
        for (Device* dev : bus->children) {
            if (element == name_of(dev)) {
                return dev;
            }
        }
    }
    return nullptr;
}

void hint_devices(Bus* bus, Error** errp) {
    error_append_hint(errp, "devices at \"%s\":", bus->name.c_str());
    const char* separator = " ";
    for (Device* dev : bus->children) {
        error_append_hint(errp, "%s\"%s\"", std::exchange(separator, ", "), object_get_typename(dev));
        if (!dev->id.empty()) {
            error_append_hint(errp, "/\"%s\"", dev->id.c_str());
        }
    }
    error_append_hint(errp, "\n");
}

void zbus_hint_child_buses(Device* dev, Error** errp) {
    error_append_hint(errp, "child buses at \"%s\":", dev->id.empty() ? object_get_typename(dev) : dev->id.c_str());
    const char* separator = " ";
    for (Bus* bus : dev->child_bus) {
        error_append_hint(errp, "%s\"%s\"", std::exchange(separator, ", "), bus->name.c_str());
    }
    error_append_hint(errp, "\n");
}

/// One step down: to a device on `bus`, and on to its bus `bus_name`, or to its only one if that is null.
Bus* descend(Bus* bus, const std::string& device_name, const std::string* bus_name, Error** errp) {
    Device* dev = find_child_device(bus, device_name);
    if (!dev) {
        error_set_with_class(errp, ErrorClass::DeviceNotFound, "Device '%s' not found", device_name.c_str());
        hint_devices(bus, errp);
        return nullptr;
    }
    if (bus_name) {
        if (Bus* child = zdev_get_child_bus(dev, *bus_name)) {
            return child;
        }
        error_set_msg(errp, "Bus '%s' not found", bus_name->c_str());
    } else if (dev->num_child_bus == 1) {
        return dev->child_bus.front();
    } else if (dev->num_child_bus == 0) {
        error_set_msg(errp, "Device '%s' has no child bus", device_name.c_str());
        return nullptr;
    } else {
        error_set_msg(errp, "Device '%s' has multiple child buses", device_name.c_str());
    }
    zbus_hint_child_buses(dev, errp);
    return nullptr;
}

}  // namespace

bool zbus_is_full(const Bus* bus) {
    const int limit = BUS_GET_CLASS(bus)->max_dev;
    return bus->full || (limit != 0 && bus->num_children >= limit);
}

Bus* zbus_find_recursive(Bus* bus, const char* name, const char* bus_type) {
    assert(name || bus_type);
    Bus* match = (name ? bus->name == name : object_dynamic_cast(bus, bus_type) != nullptr) ? bus : nullptr;
    if (match && !zbus_is_full(match)) {
        return match;
    }
    for (Device* dev : bus->children) {
        for (Bus* child : dev->child_bus) {
            Bus* found = zbus_find_recursive(child, name, bus_type);
            if (found && !zbus_is_full(found)) {
                return found;
            }
            match = match ? match : found;
        }
    }
    return match;
}

Bus* zbus_find(std::string_view path, Error** errp) {
    ErrorGuard guard(errp);
    std::vector<std::string> elements = string_split(path, '/');
    std::erase(elements, "");

    Bus* bus = sysbus_get_default();
    size_t next = 0;
    if (!path.starts_with('/')) {
        const char* first = elements.empty() ? "" : elements[next++].c_str();
        bus = zbus_find_recursive(bus, first, nullptr);
        if (!bus) {
            error_set_msg(errp, "Bus '%s' not found", first);
        }
    }
    for (; bus && next < elements.size(); next += 2) {
        bus = descend(bus, elements[next], next + 1 < elements.size() ? &elements[next + 1] : nullptr, errp);
    }
    if (bus && zbus_is_full(bus)) {
        error_set_msg(errp, "Bus '%s' is full", std::string(path).c_str());
        return nullptr;
    }
    return bus;
}

}  // namespace zova
