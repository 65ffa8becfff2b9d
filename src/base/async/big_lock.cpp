// The big lock.

#include "base/async/big_lock.h"

#include <cassert>

#include "base/async/aio_internal.h"
#include "base/async/mutex.h"
#include "base/async/rcu.h"
#include "base/async/rcu_internal.h"

namespace zova {
namespace {

constinit ZovaMutex global_lock;
constinit thread_local bool holds_global_lock = false;

}  // namespace

bool zova_mutex_iothread_locked() { return holds_global_lock; }

void zova_mutex_lock_iothread_impl(const char* file, int line) {
    assert(!zova_mutex_iothread_locked());
    const bool reading = get_ptr_rcu_reader()->depth != 0;
    if (reading) {
        rcu_awaiting_big_lock(true);
    }
    zova_bql_lock_hook.load(std::memory_order_relaxed)(&global_lock, file, line);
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
