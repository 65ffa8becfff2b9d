// Buses. A device provides a bus and other devices plug into it; reset, realize, firmware paths and the names of
// saved-state sections all follow that tree. It is changed under the big lock.

#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "base/util/callback.h"
#include "base/util/intrusive_list.h"
#include "base/zom/object.h"
#include "machine/device/resettable.h"

namespace zova {

class Monitor;
struct Device;

inline constexpr char TYPE_BUS[] = "bus";

struct BusChildEntry {
    Device* child = nullptr;  ///< Holds a reference, until a grace period after the entry's removal.
    int index = 0;
    std::atomic<BusChildEntry*> next{nullptr};
};

/// `for (Device* dev : bus->children)` goes from the newest to the oldest. It needs the big lock, or else an RCU
/// read section.
struct BusChildren {
    struct Iterator {
        BusChildEntry* entry;

        Device* operator*() const { return entry->child; }
        Iterator& operator++() { return *this = {entry->next.load(std::memory_order_acquire)}; }
        bool operator==(const Iterator&) const = default;
    };

    Iterator begin() const { return {head.load(std::memory_order_acquire)}; }
    Iterator end() const { return {nullptr}; }
    bool empty() const { return begin() == end(); }

    std::atomic<BusChildEntry*> head{nullptr};
};

struct Bus : Object {
    Device* parent = nullptr;  ///< The device that provides the bus; null for the main system bus.
    std::string name;
    Object* hotplug_handler = nullptr;
    int max_index = 0;  ///< The index of the next device to be attached.
    bool realized = false;
    bool full = false;  ///< The user may add no more devices.
    int num_children = 0;
    BusChildren children;
    ListLink sibling;
    ResettableState reset;
};

struct BusClass : ObjectClass {
    /// Adds the bus's own lines about a device to the monitor's listing.
    void (*print_dev)(Device* dev, Monitor* mon, int indent) = nullptr;
    /// The device's address, which names its saved-state sections; empty for none.
    std::string (*get_dev_path)(Device* dev) = nullptr;
    /// The device's component of a firmware path; empty for none.
    std::string (*get_fw_dev_path)(Device* dev) = nullptr;
    /// A single function in place of the three phases.
    void (*reset)(Bus* bus) = nullptr;
    /// May refuse a device that is about to be attached.
    bool (*check_address)(Bus* bus, Device* dev, Error** errp) = nullptr;
    void (*realize)(Bus* bus, Error** errp) = nullptr;
    void (*unrealize)(Bus* bus) = nullptr;
    int max_dev = 0;  ///< 0 is no limit.
    int automatic_ids = 0;
};

inline constexpr ObjectCast<Bus> BUS{TYPE_BUS};
inline constexpr ClassCast<BusClass> BUS_CLASS{TYPE_BUS};
inline constexpr ClassOf<BusClass> BUS_GET_CLASS{TYPE_BUS};

// Creation. The bus becomes a child of `parent`, which holds it. An empty name asks for an automatic one.

Bus* zbus_new(std::string_view type_name, Device* parent, std::string_view name);
void zbus_init(Bus* bus, size_t size, std::string_view type_name, Device* parent, std::string_view name);

template <class T>
T* zbus_new(std::string_view type_name, Device* parent, std::string_view name) {
    return static_cast<T*>(zbus_new(type_name, parent, name));
}

/// For a bus that is a member of its device.
template <class T>
void zbus_init(T* bus, std::string_view type_name, Device* parent, std::string_view name) {
    object_renew(bus);
    zbus_init(bus, sizeof(T), type_name, parent, name);
}

bool zbus_realize(Bus* bus, Error** errp);
void zbus_unrealize(Bus* bus);

void zbus_set_hotplug_handler(Bus* bus, Object* handler);
/// Makes the bus its own handler.
void zbus_set_bus_hotplug_handler(Bus* bus);
inline bool zbus_is_hotpluggable(const Bus* bus) { return bus->hotplug_handler != nullptr; }

/// Attaches a device, or moves it from the bus that it is on.
bool zdev_set_parent_bus(Device* dev, Bus* bus, Error** errp);
/// Takes a device off its bus, if it is on one.
void zdev_leave_parent_bus(Device* dev);

Bus* zdev_get_child_bus(Device* dev, std::string_view name);
/// The device with this id anywhere below the bus, or null.
Device* zdev_find_recursive(Bus* bus, std::string_view id);
/// The device's address as its bus gives it. Empty if there is none, or no device.
std::string zdev_get_dev_path(Device* dev);

/// What to do on a walk; each step is optional. A negative result ends the walk and is returned. A positive one
/// from a `pre_` step skips what is below.
struct DeviceTreeWalk {
    Callback<int(Device*)> pre_device;
    Callback<int(Bus*)> pre_bus;
    Callback<int(Device*)> post_device;
    Callback<int(Bus*)> post_bus;
};

int zbus_walk_children(Bus* bus, const DeviceTreeWalk& walk);
int zdev_walk_children(Device* dev, const DeviceTreeWalk& walk);

/// Resets the bus and everything below it.
void bus_cold_reset(Bus* bus);

/// The older form, which calls each `reset` slot, deepest first, and counts nothing.
void zbus_reset_all(Bus* bus);
void zdev_reset_all(Device* dev);

}  // namespace zova
