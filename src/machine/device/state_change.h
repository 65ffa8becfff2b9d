// Run-state handlers of devices, ordered so that a controller runs before the devices behind it and stops after.

#pragma once

#include "machine/device/device.h"
#include "machine/runstate/runstate.h"

namespace zova {

/// The priority is the device's depth in the tree of buses. Removed with vm_state_change_handler_remove.
inline VMStateChangeEntry* zdev_add_vm_change_state_handler(Device* dev, VMStateChangeHandler handler) {
    int depth = 0;
    for (; dev && dev->parent_bus; dev = dev->parent_bus->parent) {
        depth++;
    }
    return vm_state_change_handler_add_prio(handler, depth);
}

}  // namespace zova
