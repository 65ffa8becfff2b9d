// Coroutine queues, mutexes, read/write locks and shared resources.

#include "base/async/co_lock.h"

#include "base/async/aio_context.h"
#include "base/async/coroutine_internal.h"
#include "base/async/spin_lock.h"
#include "base/trace/trace.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(zova_co_mutex_lock_uncontended, "mutex %p self %p");
ZOVA_TRACE_EVENT(zova_co_mutex_lock_entry, "mutex %p self %p");
ZOVA_TRACE_EVENT(zova_co_mutex_lock_return, "mutex %p self %p");
ZOVA_TRACE_EVENT(zova_co_mutex_unlock_entry, "mutex %p self %p");
ZOVA_TRACE_EVENT(zova_co_mutex_unlock_return, "mutex %p self %p");

constexpr int MAX_SPINS = 1000;

// A locker first counts itself in `locked` and then queues its record. An unlocker that finds it between the
// two does not wait: it leaves a ticket in `handoff`, and whoever clears the ticket wakes the next holder.

ZovaCoroutine* co_mutex_pop_waiter(ZovaCoMutex* mutex) {
    if (!mutex->pop_list) {
        mutex->pop_list = mutex->push_list.take_oldest_first();
    }
    const ZovaCoWaitRecord* waiter = mutex->push_list.pop(mutex->pop_list);
    return waiter ? waiter->co : nullptr;
}

void co_mutex_hand_to(ZovaCoMutex* mutex, ZovaCoroutine* co) {
    mutex->holder_ctx.store(zova_coroutine_get_aio_context(co), std::memory_order_relaxed);
    aio_co_resume(co);
}

/// Counts the caller in, and returns whether it was alone. A holder in another thread is often done sooner
/// than a sleep and a wake-up would take, so it is given a moment.
bool co_mutex_count_in(ZovaCoMutex* mutex, const AioContext* ctx) {
    for (int spins = 0; spins < MAX_SPINS; ++spins) {
        unsigned lockers = mutex->locked.load(std::memory_order_relaxed);
        if (lockers == 0 && mutex->locked.compare_exchange_strong(lockers, 1)) {
            return true;
        }
        if (lockers > 1 || mutex->holder_ctx.load(std::memory_order_relaxed) == ctx) {
            break;
        }
        cpu_relax();
    }
    return mutex->locked.fetch_add(1) == 0;
}

void zova_co_mutex_lock_slowpath(ZovaCoMutex* mutex, ZovaCoroutine* self, AioContext* ctx) {
    trace_zova_co_mutex_lock_entry(mutex, self);
    ZovaCoWaitRecord record{.co = self};
    mutex->push_list.push(&record);

    if (unsigned ticket = mutex->handoff.load(); ticket && mutex->handoff.compare_exchange_strong(ticket, 0)) {
        ZovaCoroutine* first = co_mutex_pop_waiter(mutex);
        if (first == self) {
            mutex->holder_ctx.store(ctx, std::memory_order_relaxed);
            return;
        }
        co_mutex_hand_to(mutex, first);
    }
    zova_coroutine_yield();
    trace_zova_co_mutex_lock_return(mutex, self);
}

void co_mutex_wake_next(ZovaCoMutex* mutex) {
    for (;;) {
        if (ZovaCoroutine* first = co_mutex_pop_waiter(mutex)) {
            co_mutex_hand_to(mutex, first);
            return;
        }
        if (++mutex->sequence == 0) {
            mutex->sequence = 1;
        }
        unsigned ticket = mutex->sequence;
        mutex->handoff.store(ticket);
        // A locker that has queued by now may have missed the ticket, so try to take it back.
        if (!mutex->push_list.peek() || !mutex->handoff.compare_exchange_strong(ticket, 0)) {
            return;
        }
    }
}

// The read/write lock's helpers are entered with its mutex held, and release it.

void co_rwlock_wake_next(ZovaCoRwlock* lock) {
    ZovaCoroutine* granted = nullptr;
    ZovaCoRwlock::Ticket* ticket = lock->tickets.front();
    if (ticket && (ticket->read ? lock->owners >= 0 : lock->owners == 0)) {
        lock->owners = ticket->read ? lock->owners + 1 : ZovaCoRwlock::WRITER;
        granted = ticket->co;
        lock->tickets.remove(ticket);
    }
    lock->mutex.unlock();
    if (granted) {
        aio_co_resume(granted);
    }
}

void co_rwlock_wait_in_line(ZovaCoRwlock* lock, bool read) {
    ZovaCoRwlock::Ticket ticket{.read = read, .co = zova_coroutine_self()};
    lock->tickets.push_back(&ticket);
    lock->mutex.unlock();
    zova_coroutine_yield();
}

}  // namespace

void zova_co_queue_wait(ZovaCoQueue* queue, ZovaLockable lock, CoQueuePlace place) {
    ZovaCoQueue::Waiter waiter{.co = zova_coroutine_self()};
    queue->waiters.insert_before(place == CoQueuePlace::Front ? queue->waiters.front() : nullptr, &waiter);
    // A waker in another thread only schedules us in this one, so it cannot enter us before we have yielded.
    lock.unlock();
    zova_coroutine_yield();
    assert(zova_in_coroutine());
    lock.lock();
}

bool zova_co_queue_wake_next(ZovaCoQueue* queue, ZovaLockable lock) {
    const ZovaCoQueue::Waiter* waiter = queue->waiters.pop_front();
    if (!waiter) {
        return false;
    }
    ZovaCoroutine* co = waiter->co;
    UnlockGuard unlocked(lock);
    aio_co_resume(co);
    return true;
}

void zova_co_queue_wake_all_locked(ZovaCoQueue* queue, ZovaLockable lock) {
    while (zova_co_queue_wake_next(queue, lock)) {
    }
}

void zova_co_mutex_lock(ZovaCoMutex* mutex) {
    AioContext* ctx = zova_get_current_aio_context();
    ZovaCoroutine* self = zova_coroutine_self();
    if (co_mutex_count_in(mutex, ctx)) {
        trace_zova_co_mutex_lock_uncontended(mutex, self);
        mutex->holder_ctx.store(ctx, std::memory_order_relaxed);
    } else {
        zova_co_mutex_lock_slowpath(mutex, self, ctx);
    }
    mutex->holder = self;
    ++self->locks_held;
}

void zova_co_mutex_unlock(ZovaCoMutex* mutex) {
    ZovaCoroutine* self = zova_coroutine_self();
    trace_zova_co_mutex_unlock_entry(mutex, self);
    assert(mutex->locked);
    assert(mutex->holder == self);
    assert(zova_in_coroutine());

    mutex->holder_ctx.store(nullptr, std::memory_order_relaxed);
    mutex->holder = nullptr;
    --self->locks_held;
    if (mutex->locked.fetch_sub(1) > 1) {
        co_mutex_wake_next(mutex);
        trace_zova_co_mutex_unlock_return(mutex, self);
    }
}

void zova_co_rwlock_rdlock(ZovaCoRwlock* lock) {
    lock->mutex.lock();
    if (lock->owners == 0 || (lock->owners > 0 && lock->tickets.empty())) {
        ++lock->owners;
        lock->mutex.unlock();
    } else {
        co_rwlock_wait_in_line(lock, true);
        // Each woken reader lets in the one behind it.
        lock->mutex.lock();
        assert(lock->owners >= 1);
        co_rwlock_wake_next(lock);
    }
    ++zova_coroutine_self()->locks_held;
}

void zova_co_rwlock_wrlock(ZovaCoRwlock* lock) {
    lock->mutex.lock();
    if (lock->owners == 0) {
        lock->owners = ZovaCoRwlock::WRITER;
        lock->mutex.unlock();
    } else {
        co_rwlock_wait_in_line(lock, false);
        assert(lock->owners == ZovaCoRwlock::WRITER);
    }
    ++zova_coroutine_self()->locks_held;
}

void zova_co_rwlock_unlock(ZovaCoRwlock* lock) {
    assert(zova_in_coroutine());
    --zova_coroutine_self()->locks_held;
    lock->mutex.lock();
    assert(lock->owners != 0);
    lock->owners = lock->owners > 0 ? lock->owners - 1 : 0;
    co_rwlock_wake_next(lock);
}

void zova_co_rwlock_downgrade(ZovaCoRwlock* lock) {
    lock->mutex.lock();
    assert(lock->owners == ZovaCoRwlock::WRITER);
    lock->owners = 1;
    co_rwlock_wake_next(lock);
}

void zova_co_rwlock_upgrade(ZovaCoRwlock* lock) {
    lock->mutex.lock();
    assert(lock->owners > 0);
    if (lock->owners == 1 && lock->tickets.empty()) {
        lock->owners = ZovaCoRwlock::WRITER;
        lock->mutex.unlock();
        return;
    }
    ZovaCoRwlock::Ticket ticket{.read = false, .co = zova_coroutine_self()};
    --lock->owners;
    lock->tickets.push_back(&ticket);
    co_rwlock_wake_next(lock);
    zova_coroutine_yield();
    assert(lock->owners == ZovaCoRwlock::WRITER);
}

void co_get_from_shres(SharedResource* resource, uint64_t amount) {
    assert(amount <= resource->total);
    LockGuard guard(resource->lock);
    while (resource->available < amount) {
        zova_co_queue_wait(&resource->queue, &resource->lock);
    }
    resource->available -= amount;
}

void co_put_to_shres(SharedResource* resource, uint64_t amount) {
    ZovaCoQueue woken;
    {
        LockGuard guard(resource->lock);
        assert(resource->total - resource->available >= amount);
        resource->available += amount;
        woken.waiters.splice_back(resource->queue.waiters);
    }
    zova_co_queue_wake_all(&woken);
}

}  // namespace zova
