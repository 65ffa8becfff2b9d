// Reading the command line and the configuration files.

#pragma once

#include <span>

namespace zova {

/// Reads the default configuration file, then hands each option to its handler.
void parse_command_line(std::span<char* const> argv);

/// Hands `argument` to the handler of another option, for an option that is a shorthand of it.
void dispatch_option(const char* name, const char* argument);

}  // namespace zova
