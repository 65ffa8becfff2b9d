// Managing vCPU threads: creating, kicking, pausing and resuming them, and what they call to wait.
// Unless a function says otherwise, its caller holds the global lock.

#pragma once

#include <string>

namespace zova {

struct CPU;

/// Called once at start-up, on the main thread.
void vcpu_layer_init();

/// Gives a CPU that is being realized its thread, and waits until that runs. The vCPU starts out stopped.
void zova_init_vcpu(CPU* cpu);
/// Ends the vCPU's thread and waits for it.
void vcpu_remove_sync(CPU* cpu);

/// Whether the calling thread is the vCPU's. These need no lock.
bool zova_cpu_is_self(const CPU* cpu);
bool in_vcpu_thread();

/// Wakes the vCPU or makes it leave guest code, so that it looks at its requests. These need no lock.
void vcpu_kick(CPU* cpu);
void zova_cpu_kick_self();
/// Wakes the vCPU's thread where it sleeps idle, and nothing more: what a caller that holds the global lock set
/// before, the thread finds when it wakes.
void vcpu_wake(CPU* cpu);

/// Returns once every vCPU has stopped, having let go of the global lock meanwhile.
void vcpus_pause_all();
/// Does nothing unless the machine is running.
void vcpus_resume_all();
void vcpu_resume(CPU* cpu);
/// Asks the calling thread's vCPU, if there is one, to stop.
void vcpu_stop_current();

bool vcpu_is_stopped(const CPU* cpu);
bool cpu_may_run(const CPU* cpu);
bool vcpu_thread_idle(CPU* cpu);
bool all_vcpus_idle();

// For the accelerators' vCPU threads.

/// Starts `body` on a new thread that is this vCPU's alone.
void vcpu_thread_create(CPU* cpu, const std::string& name, void (*body)(CPU*));
/// Makes the calling thread ready to run the vCPU, and lets zova_init_vcpu() go on.
void vcpu_thread_signal_created(CPU* cpu);
void vcpu_thread_signal_destroyed(CPU* cpu);
/// Sleeps while the vCPU is idle, then serves its requests.
void vcpu_wait_io_event(CPU* cpu);
/// Sleeps until the vCPU is kicked, unless work was queued for it after the caller found its thread idle: work that
/// a thread without the global lock queues meanwhile is either seen here or wakes the sleep.
void vcpu_sleep(CPU* cpu);
/// The same for the thread that runs every vCPU in turn, on the halt condition that they share with `first`: work
/// queued for any of them counts.
void vcpu_sleep_all(CPU* first);
/// What runs on a vCPU's thread between its finding itself idle and its sleep: nothing, except in tests.
struct VcpuSleepHooks {
    void (*before_sleep)(CPU* cpu) = [](CPU*) {};
};
extern VcpuSleepHooks vcpu_sleep_hooks;
/// Honours a stop request and runs the queued work.
void vcpu_process_io_events(CPU* cpu);
/// Stops the machine for the debugger after EXCP_DEBUG.
void cpu_guest_debug_stop(CPU* cpu);
/// A `create_vcpu_thread` for accelerators that execute no guest code.
void dummy_start_vcpu_thread(CPU* cpu);

// Exchanging register state with an accelerator that keeps its own copy: for one CPU, and for all.
void cpu_sync_state(CPU* cpu);
void cpu_sync_post_reset(CPU* cpu);
void cpu_sync_post_init(CPU* cpu);
void cpu_sync_pre_loadvm(CPU* cpu);
void cpus_sync_state();
void cpus_sync_post_reset();
void cpus_sync_post_init();
void cpus_sync_pre_loadvm();
bool cpus_resettable();

/// Prints the message and every CPU's registers, and aborts. Never for something that a guest can cause.
[[noreturn, gnu::format(printf, 1, 2)]] void hardware_error(const char* format, ...);

}  // namespace zova
