// Noting what a realize adds to a device, and taking it away again.

#include "machine/device/realize_record.h"

#include <algorithm>
#include <cstdint>

#include "base/async/rcu.h"
#include "base/zom/property.h"
#include "machine/device/clock.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

std::vector<std::string> own_property_names(Object* obj) {
    std::vector<std::string> names;
    for (const ObjectProperty* prop : object_properties(obj)) {
        if (!object_class_property_find(obj->klass, prop->name)) {
            names.push_back(prop->name);
        }
    }
    return names;
}

bool inside_record(const Device* dev, const Object* obj) {
    const auto start = reinterpret_cast<uintptr_t>(dev);
    const auto at = reinterpret_cast<uintptr_t>(obj);
    return at >= start && at - start < object_class_get_instance_size(dev->klass);
}

void reconnect(Device* dev, std::span<const GPIOConnection> connections) {
    auto* sysbus = object_dynamic_cast<SysBusDevice>(dev, TYPE_SYS_BUS_DEVICE);
    std::vector<GPIOConnection> others;
    for (const GPIOConnection& connection : connections) {
        if (sysbus && connection.name == SYSBUS_DEVICE_GPIO_IRQ) {
            // Through the bus, which tells the class of the connection.
            if (sysbus_has_irq(sysbus, connection.n) && !sysbus_is_irq_connected(sysbus, connection.n) &&
                connection.input->parent) {
                sysbus_connect_irq(sysbus, connection.n, connection.input.get());
            }
        } else {
            others.push_back(connection);
        }
    }
    zdev_gpio_reconnect(dev, others);
}

/// The device's own parts that sit on the bus: the others go with it.
bool own_part(const Device* dev, const Device* plugged) { return plugged->parent == dev; }

/// The device's own parts that sat on the bus are only unplugged, for the next realize to plug them in again;
/// what was plugged into it from elsewhere goes with it.
void release_bus(Device* dev, Bus* bus) {
    std::vector<Device*> parts;
    for (Device* plugged : bus->children) {
        if (own_part(dev, plugged)) {
            parts.push_back(plugged);
        }
    }
    for (Device* part : parts) {
        zdev_leave_parent_bus(part);
    }
    object_unparent(bus);
}

/// Whether the container belongs to another than the device, which stays as it is: a device that goes down with
/// this one maps the region again as it comes back up.
bool mapped_by_running_owner(const Device* dev, const MemoryRegion* container) {
    if (container->owner == dev) {
        return false;
    }
    const auto* owner = object_dynamic_cast<Device>(container->owner, TYPE_DEVICE);
    return !owner || owner->realized;
}

/// The devices below `obj` that are not below another device, by their path from the device being realized: its
/// own parts and those of its buses.
void note_idle_parts(RealizeRecord& record, Object* obj, const std::string& prefix) {
    for (Object* child : object_children(obj)) {
        const std::string name = prefix + object_get_canonical_path_component(child);
        const auto* part = object_dynamic_cast<Device>(child, TYPE_DEVICE);
        if (!part) {
            note_idle_parts(record, child, name + '/');
        } else if (!part->realized && !part->parent_bus) {
            record.idle_parts.push_back({name, part});
            for (const NamedClockList& entry : part->clocks) {
                if (!entry.output && !entry.alias && !entry.clock->source) {
                    record.unfed_clocks.emplace_back(name, entry.name);
                }
            }
        }
    }
}

}  // namespace

void realize_record_begin(Device* dev) {
    if (!dev->realize_record) {
        dev->realize_record = std::make_unique<RealizeRecord>();
    }
    RealizeRecord& record = *dev->realize_record;
    record.recording = true;
    record.before = own_property_names(dev);
    std::ranges::sort(record.before);
    record.added.clear();
    record.unnamed_regions.clear();
    record.idle_parts.clear();
    record.unfed_clocks.clear();
    record.mappings.clear();
    note_idle_parts(record, dev, "");
    record.gpios = zdev_gpio_counts(dev);
    record.clocks = dev->clocks.size();
    if (auto* sysbus = object_dynamic_cast<SysBusDevice>(dev, TYPE_SYS_BUS_DEVICE)) {
        record.num_mmio = sysbus->num_mmio;
        record.num_pio = sysbus->num_pio;
    }
}

void realize_record_end(Device* dev) {
    RealizeRecord& record = *dev->realize_record;
    record.recording = false;
    for (std::string& name : own_property_names(dev)) {
        if (!std::ranges::binary_search(record.before, name)) {
            Object* child = object_resolve_path_component(dev, name);
            record.added.push_back({std::move(name), child && child->parent == dev ? child : nullptr});
        }
    }
    record.before.clear();
    record.made_plugged.clear();
    for (const RealizeRecord::Added& added : record.added) {
        if (auto* bus = object_dynamic_cast<Bus>(const_cast<Object*>(added.child), TYPE_BUS)) {
            for (Device* plugged : bus->children) {
                if (!own_part(dev, plugged)) {
                    record.made_plugged.emplace_back(plugged);
                }
            }
        }
    }
    record.parts.clear();
    for (RealizeRecord::Added& idle : record.idle_parts) {
        const auto* part = object_dynamic_cast<Device>(object_resolve_path_at(dev, idle.name), TYPE_DEVICE);
        if (part == idle.child && (part->realized || part->parent_bus)) {
            record.parts.push_back(std::move(idle));
        }
    }
    record.idle_parts.clear();
}

void realize_record_restore(Device* dev) {
    RealizeRecord& record = *dev->realize_record;
    if (auto* sysbus = object_dynamic_cast<SysBusDevice>(dev, TYPE_SYS_BUS_DEVICE)) {
        sysbus_place_again(sysbus, record.num_mmio, record.placements);
    }
    reconnect(dev, record.connections);
    record.placements.clear();
    record.connections.clear();
    // What the realize did not declare again has no place to come back to.
    record.inputs.clear();
}

void realize_record_unmap_outside(Device* dev) {
    RealizeRecord* record = dev->realize_record.get();
    auto* sysbus = object_dynamic_cast<SysBusDevice>(dev, TYPE_SYS_BUS_DEVICE);
    if (!record || !sysbus) {
        return;
    }
    record->outside.clear();
    for (int n = record->num_mmio; n < sysbus->num_mmio; n++) {
        const SysBusDevice::MmioSlot& slot = sysbus->mmio[size_t(n)];
        SysBusPlacement& place = record->outside.emplace_back();
        MemoryRegion* container = slot.memory ? slot.memory->container : nullptr;
        // A slot that the device maps itself is the bus's to take back.
        if (slot.addr == SYSBUS_UNMAPPED && container && mapped_by_running_owner(dev, container)) {
            place.addr = slot.memory->addr;
            place.priority = slot.memory->priority;
            place.container = container;
            place.container_owner = Ref<Object>(container->owner);
            memory_region_del_subregion(container, slot.memory);
        }
    }
}

void realize_record_release(Device* dev) {
    RealizeRecord* record = dev->realize_record.get();
    if (!record) {
        return;
    }
    // Only compared: a region that the class has freed is not looked at.
    const auto remade = [record](const MemoryRegion* mr) {
        const Object* obj = mr;
        return std::ranges::find(record->unnamed_regions, mr) != record->unnamed_regions.end() ||
               std::ranges::find(record->added, obj, &RealizeRecord::Added::child) != record->added.end();
    };
    if (auto* sysbus = object_dynamic_cast<SysBusDevice>(dev, TYPE_SYS_BUS_DEVICE)) {
        // A realize that failed has mapped nothing: where the unrealize before it found the slots still holds.
        std::vector placements = sysbus_take_back_slots(sysbus, record->num_mmio, record->num_pio, remade);
        for (size_t n = 0; n < record->outside.size() && n < placements.size(); n++) {
            if (record->outside[n].container) {
                placements[n] = std::move(record->outside[n]);
            }
        }
        record->outside.clear();
        placements.resize(std::max(placements.size(), record->placements.size()));
        for (size_t n = 0; n < record->placements.size(); n++) {
            if (placements[n].addr == SYSBUS_UNMAPPED) {
                placements[n] = record->placements[n];
            }
        }
        record->placements = std::move(placements);
    }
    // After a realize that failed, those that it did not declare again are still there for the next.
    if (std::vector connections = zdev_gpio_take_back(dev, record->gpios, &record->inputs); !connections.empty()) {
        record->connections = std::move(connections);
    }
    for (auto made = record->parts.rbegin(); made != record->parts.rend(); ++made) {
        auto* part = object_dynamic_cast<Device>(object_resolve_path_at(dev, made->name), TYPE_DEVICE);
        if (part && part == made->child) {
            if (part->realized) {
                zdev_unrealize(part);
            }
            zdev_leave_parent_bus(part);
        }
    }
    // The realize fed them, and feeds them again.
    for (const auto& [part_name, clock_name] : record->unfed_clocks) {
        const auto* part = object_dynamic_cast<Device>(object_resolve_path_at(dev, part_name), TYPE_DEVICE);
        const bool was_part =
            std::ranges::find(record->parts, part, &RealizeRecord::Added::child) != record->parts.end();
        if (!part || !was_part) {
            continue;
        }
        for (const NamedClockList& entry : part->clocks) {
            if (entry.name == clock_name && !entry.output && !entry.alias) {
                clock_disconnect(entry.clock);
            }
        }
    }
    record->parts.clear();
    record->unfed_clocks.clear();
    // Only into regions that are still there: the device's own members, and the regions it holds as children.
    const std::vector<Object*> children = object_children(dev);
    for (auto at = record->mappings.rbegin(); at != record->mappings.rend(); ++at) {
        MemoryRegion* container = at->container;
        const bool live = inside_record(dev, container) ? container->klass && container->ref > 0
                                                        : std::ranges::find(children, container) != children.end();
        if (live && std::ranges::find(container->subregions, at->subregion) != container->subregions.end()) {
            memory_region_del_subregion(container, const_cast<MemoryRegion*>(at->subregion));
        }
    }
    record->mappings.clear();
    // The newest first, as each may rest on those before it.
    for (auto at = record->added.rbegin(); at != record->added.rend(); ++at) {
        const RealizeRecord::Added& added = *at;
        if (!object_property_find(dev, added.name)) {
            continue;
        }
        if (!added.child) {
            object_property_del(dev, added.name);
            continue;
        }
        Object* child = object_resolve_path_component(dev, added.name);
        if (child != added.child || child->parent != dev) {
            continue;  // Another has taken the name.
        }
        if (auto* mr = object_dynamic_cast<MemoryRegion>(child, TYPE_MEMORY_REGION)) {
            memory_region_release(mr);
        } else if (auto* bus = object_dynamic_cast<Bus>(child, TYPE_BUS)) {
            release_bus(dev, bus);
        } else {
            object_unparent(child);
        }
    }
    // After the properties, since an alias's link points into its entry.
    zdev_take_back_clocks(dev, record->clocks);
    for (auto at = record->unnamed_regions.rbegin(); at != record->unnamed_regions.rend(); ++at) {
        MemoryRegion* mr = *at;
        if (mr->klass && mr->ref > 0 && !mr->parent) {
            memory_region_release(mr);
        }
    }
    record->added.clear();
    record->unnamed_regions.clear();
    // Their bus has gone: they go too, unless someone else holds them.
    record->made_plugged.clear();
}

bool realize_record_drops_plugged(Device* dev) {
    const RealizeRecord* record = dev->realize_record.get();
    if (!record) {
        return false;
    }
    for (const RealizeRecord::Added& added : record->added) {
        auto* bus = object_dynamic_cast<Bus>(object_resolve_path_component(dev, added.name), TYPE_BUS);
        if (bus && bus == added.child && bus->parent == dev) {
            RcuReadGuard rcu;
            for (const Device* plugged : bus->children) {
                const Object* obj = plugged;
                const bool made = std::ranges::any_of(record->made_plugged,
                                                      [obj](const Ref<Object>& made) { return made.get() == obj; });
                if (!own_part(dev, plugged) && !made) {
                    return true;
                }
            }
        }
    }
    return false;
}

void zdev_note_mapping(Device* owner, MemoryRegion* container, const MemoryRegion* subregion) {
    if (owner->realize_record && owner->realize_record->recording) {
        owner->realize_record->mappings.push_back({container, subregion});
    }
}

void zdev_note_unnamed_region(Device* owner, MemoryRegion* mr) {
    if (owner->realize_record && owner->realize_record->recording && inside_record(owner, mr)) {
        owner->realize_record->unnamed_regions.push_back(mr);
    }
}

}  // namespace zova
