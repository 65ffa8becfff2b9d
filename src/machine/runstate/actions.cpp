// Run-state actions and guest panics.

#include "machine/runstate/actions.h"

#include <cinttypes>

#include "base/options/command_line.h"
#include "base/options/opts.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/zapi/enum.h"
#include "base/zobject/zdict.h"
#include "machine/cpu/cpu.h"
#include "machine/cpu/vm_control.h"
#include "schema/run_state.h"

namespace zova {

RebootAction on_reboot = REBOOT_ACTION_RESET;
constinit std::atomic<ShutdownAction> on_shutdown = SHUTDOWN_ACTION_POWEROFF;
PanicAction on_panic = PANIC_ACTION_SHUTDOWN;
WatchdogAction on_watchdog = WATCHDOG_ACTION_RESET;

namespace {

constexpr ZovaOptDesc action_params[] = {{"shutdown"}, {"reboot"}, {"panic"}, {"watchdog"}};
constinit ZovaOptsGroup action_opts{.name = "action", .desc = action_params};

void add_action(const char* event, const char* action) {
    zova_opt_set_text(zova_opts_create(&action_opts, nullptr, false, &error_abort), event, action, &error_abort);
}

const CommandLineOption options[] = {
    {"action", &action_opts},
    {"no-reboot", [](const char*) { add_action("reboot", "shutdown"); }},
    {"no-shutdown", [](const char*) { add_action("shutdown", "pause"); }},
    {"watchdog-action", [](const char* action) { add_action("watchdog", action); }},
};

std::optional<GuestPanicInformation> copy_of(const GuestPanicInformation* info) {
    return info ? std::optional(*info) : std::nullopt;
}

void log_panic_details(const GuestPanicInformation& info) {
    if (const auto* hv = info.u.get_if<GuestPanicInformationHyperV>()) {
        log_guest_error("\nHV crash parameters: (%#lx %#lx %#lx %#lx %#lx)\n", hv->arg1, hv->arg2, hv->arg3, hv->arg4,
                        hv->arg5);
    } else if (const auto* s390 = info.u.get_if<GuestPanicInformationS390>()) {
        log_guest_error(" on cpu %d: %s\nPSW: 0x%016lx 0x%016lx\n", s390->core, zapi_enum_name(s390->reason),
                        s390->psw_mask, s390->psw_addr);
    }
}

GuestPanicAction panic_outcome() {
    if (on_panic == PANIC_ACTION_NONE) {
        return GUEST_PANIC_ACTION_RUN;
    }
    const bool pauses =
        on_panic == PANIC_ACTION_PAUSE || (on_panic == PANIC_ACTION_SHUTDOWN && on_shutdown == SHUTDOWN_ACTION_PAUSE);
    return pauses ? GUEST_PANIC_ACTION_PAUSE : GUEST_PANIC_ACTION_POWEROFF;
}

}  // namespace

void runstate_actions_configure() {
    const auto apply = [](ZovaOpts* opts, Error** errp) {
        Ref<ZObject> result;
        zmp_marshal_set_action(zova_opts_to_dict(opts).get(), &result, errp);
        return 0;
    };
    zova_opts_foreach(&action_opts, apply, &error_fatal);
}

void zmp_set_action(std::optional<RebootAction> reboot, std::optional<ShutdownAction> shutdown,
                    std::optional<PanicAction> panic, std::optional<WatchdogAction> watchdog, Error**) {
    on_reboot = reboot.value_or(on_reboot);
    on_panic = panic.value_or(on_panic);
    on_watchdog = watchdog.value_or(on_watchdog);
    if (shutdown) {
        on_shutdown = *shutdown;
    }
}

void zmp_watchdog_set_action(WatchdogAction action, Error**) { on_watchdog = action; }

void guest_panicked_handle(const GuestPanicInformation* info) {
    log_guest_error("Guest crashed");
    if (CPU* cpu = current_cpu()) {
        cpu->crash_occurred = true;
    }
    const GuestPanicAction outcome = panic_outcome();
    zapi_event_emit_guest_panicked(outcome, copy_of(info));
    if (outcome != GUEST_PANIC_ACTION_RUN) {
        vm_stop_to_state(RUN_STATE_GUEST_PANICKED);
    }
    if (outcome == GUEST_PANIC_ACTION_POWEROFF) {
        zova_system_shutdown_request(SHUTDOWN_CAUSE_GUEST_PANIC);
    }
    if (info) {
        log_panic_details(*info);
    }
}

void guest_crash_loaded(const GuestPanicInformation* info) {
    log_guest_error("Guest crash loaded");
    zapi_event_emit_guest_crashloaded(GUEST_PANIC_ACTION_RUN, copy_of(info));
}

void guest_cpu_locked_up(CPU* cpu, const char* reason) {
    log_guest_error("CPU %d: %s\n", cpu->cpu_index, reason);
    zapi_event_emit_cpu_lockup(cpu->cpu_index, reason);
}

}  // namespace zova
