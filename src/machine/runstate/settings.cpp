// The options that do no more than record a setting.

#include "machine/runstate/settings.h"

#include "base/options/command_line.h"
#include "base/options/config.h"
#include "base/util/format.h"
#include "base/util/never_destroyed.h"
#include "base/util/numbers.h"

namespace zova {
namespace {

// Fills one SystemSettings object from command-line options; the rest of the program reads it
// through system_settings(). The options table maps each name to a field, a small lambda or one of
// the functions above it, which check the text and end the process with a message when it is
// wrong. Option ROMs add up, while the other options overwrite their fields.
constexpr size_t MAX_OPTION_ROMS = 16;

constinit NeverDestroyed<SystemSettings> settings;

constexpr ZovaOptDesc option_rom_params[] = {{"bootindex", ZOVA_OPT_NUMBER}, {"romfile"}};
constinit ZovaOptsGroup option_rom_opts{.name = "option-rom", .implied_opt_name = "romfile", .desc = option_rom_params};

constexpr ZovaOptDesc overcommit_params[] = {{"mem-lock", ZOVA_OPT_BOOL}, {"cpu-pm", ZOVA_OPT_BOOL}};
constinit ZovaOptsGroup overcommit_opts{.name = "overcommit", .desc = overcommit_params};

const OptsGroupRegistration option_rom_group{&option_rom_opts}, overcommit_group{&overcommit_opts};

void add_option_rom(const char* text) {
    // Tested before the push, so the sixteenth ROM is accepted and the seventeenth refused.
    if (settings->option_roms.size() >= MAX_OPTION_ROMS) {
        error_report_fatal("too many option ROMs");
    }
    const ZovaOpts* opts = command_line_parse_opts(&option_rom_opts, text);
    const char* file = zova_opt_value(opts, "romfile");
    if (!file) {
        error_report_fatal("Option ROM file is not specified");
    }
    settings->option_roms.push_back({file, static_cast<int32_t>(zova_opt_number_value(opts, "bootindex", -1))});
}

void set_overcommit(const char* text) {
    const ZovaOpts* opts = command_line_parse_opts(&overcommit_opts, text);
    // Both flags are written each time, so one that the parsed options lack goes back to false.
    settings->mem_lock = zova_opt_bool_value(opts, "mem-lock", false);
    settings->cpu_pm = zova_opt_bool_value(opts, "cpu-pm", false);
}

void set_uuid(const char* text) {
    // emplace() engages the optional before the text is parsed, so it holds a value even on
    // failure; the fatal error keeps that value from being used.
    if (zova_uuid_from_text(text, &settings->uuid.emplace()) < 0) {
        error_report_fatal("failed to parse UUID string: wrong format");
    }
}

void set_rotation(const char* text) {
    const int degrees = parse_nonneg_int_decimal(text);
    if (degrees != 0 && degrees != 90 && degrees != 180 && degrees != 270) {
        error_report_fatal("only 90, 180, 270 deg rotation is available");
    }
    settings->graphic_rotation = degrees;
}

// -portrait and -rotate write the same field, so whichever runs last decides.
const CommandLineOption options[] = {
    {"k", &settings->keyboard_layout},
    {"nodefaults", [](const char*) { settings->defaults_on = false; }},
    {"old-param", [](const char*) { settings->old_param = true; }},
    {"only-migratable", [](const char*) { settings->only_migratable = true; }},
    {"option-rom", add_option_rom},
    {"overcommit", set_overcommit},
    {"portrait", [](const char*) { settings->graphic_rotation = 90; }},
    {"rotate", set_rotation},
    {"S", [](const char*) { settings->start_at_launch = false; }},
    {"uuid", set_uuid},
};

}  // namespace

SystemSettings& system_settings() { return *settings; }

// The pointer belongs to the stored string and lasts only as long as guest_name is unchanged.
const char* guest_name_get() { return settings->guest_name ? settings->guest_name->c_str() : nullptr; }

}  // namespace zova
