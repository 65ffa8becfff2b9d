// The monitor's start-up: its command lists, and the hooks through which lower layers reach it.

#include "base/hmp/monitor_fds.h"
#include "base/options/command_line.h"
#include "base/options/opts.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/zapi/event.h"
#include "control/monitor/hmp_expr.h"
#include "control/monitor/monitor.h"
#include "control/monitor/zmp.h"
#include "host/chardev/char.h"
#include "machine/cpu/engine_hooks.h"
#include "machine/device/phase.h"
#include "machine/runstate/runstate.h"
#include "schema/control.h"

namespace zova {
namespace {

constexpr ZovaOptDesc mon_params[] = {
    {"mode", ZOVA_OPT_STR},
    {"chardev", ZOVA_OPT_STR},
    {"pretty", ZOVA_OPT_BOOL},
};

}  // namespace

constinit ZovaOptsGroup mon_opts{.name = "mon", .implied_opt_name = "chardev", .desc = mon_params};

namespace {

const CommandLineOption mon_option{"mon", &mon_opts};

}  // namespace

void monitor_setup_command_tables() {
    monitor_core_init();
    zmp_register_all_commands(&*zmp_commands);
    zmp_cap_negotiation_commands->clear();
    zmp_register_command(&*zmp_cap_negotiation_commands, "zmp_capabilities", zmp_marshal_zmp_capabilities,
                         ZCO_ALLOW_PRECONFIG, 0);
    hmp_setup_command_tables();
    zapi_event_sink = monitor_zapi_event_queue;
    zmp_machine_is_ready = [] { return phase_check(PHASE_MACHINE_READY); };
    monitor_fdsets_machine_running = runstate_running;
    chardev_monitor_hooks.hmp_create = monitor_hmp_create;
    debugger_hooks.monitor_cpu_index = [] {
        Monitor* mon = monitor_cur();
        return mon ? monitor_cpu_index(mon) : 0;
    };
}

void monitor_create_from_options() {
    for (ZovaOpts* opts : mon_opts.sets) {
        LocScope location(opts->loc);
        monitor_init_from_opts(opts, &error_fatal);
    }
}

}  // namespace zova
