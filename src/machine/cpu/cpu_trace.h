// Trace events that are switched on and off for each vCPU separately. The caller holds the global lock.

#pragma once

namespace zova {

struct CPU;
struct TraceEvent;

/// The vCPU takes the change over between two blocks.
void trace_event_set_vcpu_state_dynamic(CPU* cpu, TraceEvent* event, bool on);

/// For a CPU that is being realized: switches on the events that are on for all. And the reverse.
void trace_init_vcpu(CPU* cpu);
void trace_vcpu_teardown(CPU* cpu);

void trace_guest_cpu_reset(CPU* cpu);

}  // namespace zova
