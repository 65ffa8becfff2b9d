// The options that describe the machine.

#include "app/machine_options.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "arm/cpu/cpu.h"
#include "base/options/command_line.h"
#include "base/options/config.h"
#include "base/options/keyval.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/util/never_destroyed.h"
#include "base/util/process.h"
#include "base/util/strings.h"
#include "base/zom/user_creatable.h"
#include "control/semihosting/config.h"
#include "machine/board/machine.h"
#include "machine/cpu/accel.h"
#include "machine/cpu/cpu.h"
#include "machine/device/sysbus.h"
#include "machine/memory/address_space.h"
#include "machine/memory/target_page.h"
#include "machine/runstate/hooks.h"

namespace zova {
namespace {

constexpr char MEMORY_BACKEND_TYPE[] = "memory-backend";

struct MachineOptions {
    Ref<ZDict> properties = zdict_create();
    // What the user gives among the properties, although the machine object does not take it as such.
    std::optional<std::string> accel_list_text;
    std::optional<std::string> machine_memdev_id;
    bool ram_size_given = false;
};

MachineOptions& given() {
    static NeverDestroyed<MachineOptions> options;
    return *options;
}

ZDict* properties() { return given().properties.get(); }

const char* cpu_model_text;
const char* mem_path_text;
bool prealloc_on;

constexpr ZovaOptDesc memory_params[] = {
    {"size", ZOVA_OPT_SIZE}, {"slots", ZOVA_OPT_NUMBER}, {"maxmem", ZOVA_OPT_SIZE}};
constinit ZovaOptsGroup memory_opts{"memory", "size", true, memory_params};

// These two groups only describe their options; the values go into the machine's properties.

constexpr ZovaOptDesc smp_params[] = {
    {"cpus", ZOVA_OPT_NUMBER},     {"sockets", ZOVA_OPT_NUMBER}, {"dies", ZOVA_OPT_NUMBER},
    {"clusters", ZOVA_OPT_NUMBER}, {"cores", ZOVA_OPT_NUMBER},   {"threads", ZOVA_OPT_NUMBER},
    {"maxcpus", ZOVA_OPT_NUMBER},
};
constinit ZovaOptsGroup smp_opts{"smp-opts", "cpus", true, smp_params};

constexpr ZovaOptDesc boot_params[] = {
    {"order"},
    {"once"},
    {"menu", ZOVA_OPT_BOOL},
    {"splash"},
    {"splash-time", ZOVA_OPT_NUMBER},
    {"reboot-timeout", ZOVA_OPT_NUMBER},
    {"strict", ZOVA_OPT_BOOL},
};
constinit ZovaOptsGroup boot_opts{"boot-opts", "order", true, boot_params};

const OptsGroupRegistration smp_group{&smp_opts}, boot_group{&boot_opts};

std::vector<MachineClass*> machine_classes() {
    std::vector<MachineClass*> classes;
    for (ObjectClass* klass : object_class_get_list(TYPE_MACHINE, false)) {
        classes.push_back(MACHINE_CLASS(klass));
    }
    return classes;
}

MachineClass* find_machine(std::string_view name) {
    for (MachineClass* mc : machine_classes()) {
        if (mc->name == name || (mc->alias && mc->alias == name)) {
            return mc;
        }
    }
    return nullptr;
}

MachineClass* find_default_machine() {
    std::vector<MachineClass*> defaults = machine_classes();
    std::erase_if(defaults, [](const MachineClass* mc) { return !mc->is_default; });
    assert(defaults.size() <= 1 && "Multiple default machines");
    return defaults.empty() ? nullptr : defaults.front();
}

void print_machine_list() {
    std::vector<MachineClass*> classes = machine_classes();
    // Families first, in the order of their names and newest first within one; then the rest by name.
    std::ranges::sort(classes, [](const MachineClass* a, const MachineClass* b) {
        if (!a->family || !b->family) {
            return a->family || b->family ? a->family != nullptr : a->name < b->name;
        }
        const int order = strcmp(a->family, b->family);
        return order != 0 ? order < 0 : a->name > b->name;
    });
    puts("Supported machines are:");
    for (const MachineClass* mc : classes) {
        if (mc->alias) {
            printf("%-20s %s (alias of %s)\n", mc->alias, text_or(mc->desc), mc->name.c_str());
        }
        printf("%-20s %s%s%s\n", mc->name.c_str(), text_or(mc->desc), mc->is_default ? " (default)" : "",
               mc->deprecation_reason ? " (deprecated)" : "");
    }
}

void parse_machine(const char* text) {
    bool help;
    keyval_parse_into(properties(), text, "type", &help, &error_fatal);
    if (!help) {
        return;
    }
    if (const MachineClass* mc = find_machine(text_or(zdict_get_string_opt(properties(), "type")))) {
        user_creatable_print_type_properties(object_class_get_name(mc));
    } else {
        print_machine_list();
    }
    exit(EXIT_SUCCESS);
}

void parse_structured(const ZovaOptsGroup& group, const char* property, const char* text) {
    bool help;
    Ref<ZDict> values = keyval_parse_new(text, group.implied_opt_name, &help, &error_fatal);
    if (help) {
        zova_opts_print_help(&group, true);
        exit(EXIT_SUCCESS);
    }
    machine_options_merge(property, std::move(values), &error_fatal);
}

/// The handler of a shorthand that sets `property` to `value`, or else to its own argument.
OptionHandler sets(const char* property, const char* value = nullptr) {
    return [=](const char* argument) { machine_options_set(property, value ? value : argument); };
}

const CommandLineOption options[] = {
    {"append", sets("append")},
    {"bios", sets("firmware")},
    {"boot", [](const char* text) { parse_structured(boot_opts, "boot", text); }},
    {"cpu", &cpu_model_text},
    {"dtb", sets("dtb")},
    {"enable-kvm", sets("accel", "kvm")},
    {"initrd", sets("initrd")},
    {"kernel", sets("kernel")},
    {"m", &memory_opts},
    {"M", parse_machine},
    {"machine", parse_machine},
    {"mem-path", &mem_path_text},
    {"mem-prealloc", [](const char*) { prealloc_on = true; }},
    {"no-acpi", sets("acpi", "off")},
    {"smp", [](const char* text) { parse_structured(smp_opts, "smp", text); }},
    {"usb", sets("usb", "on")},
};

void merge_memory_options() {
    const ZovaOpts* opts = zova_find_opts_singleton("memory");
    LocScope location(opts->loc);
    Ref<ZDict> memory = zdict_create();
    if (const char* text = zova_opt_value(opts, "size")) {
        // A bare number counts mebibytes.
        const std::string size = text;
        zdict_put_string(memory.get(), "size", isdigit(static_cast<unsigned char>(size.back())) ? size + 'M' : size);
    }
    if (const char* maximum = zova_opt_value(opts, "maxmem")) {
        zdict_put_string(memory.get(), "max-size", maximum);
    }
    if (const char* slots = zova_opt_value(opts, "slots")) {
        zdict_put_string(memory.get(), "slots", slots);
    }
    machine_options_merge("memory", std::move(memory), &error_fatal);
}

/// Removes a property that must be plain text.
std::optional<std::string> take_text(const char* property) {
    const Ref<ZObject> value = zdict_remove(properties(), property);
    if (!value) {
        return std::nullopt;
    }
    if (value->type != ZTYPE_ZSTRING) {
        error_report_fatal("Invalid parameter type for '%s', expected: %s", property, "string");
    }
    return zobject_to<ZString>(value)->text;
}

MachineClass* select_machine(Error** errp) {
    ErrorGuard guard(errp);
    const std::optional<std::string> type = take_text("type");
    MachineClass* mc = type ? find_machine(*type) : find_default_machine();
    if (!mc) {
        error_set_msg(errp, type ? "unsupported machine type" : "No machine specified, and there is no default");
        error_append_hint(errp, "Use -machine help to list supported machines\n");
    }
    return mc;
}

/// Property names used to be written with underscores.
void keyval_dashify(ZDict* dict) {
    for (const ZDictEntry& entry : *dict) {
        const std::string old_key = entry.key;
        std::string new_key = old_key;
        std::ranges::replace(new_key, '_', '-');
        if (new_key == old_key) {
            continue;
        }
        if (zdict_has_key(dict, new_key)) {
            error_report_fatal("Conflict between '%s' and '%s'", old_key.c_str(), new_key.c_str());
        }
        zdict_put_value(dict, new_key, zdict_remove(dict, old_key));
    }
}

/// Accepts the machine options that have become properties of accelerators.
void move_accelerator_properties() {
    const auto move = [](const char* property, std::initializer_list<const char*> accelerators) {
        if (const std::optional<std::string> value = take_text(property)) {
            for (const char* accelerator : accelerators) {
                object_register_sugar_prop(accelerator, property, *value, false);
            }
        }
    };
    move("igd-passthru", {"xen-accel"});
    move("kvm-shadow-mem", {"kvm-accel"});
    move("kernel-irqchip", {"kvm-accel", "whpx-accel"});
}

void resolve_memory_backend(const std::string& id) {
    Object* backend = object_resolve_path_type(id, MEMORY_BACKEND_TYPE);
    if (!backend) {
        error_report_fatal("Memory backend '%s' not found", id.c_str());
    }
    if (!given().ram_size_given) {
        current_machine->ram_size = object_property_get_uint(backend, "size", &error_abort);
    }
    object_property_set_link(current_machine, "memory-backend", backend, &error_fatal);
}

}  // namespace

void machine_options_set(std::string_view property, std::string_view value) {
    zdict_put_string(properties(), property, value);
}

bool machine_options_merge(const char* property, Ref<ZDict> values, Error** errp) {
    if (property) {
        Ref<ZDict> outer = zdict_create();
        zdict_put_value(outer.get(), property, values);
        values = outer;
    }
    return keyval_merge(properties(), values.get(), errp);
}

void machine_options_validate() {
    if (zdict_has_key(properties(), "kernel")) {
        return;
    }
    if (zdict_has_key(properties(), "append")) {
        error_report_fatal("-append only allowed with -kernel option");
    }
    if (zdict_has_key(properties(), "initrd")) {
        error_report_fatal("-initrd only allowed with -kernel option");
    }
}

void machine_options_register_sugar() {
    if (!prealloc_on) {
        return;
    }
    const ZDict* smp = zdict_get_dict(properties(), "smp");
    if (const char* cpus = smp ? zdict_get_string_opt(smp, "cpus") : nullptr) {
        object_register_sugar_prop(MEMORY_BACKEND_TYPE, "prealloc-threads", cpus, false);
    }
    object_register_sugar_prop(MEMORY_BACKEND_TYPE, "prealloc", "on", false);
}

bool machine_options_print_cpu_help() {
    if (!cpu_model_text || !is_help_option(cpu_model_text)) {
        return false;
    }
    arm_cpu_list();
    return true;
}

void zova_create_machine() {
    merge_memory_options();
    MachineClass* mc = select_machine(&error_fatal);
    object_set_machine_compat_props(&mc->compat_props);

    current_machine = MACHINE(object_new_with_class(mc));
    object_property_add_child(object_get_root(), "machine", current_machine);
    object_property_add_child(container_get(current_machine, "/unattached"), "sysbus", sysbus_get_default());

    if (mc->minimum_page_bits != 0) {
        const bool accepted = set_preferred_target_page_bits(mc->minimum_page_bits);
        assert(accepted);
    }
    memory_map_create();
}

void machine_options_apply() {
    keyval_dashify(properties());
    move_accelerator_properties();
    given().accel_list_text = take_text("accel");
    given().machine_memdev_id = take_text("memory-backend");
    if (given().machine_memdev_id && mem_path_text) {
        error_report_fatal("'-mem-path' can't be used together with'-machine memory-backend'");
    }
    given().ram_size_given = zdict_has_key(zdict_get_dict(properties(), "memory"), "size");

    object_set_properties_from_keyval(current_machine, properties(), false, &error_fatal);
    given().properties.reset();
    if (!current_machine->kernel_filename.empty()) {
        semihosting_args_from_kernel(current_machine->kernel_filename.c_str(), current_machine->kernel_cmdline.c_str());
    }
    if (current_machine->smp.cpus > 1) {
        run_control_hooks.replay_add_blocker("smp");
    }
    phase_advance(PHASE_MACHINE_CREATED);
}

void machine_options_configure_accelerator(bool test_protocol) {
    const std::optional<std::string>& names = given().accel_list_text;
    configure_accelerators(current_machine, names ? names->c_str() : nullptr, test_protocol);
    phase_advance(PHASE_ACCEL_CREATED);

    const MachineClass* mc = MACHINE_GET_CLASS(current_machine);
    if (mc->deprecation_reason && !test_protocol) {
        warn_report_msg("Machine type '%s' is deprecated: %s", mc->name.c_str(), mc->deprecation_reason);
    }
}

void machine_options_resolve() {
    current_machine->cpu_type = cpu_model_text ? parse_cpu_option(cpu_model_text)
                                               : text_or(MACHINE_GET_CLASS(current_machine)->default_cpu_type);
    if (given().machine_memdev_id) {
        resolve_memory_backend(*given().machine_memdev_id);
    }
}

void machine_options_run_board_init() { machine_run_board_init(current_machine, mem_path_text, &error_fatal); }

}  // namespace zova
