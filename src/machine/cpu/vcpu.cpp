// vCPU management: the handshakes by which threads are created, kicked, stopped and resumed.

#include "machine/cpu/vcpu.h"

#include <sys/prctl.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstring>

#include "base/async/big_lock.h"
#include "base/async/lock_guard.h"
#include "base/async/loop_hooks.h"
#include "base/async/mutex.h"
#include "base/async/rcu.h"
#include "base/async/thread.h"
#include "base/async/timer.h"
#include "base/util/format.h"
#include "base/util/process.h"
#include "base/util/random.h"
#include "machine/board/machine.h"
#include "machine/cpu/accel.h"
#include "machine/cpu/cpu_list.h"
#include "machine/cpu/cpu_work.h"
#include "machine/cpu/engine_hooks.h"
#include "machine/runstate/runstate.h"

namespace zova {
namespace {

/// Interrupts a vCPU thread whose accelerator has no way of its own.
constexpr int SIG_KICK = SIGUSR1;

constinit ZovaCond cpu_created_cond;
constinit ZovaCond cpu_pause_cond;

/// Sleeps on the halt condition of the thread that runs `cpu` until a kick, unless `queued` finds work. A kick
/// broadcasts under `halt_mutex`, which is held here from that last look until the wait has begun; a kicker with the
/// global lock finds it held from the caller's check until then.
void sleep_unless(CPU* cpu, bool (*queued)(CPU*)) {
    vcpu_sleep_hooks.before_sleep(cpu);
    cpu->halt_mutex->lock();
    if (queued(cpu)) {
        cpu->halt_mutex->unlock();
        return;
    }
    // A waker that takes the global lock now blocks in vcpu_wake() on `halt_mutex` until the wait
    // below releases it, so its broadcast isn't lost.
    zova_mutex_unlock_iothread();
    zova_cond_wait(cpu->halt_cv, cpu->halt_mutex);
    // Dropped before the global lock is retaken. Callers of vcpu_wake() may hold the global lock
    // while they take `halt_mutex`, so taking the two in the opposite order here could deadlock.
    cpu->halt_mutex->unlock();
    zova_mutex_lock_iothread();
}

sigset_t signal_set_of(int signal) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    return set;
}

/// No accelerator can hand a memory error to the guest, so every SIGBUS ends the process.
void sigbus_reraise(int) {
    // SIGBUS is blocked while its handler runs, so raise() leaves it pending. Unblocking then
    // delivers it with the default action, which kills the process; the lines after that run only
    // if this failed.
    signal(SIGBUS, SIG_DFL);
    raise(SIGBUS);
    const sigset_t set = signal_set_of(SIGBUS);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    perror("Failed to re-raise SIGBUS!");
    abort();
}

void cpus_kick_thread(CPU* cpu) {
    // The flag stays set until the thread reaches vcpu_process_io_events(), so of three kicks
    // before that point the first sends a signal and the other two return here.
    if (cpu->kick_pending.exchange(true)) {
        return;
    }
    const int error = pthread_kill(cpu->thread->host, SIG_KICK);
    if (error && error != ESRCH) {
        fprintf(stderr, "zova:%s: %s", __func__, strerror(error));
        exit(1);
    }
}

// Runs on the vCPU's own thread and turns its stop request into `stopped`, then wakes
// vcpus_pause_all(), which waits for that.
void zova_cpu_stop(CPU* cpu, bool leave_guest_code) {
    assert(zova_cpu_is_self(cpu));
    cpu->stop_request = false;
    cpu->stopped = true;
    if (leave_guest_code) {
        cpu_exit(cpu);
    }
    zova_cond_broadcast(&cpu_pause_cond);
}

bool all_vcpus_stopped() {
    for (const CPU* cpu : all_cpus()) {
        if (!cpu->stopped) {
            return false;
        }
    }
    return true;
}

void wait_for_kick_signal() {
    BigUnlockGuard unlocked;
    const sigset_t set = signal_set_of(SIG_KICK);
    int signal;
    do {
        errno = sigwait(&set, &signal);
    } while (errno == EAGAIN || errno == EINTR);
    if (errno) {
        perror("sigwait");
        exit(1);
    }
}

// Waits for a kick signal without the global lock, then serves requests with it. On removal,
// vcpu_remove_sync() sets both request flags and kicks: the stop request keeps the thread from
// sleeping again, the requests are served once more, and the loop ends.
void dummy_cpu_thread_fn(CPU* cpu) {
    RcuThreadGuard registered;
    BigLockGuard locked;
    vcpu_thread_signal_created(cpu);
    do {
        wait_for_kick_signal();
        vcpu_wait_io_event(cpu);
    } while (!cpu->unplug_request);
}

using SyncHook = void (*AccelOpsClass::*)(CPU*);

void sync_one(SyncHook which, CPU* cpu) {
    if (const auto synchronize = cpus_get_accel()->*which) {
        synchronize(cpu);
    }
}

void sync_all(SyncHook which) {
    for (CPU* cpu : all_cpus()) {
        sync_one(which, cpu);
    }
}

}  // namespace

void vcpu_layer_init() {
    struct sigaction action = {};
    action.sa_flags = SA_SIGINFO;
    action.sa_sigaction = [](int signal, siginfo_t*, void*) { sigbus_reraise(signal); };
    sigaction(SIGBUS, &action, nullptr);
    prctl(PR_MCE_KILL, PR_MCE_KILL_SET, PR_MCE_KILL_EARLY, 0, 0);
}

// `stopped` and the seed are set before the thread exists, because they are for it to read: the
// first keeps it idle until vcpu_resume(), the second is used in vcpu_thread_signal_created().
void zova_init_vcpu(CPU* cpu) {
    cpu->nr_cores = current_machine->smp.cores;
    cpu->nr_threads = current_machine->smp.threads;
    cpu->stopped = true;
    cpu->random_seed = zova_guest_random_thread_seed_draw();
    if (!cpu->as) {
        cpu->num_ases = 1;
        cpu_address_space_init(cpu, 0, "cpu-memory", cpu->memory);
    }
    cpus_get_accel()->create_vcpu_thread(cpu);
    // Rechecks the flag because the condition is shared: it also fires for other vCPUs and from
    // vcpu_thread_signal_destroyed().
    while (!cpu->thread_created) {
        iothread_cond_wait(&cpu_created_cond);
    }
}

void vcpu_thread_create(CPU* cpu, const std::string& name, void (*body)(CPU*)) {
    cpu->thread = new ZovaThread;
    cpu->halt_cv = new ZovaCond;
    cpu->halt_mutex = new ZovaMutex;
    zova_thread_create(cpu->thread, name, {body, cpu}, ZOVA_THREAD_JOINABLE);
}

void dummy_start_vcpu_thread(CPU* cpu) {
    vcpu_thread_create(cpu, string_printf("CPU %d/DUMMY", cpu->cpu_index), dummy_cpu_thread_fn);
}

void vcpu_thread_signal_created(CPU* cpu) {
    cpu->thread_id = zova_current_tid();
    cpu->can_do_io = 1;
    set_current_cpu(cpu);
    zova_guest_random_seed_thread_part2(cpu->random_seed);
    // Comes after the thread id, the current CPU and the seed, so that zova_init_vcpu() returns
    // with the thread fully set up.
    cpu->thread_created = true;
    zova_cond_signal(&cpu_created_cond);
}

void vcpu_thread_signal_destroyed(CPU* cpu) {
    cpu->thread_created = false;
    zova_cond_signal(&cpu_created_cond);
}

void vcpu_remove_sync(CPU* cpu) {
    cpu->stop_request = true;
    cpu->unplug_request = true;
    vcpu_kick(cpu);
    // The thread needs the global lock to get out of its loop, so joining it with the lock held
    // would deadlock.
    BigUnlockGuard unlocked;
    zova_thread_join(cpu->thread);
}

bool zova_cpu_is_self(const CPU* cpu) { return cpu->thread && zova_thread_is_current(cpu->thread); }

bool in_vcpu_thread() { return current_cpu() && zova_cpu_is_self(current_cpu()); }

void vcpu_wake(CPU* cpu) {
    if (cpu->thread) {
        LockGuard locked(*cpu->halt_mutex);
        zova_cond_broadcast(cpu->halt_cv);
    }
}

void vcpu_kick(CPU* cpu) {
    if (!cpu->thread) {
        return;  // It will look at its requests when it starts.
    }
    // The thread may be asleep on its halt condition or busy elsewhere: the broadcast deals with
    // the first, the accelerator's own kick or SIG_KICK with the second.
    vcpu_wake(cpu);
    const auto kick = cpus_get_accel()->kick_vcpu_thread;
    (kick ? kick : cpus_kick_thread)(cpu);
}

void zova_cpu_kick_self() {
    assert(current_cpu());
    vcpu_kick(current_cpu());
}

void cpu_raise_interrupt(CPU* cpu, uint32_t mask) {
    if (const auto handle = cpus_get_accel()->handle_interrupt) {
        return handle(cpu, mask);
    }
    cpu->interrupt_request |= mask;
    if (!zova_cpu_is_self(cpu)) {
        vcpu_kick(cpu);
    }
}

bool vcpu_is_stopped(const CPU* cpu) { return cpu->stopped || !runstate_running(); }

bool cpu_may_run(const CPU* cpu) { return !cpu->stop_request && !vcpu_is_stopped(cpu); }

// Requests and queued work come first, so even a stopped vCPU gets up for them: with `stopped`
// true and one item queued this returns false, and true again once the queue is empty. A vCPU that
// isn't stopped is idle only when halted without work, and the accelerator may still object
// through `cpu_thread_is_idle`.
bool vcpu_thread_idle(CPU* cpu) {
    if (cpu->stop_request || !cpu_work_list_empty(cpu)) {
        return false;
    }
    if (vcpu_is_stopped(cpu)) {
        return true;
    }
    if (!cpu->halted || cpu_has_work(cpu)) {
        return false;
    }
    const auto is_idle = cpus_get_accel()->cpu_thread_is_idle;
    return !is_idle || is_idle(cpu);
}

bool all_vcpus_idle() {
    for (CPU* cpu : all_cpus()) {
        if (!vcpu_thread_idle(cpu)) {
            return false;
        }
    }
    return true;
}

void vcpu_process_io_events(CPU* cpu) {
    // Cleared before the requests are read, so a kick that comes later sends a new signal. Cleared
    // at the end, the flag could swallow a kick whose request had just been missed.
    cpu->kick_pending = false;
    if (cpu->stop_request) {
        zova_cpu_stop(cpu, false);
    }
    process_queued_cpu_work(cpu);
}

void vcpu_wait_io_event(CPU* cpu) {
    // The engine hooks bracket the whole idle period, however many wake-ups it contains. The inner
    // loop goes back to sleep after a wake-up that brought nothing to do.
    if (vcpu_thread_idle(cpu)) {
        engine_hooks.idle(cpu);
        while (vcpu_thread_idle(cpu)) {
            vcpu_sleep(cpu);
        }
        engine_hooks.resume(cpu);
    }
    vcpu_process_io_events(cpu);
}

VcpuSleepHooks vcpu_sleep_hooks;

void vcpu_sleep(CPU* cpu) {
    sleep_unless(cpu, [](CPU* self) { return !cpu_work_list_empty(self); });
}

void vcpu_sleep_all(CPU* first) {
    sleep_unless(first, [](CPU*) {
        for (CPU* cpu : all_cpus()) {
            if (!cpu_work_list_empty(cpu)) {
                return true;
            }
        }
        return false;
    });
}

void cpu_guest_debug_stop(CPU* cpu) {
    if (!replay_cpu_hooks.running_debug()) {
        debugger_hooks.select_stop_cpu(cpu);
        zova_system_debug_request();
        cpu->stopped = true;
    } else if (cpu->singlestep_flags) {
        cpu_single_step(cpu, 0);
    } else {
        // Replay is looking for the last breakpoint before some point: note this one and step over it.
        replay_cpu_hooks.breakpoint();
        cpu_single_step(cpu, SSTEP_ENABLE);
    }
}

void vcpus_pause_all() {
    zova_clock_enable(ZovaClockType::Virtual, false);
    for (CPU* cpu : all_cpus()) {
        if (zova_cpu_is_self(cpu)) {
            zova_cpu_stop(cpu, true);
        } else {
            cpu->stop_request = true;
            vcpu_kick(cpu);
        }
    }

    // The vCPUs may need the replay mutex on their way to a stop.
    replay_loop_hooks.mutex_unlock();
    while (!all_vcpus_stopped()) {
        iothread_cond_wait(&cpu_pause_cond);
        for (CPU* cpu : all_cpus()) {
            vcpu_kick(cpu);
        }
    }
    // Takes the replay mutex with the global lock released, and gets the global lock back when the
    // guard ends. Waiting for the mutex with the lock held could deadlock with a thread that has
    // the mutex and wants the lock.
    BigUnlockGuard unlocked;
    replay_loop_hooks.mutex_lock();
}

void vcpu_resume(CPU* cpu) {
    // Also cancels a stop that the vCPU hasn't honoured yet. Both flags change before the kick, so
    // that the woken thread finds them cleared.
    cpu->stop_request = false;
    cpu->stopped = false;
    vcpu_kick(cpu);
}

void vcpus_resume_all() {
    if (runstate_running()) {
        zova_clock_enable(ZovaClockType::Virtual, true);
        for (CPU* cpu : all_cpus()) {
            vcpu_resume(cpu);
        }
    }
}

// Only leaves a request: `stopped` is set later, when the thread gets to vcpu_process_io_events().
void vcpu_stop_current() {
    if (CPU* cpu = current_cpu()) {
        cpu->stop_request = true;
        cpu_exit(cpu);
    }
}

void cpu_sync_state(CPU* cpu) { sync_one(&AccelOpsClass::synchronize_state, cpu); }
void cpu_sync_post_reset(CPU* cpu) { sync_one(&AccelOpsClass::synchronize_post_reset, cpu); }
void cpu_sync_post_init(CPU* cpu) { sync_one(&AccelOpsClass::synchronize_post_init, cpu); }
void cpu_sync_pre_loadvm(CPU* cpu) { sync_one(&AccelOpsClass::synchronize_pre_loadvm, cpu); }
void cpus_sync_state() { sync_all(&AccelOpsClass::synchronize_state); }
void cpus_sync_post_reset() { sync_all(&AccelOpsClass::synchronize_post_reset); }
void cpus_sync_post_init() { sync_all(&AccelOpsClass::synchronize_post_init); }
void cpus_sync_pre_loadvm() { sync_all(&AccelOpsClass::synchronize_pre_loadvm); }

// An accelerator without the hook counts as resettable.
bool cpus_resettable() {
    const auto resettable = cpus_get_accel()->cpus_are_resettable;
    return !resettable || resettable();
}

void hardware_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    fprintf(stderr, "zova: hardware error: %s\n", string_vprintf(format, args).c_str());
    va_end(args);
    for (CPU* cpu : all_cpus()) {
        fprintf(stderr, "CPU #%d:\n", cpu->cpu_index);
        cpu_dump_state(cpu, stderr, CPU_DUMP_FPU);
    }
    abort();
}

}  // namespace zova
