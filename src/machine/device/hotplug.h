// Hotplug handlers: objects that are consulted when a device is plugged, at start-up too, or unplugged.

#pragma once

#include "base/zom/object.h"

namespace zova {

struct Device;

inline constexpr char TYPE_HOTPLUG_HANDLER[] = "hotplug-handler";

struct HotplugHandlerClass : InterfaceClass {
    using Step = void (*)(Object* handler, Device* dev, Error** errp);

    Step pre_plug = nullptr;        ///< Before the device's realize.
    Step plug = nullptr;            ///< After it.
    Step unplug_request = nullptr;  ///< Starts a removal that the guest completes.
    Step unplug = nullptr;          ///< Removes the device at once.
};

inline constexpr ClassCast<HotplugHandlerClass> HOTPLUG_HANDLER_CLASS{TYPE_HOTPLUG_HANDLER};
inline constexpr ClassOf<HotplugHandlerClass> HOTPLUG_HANDLER_GET_CLASS{TYPE_HOTPLUG_HANDLER};

// Each does nothing where the handler lacks the step.
void hotplug_handler_pre_plug(Object* handler, Device* dev, Error** errp);
void hotplug_handler_plug(Object* handler, Device* dev, Error** errp);
void hotplug_handler_unplug_request(Object* handler, Device* dev, Error** errp);
void hotplug_handler_unplug(Object* handler, Device* dev, Error** errp);

/// The machine's handler for the device if it claims it, else its bus's, else null.
Object* zdev_get_hotplug_handler(Device* dev);
Object* zdev_get_machine_hotplug_handler(Device* dev);
Object* zdev_get_bus_hotplug_handler(Device* dev);
/// Whether the machine lets the device be hot-plugged.
bool zdev_hotplug_allowed(Device* dev, Error** errp);

/// An `unplug` step that only unrealizes the device.
void zdev_simple_unplug_cb(Object* handler, Device* dev, Error** errp);

}  // namespace zova
