// Human-monitor commands that control the machine as a whole: run state, the current CPU, memory saves, the
// lock profiler, links and ring buffers.

#include <cstring>

#include "base/util/error.h"
#include "base/util/strings.h"
#include "base/util/zsp.h"
#include "base/zobject/zdict.h"
#include "control/monitor/hmp_expr.h"
#include "control/monitor/hmp_monitor.h"
#include "migration/migration.h"
#include "schema/char.h"
#include "schema/control.h"
#include "schema/machine.h"
#include "schema/misc.h"
#include "schema/net.h"

namespace zova {
namespace {

void hmp_quit(Monitor* mon, const ZDict*) {
    // Nothing more is read from this monitor while the program ends.
    monitor_suspend(mon);
    zmp_quit(nullptr);
}

void hmp_stop(Monitor* mon, const ZDict*) {
    // A refusal, such as during a memory dump, must not pass for success.
    LocalError err;
    zmp_stop(err.out());
    hmp_report_error(mon, err.release());
}

void hmp_cont(Monitor* mon, const ZDict*) {
    LocalError err;
    zmp_cont(err.out());
    hmp_report_error(mon, err.release());
}

void hmp_system_reset(Monitor*, const ZDict*) { zmp_system_reset(nullptr); }

void hmp_system_powerdown(Monitor*, const ZDict*) { zmp_system_powerdown(nullptr); }

void hmp_system_wakeup(Monitor* mon, const ZDict*) {
    LocalError err;
    zmp_system_wakeup(err.out());
    hmp_report_error(mon, err.release());
}

void hmp_exit_preconfig(Monitor* mon, const ZDict*) {
    LocalError err;
    zmp_x_exit_preconfig(err.out());
    hmp_report_error(mon, err.release());
}

void hmp_nmi(Monitor* mon, const ZDict*) {
    LocalError err;
    zmp_inject_nmi(err.out());
    hmp_report_error(mon, err.release());
}

void hmp_cpu(Monitor* mon, const ZDict* args) {
    if (monitor_select_cpu(mon, int(zdict_get_integer(args, "index"))) < 0) {
        monitor_print_fmt(mon, "invalid CPU index\n");
    }
}

void hmp_memsave(Monitor* mon, const ZDict* args) {
    const int cpu_index = monitor_cpu_index(mon);
    if (cpu_index < 0) {
        monitor_print_fmt(mon, "No CPU available\n");
        return;
    }
    LocalError err;
    zmp_memsave(zdict_get_integer(args, "val"), int64_t(uint32_t(zdict_get_integer(args, "size"))),
                zdict_get_string(args, "filename"), cpu_index, err.out());
    hmp_report_error(mon, err.release());
}

void hmp_pmemsave(Monitor* mon, const ZDict* args) {
    LocalError err;
    zmp_pmemsave(zdict_get_integer(args, "val"), int64_t(uint32_t(zdict_get_integer(args, "size"))),
                 zdict_get_string(args, "filename"), err.out());
    hmp_report_error(mon, err.release());
}

void hmp_balloon(Monitor* mon, const ZDict* args) {
    LocalError err;
    zmp_balloon(zdict_get_integer(args, "value"), err.out());
    hmp_report_error(mon, err.release());
}

void hmp_sync_profile(Monitor* mon, const ZDict* args) {
    const char* op = zdict_get_string_opt(args, "op");
    if (!op) {
        monitor_print_fmt(mon, "sync-profile is %s\n", zsp_enabled_check() ? "on" : "off");
    } else if (strcmp(op, "on") == 0) {
        zsp_enable();
    } else if (strcmp(op, "off") == 0) {
        zsp_disable();
    } else if (strcmp(op, "reset") == 0) {
        zsp_snapshot_baseline();
    } else {
        LocalError err;
        error_set_msg(err.out(), "Invalid parameter '%s'", op);
        hmp_report_error(mon, err.release());
    }
}

void hmp_info_sync_profile(Monitor*, const ZDict* args) {
    zsp_report(size_t(zdict_get_integer_or(args, "max", 10)), zdict_get_bool_or(args, "mean", false),
               !zdict_get_bool_or(args, "no_coalesce", false));
}

void hmp_set_link(Monitor* mon, const ZDict* args) {
    LocalError err;
    zmp_set_link(zdict_get_string(args, "name"), zdict_get_bool(args, "up"), err.out());
    hmp_report_error(mon, err.release());
}

void hmp_announce_self(Monitor* mon, const ZDict* args) {
    // The migration's announcement timing, with the cards and the timer's name given here.
    const MigrationParameters& current = migrate_get_current()->parameters;
    AnnounceParameters params{
        .initial = static_cast<int64_t>(current.announce_initial.value_or(50)),
        .max = static_cast<int64_t>(current.announce_max.value_or(550)),
        .rounds = static_cast<int64_t>(current.announce_rounds.value_or(5)),
        .step = static_cast<int64_t>(current.announce_step.value_or(100)),
    };
    if (const char* interfaces = zdict_get_string_opt(args, "interfaces")) {
        params.interfaces = string_split(interfaces, ',');
    }
    if (const char* id = zdict_get_string_opt(args, "id")) {
        params.id = id;
    }
    LocalError err;
    zmp_announce_self(params, err.out());
    hmp_report_error(mon, err.release());
}

void hmp_ringbuf_write(Monitor* mon, const ZDict* args) {
    LocalError err;
    zmp_ringbuf_write(zdict_get_string(args, "device"), zdict_get_string(args, "data"), std::nullopt, err.out());
    hmp_report_error(mon, err.release());
}

void hmp_ringbuf_read(Monitor* mon, const ZDict* args) {
    LocalError err;
    const std::string data = zmp_ringbuf_read(
        zdict_get_string(args, "device"), int64_t(uint32_t(zdict_get_integer(args, "size"))), std::nullopt, err.out());
    if (hmp_report_error(mon, err.release())) {
        return;
    }
    // Every byte taken out of the buffer is shown, a zero byte included.
    for (const char c : data) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\\') {
            monitor_print_fmt(mon, "\\\\");
        } else if ((byte < 32 && byte != '\t' && byte != '\n') || byte == 127) {
            monitor_print_fmt(mon, "\\u%04X", byte);
        } else {
            monitor_print_fmt(mon, "%c", byte);
        }
    }
    monitor_print_fmt(mon, "\n");
}

const HmpRegistration run_commands{
    {"quit", hmp_quit},
    {"stop", hmp_stop},
    {"cont", hmp_cont},
    {"system_reset", hmp_system_reset},
    {"system_powerdown", hmp_system_powerdown},
    {"system_wakeup", hmp_system_wakeup},
    {"exit_preconfig", hmp_exit_preconfig},
    {"nmi", hmp_nmi},
    {"cpu", hmp_cpu},
    {"memsave", hmp_memsave},
    {"pmemsave", hmp_pmemsave},
    {"balloon", hmp_balloon},
    {"sync-profile", hmp_sync_profile},
    {"info sync-profile", hmp_info_sync_profile},
    {"set_link", hmp_set_link},
    {"ringbuf_write", hmp_ringbuf_write, hmp_complete_ringbuf_device},
    {"ringbuf_read", hmp_ringbuf_read, hmp_complete_ringbuf_device},
    {"announce_self", hmp_announce_self},
};

}  // namespace
}  // namespace zova
