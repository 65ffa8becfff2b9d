// The "hotplug-handler" interface, and how a device's handler is found.

#include "machine/device/hotplug.h"

#include "machine/board/machine.h"
#include "machine/device/device.h"

namespace zova {
namespace {

// Dispatches the four plug and unplug steps to a handler's class and finds the handler for a
// device. The machine is asked first and the device's bus second, so a machine can claim a device
// that its bus would otherwise handle. The machine is looked up anew on each query, and its
// absence counts as having no opinion.
const InterfaceRegistration<HotplugHandlerClass> hotplug_handler_type{TYPE_HOTPLUG_HANDLER};

// `slot` is a pointer to a member, such as `&HotplugHandlerClass::plug`, so one function serves
// every step. A missing step leaves `errp` untouched, which a caller sees as success.
void run_step(HotplugHandlerClass::Step HotplugHandlerClass::*slot, Object* handler, Device* dev, Error** errp) {
    if (const HotplugHandlerClass::Step step = HOTPLUG_HANDLER_GET_CLASS(handler)->*slot) {
        step(handler, dev, errp);
    }
}

/// Null where "/machine" is only a container.
Machine* find_machine() { return object_dynamic_cast<Machine>(zdev_get_machine(), TYPE_MACHINE); }

}  // namespace

void hotplug_handler_pre_plug(Object* handler, Device* dev, Error** errp) {
    run_step(&HotplugHandlerClass::pre_plug, handler, dev, errp);
}

void hotplug_handler_plug(Object* handler, Device* dev, Error** errp) {
    run_step(&HotplugHandlerClass::plug, handler, dev, errp);
}

void hotplug_handler_unplug_request(Object* handler, Device* dev, Error** errp) {
    run_step(&HotplugHandlerClass::unplug_request, handler, dev, errp);
}

void hotplug_handler_unplug(Object* handler, Device* dev, Error** errp) {
    run_step(&HotplugHandlerClass::unplug, handler, dev, errp);
}

Object* zdev_get_machine_hotplug_handler(Device* dev) {
    Machine* machine = find_machine();
    // No machine, a class without the hook and a hook that returns null all give null, which sends
    // zdev_get_hotplug_handler on to the bus.
    const auto get_handler = machine ? MACHINE_GET_CLASS(machine)->get_hotplug_handler : nullptr;
    return get_handler ? get_handler(machine, dev) : nullptr;
}

Object* zdev_get_bus_hotplug_handler(Device* dev) {
    return dev->parent_bus ? dev->parent_bus->hotplug_handler : nullptr;
}

Object* zdev_get_hotplug_handler(Device* dev) {
    Object* handler = zdev_get_machine_hotplug_handler(dev);
    return handler ? handler : zdev_get_bus_hotplug_handler(dev);
}

bool zdev_hotplug_allowed(Device* dev, Error** errp) {
    Machine* machine = find_machine();
    const auto allowed = machine ? MACHINE_GET_CLASS(machine)->hotplug_allowed : nullptr;
    // Permission is the default: only a hook of the machine class can refuse, and giving the
    // reason in `errp` is left to it.
    return !allowed || allowed(machine, dev, errp);
}

void zdev_simple_unplug_cb(Object*, Device* dev, Error**) { zdev_unrealize(dev); }

}  // namespace zova
