// The -device and -global options, and the start-up steps that act on them.

#pragma once

#include <string_view>
#include <vector>

namespace zova {

struct ZovaOptsGroup;

/// The devices that have been asked for in option syntax, and not yet created.
extern ZovaOptsGroup device_opts;

/// Prints the help that a -device asks for, if any does, and says whether one did.
bool device_options_print_help();

/// The driver of every -device and -global.
std::vector<std::string_view> device_options_drivers();

void device_options_register_globals();

/// Creates the devices: first those in option syntax, then those in JSON. A failure ends the program.
void device_options_create_devices();

}  // namespace zova
