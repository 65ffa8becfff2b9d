// The options that describe the machine (-machine, -cpu, -m, -smp, -kernel and so on), and the start-up steps
// that act on them, in the order in which they run. Most of the options only gather properties for the
// machine object.

#pragma once

#include <string_view>

#include "base/zobject/zdict.h"

namespace zova {

struct Error;

void machine_options_set(std::string_view property, std::string_view value);
/// Merges `values` into the structured property `property`, or into the top level if that is null.
bool machine_options_merge(const char* property, Ref<ZDict> values, Error** errp);

void machine_options_validate();
/// Turns -mem-prealloc into properties of every memory back end.
void machine_options_register_sugar();
/// Lists the CPU models if -cpu asks for that, and says whether it did.
bool machine_options_print_cpu_help();

/// Creates the machine object, and the memory map that it is built in.
void zova_create_machine();
/// Sets the gathered properties.
void machine_options_apply();
void machine_options_configure_accelerator(bool test_protocol);
/// Looks up the CPU model and the memory back end.
void machine_options_resolve();
void machine_options_run_board_init();

}  // namespace zova
