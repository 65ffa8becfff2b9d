// The "drive" property kinds: a device's BlockBackend, set by the name of a backend or of a node.

#pragma once

#include "host/block/core/block_backend.h"
#include "machine/device/properties.h"

namespace zova {

/// A node given by name gets a backend of its own in the main loop's context. Releasing the device detaches it.
/// A realized device may still change the node behind its backend.
extern const PropertyInfoFor<BlockBackend*> zdev_prop_drive;
/// The same, but a node's new backend stays in the node's own context, for devices that run in an I/O thread.
extern const PropertyInfoFor<BlockBackend*> zdev_prop_drive_iothread;

template <>
struct PropertyKind<BlockBackend*> : PropertyKindIs<zdev_prop_drive> {};

/// Sets the property to the backend's name, or its root node's, or nothing for a null backend.
bool zdev_prop_set_drive_err(Device* dev, std::string_view name, BlockBackend* value, Error** errp);
void zdev_prop_set_drive(Device* dev, std::string_view name, BlockBackend* value);

}  // namespace zova
