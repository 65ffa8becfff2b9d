// Reading the command line and the configuration files.

#include "app/option_parser.h"

#include <algorithm>
#include <cerrno>

#include "app/default_devices.h"
#include "app/machine_options.h"
#include "app/object_options.h"
#include "app/option_table.h"
#include "base/options/command_line.h"
#include "base/options/config.h"
#include "base/util/error.h"
#include "base/util/process.h"
#include "base/zapi/policy.h"
#include "base/zapi/zobject_visitor.h"
#include "base/zobject/flat_dict.h"
#include "schema/compat.h"

namespace zova {
namespace {

constexpr std::string_view DEFAULT_CONFIG_FILE = "/usr/local/etc/zova/zova.conf";

/// The groups whose options are kept as nested dictionaries, not as option sets.
bool is_structured_group(std::string_view group) {
    return group == "object" || group == "machine" || group == "smp-opts" || group == "boot-opts";
}

void zova_parse_config_group(const char* name, ZDict* section, Error** errp) {
    const std::string_view group = name;
    if (!is_structured_group(group)) {
        config_group_parse_into_opts(vm_config_groups(), name, section, errp);
        return;
    }
    const Ref<ZObject> nested = zdict_crumple(section, errp);
    if (!nested) {
        return;
    }
    const Ref<ZDict> dict = zobject_to<ZDict>(nested);
    if (!dict) {
        error_set_msg(errp, "Lists cannot be at top level of a configuration section");
    } else if (group == "object") {
        object_options_add(dict.get(), errp);
    } else {
        machine_options_merge(group == "machine" ? nullptr : group == "smp-opts" ? "smp" : "boot", dict, errp);
    }
}

void read_default_config_file() {
    LocalError err;
    if (zova_read_config_file(get_relocated_path(DEFAULT_CONFIG_FILE).c_str(), zova_parse_config_group, err.out()) !=
        -ENOENT) {
        err.forward(&error_fatal);
    }
}

/// -set group.id.parameter=value
void zova_set_option(const char* text) {
    char group[64], id[64], parameter[64];
    int length = 0;
    if (sscanf(text, "%63[^.].%63[^.].%63[^=]%n", group, id, parameter, &length) != 3 || text[length] != '=') {
        error_report_fatal("can't parse: \"%s\"", text);
    }
    if (is_structured_group(group)) {
        error_report_fatal("-set is not supported with %s", group);
    }
    ZovaOpts* opts = zova_opts_lookup_id(zova_find_opts_group(group, &error_fatal), id);
    if (!opts) {
        error_report_fatal("there is no %s \"%s\" defined", group, id);
    }
    zova_opt_set_text(opts, parameter, text + length + 1, &error_fatal);
}

/// -compat: how the monitors treat the deprecated and unstable parts of the protocol.
void compat_option_parse(const char* text) {
    compat_policy = *zapi_read<CompatPolicy>(zobject_input_visitor_new_str(text, nullptr, &error_fatal), &error_fatal);
}

void exit_after(void (*print)()) {
    print();
    exit(EXIT_SUCCESS);
}

const CommandLineOption options[] = {
    {"compat", compat_option_parse},
    {"h", [](const char*) { exit_after(print_help); }},
    {"help", [](const char*) { exit_after(print_help); }},
    {"no-user-config", [](const char*) {}},
    {"readconfig", [](const char* file) { zova_read_config_file(file, zova_parse_config_group, &error_fatal); }},
    {"sandbox", [](const char*) { error_report_fatal("-sandbox support is not enabled in this ZOVA binary"); }},
    {"set", zova_set_option},
    {"version", [](const char*) { exit_after(print_version); }},
};

struct GivenOption {
    const ZovaOption* option;
    const char* argument;
    Loc loc;
};

/// Takes the option at `index`, and its argument. A word that is no option is a disk image.
GivenOption option_table_lookup(std::span<char* const> argv, size_t& index) {
    const size_t first = index++;
    loc_set_cmdline(argv.data(), first, 1);
    const std::string_view word = argv[first];
    GivenOption given{option_table_find("hda"), argv[first]};
    if (word.starts_with('-')) {
        given = {option_table_find(word.substr(word.starts_with("--") ? 2 : 1))};
        if (!given.option) {
            error_report_fatal("invalid option");
        }
        if (given.option->takes_argument()) {
            if (index == argv.size()) {
                error_report_fatal("requires an argument");
            }
            given.argument = argv[index++];
            loc_set_cmdline(argv.data(), first, 2);
        }
    }
    loc_save_current(&given.loc);
    return given;
}

}  // namespace

void dispatch_option(const char* name, const char* argument) {
    const OptionHandler handler = command_line_handler(name);
    if (!handler) {
        error_report_fatal("Option not supported in this build");
    }
    default_devices_note_option(name, argument);
    handler(argument);
}

void parse_command_line(std::span<char* const> argv) {
    LocScope location;
    std::vector<GivenOption> all_given;
    for (size_t index = 1; index < argv.size();) {
        all_given.push_back(option_table_lookup(argv, index));
    }

    loc_set_none();
    if (std::ranges::count(all_given, option_table_find("no-user-config"), &GivenOption::option) == 0) {
        read_default_config_file();
    }
    for (const GivenOption& given : all_given) {
        loc_restore(&given.loc);
        if (given.option->flags & OPTION_OTHER_TARGET) {
            error_report_fatal("Option not supported for this target");
        }
        dispatch_option(given.option->name, given.argument);
    }
}

}  // namespace zova
