// Adding and removing devices.

#include "machine/device_add/device_add.h"

#include "base/async/clock.h"
#include "base/async/rcu.h"
#include "base/hmp/hmp.h"
#include "base/options/opts.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/zom/user_creatable.h"
#include "machine/board/machine.h"
#include "machine/device/hotplug.h"
#include "machine/device/sysbus.h"
#include "machine/device_add/aliases.h"
#include "machine/device_add/bus_path.h"
#include "machine/device_add/device_options.h"
#include "machine/device_add/listings.h"
#include "machine/runstate/hooks.h"
#include "schema/zdev.h"

namespace zova {
namespace {

bool machine_is_ready() { return phase_check(PHASE_MACHINE_READY); }

Object* peripheral_container() { return container_get(zdev_get_machine(), "/peripheral"); }

/// What a class would have to be for the user to add it, or null if it will do.
const char* unmet_expectation(DeviceClass* dc) {
    if (object_class_is_abstract(dc)) {
        return "a non-abstract device type";
    }
    if (!dc->user_creatable || (machine_is_ready() && !dc->hotpluggable)) {
        return "a pluggable device type";
    }
    if (object_class_dynamic_cast(dc, TYPE_SYS_BUS_DEVICE) &&
        !device_type_is_dynamic_sysbus(MACHINE_GET_CLASS(zdev_get_machine()), object_class_get_name(dc))) {
        return "a dynamic sysbus device type for the machine";
    }
    return nullptr;
}

DeviceClass* zdev_get_device_class(const char* driver, Error** errp) {
    const char* type_name = zdev_resolve_driver(driver);
    auto* dc = object_class_dynamic_cast<DeviceClass>(object_class_by_name(type_name), TYPE_DEVICE);
    if (!dc && type_name != driver) {
        error_set_msg(errp, "'%s' (alias '%s') is not a valid device model name", driver, type_name);
    } else if (!dc) {
        error_set_msg(errp, "'%s' is not a valid device model name", driver);
    } else if (const char* expected = unmet_expectation(dc)) {
        error_set_msg(errp, "Parameter '%s' expects %s", "driver", expected);
        return nullptr;
    }
    return dc;
}

/// Null without an error for a device that needs no bus.
Bus* choose_bus(DeviceClass* dc, const char* path, Error** errp) {
    const char* driver = object_class_get_name(dc);
    if (path) {
        Bus* bus = zbus_find(path, errp);
        if (bus && !(dc->bus_type && object_dynamic_cast(bus, dc->bus_type))) {
            error_set_msg(errp, "Device '%s' can't go on %s bus", driver, object_get_typename(bus));
            return nullptr;
        }
        return bus;
    }
    if (!dc->bus_type) {
        return nullptr;
    }
    Bus* bus = zbus_find_recursive(sysbus_get_default(), nullptr, dc->bus_type);
    if (!bus || zbus_is_full(bus)) {
        error_set_msg(errp, "No '%s' bus found for device '%s'", dc->bus_type, driver);
        return nullptr;
    }
    return bus;
}

bool check_bus_hotplug(const Bus* bus, Error** errp) {
    if (bus && !zbus_is_hotpluggable(bus)) {
        error_set_msg(errp, "Bus '%s' does not support hotplugging", bus->name.c_str());
        return false;
    }
    return true;
}

bool check_machine_hotplug(Device* dev, const Bus* bus, Error** errp) {
    if (!zdev_hotplug_allowed(dev, errp)) {
        return false;
    }
    if (!bus && !zdev_get_machine_hotplug_handler(dev)) {
        error_set_msg(errp, "Device '%s' can not be hotplugged on this machine", object_get_typename(dev));
        return false;
    }
    return true;
}

bool configure_and_realize(Device* dev, Bus* bus, const ZDict* options, bool from_json, Error** errp) {
    if (machine_is_ready() && !check_machine_hotplug(dev, bus, errp)) {
        return false;
    }
    if (!zdev_set_id(dev, zdict_get_string_opt(options, "id"), errp)) {
        return false;
    }
    dev->opts = zdict_copy_shallow(options);
    for (const char* key : {"driver", "bus", "id"}) {
        zdict_remove(dev->opts.get(), key);
    }
    return object_set_properties_from_keyval(dev, dev->opts.get(), from_json, errp) && zdev_realize(dev, bus, errp);
}

void hmp_device_add(Monitor* mon, const ZDict* args) {
    LocalError err;
    zmp_device_add(zdict_copy_shallow(args).get(), nullptr, err.out());
    hmp_report_error(mon, err.release());
}

void hmp_device_del(Monitor* mon, const ZDict* args) {
    LocalError err;
    zmp_device_del(zdict_get_string(args, "id"), err.out());
    hmp_report_error(mon, err.release());
}

void device_add_completion(HmpCompletion* completion) {
    if (completion->word_count != 2) {
        return;
    }
    for (ObjectClass* klass : object_class_get_list(TYPE_DEVICE, false)) {
        if (DEVICE_CLASS(klass)->user_creatable) {
            completion->offer(object_class_get_name(klass));
        }
    }
}

void complete_device_id(HmpCompletion* completion) {
    if (completion->word_count != 2) {
        return;
    }
    for (Object* child : object_children(peripheral_container())) {
        const auto* dev = object_dynamic_cast<Device>(child, TYPE_DEVICE);
        if (dev && dev->realized && DEVICE_GET_CLASS(dev)->hotpluggable) {
            completion->offer(dev->id);
        }
    }
}

const HmpRegistration commands{
    {"device_add", hmp_device_add, device_add_completion},
    {"device_del", hmp_device_del, complete_device_id},
};

}  // namespace

const char* zdev_set_id(Device* dev, const char* id, Error** errp) {
    assert(dev->id.empty() && !dev->realized);
    if (!id) {
        static int anonymous_count;
        Object* container = container_get(zdev_get_machine(), "/peripheral-anon");
        return object_property_add_child(container, string_printf("device[%d]", anonymous_count++), dev)->name.c_str();
    }
    const ObjectProperty* child = object_property_try_add_child(peripheral_container(), id, dev, nullptr);
    if (!child) {
        error_set_msg(errp, "Duplicate device ID '%s'", id);
        return nullptr;
    }
    dev->id = id;
    return child->name.c_str();
}

Ref<Device> zdev_device_add_from_zdict(const ZDict* options, bool from_json, Error** errp) {
    ErrorGuard guard(errp);
    const char* driver = zdict_get_string_opt(options, "driver");
    if (!driver) {
        error_set_msg(errp, "Parameter '%s' is missing", "driver");
        return nullptr;
    }
    DeviceClass* dc = zdev_get_device_class(driver, errp);
    Bus* bus = dc ? choose_bus(dc, zdict_get_string_opt(options, "bus"), errp) : nullptr;
    if (*errp) {
        return nullptr;
    }

    // A device that is held back now is hot-plugged later.
    const bool hidden = zdev_should_hide_device(options, from_json, errp);
    if (*errp || ((hidden || machine_is_ready()) && !check_bus_hotplug(bus, errp)) || hidden) {
        return nullptr;
    }
    if (!run_control_hooks.migration_is_idle()) {
        error_set_msg(errp, "device_add not allowed while migrating");
        return nullptr;
    }

    auto dev = Ref<Device>::adopt(zdev_new(object_class_get_name(dc)));
    if (!configure_and_realize(dev.get(), bus, options, from_json, errp)) {
        object_unparent(dev.get());
        return nullptr;
    }
    return dev;
}

Ref<Device> zdev_device_add_from_opts(ZovaOpts* opts, Error** errp) {
    Ref<Device> dev = zdev_device_add_from_zdict(zova_opts_to_dict(opts).get(), false, errp);
    if (dev) {
        zova_opts_destroy(opts);
    }
    return dev;
}

void zmp_device_add(ZDict* args, Ref<ZObject>*, Error** errp) {
    const UniqueOpts opts(zova_opts_from_dict(&device_opts, args, errp));
    if (!opts || (!monitor_cur_is_zmp() && zdev_print_help_if_requested(opts.get()))) {
        return;
    }
    const Ref<Device> dev = zdev_device_add_from_zdict(zova_opts_to_dict(opts.get()).get(), false, errp);
    // A device that failed is gone, and its back ends are free again, by the time the user hears of it.
    rcu_drain_callbacks();
}

Device* find_device_state(std::string_view id, Error** errp) {
    Object* obj = object_resolve_path_at(peripheral_container(), id);
    auto* dev = object_dynamic_cast<Device>(obj, TYPE_DEVICE);
    if (!obj) {
        error_set_with_class(errp, ErrorClass::DeviceNotFound, "Device '%s' not found", std::string(id).c_str());
    } else if (!dev) {
        error_set_msg(errp, "%s is not a hotpluggable device", std::string(id).c_str());
    }
    return dev;
}

void zdev_unplug(Device* dev, Error** errp) {
    ErrorGuard guard(errp);
    if (zdev_unplug_blocked(dev, errp) || !check_bus_hotplug(dev->parent_bus, errp)) {
        return;
    }
    Object* handler = zdev_get_hotplug_handler(dev);
    if (!DEVICE_GET_CLASS(dev)->hotpluggable || !handler) {
        error_set_msg(errp, "Device '%s' does not support hotplugging", object_get_typename(dev));
        return;
    }
    if (!run_control_hooks.migration_is_idle() && !dev->allow_unplug_during_migration) {
        error_set_msg(errp, "device_del not allowed while migrating");
        return;
    }

    zdev_note_hot_removal();
    if (HOTPLUG_HANDLER_GET_CLASS(handler)->unplug_request) {
        hotplug_handler_unplug_request(handler, dev, errp);
        return;
    }
    hotplug_handler_unplug(handler, dev, errp);
    if (!*errp) {
        object_unparent(dev);
    }
}

void zmp_device_del(const std::string& id, Error** errp) {
    Device* dev = find_device_state(id, errp);
    if (!dev) {
        return;
    }
    const int64_t expiry = dev->pending_deleted_expires_ms;
    if (dev->pending_deleted_event && (expiry == 0 || expiry > zova_clock_now_ms(ZovaClockType::Virtual))) {
        error_set_msg(errp, "Device %s is already in the process of unplug", id.c_str());
        return;
    }
    zdev_unplug(dev, errp);
}

}  // namespace zova
