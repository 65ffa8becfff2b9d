// The registry of option groups, and configuration files.

#include "base/options/config.h"

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/util/error.h"
#include "base/util/format.h"
#include "base/util/never_destroyed.h"
#include "base/util/scope_guard.h"
#include "base/zobject/flat_dict.h"
#include "base/zobject/zlist.h"
#include "schema/misc.h"

namespace zova {
namespace {

/// The order in which the monitor knows the groups. Any others follow in the order of their registration.
constexpr std::string_view group_order[] = {
    "drive",     "chardev",    "device", "netdev", "nic",
    "net",       "rtc",        "global", "mon",    "trace",
    "plugin",    "option-rom", "accel",  "memory", "smp-opts",
    "boot-opts", "add-fd",     "object", "tpmdev", "overcommit",
    "msg",       "name",       "numa",   "icount", "semihosting-config",
    "fw_cfg",    "action",
};

constinit NeverDestroyed<std::vector<ZovaOptsGroup*>> vm_groups;
constinit NeverDestroyed<std::vector<ZovaOptsGroup*>> drive_groups;

// The registries are as large as the monitor and -readconfig have ever had to list; a component that registers more
// is a mistake of the build, found at start-up.
constexpr size_t VM_GROUPS_MAX = 47;
constexpr size_t DRIVE_GROUPS_MAX = 4;

void check_room(const std::vector<ZovaOptsGroup*>& groups, size_t capacity, const char* registry) {
    if (groups.size() >= capacity) {
        fprintf(stderr, "ran out of space in %s", registry);
        abort();
    }
}

ZovaOptsGroup* find_list(std::span<ZovaOptsGroup* const> groups, std::string_view name, Error** errp) {
    const auto found = std::ranges::find(groups, name, &ZovaOptsGroup::name);
    if (found == groups.end()) {
        error_set_msg(errp, "There is no option group '%s'", std::string(name).c_str());
        return nullptr;
    }
    return *found;
}

struct Section {
    std::string group;
    Ref<ZDict> entries;
};

/// `[group "id"]` or `[group]`.
std::optional<Section> parse_header(const char* line) {
    char group[64], id[64];
    const bool has_id = sscanf(line, "[%63s \"%63[^\"]\"]", group, id) == 2;
    if (!has_id && sscanf(line, "[%63[^]]]", group) != 1) {
        return std::nullopt;
    }
    Section section{group, zdict_create()};
    if (has_id) {
        zdict_put_string(section.entries.get(), "id", id);
    }
    return section;
}

/// `name = "value"`.
bool parse_entry(const char* line, ZDict* entries) {
    char name[64], value[1024] = "";
    int end_of_empty = 0;
    sscanf(line, " %63s = \"\"%n", name, &end_of_empty);
    if (end_of_empty == 0 && sscanf(line, " %63s = \"%1023[^\"]\"", name, value) != 2) {
        return false;
    }
    zdict_put_string(entries, name, value);
    return true;
}

const char* first_key(const ZDict* dict) { return zdict_first_entry(dict)->key.c_str(); }

/// Makes the sets GROUP.0, GROUP.1 and so on from the keys "0.*", "1.*" and so on.
bool parse_numbered_sections(ZDict* section, ZovaOptsGroup* group, Error** errp) {
    const Ref<ZList> list = zdict_array_split(section);
    if (zdict_size(section) > 0) {
        error_set_msg(errp, "Unused option '%s' for [%s]", first_key(section), group->name);
        return false;
    }
    for (unsigned index = 0; index < zlist_size(list.get()); ++index) {
        ZDict* entries = zobject_to<ZDict>(list->elements[index].get());
        if (!entries) {
            error_set_msg(errp, "[%s] section (index %u) does not consist of keys", group->name, index);
            return false;
        }
        UniqueOpts opts(zova_opts_create(group, string_printf("%s.%u", group->name, index).c_str(), true, errp));
        if (!opts || !zova_opts_take_from_dict(opts.get(), entries, errp)) {
            return false;
        }
        if (zdict_size(entries) > 0) {
            error_set_msg(errp, "[%s] section doesn't support the option '%s'", group->name, first_key(entries));
            return false;
        }
        opts.release();
    }
    return true;
}

bool parse_dotted_section(ZDict* options, ZovaOptsGroup* group, Error** errp) {
    const Ref<ZDict> section = zdict_extract_prefixed(options, string_printf("%s.", group->name));
    const size_t given = zdict_size(section.get());
    if (given == 0) {
        return true;
    }
    ZovaOpts* opts = zova_opts_create(group, nullptr, false, &error_abort);
    if (!zova_opts_take_from_dict(opts, section.get(), errp)) {
        return false;
    }
    const size_t left = zdict_size(section.get());
    if (left == given) {
        zova_opts_destroy(opts);
        return parse_numbered_sections(section.get(), group, errp);
    }
    if (left > 0) {
        error_set_msg(errp, "Unknown option '%s' for [%s]", first_key(section.get()), group->name);
    }
    return left == 0;
}

/// What "query-command-line-options" reports for -machine, whose parameters the board types describe.
constexpr ZovaOptDesc machine_params[] = {
    {"type", ZOVA_OPT_STR, "emulated machine"},
    {"accel", ZOVA_OPT_STR, "accelerator list"},
    {"kernel_irqchip", ZOVA_OPT_BOOL, "use KVM in-kernel irqchip"},
    {"kvm_shadow_mem", ZOVA_OPT_SIZE, "KVM shadow MMU size"},
    {"kernel", ZOVA_OPT_STR, "Linux kernel image file"},
    {"initrd", ZOVA_OPT_STR, "Linux initial ramdisk file"},
    {"append", ZOVA_OPT_STR, "Linux kernel command line"},
    {"dtb", ZOVA_OPT_STR, "Linux kernel device tree file"},
    {"dumpdtb", ZOVA_OPT_STR, "Dump current dtb to a file and quit"},
    {"phandle_start", ZOVA_OPT_NUMBER, "The first phandle ID we may generate dynamically"},
    {"dt_compatible", ZOVA_OPT_STR, "Overrides the \"compatible\" property of the dt root node"},
    {"dump-guest-core", ZOVA_OPT_BOOL, "Include guest memory in  a core dump"},
    {"mem-merge", ZOVA_OPT_BOOL, "enable/disable memory merge support"},
    {"usb", ZOVA_OPT_BOOL, "Set on/off to enable/disable usb"},
    {"firmware", ZOVA_OPT_STR, "firmware image"},
    {"iommu", ZOVA_OPT_BOOL, "Set on/off to enable/disable Intel IOMMU (VT-d)"},
    {"suppress-vmdesc", ZOVA_OPT_BOOL, "Set on to disable self-describing migration"},
    {"aes-key-wrap", ZOVA_OPT_BOOL, "enable/disable AES key wrapping using the CPACF wrapping key"},
    {"dea-key-wrap", ZOVA_OPT_BOOL, "enable/disable DEA key wrapping using the CPACF wrapping key"},
    {"loadparm", ZOVA_OPT_STR,
     "Up to 8 chars in set of [A-Za-z0-9. ](lower case chars converted to upper case) to pass to machine loader, "
     "boot manager, and guest kernel"},
};

void add_parameters(std::vector<CommandLineParameterInfo>* out, std::span<const ZovaOptDesc> descs) {
    for (const ZovaOptDesc& desc : descs) {
        if (std::ranges::find(*out, std::string_view(desc.name), &CommandLineParameterInfo::name) != out->end()) {
            continue;
        }
        CommandLineParameterInfo info{.name = desc.name, .type = CommandLineParameterType(desc.type)};
        if (desc.help) {
            info.help = desc.help;
        }
        if (desc.default_text) {
            info.default_ = desc.default_text;
        }
        out->push_back(std::move(info));
    }
}

}  // namespace

void config_register_vm_group(ZovaOptsGroup* group) {
    if (std::ranges::find(*vm_groups, group) != vm_groups->end()) {
        return;
    }
    check_room(*vm_groups, VM_GROUPS_MAX, "vm_config_groups");
    const auto rank = [](const ZovaOptsGroup* each) { return std::ranges::find(group_order, each->name); };
    vm_groups->insert(std::ranges::upper_bound(*vm_groups, rank(group), {}, rank), group);
}

void config_register_drive_group(ZovaOptsGroup* group) {
    check_room(*drive_groups, DRIVE_GROUPS_MAX, "drive_config_groups");
    drive_groups->push_back(group);
}

std::span<ZovaOptsGroup* const> vm_config_groups() { return *vm_groups; }

std::span<ZovaOptsGroup* const> drive_config_groups() { return *drive_groups; }

ZovaOptsGroup* zova_find_opts_group(std::string_view name, Error** errp) { return find_list(*vm_groups, name, errp); }

ZovaOptsGroup* zova_opts_list_lookup(std::string_view name) {
    LocalError err;
    ZovaOptsGroup* group = zova_find_opts_group(name, err.out());
    err.report();
    return group;
}

ZovaOpts* zova_find_opts_singleton(std::string_view name) {
    ZovaOptsGroup* group = zova_find_opts_group(name, &error_abort);
    ZovaOpts* opts = zova_opts_lookup_id(group, nullptr);
    return opts ? opts : zova_opts_create(group, nullptr, false, &error_abort);
}

int zova_config_foreach(FILE* stream, ConfigSectionHandler handler, const char* filename, Error** errp) {
    // The sets made here remember their location for as long as they live.
    filename = g_intern_string(filename);
    LocScope location;
    std::optional<Section> open;
    const auto close_section = [&] {
        LocalError err;
        if (open) {
            handler(open->group.c_str(), open->entries.get(), err.out());
        }
        const bool failed = static_cast<bool>(err);
        err.forward(errp);
        return !failed;
    };

    int sections = 0;
    char line[1024];
    for (int number = 1; fgets(line, sizeof line, stream); ++number) {
        if (line[0] == '#' || line[0] == '\n') {
            continue;
        }
        if (std::optional<Section> next = parse_header(line)) {
            if (!close_section()) {
                return -EINVAL;
            }
            open = std::move(next);
            ++sections;
            continue;
        }
        loc_set_file(filename, number);
        if (!parse_entry(line, open ? open->entries.get() : zdict_create().get())) {
            error_set_msg(errp, "parse error");
            return -EINVAL;
        }
        if (!open) {
            error_set_msg(errp, "no group defined");
            return -EINVAL;
        }
    }
    if (ferror(stream)) {
        loc_set_file(filename, 0);
        error_set_errno_msg(errp, errno, "Cannot read config file");
        return -EINVAL;
    }
    return close_section() ? sections : -EINVAL;
}

int zova_read_config_file(const char* filename, ConfigSectionHandler handler, Error** errp) {
    FILE* stream = fopen(filename, "re");
    if (!stream) {
        error_set_file_open_failed(errp, errno, filename);
        return -errno;
    }
    ScopeGuard close([=] { fclose(stream); });
    return zova_config_foreach(stream, handler, filename, errp);
}

void config_group_parse_into_opts(std::span<ZovaOptsGroup* const> groups, const char* name, const ZDict* section,
                                  Error** errp) {
    if (ZovaOptsGroup* group = find_list(groups, name, errp)) {
        zova_opts_from_dict(group, section, errp);
    }
}

int zova_config_parse_file(FILE* stream, std::span<ZovaOptsGroup* const> groups, const char* filename, Error** errp) {
    const auto into_opts = [groups](const char* name, ZDict* section, Error** section_errp) {
        config_group_parse_into_opts(groups, name, section, section_errp);
    };
    return zova_config_foreach(stream, into_opts, filename, errp);
}

bool config_parse_zdict_section(ZDict* options, std::span<ZovaOptsGroup* const> groups, Error** errp) {
    return std::ranges::all_of(groups,
                               [&](ZovaOptsGroup* group) { return parse_dotted_section(options, group, errp); });
}

std::vector<CommandLineOptionInfo> zmp_query_command_line_options(const std::optional<std::string>& option,
                                                                  Error** errp) {
    static_assert(int(ZOVA_OPT_STR) == int(COMMAND_LINE_PARAMETER_TYPE_STRING) &&
                  int(ZOVA_OPT_BOOL) == int(COMMAND_LINE_PARAMETER_TYPE_BOOLEAN) &&
                  int(ZOVA_OPT_NUMBER) == int(COMMAND_LINE_PARAMETER_TYPE_NUMBER) &&
                  int(ZOVA_OPT_SIZE) == int(COMMAND_LINE_PARAMETER_TYPE_SIZE));
    // Each record goes to the front, so the groups come out in the reverse of the registry's order.
    std::vector<CommandLineOptionInfo> result;
    for (const ZovaOptsGroup* group : *vm_groups) {
        if (option && *option != group->name) {
            continue;
        }
        CommandLineOptionInfo info{.option = group->name};
        if (std::string_view(group->name) == "drive") {
            for (const ZovaOptsGroup* drive_group : *drive_groups) {
                add_parameters(&info.parameters, drive_group->desc);
            }
        } else {
            add_parameters(&info.parameters, group->desc);
        }
        result.insert(result.begin(), std::move(info));
    }
    if (!option || *option == "machine") {
        CommandLineOptionInfo info{.option = "machine"};
        add_parameters(&info.parameters, machine_params);
        result.insert(result.begin(), std::move(info));
    }
    if (result.empty()) {
        error_set_msg(errp, "invalid option name: %s", option->c_str());
    }
    return result;
}

}  // namespace zova
