// Devices that the user adds and removes, on the command line or from a monitor. All of it runs in the main
// thread, under the big lock.

#pragma once

#include <string_view>

#include "machine/device/device.h"

namespace zova {

struct ZovaOpts;

/// Creates a device from "driver", "bus", "id" and its properties, and realizes it. The values are typed if
/// `from_json`, and otherwise text. Null without an error means that a listener holds the device back.
Ref<Device> zdev_device_add_from_zdict(const ZDict* options, bool from_json, Error** errp);
/// Destroys `opts` if a device results.
Ref<Device> zdev_device_add_from_opts(ZovaOpts* opts, Error** errp);

/// Puts a new device under "/machine/peripheral", or under "/machine/peripheral-anon" if `id` is null.
/// Returns its name there, or null.
const char* zdev_set_id(Device* dev, const char* id, Error** errp);

/// Removes the device, or asks the guest to let go of it.
void zdev_unplug(Device* dev, Error** errp);

/// The device with this id or path.
Device* find_device_state(std::string_view id, Error** errp);

}  // namespace zova
