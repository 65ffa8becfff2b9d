// Finding the bus that a new device goes on.

#pragma once

#include <string_view>

namespace zova {

struct Bus;
struct Error;

/// Resolves a path of alternating buses and devices, such as "pcie.0/hub/usb.0". It starts at the named bus,
/// or with "/" at the main system bus. A device is given by its id, type or alias, and one with a single bus
/// can end the path. Fails if the bus is full.
Bus* zbus_find(std::string_view path, Error** errp);

/// The first bus at or below `bus` with that name or, if `name` is null, of that type. A full one is returned
/// only if there is no other.
Bus* zbus_find_recursive(Bus* bus, const char* name, const char* bus_type);

bool zbus_is_full(const Bus* bus);

}  // namespace zova
