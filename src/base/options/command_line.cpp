// The handlers of command-line options.

#include "base/options/command_line.h"

#include <cassert>
#include <cstdlib>
#include <map>

#include "base/options/config.h"
#include "base/util/never_destroyed.h"

namespace zova {
namespace {

std::map<std::string_view, OptionHandler>& handlers() {
    static NeverDestroyed<std::map<std::string_view, OptionHandler>> map;
    return *map;
}

}  // namespace

CommandLineOption::CommandLineOption(const char* name, OptionHandler handler) {
    const bool is_new = handlers().emplace(name, handler).second;
    assert(is_new);
}

CommandLineOption::CommandLineOption(const char* name, ZovaOptsGroup* group)
    : CommandLineOption(name, [group](const char* argument) { command_line_parse_opts(group, argument); }) {
    config_register_vm_group(group);
}

CommandLineOption::CommandLineOption(const char* name, const char** argument)
    : CommandLineOption(name, [argument](const char* text) { *argument = text; }) {}

OptionHandler command_line_handler(std::string_view name) {
    const auto found = handlers().find(name);
    return found != handlers().end() ? found->second : nullptr;
}

ZovaOpts* command_line_parse_opts(ZovaOptsGroup* group, const char* argument) {
    ZovaOpts* opts = zova_opts_parse_noisily(group, argument, group->implied_opt_name != nullptr);
    if (!opts) {
        exit(EXIT_FAILURE);
    }
    return opts;
}

}  // namespace zova
