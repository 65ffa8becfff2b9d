// The -plugin option, and loading the libraries that it names.

#include <gmodule.h>

#include <algorithm>
#include <utility>

#include "base/options/command_line.h"
#include "base/options/config.h"
#include "base/options/opts.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/util/never_destroyed.h"
#include "base/zapi/parse.h"
#include "jit/plugins/plugin.h"

namespace zova {
namespace {

constexpr int PLUGIN_MIN_VERSION = 0;

constinit ZovaOptsGroup plugin_opts{.name = "plugin", .implied_opt_name = "file"};
const OptsGroupRegistration plugin_group{&plugin_opts};

constinit NeverDestroyed<std::vector<PluginDesc>> plugins_to_load;

PluginDesc* descriptor_for(const std::string& path) {
    std::vector<PluginDesc>& list = *plugins_to_load;
    const auto known =
        std::find_if(list.begin(), list.end(), [&](const PluginDesc& desc) { return desc.path == path; });
    return known != list.end() ? &*known : &list.emplace_back(PluginDesc{.path = path});
}

std::string plugin_argument(const ZovaOpt& opt) {
    bool is_on;
    if (opt.name != "arg" || zapi_bool_parse(opt.name.c_str(), opt.text.c_str(), &is_on, nullptr)) {
        return string_printf("%s=%s", opt.name.c_str(), opt.text.c_str());
    }
    const std::string argument = opt.text.find('=') != opt.text.npos ? opt.text : opt.text + "=on";
    warn_report_msg("using 'arg=%s' is deprecated", opt.text.c_str());
    error_print_fmt("Please use '%s' directly\n", argument.c_str());
    return argument;
}

void parse_plugin_option(const char* text) {
    const UniqueOpts opts(command_line_parse_opts(&plugin_opts, text));
    PluginDesc* current = nullptr;
    for (const ZovaOpt& opt : opts->options) {
        if (opt.name == "file") {
            if (opt.text.empty()) {
                error_report_fatal("requires a non-empty argument");
            }
            current = descriptor_for(opt.text);
        } else if (current) {
            current->args.push_back(plugin_argument(opt));
        } else {
            error_report_fatal("missing earlier '-plugin file=' option");
        }
    }
}

const CommandLineOption plugin_option{"plugin", parse_plugin_option};

bool check_version(GModule* library, Error** errp) {
    void* symbol;
    if (!g_module_symbol(library, "zova_plugin_version", &symbol) || !symbol) {
        error_set_msg(errp, "plugin does not declare API version %s", text_or(g_module_error()));
        return false;
    }
    const int version = *static_cast<const int*>(symbol);
    if (version < PLUGIN_MIN_VERSION) {
        error_set_msg(errp, "plugin requires API version %d, but this ZOVA supports only a minimum version of %d",
                      version, PLUGIN_MIN_VERSION);
        return false;
    }
    if (version > ZOVA_PLUGIN_VERSION) {
        error_set_msg(errp, "plugin requires API version %d, but this ZOVA supports only up to version %d", version,
                      ZOVA_PLUGIN_VERSION);
        return false;
    }
    return true;
}

bool plugin_load(const PluginDesc& desc, const zova_plugin_info_t* info, Error** errp) {
    auto ctx = std::make_unique<PluginCtx>();
    GModule* library = g_module_open(desc.path.c_str(), G_MODULE_BIND_LOCAL);
    ctx->desc = desc;
    ctx->library = library;

    void* install;
    if (!library || !g_module_symbol(library, "zova_plugin_install", &install)) {
        error_set_msg(errp, "%s", g_module_error());
        return false;
    }
    if (!install) {
        error_set_msg(errp, "zova_plugin_install is NULL");
        return false;
    }
    if (!check_version(library, errp)) {
        return false;
    }
    const int result = plugin_install(std::move(ctx), reinterpret_cast<PluginInstall>(install), info);
    if (result != 0) {
        error_set_msg(errp, "zova_plugin_install returned error code %d", result);
    }
    return result == 0;
}

}  // namespace

PluginCtx::~PluginCtx() {
    if (library && !g_module_close(static_cast<GModule*>(library))) {
        warn_report_msg("%s: %s", __func__, g_module_error());
    }
}

bool plugin_load_list(Error** errp) {
    ErrorGuard guard(errp);
    static zova_plugin_info_t info;  // A plugin may keep the pointer.
    info = {
        .target_name = "aarch64",
        .version = {.min = PLUGIN_MIN_VERSION, .cur = ZOVA_PLUGIN_VERSION},
        .system_emulation = true,
        .system = {.smp_vcpus = zova_plugin_n_vcpus(), .max_vcpus = zova_plugin_n_max_vcpus()},
    };
    for (const PluginDesc& desc : std::exchange(*plugins_to_load, {})) {
        if (!plugin_load(desc, &info, errp)) {
            error_prefix(errp, "Could not load plugin %s: ", desc.path.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace zova
