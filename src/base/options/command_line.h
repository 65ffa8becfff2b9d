// How a component takes a command-line option. The names, their order and their help are in the
// application's option table; the handler lives beside the code that it configures:
//
//     const CommandLineOption seed_option{"seed", [](const char* text) { ... }};
//     const CommandLineOption chardev_option{"chardev", &chardev_opts};
//
// Handlers run in the order of the command line, with the option as the current location, before the main
// loop or the machine exists. They note what was asked for, or report an error and exit with status 1.
// The argument lives for ever, and is null for an option that takes none.

#pragma once

#include <string_view>

#include "base/util/callback.h"

namespace zova {

struct ZovaOpts;
struct ZovaOptsGroup;

using OptionHandler = Callback<void(const char* argument)>;

/// Registers at construction, so define it at namespace scope.
struct CommandLineOption {
    CommandLineOption(const char* name, OptionHandler handler);
    /// An option that just adds a set to `group`. The group is registered too.
    CommandLineOption(const char* name, ZovaOptsGroup* group);
    /// An option that just has its argument remembered.
    CommandLineOption(const char* name, const char** argument);
};

/// Empty if no component takes the option.
OptionHandler command_line_handler(std::string_view name);

/// Parses an option's argument into a set of `group`, whose implied name, if any, applies. Exits on failure.
ZovaOpts* command_line_parse_opts(ZovaOptsGroup* group, const char* argument);

}  // namespace zova
