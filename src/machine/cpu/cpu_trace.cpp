// Per-vCPU trace events.

#include "machine/cpu/cpu_trace.h"

#include "base/trace/control.h"
#include "machine/cpu/cpu_list.h"
#include "machine/cpu/cpu_work.h"
#include "machine/cpu/engine_hooks.h"

namespace zova {
namespace {

TraceEvent guest_cpu_enter{"guest_cpu_enter", TraceEventKind::PerVcpu};
TraceEvent guest_cpu_exit{"guest_cpu_exit", TraceEventKind::PerVcpu};
TraceEvent guest_cpu_reset{"guest_cpu_reset", TraceEventKind::PerVcpu};
// A full-system guest makes no system call that we see, so these two are known but never fire.
TraceEvent guest_user_syscall{"guest_user_syscall", TraceEventKind::PerVcpu};
TraceEvent guest_user_syscall_ret{"guest_user_syscall_ret", TraceEventKind::PerVcpu};

void fire(const TraceEvent& event, CPU* cpu) {
    if (cpu->trace_state.has(event)) {
        trace_print("%s cpu=%p \n", event.name, static_cast<void*>(cpu));
    }
}

void take_over_pending_state(CPU* cpu) {
    cpu->trace_state.current = cpu->trace_state.pending.load();
    engine_hooks.trace_state_changed(cpu);
}

/// Returns whether that changed anything.
bool set_pending(CPU* cpu, TraceEvent* event, bool on) {
    assert(event->traceable && event->is_vcpu());
    const uint32_t bit = 1u << event->vcpu_id;
    if (bool(cpu->trace_state.pending & bit) == on) {
        return false;
    }
    cpu->trace_state.pending ^= bit;
    event->dstate += on ? 1 : -1;
    return true;
}

bool set_on_all_vcpus(TraceEvent* event, bool on) {
    for (CPU* cpu : all_cpus()) {
        trace_event_set_vcpu_state_dynamic(cpu, event, on);
    }
    return first_cpu() != nullptr;
}

const bool hook_installed = (trace_set_on_all_vcpus_hook = set_on_all_vcpus, true);

}  // namespace

void trace_event_set_vcpu_state_dynamic(CPU* cpu, TraceEvent* event, bool on) {
    if (!set_pending(cpu, event, on)) {
        return;
    }
    if (cpu->thread_created) {
        async_run_on_cpu(cpu, take_over_pending_state);
    } else {
        take_over_pending_state(cpu);
    }
}

void trace_init_vcpu(CPU* cpu) {
    const bool only_cpu = first_cpu() == cpu && !next_cpu(cpu);
    for (TraceEvent* event : trace_events()) {
        if (event->is_vcpu() && event->enabled()) {
            if (only_cpu) {
                event->dstate = 0;  // So far it stood for the vCPUs to come; from now on it counts them.
            }
            set_pending(cpu, event, true);
        }
    }
    // The CPU has no translated code yet.
    cpu->trace_state.current = cpu->trace_state.pending.load();
    fire(guest_cpu_enter, cpu);
}

void trace_vcpu_teardown(CPU* cpu) {
    fire(guest_cpu_exit, cpu);
    for (TraceEvent* event : trace_events()) {
        if (event->is_vcpu()) {
            set_pending(cpu, event, false);
        }
    }
    cpu->trace_state.current = 0;
}

void trace_guest_cpu_reset(CPU* cpu) { fire(guest_cpu_reset, cpu); }

}  // namespace zova
