// The devices that a machine gets unless the user gives one of the kind, or -nodefaults.

#pragma once

#include <string_view>

namespace zova {

enum class DefaultDevice { Serial, Parallel, Monitor, Floppy, Cdrom, SdCard, Net, Vga };

/// Final once add_default_devices() has run.
bool want_default(DefaultDevice device);

/// Drops the defaults that an option replaces.
void default_devices_note_option(std::string_view name, const char* argument);

/// Drops the defaults that -device or the board rule out, and asks for the consoles that remain.
void add_default_devices();

}  // namespace zova
