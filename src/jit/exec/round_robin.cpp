// Round-robin mode: one host thread runs all vCPUs in turn. Only this mode can count instructions.

#include <algorithm>

#include "base/async/big_lock.h"
#include "base/async/loop_hooks.h"
#include "base/async/main_loop.h"
#include "base/async/rcu.h"
#include "base/async/timer.h"
#include "base/util/never_destroyed.h"
#include "jit/exec/cpu_loop.h"
#include "jit/exec/region_former.h"
#include "jit/exec/vcpu_threads.h"
#include "jit/tcg/context.h"
#include "machine/cpu/cpu_list.h"
#include "machine/cpu/cpu_work.h"
#include "machine/cpu/engine_hooks.h"
#include "machine/cpu/icount.h"
#include "machine/cpu/vcpu.h"
#include "machine/runstate/runstate.h"

namespace zova {
namespace {

using enum ZovaClockType;

/// How long one vCPU may keep the thread, in virtual time.
constexpr int64_t KICK_PERIOD_NS = 100 * SCALE_MS;

constinit NeverDestroyed<Timer> kick_timer;
/// Null between turns.
constinit std::atomic<CPU*> rr_current_cpu;

void rr_kick_current() {
    CPU* cpu;
    do {
        cpu = rr_current_cpu;
        if (cpu) {
            cpu_exit(cpu);
        }
    } while (cpu != rr_current_cpu);
}

void arm_kick_timer() { timer_arm(kick_timer.get(), zova_clock_now_ns(Virtual) + KICK_PERIOD_NS); }

void start_kick_timer() {
    if (!kick_timer->list && next_cpu(first_cpu())) {
        timer_setup(kick_timer.get(), Virtual, SCALE_NS, [] {
            arm_kick_timer();
            rr_kick_current();
        });
    }
    if (kick_timer->list && !timer_pending(kick_timer.get())) {
        arm_kick_timer();
    }
}

// ---- Instruction budgets ----

void run_virtual_timers() {
    zova_clock_notify(Virtual);
    zova_clock_run_expired(Virtual);
}

void icount_handle_deadline() {
    assert(in_vcpu_thread());
    if (zova_clock_deadline_all_ns(Virtual, TIMER_ATTR_ALL) == 0) {
        run_virtual_timers();
    }
}

/// How many instructions may run before something else is due.
int64_t icount_get_limit() {
    if (replay_cpu_hooks.mode == REPLAY_MODE_PLAY) {
        return replay_cpu_hooks.get_instructions();
    }
    const int64_t deadline = aio_soonest_timeout(zova_clock_deadline_all_ns(Virtual, TIMER_ATTR_ALL),
                                                 zova_clock_deadline_all_ns(Realtime, TIMER_ATTR_ALL));
    return icount_round(aio_soonest_timeout(deadline, INT32_MAX));
}

/// Takes the replay mutex, which icount_process_data() releases.
void icount_prepare_for_run(CPU* cpu) {
    assert(cpu->icount_decr_ptr->low == 0);
    assert(cpu->icount_extra == 0);
    // The replay's budget takes the replay mutex by itself, so it is asked first.
    const int64_t limit = icount_get_limit();
    replay_loop_hooks.mutex_lock();
    cpu->icount_budget = limit;
    cpu->icount_decr_ptr->low = std::min<int64_t>(UINT16_MAX, cpu->icount_budget);
    cpu->icount_extra = cpu->icount_budget - cpu->icount_decr_ptr->low;
    if (cpu->icount_budget == 0) {
        BigLockGuard locked;
        run_virtual_timers();
    }
}

void icount_process_data(CPU* cpu) {
    icount_update(cpu);
    cpu->icount_decr_ptr->low = 0;
    cpu->icount_extra = 0;
    cpu->icount_budget = 0;
    replay_cpu_hooks.account_executed_instructions();
    replay_loop_hooks.mutex_unlock();
}

// ---- The thread ----

int run_slice(CPU* cpu) {
    BigUnlockGuard unlocked;
    if (icount_enabled()) {
        icount_prepare_for_run(cpu);
    }
    const int code = tcg_cpus_exec(cpu);
    if (icount_enabled()) {
        icount_process_data(cpu);
    }
    if (code == EXCP_ATOMIC) {
        cpu_exec_step_atomic(cpu);
    }
    return code;
}

void begin_round() {
    {
        BigUnlockGuard unlocked;  // The replay mutex comes first.
        replay_loop_hooks.mutex_lock();
    }
    if (icount_enabled()) {
        icount_account_warp_timer();
        icount_handle_deadline();
    }
    replay_loop_hooks.mutex_unlock();
}

/// Gives the vCPUs from `cpu` on a turn each, until one needs attention. Returns the one to go on with, or null.
CPU* run_turns(CPU* cpu) {
    for (; cpu && cpu_work_list_empty(cpu) && !cpu->exit_request; cpu = next_cpu(cpu)) {
        rr_current_cpu = cpu;
        set_current_cpu(cpu);
        zova_clock_enable(Virtual, !(cpu->singlestep_flags & SSTEP_NOTIMER));
        if (cpu_may_run(cpu)) {
            const int code = run_slice(cpu);
            if (code == EXCP_DEBUG) {
                cpu_guest_debug_stop(cpu);
            }
            if (code == EXCP_DEBUG || code == EXCP_ATOMIC) {
                break;
            }
        } else if (cpu->stop_request) {
            return cpu->unplug_request ? next_cpu(cpu) : cpu;
        }
    }
    return cpu;
}

void process_all_io_events() {
    for (CPU* cpu : all_cpus()) {
        set_current_cpu(cpu);
        vcpu_process_io_events(cpu);
    }
}

void rr_wait_io_event(CPU* first) {
    if (icount_enabled() && all_vcpus_idle()) {
        main_loop_wakeup();  // So that it starts the warp timer.
    }
    while (all_vcpus_idle()) {
        timer_cancel(kick_timer.get());
        vcpu_sleep_all(first);
    }
    start_kick_timer();
    process_all_io_events();
}

void release_unplugged_vcpu() {
    for (CPU* cpu : all_cpus()) {
        if (cpu->unplug_request && cpu->thread_created && !cpu_may_run(cpu)) {
            return vcpu_thread_signal_destroyed(cpu);
        }
    }
}

[[noreturn]] void rr_cpu_thread_fn(CPU* first) {
    rcu_register_thread();
    RcuForceNotifier force_rcu{.notify = rr_kick_current};
    rcu_add_force_notifier(&force_rcu);
    tcg_register_thread();
    const RegionSampler sampler;

    zova_mutex_lock_iothread();
    vcpu_thread_signal_created(first);
    // Work queued meanwhile for any vCPU, by a thread without the global lock too, runs before the machine starts.
    for (process_all_io_events(); first->stopped; process_all_io_events()) {
        vcpu_sleep_all(first);
    }
    start_kick_timer();

    for (CPU* cpu = nullptr;;) {
        begin_round();
        cpu = run_turns(cpu ? cpu : first_cpu());
        rr_current_cpu = nullptr;
        if (cpu) {
            cpu->exit_request = false;
        }
        {
            const RegionWaitClock waiting(runstate_running() && all_vcpus_idle());
            rr_wait_io_event(first);
        }
        release_unplugged_vcpu();
    }
}

}  // namespace

void rr_start_vcpu_thread(CPU* cpu) {
    static const CPU* owner;
    tcg_cpu_init_cflags(cpu, false);
    if (!owner) {
        owner = cpu;
        vcpu_thread_create(cpu, "ALL CPUs/TCG", rr_cpu_thread_fn);
        return;
    }
    cpu->thread = owner->thread;
    cpu->halt_cv = owner->halt_cv;
    cpu->halt_mutex = owner->halt_mutex;
    cpu->thread_id = owner->thread_id;
    cpu->can_do_io = 1;
    cpu->thread_created = true;
}

void rr_kick_vcpu_thread(CPU*) {
    for (CPU* cpu : all_cpus()) {
        cpu_exit(cpu);
    }
}

}  // namespace zova
