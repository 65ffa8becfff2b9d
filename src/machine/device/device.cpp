// The "device" type: creation, the steps of realize and their undoing, and the listeners that follow them.

#include "machine/device/device.h"

#include <algorithm>
#include <cstdlib>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/vmstate/registry.h"
#include "base/zobject/zdict.h"
#include "machine/device/clock.h"
#include "machine/device/hotplug.h"
#include "machine/device/realize_record.h"
#include "machine/device/sysbus.h"
#include "machine/runstate/settings.h"
#include "schema/zdev.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(zdev_reset, "obj=%p(%s)");

constinit int unattached_count = 0;
constinit bool hot_added = false;
constinit bool hot_removed = false;
constinit IntrusiveList<DeviceListener, &DeviceListener::link> device_listeners;

void tell_listeners_of_realize(Device* dev) {
    for (DeviceListener* listener : device_listeners) {
        if (listener->realize) {
            listener->realize(listener, dev);
        }
    }
}

void tell_listeners_of_unrealize(Device* dev) {
    for (DeviceListener* listener : device_listeners.reversed()) {
        if (listener->unrealize) {
            listener->unrealize(listener, dev);
        }
    }
}

bool vmstate_allowed_by_only_migratable(const VMStateDescription* vmsd) {
    return !(system_settings().only_migratable && vmsd && vmsd->unmigratable);
}

// Realize, from its innermost steps outwards. Each function undoes its own steps when a later one fails.

void unrealize_buses_and_state(Device* dev) {
    for (Bus* bus : dev->child_bus) {
        zbus_unrealize(bus);
    }
    if (const VMStateDescription* vmsd = zdev_get_vmsd(dev)) {
        vmstate_deregister(dev, vmsd, dev);
    }
}

void run_class_unrealize(Device* dev) {
    if (const DeviceUnrealize unrealize = DEVICE_GET_CLASS(dev)->unrealize) {
        unrealize(dev);
    }
}

bool realize_buses_and_plug(Device* dev, Object* handler, Error** errp) {
    dev->reset = {};  // It may have been unrealized in the middle of a reset.
    for (Bus* bus : dev->child_bus) {
        if (!zbus_realize(bus, errp)) {
            return false;
        }
    }
    if (dev->hotplugged) {
        resettable_assert_reset(dev, RESET_TYPE_COLD);
        resettable_change_parent(dev, dev->parent_bus, nullptr);
        resettable_release_reset(dev, RESET_TYPE_COLD);
    }
    dev->pending_deleted_event = false;
    if (handler) {
        hotplug_handler_plug(handler, dev, errp);
    }
    return !*errp;
}

bool join_machine(Device* dev, Object* handler, Error** errp) {
    tell_listeners_of_realize(dev);
    dev->canonical_path = object_get_canonical_path(dev);
    for (const NamedClockList& entry : dev->clocks) {
        if (!entry.alias) {
            clock_setup_canonical_path(entry.clock);
        }
    }
    const VMStateDescription* vmsd = zdev_get_vmsd(dev);
    if (vmsd && vmstate_register_with_alias_id(dev, VMSTATE_INSTANCE_ID_ANY, vmsd, dev, dev->instance_id_alias,
                                               dev->alias_required_for_version, errp) < 0) {
        return false;
    }
    if (!realize_buses_and_plug(dev, handler, errp)) {
        unrealize_buses_and_state(dev);
        return false;
    }
    return true;
}

bool realize_in_tree(Device* dev, Error** errp) {
    Object* handler = zdev_get_hotplug_handler(dev);
    if (handler) {
        hotplug_handler_pre_plug(handler, dev, errp);
    }
    if (const DeviceRealize realize = DEVICE_GET_CLASS(dev)->realize; realize && !*errp) {
        realize_record_begin(dev);
        realize(dev, errp);
        realize_record_end(dev);
    }
    if (*errp) {
        realize_record_release(dev);
        return false;
    }
    if (dev->realize_record) {
        realize_record_restore(dev);
    }
    if (!join_machine(dev, handler, errp)) {
        dev->canonical_path.clear();
        run_class_unrealize(dev);
        realize_record_release(dev);
        return false;
    }
    return true;
}

void device_realize(Device* dev, Error** errp) {
    ErrorGuard guard(errp);
    if (!vmstate_allowed_by_only_migratable(zdev_get_vmsd(dev))) {
        error_set_msg(errp, "Device %s is not migratable, but --only-migratable was specified",
                      object_get_typename(dev));
        return;
    }
    const bool unattached = !dev->parent;
    const int index = unattached_count;
    if (unattached) {
        object_property_add_child(container_get(zdev_get_machine(), "/unattached"),
                                  string_printf("device[%d]", unattached_count++), dev);
    }
    if (realize_in_tree(dev, errp)) {
        dev->realized = true;
    } else if (unattached) {
        object_unparent(dev);
        // The index is given back unless a device that this one has created holds a later one.
        if (unattached_count == index + 1) {
            unattached_count = index;
        }
    }
}

void device_unrealize(Device* dev) {
    dev->realized = false;
    unrealize_buses_and_state(dev);
    realize_record_unmap_outside(dev);
    run_class_unrealize(dev);
    dev->pending_deleted_event = true;
    tell_listeners_of_unrealize(dev);
    // What the class's realize added and its unrealize left goes, so that the next realize can make it again.
    realize_record_release(dev);
}

bool device_get_realized(Device* dev, Error**) { return dev->realized; }

void device_set_realized(Device* dev, bool value, Error** errp) {
    if (dev->hotplugged && !DEVICE_GET_CLASS(dev)->hotpluggable) {
        error_set_msg(errp, "Device '%s' does not support hotplugging", object_get_typename(dev));
    } else if (!value && dev->realized && zdev_cannot_be_unrealized(dev)) {
        error_set_msg(errp, "Device '%s' cannot be unrealized", object_get_typename(dev));
    } else if (value && !dev->realized) {
        device_realize(dev, errp);
    } else if (!value && dev->realized) {
        device_unrealize(dev);
    }
}

bool device_get_hotpluggable(Device* dev, Error**) {
    return DEVICE_GET_CLASS(dev)->hotpluggable && (!dev->parent_bus || zbus_is_hotpluggable(dev->parent_bus));
}

bool device_get_hotplugged(Device* dev, Error**) { return dev->hotplugged; }

// Reset.

ResettableState* device_get_reset_state(Device* dev) { return &dev->reset; }

void device_reset_child_foreach(Device* dev, Callback<void(Object*)> visit) {
    for (Bus* bus : dev->child_bus) {
        visit(bus);
    }
}

void device_run_reset_phases(Device* dev) { resettable_run_own_phases(dev); }

void device_reset_transition(Device* dev) {
    if (const DeviceReset reset = DEVICE_GET_CLASS(dev)->reset) {
        reset(dev);
    }
}

ResettableClass::TransitionalFunction device_get_reset_transition(Device* dev) {
    if (DEVICE_GET_CLASS(dev)->reset == device_run_reset_phases) {
        return nullptr;
    }
    return hook<device_reset_transition>;
}

// The type.

void device_instance_init(Device* dev) {
    dev->hotplugged = phase_check(PHASE_MACHINE_READY);
    hot_added |= dev->hotplugged;
}

void device_instance_post_init(Device* dev) {
    object_apply_compat_props(dev);
    zdev_prop_set_globals(dev);
}

void device_unparent(Device* dev) {
    if (dev->realized) {
        zdev_unrealize(dev);
    }
    while (Bus* bus = dev->child_bus.front()) {
        object_unparent(bus);
    }
    zdev_leave_parent_bus(dev);
}

void device_finalize(Device* dev) {
    assert(dev->unplug_blockers.empty());
    // A sender may hold on to an input for longer than its device lives.
    for (const NamedGPIOList& list : dev->gpios) {
        for (const Ref<IRQ>& line : list.in) {
            line->handler = nullptr;
        }
    }
    dev->gpios.clear();
    zdev_finalize_clocklist(dev);
    if (dev->pending_deleted_event && !dev->canonical_path.empty()) {
        zapi_event_emit_device_deleted(dev->id.empty() ? std::nullopt : std::optional(dev->id), dev->canonical_path);
    }
}

std::string device_vmstate_get_id(Device* dev) { return zdev_get_dev_path(dev); }

void device_class_base_init(DeviceClass* dc) { dc->props = {}; }

void device_class_init(DeviceClass* dc) {
    dc->unparent = hook<device_unparent>;
    dc->reset = device_run_reset_phases;
    VMSTATE_IF_CLASS(dc)->get_id = hook<device_vmstate_get_id>;

    ResettableClass* rc = RESETTABLE_CLASS(dc);
    rc->get_state = hook<device_get_reset_state>;
    rc->child_foreach = hook<device_reset_child_foreach>;
    rc->get_transitional_function = hook<device_get_reset_transition>;

    object_class_property_add_bool(dc, "realized", hook<device_get_realized>, hook<device_set_realized>);
    object_class_property_add_bool(dc, "hotpluggable", hook<device_get_hotpluggable>, nullptr);
    object_class_property_add_bool(dc, "hotplugged", hook<device_get_hotplugged>, nullptr);
    object_class_property_add_link(dc, "parent_bus", TYPE_BUS, offsetof(Device, parent_bus), nullptr,
                                   OBJ_PROP_LINK_WEAK);
}

const TypeRegistration<Device, DeviceClass> device_type{{
    .name = TYPE_DEVICE,
    .parent = TYPE_OBJECT,
    .instance_init = hook<device_instance_init>,
    .instance_post_init = hook<device_instance_post_init>,
    .instance_finalize = hook<device_finalize>,
    .abstract = true,
    .class_init = hook<device_class_init>,
    .class_base_init = hook<device_class_base_init>,
    .interfaces = {TYPE_VMSTATE_IF, TYPE_RESETTABLE_INTERFACE},
}};

}  // namespace

Device::Device() = default;
Device::~Device() = default;

void device_class_set_parent_reset(DeviceClass* dc, DeviceReset reset, DeviceReset* parent_reset) {
    *parent_reset = std::exchange(dc->reset, reset);
}

void device_class_set_parent_realize(DeviceClass* dc, DeviceRealize realize, DeviceRealize* parent_realize) {
    *parent_realize = std::exchange(dc->realize, realize);
}

void device_class_set_parent_unrealize(DeviceClass* dc, DeviceUnrealize unrealize, DeviceUnrealize* parent_unrealize) {
    *parent_unrealize = std::exchange(dc->unrealize, unrealize);
}

Device* zdev_try_new(std::string_view type_name) {
    ObjectClass* klass = object_class_by_name(type_name);
    return klass ? DEVICE(object_new_with_class(klass)) : nullptr;
}

Device* zdev_new(std::string_view type_name) {
    Device* dev = zdev_try_new(type_name);
    if (!dev) {
        error_report_msg("unknown type '%s'", std::string(type_name).c_str());
        abort();
    }
    return dev;
}

bool zdev_realize(Device* dev, Bus* bus, Error** errp) {
    assert(!dev->realized && !dev->parent_bus);
    assert(bus || !DEVICE_GET_CLASS(dev)->bus_type);
    if (bus && !zdev_set_parent_bus(dev, bus, errp)) {
        return false;
    }
    if (object_property_set_bool(dev, "realized", true, errp)) {
        return true;
    }
    // Outside the tree nothing would ever take the device off the bus again.
    if (!dev->parent) {
        zdev_leave_parent_bus(dev);
    }
    return false;
}

bool zdev_realize_and_unref(Device* dev, Bus* bus, Error** errp) {
    const auto callers_reference = Ref<Device>::adopt(dev);
    return zdev_realize(dev, bus, errp);
}

// Not through the property, whose refusals are for those outside: a device that goes, or whose bus does, is always
// unrealized.
void zdev_unrealize(Device* dev) {
    if (dev->realized) {
        device_unrealize(dev);
    }
}

const VMStateDescription* zdev_get_vmsd(Device* dev) { return DEVICE_GET_CLASS(dev)->vmsd; }

void zdev_set_legacy_instance_id(Device* dev, int alias_id, int required_for_version) {
    assert(!dev->realized);
    dev->instance_id_alias = alias_id;
    dev->alias_required_for_version = required_for_version;
}

void device_cold_reset(Device* dev) { resettable_reset(dev, RESET_TYPE_COLD); }

bool device_is_in_reset(Device* dev) { return resettable_is_in_reset(dev); }

void device_legacy_reset(Device* dev) {
    trace_zdev_reset(dev, object_get_typename(dev));
    device_reset_transition(dev);
}

void zdev_add_unplug_blocker(Device* dev, const Error* reason) { dev->unplug_blockers.push_back(reason); }

void zdev_remove_unplug_blocker(Device* dev, const Error* reason) { std::erase(dev->unplug_blockers, reason); }

bool zdev_unplug_blocked(Device* dev, Error** errp) {
    if (dev->unplug_blockers.empty()) {
        return false;
    }
    error_forward(errp, error_duplicate(dev->unplug_blockers.back()));
    return true;
}

Object* zdev_get_machine() {
    static Object* const machine = container_get(object_get_root(), "/machine");
    return machine;
}

bool zdev_machine_modified() { return hot_added || hot_removed; }

void zdev_note_hot_removal() { hot_removed = true; }

void zdev_assert_realized_properly() {
    for (Object* obj : object_descendants(object_get_root())) {
        if (const Device* dev = object_dynamic_cast<Device>(obj, TYPE_DEVICE)) {
            assert(dev->realized);
            assert(dev->parent_bus || !DEVICE_GET_CLASS(dev)->bus_type);
        }
    }
}

bool zdev_cannot_be_unrealized(Object* obj) {
    if (auto* dev = object_dynamic_cast<Device>(obj, TYPE_DEVICE); dev && dev->realized) {
        if (DEVICE_GET_CLASS(dev)->realized_for_good || realize_record_drops_plugged(dev)) {
            return true;
        }
    }
    if (auto* bus = object_dynamic_cast<Bus>(obj, TYPE_BUS)) {
        for (Device* plugged : bus->children) {
            if (zdev_cannot_be_unrealized(plugged)) {
                return true;
            }
        }
    }
    return std::ranges::any_of(object_children(obj), zdev_cannot_be_unrealized);
}

void device_listener_register(DeviceListener* listener) {
    device_listeners.push_back(listener);
    const auto device_listener_replay = [](Device* dev) {
        tell_listeners_of_realize(dev);
        return 0;
    };
    zbus_walk_children(sysbus_get_default(), {.post_device = device_listener_replay});
}

void device_listener_unregister(DeviceListener* listener) { device_listeners.remove(listener); }

bool zdev_should_hide_device(const ZDict* opts, bool from_json, Error** errp) {
    ErrorGuard guard(errp);
    for (DeviceListener* listener : device_listeners) {
        const bool hide = listener->hide_device && listener->hide_device(listener, opts, from_json, errp);
        if (hide || *errp) {
            return hide;
        }
    }
    return false;
}

}  // namespace zova
