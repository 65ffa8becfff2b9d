// Requests to reset, shut down, suspend or stop the machine, and the main loop that carries them out.

#include <atomic>
#include <cstdlib>
#include <optional>

#include "base/async/main_loop.h"
#include "base/async/mutex.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/process.h"
#include "machine/board/machine.h"
#include "machine/cpu/vcpu.h"
#include "machine/cpu/vm_control.h"
#include "machine/device/reset.h"
#include "machine/runstate/actions.h"
#include "machine/runstate/hooks.h"
#include "machine/runstate/runstate.h"
#include "schema/run_state.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(zova_system_shutdown_request, "reason=%d");
ZOVA_TRACE_EVENT(zova_system_powerdown_request, "");
ZOVA_TRACE_EVENT(system_wakeup_request, "reason=%d");

constinit std::atomic<ShutdownCause> pending_reset = SHUTDOWN_CAUSE_NONE;
constinit std::atomic<ShutdownCause> pending_shutdown = SHUTDOWN_CAUSE_NONE;
constinit std::atomic<WakeupReason> pending_wakeup = WakeupReason::None;
constinit std::atomic<bool> pending_powerdown, pending_debug, pending_suspend;

constinit ZovaMutex pending_vmstop_lock;
constinit std::optional<RunState> pending_vmstop;

/// The termination signal that has not been reported yet, if not 0.
constinit std::atomic<int> kill_signal;
constinit std::atomic<pid_t> kill_pid;
/// Set by the first termination signal, and never cleared: from then on the process is ending.
constinit std::atomic<bool> termination_requested;

constexpr uint32_t wakeup_bit(WakeupReason reason) { return 1u << static_cast<int>(reason); }

uint32_t wakeup_enabled_mask = ~wakeup_bit(WakeupReason::None);
bool wakeup_supported;

constinit NotifierList exit_notifiers, shutdown_notifiers, powerdown_notifiers, suspend_notifiers, wakeup_notifiers;

const MachineClass* machine_class() { return current_machine ? MACHINE_GET_CLASS(current_machine) : nullptr; }

void handle_suspend() {
    if (!pending_suspend || !run_control_hooks.replay_suspend_checkpoint()) {
        return;
    }
    // The machine may have been stopped since the guest asked; the request then waits until it runs again.
    if (!runstate_can_change_to(RUN_STATE_SUSPENDED)) {
        return;
    }
    pending_suspend = false;
    vcpus_pause_all();
    notifier_list_fire(&suspend_notifiers);
    runstate_set(RUN_STATE_SUSPENDED);
    zapi_event_emit_suspend();
}

void report_termination_signal() {
    const int signal = kill_signal.exchange(0);
    const pid_t sender = kill_pid;
    if (signal == 0 || run_control_hooks.ztest_has_driver()) {
        return;
    }
    if (sender == 0) {
        // The terminal sent it.
        error_report_msg("terminating on signal %d", signal);
    } else {
        error_report_msg("terminating on signal %d from pid %d (%s)", signal, sender,
                         process_cmdline_of_pid(sender).value_or("<unknown process>").c_str());
    }
}

/// Returns the exit status if the program is to end.
std::optional<int> handle_shutdown() {
    ShutdownCause cause = pending_shutdown.exchange(SHUTDOWN_CAUSE_NONE);
    if (cause == SHUTDOWN_CAUSE_NONE) {
        return std::nullopt;
    }
    report_termination_signal();
    zapi_event_emit_shutdown(shutdown_caused_by_guest(cause), cause);
    notifier_list_fire(&shutdown_notifiers, &cause);
    if (on_shutdown == SHUTDOWN_ACTION_PAUSE) {
        vm_stop_to_state(RUN_STATE_SHUTDOWN);
        return std::nullopt;
    }
    return cause == SHUTDOWN_CAUSE_GUEST_PANIC && on_panic == PANIC_ACTION_EXIT_FAILURE ? EXIT_FAILURE : EXIT_SUCCESS;
}

void handle_reset() {
    // While the machine's state is being saved, it must stay as it is.
    if (pending_reset == SHUTDOWN_CAUSE_NONE || runstate_is(RUN_STATE_SAVE_VM) ||
        !run_control_hooks.replay_reset_checkpoint()) {
        return;
    }
    const ShutdownCause cause = pending_reset.exchange(SHUTDOWN_CAUSE_NONE);
    pending_suspend = false;
    vcpus_pause_all();
    system_reset_run(cause);
    vcpus_resume_all();
    // Only now, since pausing let go of the big lock.
    if (!runstate_running() && !runstate_is(RUN_STATE_INMIGRATE) && !runstate_is(RUN_STATE_FINISH_MIGRATE)) {
        runstate_set(RUN_STATE_PRELAUNCH);
    }
}

void handle_wakeup() {
    WakeupReason reason = pending_wakeup;
    if (reason == WakeupReason::None) {
        return;
    }
    vcpus_pause_all();
    if (const MachineClass* mc = machine_class(); mc && mc->wakeup) {
        mc->wakeup(current_machine);
    }
    notifier_list_fire(&wakeup_notifiers, &reason);
    pending_wakeup = WakeupReason::None;
    vcpus_resume_all();
    zapi_event_emit_wakeup();
}

std::optional<int> handle_requests() {
    if (pending_debug.exchange(false)) {
        vm_stop_to_state(RUN_STATE_DEBUG);
    }
    handle_suspend();
    if (const std::optional<int> status = handle_shutdown()) {
        return status;
    }
    handle_reset();
    handle_wakeup();
    if (pending_powerdown.exchange(false)) {
        zapi_event_emit_powerdown();
        notifier_list_fire(&powerdown_notifiers);
    }
    if (RunState state; vmstop_request_take(&state)) {
        vm_stop_to_state(state);
    }
    return std::nullopt;
}

}  // namespace

void zova_system_reset_request(ShutdownCause cause) {
    if (on_reboot == REBOOT_ACTION_SHUTDOWN && cause != SHUTDOWN_CAUSE_SUBSYSTEM_RESET) {
        pending_shutdown = cause;
    } else if (!cpus_resettable()) {
        error_report_msg("cpus are not resettable, terminating");
        pending_shutdown = cause;
    } else {
        pending_reset = cause;
    }
    vcpu_stop_current();
    main_loop_wakeup();
}

void zova_system_shutdown_request(ShutdownCause cause) {
    trace_zova_system_shutdown_request(cause);
    run_control_hooks.replay_shutdown_request(cause);
    pending_shutdown = cause;
    main_loop_wakeup();
}

void zova_system_powerdown_request() {
    trace_zova_system_powerdown_request();
    pending_powerdown = true;
    main_loop_wakeup();
}

void zova_system_suspend_request() {
    if (!runstate_is(RUN_STATE_SUSPENDED)) {
        pending_suspend = true;
        vcpu_stop_current();
        main_loop_wakeup();
    }
}

void zova_system_wakeup_request(WakeupReason reason, Error** errp) {
    trace_system_wakeup_request(reason);
    if (!runstate_is(RUN_STATE_SUSPENDED)) {
        error_set_msg(errp, "Unable to wake up: guest is not in suspended state");
    } else if (wakeup_enabled_mask & wakeup_bit(reason)) {
        runstate_set(RUN_STATE_RUNNING);
        pending_wakeup = reason;
        main_loop_wakeup();
    }
}

void zova_system_debug_request() {
    pending_debug = true;
    main_loop_wakeup();
}

bool zova_system_killed(int signal, pid_t sender) {
    if (termination_requested.exchange(true)) {
        return true;
    }
    kill_pid = sender;
    kill_signal = signal;
    on_shutdown = SHUTDOWN_ACTION_POWEROFF;
    pending_shutdown = SHUTDOWN_CAUSE_HOST_SIGNAL;
    main_loop_wakeup();
    return false;
}

void vmstop_request_prepare() { pending_vmstop_lock.lock(); }

void vmstop_request(RunState state) {
    pending_vmstop = state;
    pending_vmstop_lock.unlock();
    main_loop_wakeup();
}

bool vmstop_request_take(RunState* state) {
    LockGuard guard(pending_vmstop_lock);
    if (!pending_vmstop) {
        return false;
    }
    *state = *std::exchange(pending_vmstop, std::nullopt);
    return true;
}

ShutdownCause pending_reset_get() { return pending_reset; }

ShutdownCause pending_shutdown_get() { return pending_shutdown; }

void system_reset_run(ShutdownCause cause) {
    cpus_sync_state();
    if (const MachineClass* mc = machine_class(); mc && mc->reset) {
        mc->reset(current_machine, cause);
    } else {
        zova_devices_reset(cause);
    }
    if (cause != SHUTDOWN_CAUSE_NONE && cause != SHUTDOWN_CAUSE_SUBSYSTEM_RESET &&
        cause != SHUTDOWN_CAUSE_SNAPSHOT_LOAD) {
        zapi_event_emit_reset(shutdown_caused_by_guest(cause), cause);
    }
    cpus_sync_post_reset();
}

void wakeup_reason_set_enabled(WakeupReason reason, bool enabled) {
    wakeup_enabled_mask = (wakeup_enabled_mask & ~wakeup_bit(reason)) | (enabled ? wakeup_bit(reason) : 0);
}

void wakeup_suspend_support_enable() { wakeup_supported = true; }

bool wakeup_suspend_support_get() { return wakeup_supported; }

void suspend_notifier_add(Notifier* notifier) { notifier_list_insert(&suspend_notifiers, notifier); }

void wakeup_notifier_add(Notifier* notifier) { notifier_list_insert(&wakeup_notifiers, notifier); }

void powerdown_notifier_add(Notifier* notifier) { notifier_list_insert(&powerdown_notifiers, notifier); }

void shutdown_notifier_add(Notifier* notifier) { notifier_list_insert(&shutdown_notifiers, notifier); }

void exit_notifier_add(Notifier* notifier) { notifier_list_insert(&exit_notifiers, notifier); }

void exit_notifier_remove(Notifier* notifier) { notifier_unlink(notifier); }

void exit_notifiers_run() { notifier_list_fire(&exit_notifiers); }

bool zova_termination_requested() { return termination_requested; }

std::optional<int> main_loop_take_termination() {
    if (kill_signal == 0) {
        return std::nullopt;
    }
    // A request of any other cause that came first is taken with it: the process ends all the same.
    return handle_shutdown().value_or(EXIT_SUCCESS);
}

std::optional<int> main_loop_step(bool nonblocking) {
    if (const std::optional<int> status = handle_requests()) {
        return status;
    }
    main_loop_wait(nonblocking);
    return std::nullopt;
}

int main_loop_run() {
    for (;;) {
        if (const std::optional<int> status = main_loop_step(false)) {
            return *status;
        }
    }
}

}  // namespace zova
