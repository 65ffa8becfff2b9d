// Multi-threaded mode: every vCPU runs on a host thread of its own.

#include <atomic>

#include "base/async/big_lock.h"
#include "base/async/rcu.h"
#include "base/util/format.h"
#include "jit/exec/cpu_loop.h"
#include "jit/exec/region_former.h"
#include "jit/exec/vcpu_threads.h"
#include "jit/tcg/context.h"
#include "machine/board/machine.h"
#include "machine/cpu/cpu.h"
#include "machine/cpu/cpu_work.h"
#include "machine/cpu/icount.h"
#include "machine/cpu/vcpu.h"

namespace zova {
namespace {

int run_slice(CPU* cpu) {
    BigUnlockGuard unlocked;
    const int code = tcg_cpus_exec(cpu);
    if (code == EXCP_ATOMIC) {
        cpu_exec_step_atomic(cpu);
    }
    return code;
}

void mttcg_cpu_thread_fn(CPU* cpu) {
    assert(!icount_enabled());
    RcuThreadGuard registered;
    // A grace period asks again every few milliseconds for as long as the vCPU stays in guest code: one queued
    // item is enough. Only this thread runs the vCPU's items, so the flag lives as long as any of them can run.
    std::atomic<bool> asked{false};
    RcuForceNotifier force_rcu{.notify = [cpu, flag = &asked] {
        if (!flag->exchange(true)) {
            async_run_on_cpu(cpu, [flag](CPU*) { *flag = false; });
        }
    }};
    rcu_add_force_notifier(&force_rcu);
    tcg_register_thread();
    {
        const RegionSampler sampler;
        BigLockGuard locked;
        vcpu_thread_signal_created(cpu);
        do {
            cpu->exit_request = false;
            {
                const RegionWaitClock waiting(cpu->halted && !vcpu_is_stopped(cpu));
                vcpu_wait_io_event(cpu);
            }
            if (cpu_may_run(cpu) && run_slice(cpu) == EXCP_DEBUG) {
                cpu_guest_debug_stop(cpu);
            }
        } while (!cpu->unplug_request || cpu_may_run(cpu));
        vcpu_thread_signal_destroyed(cpu);
    }
    rcu_remove_force_notifier(&force_rcu);
}

}  // namespace

void mttcg_start_vcpu_thread(CPU* cpu) {
    tcg_cpu_init_cflags(cpu, current_machine->smp.max_cpus > 1);
    vcpu_thread_create(cpu, string_printf("CPU %d/TCG", cpu->cpu_index), mttcg_cpu_thread_fn);
}

}  // namespace zova
