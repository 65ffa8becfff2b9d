// The "bus" type: naming, attaching and detaching devices, and the walks over the tree that they form.

#include "machine/device/bus.h"

#include <algorithm>
#include <cctype>

#include "base/async/rcu.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "machine/device/hotplug.h"
#include "machine/device/realize_record.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

// Maintains the tree in which devices provide buses and buses hold devices, and runs realize,
// reset and lookup over it. A bus is tied to its parent device when it is created; devices then
// attach through zdev_set_parent_bus(), which undoes the old link before it makes the new one.
// Child lists are linked through atomic pointers, so that readers in an RCU section can go through
// them during a change. The two walk functions call each other to descend, and the older resets
// and the search by id are sets of callbacks for them.
ZOVA_TRACE_EVENT(zdev_update_parent_bus, "obj=%p(%s) old_parent=%p(%s) new_parent=%p(%s)");
ZOVA_TRACE_EVENT(zdev_reset_all, "obj=%p(%s)");
ZOVA_TRACE_EVENT(zdev_reset_tree, "obj=%p(%s)");
ZOVA_TRACE_EVENT(zbus_reset, "obj=%p(%s)");
ZOVA_TRACE_EVENT(zbus_reset_all, "obj=%p(%s)");
ZOVA_TRACE_EVENT(zbus_reset_tree, "obj=%p(%s)");

// `max_index` only grows, so a name isn't reused: after child[0] and child[1] are attached and the
// first is removed, the next device becomes child[2]. bus_unlink_child() rebuilds the same name
// from the entry.
std::string child_link_name(const BusChildEntry* entry) { return string_printf("child[%d]", entry->index); }

void bus_link_child(Bus* bus, Device* dev) {
    auto* entry = new BusChildEntry{dev, bus->max_index++, bus->children.head.load()};
    object_ref(dev);
    bus->num_children++;
    // Publishes the entry only once it is filled in and its `next` leads to the old head; release
    // order makes a reader without the big lock see all of that.
    bus->children.head.store(entry, std::memory_order_release);
    object_property_add_link(bus, child_link_name(entry), object_get_typename(dev), &entry->child, nullptr,
                             OBJ_PROP_LINK_WEAK);
}

void bus_child_free_rcu(BusChildEntry* entry) {
    object_unref(entry->child);
    delete entry;
}

void bus_unlink_child(Bus* bus, Device* dev) {
    // `link` is the pointer that leads to the entry, so the head needs no case of its own. With C,
    // B, A in the list, removing B stores A in C's `next`; B keeps its own `next`, so a reader
    // standing on B still reaches A.
    for (auto* link = &bus->children.head; BusChildEntry* entry = link->load(); link = &entry->next) {
        if (entry->child == dev) {
            link->store(entry->next.load(), std::memory_order_release);
            bus->num_children--;
            object_property_del(bus, child_link_name(entry));
            // Readers may still be on the entry, so it and its reference to the device go after a
            // grace period. The property is deleted first, as it points into the entry.
            call_rcu({bus_child_free_rcu, entry});
            return;
        }
    }
}

// A parent with the id "hba" and two buses already gives "hba.2", as `num_child_bus` is raised
// only afterwards. Without an id, the type name and a counter kept in the class serve, in lower
// case: a type "PCI" would give "pci.0", then "pci.1".
std::string automatic_name(Bus* bus) {
    if (bus->parent && !bus->parent->id.empty()) {
        return string_printf("%s.%d", bus->parent->id.c_str(), bus->parent->num_child_bus);
    }
    std::string name = string_printf("%s.%d", object_get_typename(bus), BUS_GET_CLASS(bus)->automatic_ids++);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name;
}

void zbus_init_internal(Bus* bus, Device* parent, std::string_view name) {
    bus->parent = parent;
    bus->name = name.empty() ? automatic_name(bus) : name;
    if (!parent) {
        assert(bus == sysbus_get_default());
        return;
    }
    parent->child_bus.push_front(bus);
    parent->num_child_bus++;
    object_property_add_child(parent, bus->name, bus);
    // The parent now holds the bus, so the creation reference is given up, and the pointer that
    // zbus_new() returns for such a bus is a borrowed one.
    object_unref(bus);
}

void bus_unparent(Bus* bus) {
    assert(bus->parent);
    while (!bus->children.empty()) {
        // Takes the first entry afresh on each pass, since the pass unlinks it. The local
        // reference keeps the device alive through both calls, of which the second does nothing if
        // the first already took it off the bus.
        const Ref<Device> dev(*bus->children.begin());
        object_unparent(dev.get());
        zdev_leave_parent_bus(dev.get());  // In case it was never in the tree.
    }
    bus->parent->child_bus.remove(bus);
    bus->parent->num_child_bus--;
    bus->parent = nullptr;
}

bool bus_get_realized(Bus* bus, Error**) { return bus->realized; }

// On the way down, the devices are unrealized before the bus's own hook runs. If the value doesn't
// change, no hook is called. An error from the realize hook leaves the bus unrealized.
void bus_change_realized(Bus* bus, bool value, Error** errp) {
    ErrorGuard guard(errp);
    const BusClass* bc = BUS_GET_CLASS(bus);
    if (value && !bus->realized && bc->realize) {
        bc->realize(bus, errp);
    } else if (!value && bus->realized) {
        RcuReadGuard rcu;
        for (Device* dev : bus->children) {
            zdev_unrealize(dev);
        }
    }
    if (!value && bus->realized && bc->unrealize) {
        bc->unrealize(bus);
    }
    bus->realized = value && !*errp;
}

void bus_set_realized(Bus* bus, bool value, Error** errp) {
    if (!value && bus->realized && zdev_cannot_be_unrealized(bus)) {
        error_set_msg(errp, "Bus '%s' cannot be unrealized", bus->name.c_str());
        return;
    }
    bus_change_realized(bus, value, errp);
}

std::string bus_default_fw_dev_path(Device* dev) { return object_get_typename(dev); }

ResettableState* bus_get_reset_state(Bus* bus) { return &bus->reset; }

void bus_reset_child_foreach(Bus* bus, Callback<void(Object*)> visit) {
    RcuReadGuard rcu;
    for (Device* dev : bus->children) {
        visit(dev);
    }
}

void bus_run_reset_phases(Bus* bus) { resettable_run_own_phases(bus); }

void bus_reset_transition(Bus* bus) {
    if (const auto reset = BUS_GET_CLASS(bus)->reset) {
        reset(bus);
    }
}

// A class that keeps the default `reset` gets no transitional function; one that has put another
// function in the slot gets a wrapper that calls it.
ResettableClass::TransitionalFunction bus_get_reset_transition(Bus* bus) {
    if (BUS_GET_CLASS(bus)->reset == bus_run_reset_phases) {
        return nullptr;
    }
    return hook<bus_reset_transition>;
}

// The resets sit in the `post_` steps, so what is below goes first: for bus A with a device D that
// provides bus B, the order is B, D, A.
DeviceTreeWalk legacy_reset_walk() {
    return {
        .pre_device =
            [](Device* dev) {
                trace_zdev_reset_tree(dev, object_get_typename(dev));
                return 0;
            },
        .pre_bus =
            [](Bus* bus) {
                trace_zbus_reset_tree(bus, object_get_typename(bus));
                return 0;
            },
        .post_device =
            [](Device* dev) {
                device_legacy_reset(dev);
                return 0;
            },
        .post_bus =
            [](Bus* bus) {
                trace_zbus_reset(bus, object_get_typename(bus));
                bus_reset_transition(bus);
                return 0;
            },
    };
}

void bus_instance_init(Bus* bus) {
    object_property_add_link(bus, "hotplug-handler", TYPE_HOTPLUG_HANDLER, &bus->hotplug_handler,
                             object_property_allow_set_link, OBJ_PROP_LINK_WEAK);
    object_property_add_bool(bus, "realized", hook<bus_get_realized>, hook<bus_set_realized>);
}

void bus_class_init(BusClass* bc) {
    bc->unparent = hook<bus_unparent>;
    bc->get_fw_dev_path = bus_default_fw_dev_path;
    bc->reset = bus_run_reset_phases;

    ResettableClass* rc = RESETTABLE_CLASS(bc);
    rc->get_state = hook<bus_get_reset_state>;
    rc->child_foreach = hook<bus_reset_child_foreach>;
    rc->get_transitional_function = hook<bus_get_reset_transition>;
}

const TypeRegistration<Bus, BusClass> bus_type{{
    .name = TYPE_BUS,
    .parent = TYPE_OBJECT,
    .instance_init = hook<bus_instance_init>,
    .abstract = true,
    .class_init = hook<bus_class_init>,
    .interfaces = {TYPE_RESETTABLE_INTERFACE},
}};

}  // namespace

Bus* zbus_new(std::string_view type_name, Device* parent, std::string_view name) {
    Bus* bus = object_new<Bus>(type_name);
    zbus_init_internal(bus, parent, name);
    return bus;
}

void zbus_init(Bus* bus, size_t size, std::string_view type_name, Device* parent, std::string_view name) {
    object_initialize(bus, size, type_name);
    zbus_init_internal(bus, parent, name);
}

bool zbus_realize(Bus* bus, Error** errp) { return object_property_set_bool(bus, "realized", true, errp); }

// Not through the property, whose refusals are for those outside: the buses of a device that is unrealized go with it.
void zbus_unrealize(Bus* bus) { bus_change_realized(bus, false, &error_abort); }

void zbus_set_hotplug_handler(Bus* bus, Object* handler) {
    object_property_set_link(bus, "hotplug-handler", handler, &error_abort);
}

void zbus_set_bus_hotplug_handler(Bus* bus) { zbus_set_hotplug_handler(bus, bus); }

bool zdev_set_parent_bus(Device* dev, Bus* bus, Error** errp) {
    const DeviceClass* dc = DEVICE_GET_CLASS(dev);
    assert(dc->bus_type && object_dynamic_cast(bus, dc->bus_type));
    // Checked before anything changes, so a refused device stays where it was.
    if (const auto check_address = BUS_GET_CLASS(bus)->check_address; check_address && !check_address(bus, dev, errp)) {
        return false;
    }

    // Takes over the reference that `parent_bus` held. This keeps the old bus alive until the
    // function returns, as the unlinking and resettable_change_parent() still use it.
    const auto old_bus = Ref<Bus>::adopt(dev->parent_bus);
    if (old_bus) {
        trace_zdev_update_parent_bus(dev, object_get_typename(dev), old_bus, object_get_typename(old_bus.get()), bus,
                                     object_get_typename(bus));
        bus_unlink_child(old_bus.get(), dev);
    }
    dev->parent_bus = bus;
    object_ref(bus);
    bus_link_child(bus, dev);
    if (dev->realized) {
        resettable_change_parent(dev, bus, old_bus.get());
    }
    return true;
}

void zdev_leave_parent_bus(Device* dev) {
    // The field is cleared as the reference is taken over, so a second call finds null and does
    // nothing.
    if (const auto bus = Ref<Bus>::adopt(std::exchange(dev->parent_bus, nullptr))) {
        bus_unlink_child(bus.get(), dev);
    }
}

Bus* zdev_get_child_bus(Device* dev, std::string_view name) {
    Bus* named = object_dynamic_cast<Bus>(object_resolve_path_component(dev, name), TYPE_BUS);
    return named ? named : dev->child_bus.find_if([name](const Bus* bus) { return bus->name == name; });
}

Device* zdev_find_recursive(Bus* bus, std::string_view id) {
    Device* found = nullptr;
    const auto match = [&](Device* dev) {
        // The -1 ends the walk at the first match. An empty id is made to match nothing, or else
        // it would find a device that has none.
        found = !id.empty() && dev->id == id ? dev : nullptr;
        return found ? -1 : 0;
    };
    zbus_walk_children(bus, {.pre_device = match});
    return found;
}

std::string zdev_get_dev_path(Device* dev) {
    const auto get_dev_path = dev && dev->parent_bus ? BUS_GET_CLASS(dev->parent_bus)->get_dev_path : nullptr;
    return get_dev_path ? get_dev_path(dev) : "";
}

int zbus_walk_children(Bus* bus, const DeviceTreeWalk& walk) {
    if (const int result = walk.pre_bus ? walk.pre_bus(bus) : 0) {
        return result;
    }
    {
        RcuReadGuard rcu;
        for (Device* dev : bus->children) {
            // Only a negative result stops the loop. If `pre_device` returns 1 for one of three
            // devices, that device's buses and its `post_device` step are left out, and the other
            // two are still visited.
            if (const int result = zdev_walk_children(dev, walk); result < 0) {
                return result;
            }
        }
    }
    return walk.post_bus ? walk.post_bus(bus) : 0;
}

int zdev_walk_children(Device* dev, const DeviceTreeWalk& walk) {
    if (const int result = walk.pre_device ? walk.pre_device(dev) : 0) {
        return result;
    }
    for (Bus* bus : dev->child_bus) {
        if (const int result = zbus_walk_children(bus, walk); result < 0) {
            return result;
        }
    }
    return walk.post_device ? walk.post_device(dev) : 0;
}

void bus_cold_reset(Bus* bus) { resettable_reset(bus, RESET_TYPE_COLD); }

void zbus_reset_all(Bus* bus) {
    trace_zbus_reset_all(bus, object_get_typename(bus));
    zbus_walk_children(bus, legacy_reset_walk());
}

void zdev_reset_all(Device* dev) {
    trace_zdev_reset_all(dev, object_get_typename(dev));
    zdev_walk_children(dev, legacy_reset_walk());
}

}  // namespace zova
