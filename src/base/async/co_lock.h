// Queues and locks for coroutines, which wait by yielding and so never block their thread.
// Waiting and locking need a coroutine; waking does not.

#pragma once

#include <atomic>
#include <cstdint>

#include "base/async/atomic_stack.h"
#include "base/async/coroutine.h"
#include "base/async/mutex.h"
#include "base/util/intrusive_list.h"

namespace zova {

/// A lock of any kind that a wait drops meanwhile, or none: pass `&s->lock` or `nullptr`.
class ZovaLockable {
public:
    constexpr ZovaLockable(std::nullptr_t = nullptr) {}
    template <class Lock>
    ZovaLockable(Lock* lock) : set_held_([lock](bool held) { held ? lock->lock() : lock->unlock(); }) {}

    void lock() const { set_held(true); }
    void unlock() const { set_held(false); }

private:
    void set_held(bool held) const {
        if (set_held_) {
            set_held_(held);
        }
    }

    Callback<void(bool)> set_held_;
};

/// Waiting coroutines, first in first out. The user guards it, with the lock that is passed in.
struct ZovaCoQueue {
    struct Waiter {
        ZovaCoroutine* co;
        ListLink link;
    };
    IntrusiveList<Waiter, &Waiter::link> waiters;
};

enum class CoQueuePlace { Back, Front };

void zova_co_queue_wait(ZovaCoQueue* queue, ZovaLockable lock = nullptr, CoQueuePlace place = CoQueuePlace::Back);
/// Wakes the first waiter, with `lock` dropped, and returns whether there was one.
bool zova_co_queue_wake_next(ZovaCoQueue* queue, ZovaLockable lock);
void zova_co_queue_wake_all_locked(ZovaCoQueue* queue, ZovaLockable lock);
inline bool zova_co_queue_wake_one(ZovaCoQueue* queue) { return zova_co_queue_wake_next(queue, nullptr); }
inline void zova_co_queue_wake_all(ZovaCoQueue* queue) { zova_co_queue_wake_all_locked(queue, nullptr); }
inline bool zova_co_queue_is_empty(const ZovaCoQueue* queue) { return queue->waiters.empty(); }

struct ZovaCoMutex;

struct ZovaCoWaitRecord {
    ZovaCoroutine* co;
    ZovaCoWaitRecord* next;
};

void zova_co_mutex_lock(ZovaCoMutex* mutex);
void zova_co_mutex_unlock(ZovaCoMutex* mutex);

/// A fair mutex for coroutines of any threads. Its LockGuard may span a yield.
struct ZovaCoMutex {
    void lock() { zova_co_mutex_lock(this); }
    void unlock() { zova_co_mutex_unlock(this); }

    std::atomic<unsigned> locked{0};  ///< The holder and the waiters.
    std::atomic<AioContext*> holder_ctx{nullptr};
    AtomicStack<ZovaCoWaitRecord, &ZovaCoWaitRecord::next> push_list;
    ZovaCoWaitRecord* pop_list = nullptr;  ///< Oldest first; only for whoever wakes next.
    std::atomic<unsigned> handoff{0};      ///< The duty to wake someone, on offer; 0 for none.
    unsigned sequence = 0;
    ZovaCoroutine* holder = nullptr;
};

/// A read/write lock in which nobody overtakes a waiter.
struct ZovaCoRwlock {
    struct Ticket {
        bool read;
        ZovaCoroutine* co;
        ListLink link;
    };
    static constexpr int WRITER = -1;

    ZovaCoMutex mutex;
    int owners = 0;  ///< The number of readers, or WRITER.
    IntrusiveList<Ticket, &Ticket::link> tickets;
};

void zova_co_rwlock_rdlock(ZovaCoRwlock* lock);
void zova_co_rwlock_wrlock(ZovaCoRwlock* lock);
void zova_co_rwlock_unlock(ZovaCoRwlock* lock);
/// The writer becomes a reader without letting another writer in.
void zova_co_rwlock_downgrade(ZovaCoRwlock* lock);
/// A reader becomes the writer. Writers that were waiting go first.
void zova_co_rwlock_upgrade(ZovaCoRwlock* lock);

/// Holds a read/write lock for a scope, during which it may be upgraded and downgraded.
template <void (*Acquire)(ZovaCoRwlock*)>
class [[nodiscard]] CoRwlockGuard {
public:
    explicit CoRwlockGuard(ZovaCoRwlock& lock) : lock_(lock) { Acquire(&lock_); }
    CoRwlockGuard(const CoRwlockGuard&) = delete;
    CoRwlockGuard& operator=(const CoRwlockGuard&) = delete;
    ~CoRwlockGuard() { zova_co_rwlock_unlock(&lock_); }

private:
    ZovaCoRwlock& lock_;
};

using CoReadGuard = CoRwlockGuard<zova_co_rwlock_rdlock>;
using CoWriteGuard = CoRwlockGuard<zova_co_rwlock_wrlock>;

/// An amount of something that coroutines take shares of. All of it is back when this is destroyed.
struct SharedResource {
    explicit SharedResource(uint64_t amount) : total(amount), available(amount) {}
    ~SharedResource() { assert(available == total); }

    const uint64_t total;
    uint64_t available;
    ZovaCoQueue queue;
    ZovaMutex lock;
};

/// Waits until `amount` is available. Waiters are not served in order.
void co_get_from_shres(SharedResource* resource, uint64_t amount);
void co_put_to_shres(SharedResource* resource, uint64_t amount);

}  // namespace zova
