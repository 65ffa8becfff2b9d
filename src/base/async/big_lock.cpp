// The big lock.

#include "base/async/big_lock.h"

#include <sched.h>

#include <cassert>

#include "base/async/aio_internal.h"
#include "base/async/clock.h"
#include "base/async/mutex.h"
#include "base/async/rcu.h"
#include "base/async/rcu_internal.h"
#include "base/async/spin_lock.h"

namespace zova {
namespace {

constinit ZovaMutex global_lock;
constinit thread_local bool holds_global_lock = false;

/// How long a thread that finds the lock held tries again for it before it sleeps. Its holders keep it for a few
/// microseconds at a time (a device register, an interrupt's entry, a timer's expiry), less than a sleeping waiter
/// takes to be woken and run: vCPUs that take their timer interrupts together would otherwise each sleep on it.
constexpr int64_t LOCK_SPIN_NS = 20'000;

/// A thread that may run on one host CPU alone would only keep the holder from running.
bool spinning_can_help() {
    cpu_set_t cpus;
    return sched_getaffinity(0, sizeof cpus, &cpus) != 0 || CPU_COUNT(&cpus) > 1;
}

/// Takes the lock if it is free, or is let go of within LOCK_SPIN_NS.
bool take_without_sleeping(const char* file, int line) {
    if (global_lock.try_lock(file, line)) {
        return true;
    }
    if (!spinning_can_help()) {
        return false;
    }
    const int64_t deadline = host_monotonic_ns() + LOCK_SPIN_NS;
    do {
        for (int i = 0; i < 8; i++) {
            cpu_relax();
        }
        if (global_lock.try_lock(file, line)) {
            return true;
        }
    } while (host_monotonic_ns() < deadline);
    return false;
}

}  // namespace

bool zova_mutex_iothread_locked() { return holds_global_lock; }

void zova_mutex_lock_iothread_impl(const char* file, int line) {
    assert(!zova_mutex_iothread_locked());
    const bool reading = get_ptr_rcu_reader()->depth != 0;
    if (reading) {
        rcu_awaiting_big_lock(true);
    }
    // The lock profiler times the waits themselves.
    const auto lock = zova_bql_lock_hook.load(std::memory_order_relaxed);
    if (lock != zova_mutex_lock_impl || !take_without_sleeping(file, line)) {
        lock(&global_lock, file, line);
    }
    if (reading) {
        rcu_awaiting_big_lock(false);
    }
    holds_global_lock = true;
}

void zova_mutex_unlock_iothread() {
    assert(zova_mutex_iothread_locked());
    holds_global_lock = false;
    global_lock.unlock();
    aio_context_pass_on_wakeup();
}

// A wait lets go of the lock too.
void iothread_cond_wait(ZovaCond* cond, const char* file, int line) {
    aio_context_pass_on_wakeup();
    zova_cond_wait(cond, &global_lock, file, line);
}

void iothread_cond_timedwait(ZovaCond* cond, int ms, const char* file, int line) {
    aio_context_pass_on_wakeup();
    zova_cond_timedwait(cond, &global_lock, ms, file, line);
}

}  // namespace zova
