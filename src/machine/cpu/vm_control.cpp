// Stopping and starting the machine.

#include "machine/cpu/vm_control.h"

#include "base/trace/trace.h"
#include "machine/cpu/accel.h"
#include "machine/cpu/guest_clock.h"
#include "machine/cpu/vcpu.h"
#include "schema/run_state.h"

namespace zova {

// Moves the machine between running and stopped, changing the run state, guest ticks, vCPUs and
// listeners in a fixed order. A stop that vm_stop_to_state() gets on a vCPU thread is only posted;
// otherwise it is carried out at once and ends with the flush hook, even if the machine was
// stopped already. Starting first withdraws a posted request and resumes the vCPUs last.
int (*vm_stop_flush_hook)() = [] { return 0; };

namespace {

ZOVA_TRACE_EVENT(vm_stop_flush_all, "ret %d");

int flush_block_devices() {
    const int result = vm_stop_flush_hook();
    trace_vm_stop_flush_all(result);
    return result;
}

int vm_stop_now(RunState state, bool send_stop) {
    if (runstate_running()) {
        // Set before the pause, so that vcpu_is_stopped() holds for each vCPU from here on.
        runstate_set(state);
        guest_ticks_stop();
        vcpus_pause_all();
        vm_state_notify(false, state);
        if (send_stop) {
            zapi_event_emit_stop();
        }
    }
    return flush_block_devices();
}

}  // namespace

int vm_stop_to_state(RunState state) {
    if (!in_vcpu_thread()) {
        return vm_stop_now(state, true);
    }
    vmstop_request_prepare();
    vmstop_request(state);
    vcpu_stop_current();
    return 0;
}

int vm_stop_force_to_state(RunState state) {
    if (runstate_running()) {
        return vm_stop_to_state(state);
    }
    runstate_set(state);
    return flush_block_devices();
}

int vm_stop_for_shutdown() { return vm_stop_now(RUN_STATE_SHUTDOWN, false); }

bool vm_start_prepare(bool step_pending) {
    RunState requested;
    // Taking the request also withdraws it, so a stop posted just before the start doesn't take
    // effect after it.
    const bool stop_was_pending = vmstop_request_take(&requested);
    if (runstate_running()) {
        if (stop_was_pending) {
            // Clients may have had an event that promises a STOP.
            zapi_event_emit_stop();
            zapi_event_emit_resume();
        }
        return false;
    }

    if (const auto pre_resume = cpus_get_accel()->synchronize_pre_resume) {
        pre_resume(step_pending);
    }
    zapi_event_emit_resume();
    guest_ticks_start();
    // Has to precede the resume, which vcpus_resume_all() skips in other states.
    runstate_set(RUN_STATE_RUNNING);
    vm_state_notify(true, RUN_STATE_RUNNING);
    return true;
}

void vm_start_running() {
    vm_start_prepare(false);
    // Even if the machine was running: the vCPU that posted a stop request, now cancelled, has stopped itself.
    vcpus_resume_all();
}

}  // namespace zova
