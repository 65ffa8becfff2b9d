// The -fw_cfg option.

#include "app/fw_cfg_options.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include <glib.h>

#include "base/options/command_line.h"
#include "base/options/opts.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "hw/nvram/fw_cfg.h"

namespace zova {
namespace {

// Collects each -fw_cfg as an option set and later, once the device can be looked up, adds one
// named item per set. The contents come from a string, a file or a generator object; the first two
// are gathered into a byte vector that is moved into the device, while a generator is handed over
// by its ID. The first error ends the program, because the sets are parsed with error_fatal.
constexpr ZovaOptDesc fw_cfg_params[] = {
    {"name", ZOVA_OPT_STR, "Sets the fw_cfg name of the blob to be inserted"},
    {"file", ZOVA_OPT_STR, "Sets the name of the file from which the fw_cfg blob will be loaded"},
    {"string", ZOVA_OPT_STR, "Sets content of the blob to be inserted from a string"},
    {"gen_id", ZOVA_OPT_STR, "Sets id of the object generating the fw_cfg blob to be inserted"},
};
constinit ZovaOptsGroup fw_cfg_opts{.name = "fw_cfg", .implied_opt_name = "name", .desc = fw_cfg_params};
const CommandLineOption fw_cfg_option{"fw_cfg", &fw_cfg_opts};

// Treats an empty value like a missing one, so "string=" does not count as a source.
bool nonempty_str(const char* str) { return str && *str; }

/// The longest name the directory holds.
constexpr int FW_CFG_MAX_NAME = int(FW_CFG_MAX_FILE_PATH) - 1;

void parse_fw_cfg(FwCfg* fw_cfg, const ZovaOpts* opts, Error** errp) {
    // Tested for each option, so a machine without the device fails only if -fw_cfg was given.
    if (!fw_cfg) {
        error_set_msg(errp, "fw_cfg device not available");
        return;
    }
    const char* name = zova_opt_value(opts, "name");
    const char* file = zova_opt_value(opts, "file");
    const char* str = zova_opt_value(opts, "string");
    const char* gen_id = zova_opt_value(opts, "gen_id");
    // Exactly one source of the contents.
    if (!nonempty_str(name) || nonempty_str(file) + nonempty_str(str) + nonempty_str(gen_id) != 1) {
        // The three tests add up as 0 or 1: no source gives 0, file and string together give 2,
        // and both end here.
        error_set_msg(errp, "name, plus exactly one of file, string and gen_id, are needed");
        return;
    }
    if (strlen(name) > size_t(FW_CFG_MAX_NAME)) {
        error_set_msg(errp, "name too long (max. %d char)", FW_CFG_MAX_NAME);
        return;
    }
    if (nonempty_str(gen_id)) {
        // Returns at once, so generated items get neither the prefix warning nor the order set
        // below.
        fw_cfg_add_from_generator(fw_cfg, name, gen_id, errp);
        return;
    }
    if (strncmp(name, "opt/", 4) != 0) {
        warn_report_msg("externally provided fw_cfg item names should be prefixed with \"opt/\"");
    }
    std::vector<uint8_t> data;
    if (nonempty_str(str)) {
        // The ending NUL is left out: "abc" becomes an item of 3 bytes.
        data.assign(str, str + strlen(str));
    } else {
        // An item's length is 32 bits: a bigger file is refused before it is read.
        if (!fw_cfg_file_fits_item(file)) {
            error_set_msg(errp, "can't load %s: file too big", file);
            return;
        }
        gchar* contents = nullptr;
        gsize length = 0;
        GError* gerr = nullptr;
        // On failure GLib sets gerr and hands out no buffer, so only the error is freed. On
        // success the buffer is ours, and each path below must free it.
        if (!g_file_get_contents(file, &contents, &length, &gerr)) {
            error_set_msg(errp, "can't load %s: %s", file, gerr->message);
            g_error_free(gerr);
            return;
        }
        // Tested again on what was really read, since the file can have grown after the first
        // check.
        if (length > FW_CFG_MAX_ITEM_LENGTH) {
            g_free(contents);
            error_set_msg(errp, "can't load %s: file too big", file);
            return;
        }
        // Copies by length, so NUL bytes inside the file are kept.
        data.assign(contents, contents + length);
        g_free(contents);
    }
    // The boards that order files the old way put these between their own and those of devices.
    fw_cfg_set_order_override(fw_cfg, 100);
    fw_cfg_add_file_readonly(fw_cfg, name, std::move(data));
    // Pairs with the override above; without it, files added later would be ordered as if they
    // came from this option too.
    fw_cfg_reset_order_override(fw_cfg);
}

}  // namespace

// Has to run after the board has created its fw_cfg device and before the guest needs the items.
void fw_cfg_options_apply() {
    for (const ZovaOpts* opts : fw_cfg_opts.sets) {
        LocScope location(opts->loc);
        parse_fw_cfg(fw_cfg_lookup(), opts, &error_fatal);
    }
}

}  // namespace zova
