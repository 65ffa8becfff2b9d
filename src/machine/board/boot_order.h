// The order in which firmware tries boot devices: by each device's boot index, or by a string of drive letters.

#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/util/callback.h"

namespace zova {

struct Device;
struct Error;
struct Object;

// Drive letters.

/// The board's way of telling its firmware the letters.
void boot_set_hook_register(Callback<void(const char* order, Error** errp)> hook);
/// The letters are "a" to "p", each at most once.
bool validate_bootdevices(std::string_view order, Error** errp);
bool zova_boot_set(const char* order, Error** errp);
/// Goes back to `order` at the second reset from now, the first being that of start-up.
void boot_order_restore_once(std::string order);

// Boot indexes. An entry is a device, a path suffix or both; an empty suffix is none.

bool check_boot_index(int32_t index, Error** errp);
/// Replaces the entry of this device and suffix. A negative index only removes it; one that is in use is fatal.
void add_boot_device_path(int32_t index, Device* dev, std::string_view suffix);
/// An empty suffix matches any.
void boot_device_path_remove(Device* dev, std::string_view suffix);
/// The device of the entry at this place in the order, or null.
Device* boot_device_at(uint32_t position);

/// Gives `obj` a property that keeps `*index` and the device's entry in step. It starts at -1.
void bootindex_property_add(Object* obj, int32_t* index, std::string_view name, std::string_view suffix, Device* dev);

/// The geometry that firmware is to assume for a disk. All zeros adds nothing.
void add_boot_device_lchs(Device* dev, std::string_view suffix, uint32_t cylinders, uint32_t heads, uint32_t sectors);
void boot_device_lchs_remove(Device* dev, std::string_view suffix);

/// The files that firmware reads: a line for each entry, and a zero byte that is part of the string. Without
/// entries they are empty.
std::string boot_devices_list_build();
std::string boot_devices_lchs_list_build();

}  // namespace zova
