// Devices. One is created, configured through its properties, and then realized, which makes it part of the
// machine. All of that happens under the big lock. docs/adding-a-device.md walks through one.

#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/util/reentrancy_guard.h"
#include "base/zom/object.h"
#include "machine/device/bus.h"
#include "machine/device/gpio.h"
#include "machine/device/phase.h"
#include "machine/device/properties.h"
#include "machine/device/resettable.h"

namespace zova {

struct Clock;
struct MemoryRegion;
struct RealizeRecord;
struct VMStateDescription;
struct ZDict;

inline constexpr char TYPE_DEVICE[] = "device";

/// The headings of the device listing, as bits of DeviceClass::categories.
enum DeviceCategory : unsigned {
    DEVICE_CATEGORY_BRIDGE = 1 << 0,
    DEVICE_CATEGORY_USB = 1 << 1,
    DEVICE_CATEGORY_STORAGE = 1 << 2,
    DEVICE_CATEGORY_NETWORK = 1 << 3,
    DEVICE_CATEGORY_INPUT = 1 << 4,
    DEVICE_CATEGORY_DISPLAY = 1 << 5,
    DEVICE_CATEGORY_SOUND = 1 << 6,
    DEVICE_CATEGORY_MISC = 1 << 7,
    DEVICE_CATEGORY_CPU = 1 << 8,
    DEVICE_CATEGORY_WATCHDOG = 1 << 9,
};

/// The heading of each bit, and last that of devices without any.
inline constexpr const char* device_category_names[] = {
    "Controller/Bridge/Hub", "USB", "Storage", "Network", "Input", "Display", "Sound", "Misc", "CPU", "Watchdog",
    "Uncategorized",
};

struct NamedClockList {
    std::string name;
    Clock* clock = nullptr;
    bool output = false;
    bool alias = false;  ///< The clock is another device's.
};

struct Device : Object {
    Device();
    ~Device();

    std::string id;              ///< The user's name for it; empty for none.
    std::string canonical_path;  ///< As it was at realize, for the event that tells of its deletion.
    bool realized = false;
    bool pending_deleted_event = false;
    int64_t pending_deleted_expires_ms = 0;  ///< On the virtual clock: when an unplug may be requested again.
    Ref<ZDict> opts;                         ///< What the user created it with.
    bool hotplugged = false;
    bool allow_unplug_during_migration = false;
    Bus* parent_bus = nullptr;  ///< Holds a reference.
    std::list<NamedGPIOList> gpios;
    std::list<NamedClockList> clocks;
    IntrusiveList<Bus, &Bus::sibling> child_bus;  ///< Newest first.
    int num_child_bus = 0;
    int instance_id_alias = -1;
    int alias_required_for_version = 0;
    ResettableState reset;
    std::vector<const Error*> unplug_blockers;
    MemReentrancyGuard mem_reentrancy_guard;
    /// What its class's realize added, which an unrealize takes away again.
    std::unique_ptr<RealizeRecord> realize_record;
};

using DeviceReset = void (*)(Device* dev);
using DeviceRealize = void (*)(Device* dev, Error** errp);
using DeviceUnrealize = void (*)(Device* dev);

struct DeviceClass : ObjectClass {
    unsigned categories = 0;
    const char* fw_name = nullptr;
    const char* desc = nullptr;
    std::span<const Property> props;  ///< This class's own rows; see device_class_set_props.
    bool user_creatable = true;
    bool hotpluggable = true;
    /// A single function in place of the three phases of ResettableClass.
    DeviceReset reset = nullptr;
    /// Checks the properties and brings the device up. If it fails, it undoes what it has done.
    DeviceRealize realize = nullptr;
    DeviceUnrealize unrealize = nullptr;
    const VMStateDescription* vmsd = nullptr;
    const char* bus_type = nullptr;  ///< Null for a device that plugs into no bus.
    /// Its devices cannot be unrealized through the property, and so realized again: the machine relies on what
    /// their realize set up, or they hold what cannot come back. They still go with the machine.
    bool realized_for_good = false;
};

inline constexpr ObjectCast<Device> DEVICE{TYPE_DEVICE};
inline constexpr ClassCast<DeviceClass> DEVICE_CLASS{TYPE_DEVICE};
inline constexpr ClassOf<DeviceClass> DEVICE_GET_CLASS{TYPE_DEVICE};

/// Each installs a hook, and saves the inherited one for it to call.
void device_class_set_parent_reset(DeviceClass* dc, DeviceReset reset, DeviceReset* parent_reset);
void device_class_set_parent_realize(DeviceClass* dc, DeviceRealize realize, DeviceRealize* parent_realize);
void device_class_set_parent_unrealize(DeviceClass* dc, DeviceUnrealize unrealize, DeviceUnrealize* parent_unrealize);

/// The caller holds the first reference, and usually hands it over with zdev_realize_and_unref.
Device* zdev_new(std::string_view type_name);
/// Null where there is no such type.
Device* zdev_try_new(std::string_view type_name);

template <class T>
T* zdev_new(std::string_view type_name) {
    return static_cast<T*>(zdev_new(type_name));
}

/// Plugs the device into `bus`, which is null if its class names no bus type, and realizes it. A device without
/// a parent is put under "/machine/unattached".
bool zdev_realize(Device* dev, Bus* bus, Error** errp);
/// The same, and then drops the caller's reference whatever the outcome.
bool zdev_realize_and_unref(Device* dev, Bus* bus, Error** errp);
void zdev_unrealize(Device* dev);

inline Bus* zdev_get_parent_bus(const Device* dev) { return dev->parent_bus; }
const VMStateDescription* zdev_get_vmsd(Device* dev);
/// Also accepts saved state under this instance number, as streams up to `required_for_version` have it.
void zdev_set_legacy_instance_id(Device* dev, int alias_id, int required_for_version);

/// For the memory layer: a region without a name is being made for `owner`, which its realize may be doing.
void zdev_note_unnamed_region(Device* owner, MemoryRegion* mr);

/// Resets the device and everything on its buses.
void device_cold_reset(Device* dev);
bool device_is_in_reset(Device* dev);
/// Calls the `reset` slot of this device alone.
void device_legacy_reset(Device* dev);

/// `reason` stays the caller's, and must be removed before the device is finalised.
void zdev_add_unplug_blocker(Device* dev, const Error* reason);
void zdev_remove_unplug_blocker(Device* dev, const Error* reason);
/// Whether there is a blocker, with a copy of the newest as the error.
bool zdev_unplug_blocked(Device* dev, Error** errp);

/// "/machine".
Object* zdev_get_machine();
/// Whether a device has been hot-plugged or unplugged.
bool zdev_machine_modified();
void zdev_note_hot_removal();
/// Checks, once the machine is built, that every device is realized and on a bus if it needs one.
void zdev_assert_realized_properly();

/// Follows the coming and going of devices. Every hook is optional.
struct DeviceListener {
    void (*realize)(DeviceListener* listener, Device* dev) = nullptr;
    void (*unrealize)(DeviceListener* listener, Device* dev) = nullptr;
    /// Whether a device that the user is adding with these options is to be held back.
    bool (*hide_device)(DeviceListener* listener, const ZDict* opts, bool from_json, Error** errp) = nullptr;
    ListLink link;
};

/// Also tells every listener, again, of each device that exists.
void device_listener_register(DeviceListener* listener);
void device_listener_unregister(DeviceListener* listener);
bool zdev_should_hide_device(const ZDict* opts, bool from_json, Error** errp);

}  // namespace zova
