// The -device and -global options.

#include "machine/device_add/device_options.h"

#include "base/options/command_line.h"
#include "base/options/config.h"
#include "base/options/located.h"
#include "base/util/error.h"
#include "base/util/never_destroyed.h"
#include "base/zobject/json.h"
#include "base/zobject/zdict.h"
#include "machine/device_add/device_add.h"
#include "machine/device_add/listings.h"

namespace zova {

// Gathers what -device and -global ask for while the command line is parsed, and leaves acting on
// it to later start-up calls. A -device argument that begins with a brace is parsed as JSON and
// kept in its own list; other -device text and -global settings become sets in option groups. The
// exported functions read these stores to print help, list driver names, register globals and
// create devices, so they have to run after parsing.
constinit ZovaOptsGroup device_opts{.name = "device", .implied_opt_name = "driver"};

namespace {

constexpr ZovaOptDesc global_params[] = {{"driver"}, {"property"}, {"value"}};
constinit ZovaOptsGroup global_opts{.name = "global", .desc = global_params};

const OptsGroupRegistration device_group{&device_opts}, global_group{&global_opts};

constinit NeverDestroyed<std::vector<Located<Ref<ZDict>>>> json_devices;

void device_option_parse(const char* text) {
    if (text[0] == '{') {
        json_devices->emplace_back(zobject_to<ZDict>(zobject_parse_json(text, &error_fatal)));
    } else {
        command_line_parse_opts(&device_opts, text);
    }
}

void global_option_parse(const char* text) {
    char driver[64], property[64];
    int length = 0;
    // For "foo.bar=a=b" this yields driver "foo", property "bar" and length 7, so the value is
    // "a=b". "driver=foo,..." has no dot before its first '=', matches one field and takes the
    // general parser, as does a name of more than 63 characters.
    if (sscanf(text, "%63[^.=].%63[^=]%n", driver, property, &length) != 2 || text[length] != '=') {
        command_line_parse_opts(&global_opts, text);
        return;
    }
    ZovaOpts* opts = zova_opts_create(&global_opts, nullptr, false, &error_abort);
    zova_opt_set_text(opts, "driver", driver, &error_abort);
    zova_opt_set_text(opts, "property", property, &error_abort);
    zova_opt_set_text(opts, "value", text + length + 1, &error_abort);
}

const CommandLineOption options[] = {{"device", device_option_parse}, {"global", global_option_parse}};

}  // namespace

bool device_options_print_help() {
    const auto print = [](ZovaOpts* opts, Error**) -> int { return zdev_print_help_if_requested(opts); };
    return zova_opts_foreach(&device_opts, print, nullptr) != 0;
}

// Duplicates are kept. The views point into the option sets and dictionaries, so they must not
// outlive them.
std::vector<std::string_view> device_options_drivers() {
    std::vector<std::string_view> drivers;
    const auto note = [&](const char* driver) {
        // A set may lack a driver at this stage, and a string_view must not be built from null.
        if (driver) {
            drivers.emplace_back(driver);
        }
    };
    for (const auto& device : *json_devices) {
        note(zdict_get_string_opt(device.value.get(), "driver"));
    }
    for (const ZovaOptsGroup* group : {&device_opts, &global_opts}) {
        for (const ZovaOpts* opts : group->sets) {
            note(zova_opt_value(opts, "driver"));
        }
    }
    return drivers;
}

void device_options_register_globals() {
    for (const ZovaOpts* opts : global_opts.sets) {
        const char* driver = zova_opt_value(opts, "driver");
        const char* property = zova_opt_value(opts, "property");
        const char* value = zova_opt_value(opts, "value");
        // Checked only here, so that the sections of configuration files are checked too.
        if (!driver || !property || !value) {
            zova_opts_restore_loc(opts);
            error_report_fatal("options 'driver', 'property', and 'value' are required");
        }
        zdev_prop_register_global({driver, property, value});
    }
}

void device_options_create_devices() {
    const auto create = [](ZovaOpts* opts, Error** errp) {
        zdev_device_add_from_opts(opts, errp);
        // Zero whatever happened: a failure is left to error_fatal, not to the walk's result.
        return 0;
    };
    zova_opts_foreach(&device_opts, create, &error_fatal);
    for (const auto& device : *json_devices) {
        LocScope location(device.loc);
        zdev_device_add_from_zdict(device.value.get(), true, &error_fatal);
    }
}

}  // namespace zova
