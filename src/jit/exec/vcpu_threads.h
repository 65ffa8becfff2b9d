// The threads that run translated code: one for each vCPU, or one that runs them all in turn.

#pragma once

namespace zova {

struct CPU;

/// Whether each vCPU has a thread of its own. Fixed when the accelerator is initialised.
bool tcg_is_multithreaded();

void mttcg_start_vcpu_thread(CPU* cpu);

void rr_start_vcpu_thread(CPU* cpu);
void rr_kick_vcpu_thread(CPU* cpu);

// For both kinds.

void tcg_cpu_init_cflags(CPU* cpu, bool parallel);
/// cpu_exec() within the bracket that exclusive sections wait for.
int tcg_cpus_exec(CPU* cpu);

}  // namespace zova
