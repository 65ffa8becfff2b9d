// The table of all command-line options, and the help that is printed from it. What an option does is
// registered by its component: see base/options/command_line.h.

#pragma once

#include <string_view>

namespace zova {

enum OptionFlags : unsigned {
    OPTION_HAS_ARG = 1,
    OPTION_OTHER_TARGET = 2,  ///< Known, but meaningless for an emulated ARM machine.
};

struct ZovaOption {
    const char* name;  ///< Without the dash.
    unsigned flags;
    const char* help = "";

    bool takes_argument() const { return flags & OPTION_HAS_ARG; }
};

/// Null for an unknown name.
const ZovaOption* option_table_find(std::string_view name);

void print_version();
void print_help();

}  // namespace zova
