// The semihosting options and the guest command line.

#include "control/semihosting/config.h"

#include <cstring>
#include <optional>

#include "base/options/command_line.h"
#include "base/options/config.h"
#include "base/options/opts.h"
#include "base/util/error_report.h"
#include "base/util/never_destroyed.h"
#include "base/util/strings.h"

namespace zova {
namespace {

// Not constinit: clang cannot build a std::string in a constant expression.
NeverDestroyed<SemihostingConfig> config;
// The arguments joined by blanks, built on first use. No value means not built yet, so whatever
// replaces the arguments has to reset it. Pointers from semihosting_cmdline point into it and end
// with that reset.
constinit NeverDestroyed<std::optional<std::string>> cmdline;

constexpr ZovaOptDesc semihosting_params[] = {
    {"enable", ZOVA_OPT_BOOL}, {"userspace", ZOVA_OPT_BOOL}, {"target", ZOVA_OPT_STR},
    {"chardev", ZOVA_OPT_STR}, {"arg", ZOVA_OPT_STR},
};

// The implied name lets a bare first value stand for `enable`. Merging makes repeated options add
// to one set, on which the rebuilding of the argument list relies.
constinit ZovaOptsGroup semihosting_opts{
    .name = "semihosting-config",
    .implied_opt_name = "enable",
    .merge_lists = true,
    .desc = semihosting_params,
};

const OptsGroupRegistration semihosting_registration{&semihosting_opts};

const CommandLineOption semihosting_option{"semihosting", [](const char*) { semihosting_enable_default(); }};
const CommandLineOption semihosting_config_option{"semihosting-config", [](const char* text) {
                                                      if (semihosting_parse_config(text) != 0) {
                                                          exit(1);
                                                      }
                                                  }};

// Names must match exactly, case included; any other gives no value, which the caller reports.
std::optional<SemihostingTarget> target_by_name(const char* name) {
    if (strcmp(name, "native") == 0) {
        return SemihostingTarget::Native;
    }
    if (strcmp(name, "gdb") == 0) {
        return SemihostingTarget::Gdb;
    }
    if (strcmp(name, "auto") == 0) {
        return SemihostingTarget::Auto;
    }
    return std::nullopt;
}

}  // namespace

const SemihostingConfig& semihosting_config() { return *config; }

// Touches only these two settings: arguments, user access and character device keep what an
// earlier option gave them.
void semihosting_enable_default() {
    config->enabled = true;
    config->target = SemihostingTarget::Auto;
}

// Returns 0, or 1 after reporting the error. An unknown target is found only after `enabled` and
// `userspace_enabled` have been stored, so a failure can leave the settings partly changed.
int semihosting_parse_config(const char* text) {
    config->enabled = true;
    ZovaOpts* opts = zova_opts_parse_noisily(&semihosting_opts, text, false);
    if (!opts) {
        error_report_msg("unsupported semihosting-config %s", text);
        return 1;
    }
    // Giving the option at all enables semihosting unless it says otherwise: "target=gdb" alone is
    // enough.
    config->enabled = zova_opt_bool_value(opts, "enable", true);
    config->userspace_enabled = zova_opt_bool_value(opts, "userspace", false);
    const char* target = zova_opt_value(opts, "target");
    const std::optional<SemihostingTarget> chosen = target_by_name(target ? target : "auto");
    if (!chosen) {
        error_report_msg("unsupported semihosting-config %s", text);
        return 1;
    }
    config->target = *chosen;
    const char* chardev = zova_opt_value(opts, "chardev");
    config->chardev = chardev ? chardev : "";
    // Repeated options merge into one set, which holds every argument so far: build the list anew from it.
    config->argv.clear();
    for (const char* arg : zova_opt_all_values(opts, "arg")) {
        config->argv.emplace_back(arg);
    }
    // The joined text was made from the old list and would otherwise still be returned.
    cmdline->reset();
    return 0;
}

// Calls from user mode need both switches, others only the first.
bool semihosting_is_enabled(bool is_user) { return config->enabled && (!is_user || config->userspace_enabled); }

SemihostingTarget semihosting_target() { return config->target; }

int semihosting_argc() { return static_cast<int>(config->argv.size()); }

// Null for an index outside the list. The pointer belongs to the stored argument and lasts only
// until the list changes.
const char* semihosting_arg(int index) {
    return index >= 0 && index < semihosting_argc() ? config->argv[index].c_str() : nullptr;
}

// Null means no arguments at all. With "a.elf" and "-v" the result is "a.elf -v".
const char* semihosting_cmdline() {
    if (config->argv.empty()) {
        return nullptr;
    }
    if (!*cmdline) {
        std::string joined;
        for (const std::string& arg : config->argv) {
            joined += (joined.empty() ? "" : " ") + arg;
        }
        *cmdline = std::move(joined);
    }
    return (*cmdline)->c_str();
}

void semihosting_args_from_kernel(const char* kernel_filename, const char* kernel_cmdline) {
    // The kernel's name and command line are only a fallback: arguments given by option take
    // precedence. As the list is empty here, no joined text exists that would need a reset.
    if (!config->enabled || !config->argv.empty() || !kernel_filename) {
        return;
    }
    config->argv.emplace_back(kernel_filename);
    for (std::string_view rest = kernel_cmdline ? kernel_cmdline : ""; !rest.empty();) {
        const size_t blank = rest.find(' ');
        const std::string_view piece = rest.substr(0, blank);
        // Runs of blanks give empty pieces, which are dropped: "-a  b" becomes "-a" and "b".
        // Quotes have no special meaning.
        if (!piece.empty()) {
            config->argv.emplace_back(piece);
        }
        // The last piece needs its own case: npos + 1 wraps to 0, so substr would return the whole
        // rest again and the loop would not end.
        rest = blank == rest.npos ? std::string_view() : rest.substr(blank + 1);
    }
}

}  // namespace zova
