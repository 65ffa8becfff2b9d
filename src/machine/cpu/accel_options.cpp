// Choosing the accelerator: -accel, the machine's "accel" list, and falling back from one to the next.

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/options/command_line.h"
#include "base/options/config.h"
#include "base/options/opts.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "machine/cpu/accel.h"
#include "machine/cpu/icount.h"

namespace zova {
namespace {

constexpr char DEFAULT_ACCEL[] = "tcg";

/// Takes any key, since the rest are the accelerator's properties.
constinit ZovaOptsGroup accel_opts{.name = "accel", .implied_opt_name = "accel"};
const OptsGroupRegistration accel_group{&accel_opts};

[[noreturn]] void list_accelerators() {
    printf("Accelerators supported in ZOVA binary:\n");
    for (ObjectClass* klass : object_class_get_list_sorted(TYPE_ACCEL, false)) {
        const AccelClass* ac = static_cast<AccelClass*>(klass);
        if (ac->name && ac->allowed != &ztest_allowed) {  // That one is for our own tests.
            printf("%s\n", ac->name);
        }
    }
    exit(0);
}

const CommandLineOption accel_option{"accel", [](const char* text) {
                                         const char* name =
                                             zova_opt_value(command_line_parse_opts(&accel_opts, text), "accel");
                                         if (!name || strcmp(name, "help") == 0 || strcmp(name, "?") == 0) {
                                             list_accelerators();
                                         }
                                     }};

struct Selection {
    Machine* machine;
    bool test_protocol;
    bool failed = false;  ///< Some accelerator has been tried in vain.
};

/// Turns a list such as "kvm:tcg" into option sets.
void add_named_accelerators(Selection* selection, std::string_view names) {
    for (size_t start = 0; start <= names.size();) {
        const std::string name(names.substr(start, names.find(':', start) - start));
        start += name.size() + 1;
        if (accel_find(name)) {
            zova_opts_parse_noisily(&accel_opts, name, true);
        } else {
            selection->failed = true;
            error_report_msg("invalid accelerator %s", name.c_str());
        }
    }
}

Accel* create_accelerator(AccelClass* ac, const ZovaOpts* opts) {
    auto* accel = static_cast<Accel*>(object_new_with_class(ac));
    object_apply_compat_props(accel);
    for (const ZovaOpt& opt : opts->options) {
        if (opt.name != "accel") {
            object_property_parse(accel, opt.name, opt.text, &error_fatal);
        }
    }
    return accel;
}

bool do_configure_accelerator(Selection* selection, const ZovaOpts* opts) {
    const char* name = text_or(zova_opt_value(opts, "accel"));
    // Tests ask for "kvm" on the chance that it is there.
    const bool may_be_absent = selection->test_protocol && strcmp(name, "kvm") == 0;

    if (AccelClass* ac = accel_find(name)) {
        const int result = accel_init_machine(create_accelerator(ac, opts), selection->machine);
        if (result >= 0) {
            return true;
        }
        if (!may_be_absent || result != -ENOENT) {
            error_report_msg("failed to initialize %s: %s", name, strerror(-result));
        }
    } else if (!may_be_absent) {
        error_report_msg("invalid accelerator %s", name);
    }
    selection->failed = true;
    return false;
}

}  // namespace

void configure_accelerators(Machine* machine, const char* names, bool test_protocol) {
    zova_opts_foreach(
        zova_opts_list_lookup("icount"),
        [](ZovaOpts* opts, Error** errp) { return icount_configure(opts, errp) ? 0 : -1; }, &error_fatal);

    Selection selection{machine, test_protocol};
    if (accel_opts.sets.empty()) {
        if (!names && !accel_find(DEFAULT_ACCEL)) {
            error_report_fatal("No accelerator selected and no default accelerator available");
        }
        add_named_accelerators(&selection, names ? names : DEFAULT_ACCEL);
    } else if (names) {
        error_report_fatal("The -accel and \"-machine accel=\" options are incompatible");
    }

    const auto attempt = [&selection](ZovaOpts* opts, Error**) -> int {
        return do_configure_accelerator(&selection, opts);
    };
    if (!zova_opts_foreach(&accel_opts, attempt, &error_fatal)) {
        if (!selection.failed) {
            error_report_msg("no accelerator found");
        }
        exit(1);
    }
    if (selection.failed && !test_protocol) {
        error_report_msg("falling back to %s", current_accel_name());
    }
    if (icount_enabled() && !tcg_enabled()) {
        error_report_fatal("-icount is not allowed with hardware virtualization");
    }
}

}  // namespace zova
