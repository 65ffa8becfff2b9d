// Blocking locks on top of POSIX threads and futexes.

#include "base/async/mutex.h"

#include <climits>
#include <ctime>

#include "base/async/clock.h"
#include "base/async/futex.h"
#include "base/async/host_check.h"
#include "base/async/spin_lock.h"
#include "base/trace/trace.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZOVA_CHECK_CONDITIONS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZOVA_CHECK_CONDITIONS 1
#endif
#endif

namespace zova {
namespace {

ZOVA_TRACE_EVENT(zova_mutex_lock, "waiting on mutex %p (%s:%d)");
ZOVA_TRACE_EVENT(zova_mutex_locked, "taken mutex %p (%s:%d)");
ZOVA_TRACE_EVENT(zova_mutex_unlock, "released mutex %p (%s:%d)");

// The two traces bracket the call, so the time between them is the time spent waiting.
void host_lock(pthread_mutex_t* mutex, const char* file, int line) {
    trace_zova_mutex_lock(mutex, file, line);
    check_host_call(pthread_mutex_lock(mutex), "zova_mutex_lock_impl");
    trace_zova_mutex_locked(mutex, file, line);
}

int host_trylock(pthread_mutex_t* mutex, const char* file, int line) {
    const int error = pthread_mutex_trylock(mutex);
    if (error == EBUSY) {
        return -EBUSY;
    }
    check_host_call(error, "zova_mutex_trylock_impl");
    trace_zova_mutex_locked(mutex, file, line);
    return 0;
}

void host_unlock(pthread_mutex_t* mutex, const char* file, int line) {
    // Traced first: once the mutex is released another thread may take it, and its record could
    // come before this one.
    trace_zova_mutex_unlock(mutex, file, line);
    check_host_call(pthread_mutex_unlock(mutex), "zova_mutex_unlock_impl");
}

// The wall clock is what a condition variable with default attributes measures its deadline by. At
// 10 s and 900'000'000 ns, 250 ms more make 11'150'000'000 ns in all, split into 11 s and
// 150'000'000 ns, as tv_nsec must stay below a second.
timespec deadline_after_ms(int ms) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t deadline = now.tv_sec * NANOSECONDS_PER_SECOND + now.tv_nsec + int64_t{ms} * SCALE_MS;
    return {.tv_sec = deadline / NANOSECONDS_PER_SECOND, .tv_nsec = deadline % NANOSECONDS_PER_SECOND};
}

}  // namespace

// The hooks are initialised at compile time, so a lock taken by a static constructor elsewhere
// finds them filled in.
constinit decltype(zova_cond_timedwait_hook) zova_cond_timedwait_hook{zova_cond_timedwait_impl};
constinit decltype(zova_cond_wait_hook) zova_cond_wait_hook{zova_cond_wait_impl};
constinit decltype(zova_rec_mutex_trylock_hook) zova_rec_mutex_trylock_hook{zova_rec_mutex_trylock_impl};
constinit decltype(zova_rec_mutex_lock_hook) zova_rec_mutex_lock_hook{zova_rec_mutex_lock_impl};
constinit decltype(zova_mutex_trylock_hook) zova_mutex_trylock_hook{zova_mutex_trylock_impl};
constinit decltype(zova_mutex_lock_hook) zova_mutex_lock_hook{zova_mutex_lock_impl};
constinit decltype(zova_bql_lock_hook) zova_bql_lock_hook{zova_mutex_lock_impl};

void zova_mutex_lock_impl(ZovaMutex* mutex, const char* file, int line) { host_lock(&mutex->host, file, line); }

int zova_mutex_trylock_impl(ZovaMutex* mutex, const char* file, int line) {
    return host_trylock(&mutex->host, file, line);
}

void zova_mutex_unlock_impl(ZovaMutex* mutex, const char* file, int line) { host_unlock(&mutex->host, file, line); }

void zova_rec_mutex_lock_impl(ZovaRecMutex* mutex, const char* file, int line) { host_lock(&mutex->host, file, line); }

int zova_rec_mutex_trylock_impl(ZovaRecMutex* mutex, const char* file, int line) {
    return host_trylock(&mutex->host, file, line);
}

void zova_rec_mutex_unlock_impl(ZovaRecMutex* mutex, const char* file, int line) {
    host_unlock(&mutex->host, file, line);
}

namespace {

/// The address sanitizer does not see what the host's condition calls read. This read it sees, so that a
/// condition signalled after its owner was freed is reported.
void check_condition_live([[maybe_unused]] const ZovaCond* cond) {
#ifdef ZOVA_CHECK_CONDITIONS
    (void)*reinterpret_cast<const volatile unsigned char*>(&cond->host);
#endif
}

}  // namespace

void zova_cond_signal(ZovaCond* cond) {
    check_condition_live(cond);
    check_host_call(pthread_cond_signal(&cond->host));
}

void zova_cond_broadcast(ZovaCond* cond) {
    check_condition_live(cond);
    check_host_call(pthread_cond_broadcast(&cond->host));
}

void zova_cond_wait_impl(ZovaCond* cond, ZovaMutex* mutex, const char* file, int line) {
    trace_zova_mutex_unlock(mutex, file, line);
    const int error = pthread_cond_wait(&cond->host, &mutex->host);
    trace_zova_mutex_locked(mutex, file, line);
    check_host_call(error);
}

bool zova_cond_timedwait_ts(ZovaCond* cond, ZovaMutex* mutex, const timespec& deadline, const char* file, int line) {
    trace_zova_mutex_unlock(mutex, file, line);
    const int error = pthread_cond_timedwait(&cond->host, &mutex->host, &deadline);
    trace_zova_mutex_locked(mutex, file, line);
    if (error == ETIMEDOUT) {
        return false;
    }
    check_host_call(error);
    // True only says that the time had not run out: the wake-up may be spurious, so the caller
    // tests its condition again. The mutex is held again in both cases.
    return true;
}

bool zova_cond_timedwait_impl(ZovaCond* cond, ZovaMutex* mutex, int ms, const char* file, int line) {
    return zova_cond_timedwait_ts(cond, mutex, deadline_after_ms(ms), file, line);
}

void zova_sem_post(ZovaSem* sem) {
    LockGuard guard(sem->mutex);
    // At UINT32_MAX another unit would wrap the count to 0 and lose them all, so that case is
    // handed on as an error.
    check_host_call(sem->count == UINT32_MAX ? EINVAL : 0);
    ++sem->count;
    // Signalled with the mutex held, so that a waiter cannot take the unit and do away with the
    // semaphore, which may live on its stack, before the signal is sent.
    zova_cond_signal(&sem->cond);
}

void zova_sem_wait(ZovaSem* sem) {
    LockGuard guard(sem->mutex);
    while (sem->count == 0) {
        zova_cond_wait(&sem->cond, &sem->mutex);
    }
    --sem->count;
}

int zova_sem_wait_timeout(ZovaSem* sem, int ms) {
    // One deadline serves all rounds, so a spurious wake-up, or a unit that another thread took
    // first, does not lengthen the wait.
    const timespec deadline = deadline_after_ms(ms);
    LockGuard guard(sem->mutex);
    while (sem->count == 0) {
        if (ms == 0 || !zova_cond_timedwait_ts(&sem->cond, &sem->mutex, deadline)) {
            return -1;
        }
    }
    --sem->count;
    return 0;
}

void zova_event_set(ZovaEvent* event) {
    // The caller's own stores must be visible before we conclude that the event is set already.
    full_barrier();
    // An event that is already set costs no write. Otherwise the exchange yields the old state,
    // and only FREE_WITH_WAITERS calls for a wake-up, of all waiters at once.
    if (event->value.load() != ZovaEvent::SET &&
        event->value.exchange(ZovaEvent::SET) == ZovaEvent::FREE_WITH_WAITERS) {
        futex_wake(&event->value, INT_MAX);
    }
}

// FREE is 1, so 0 becomes 1, while 1 and ~0 have that bit already. Reset before testing the
// condition, not after, or a set that falls in between is lost.
void zova_event_reset(ZovaEvent* event) {
    // Turns SET into FREE and leaves the other two states as they are.
    event->value.fetch_or(ZovaEvent::FREE);
}

void zova_event_wait(ZovaEvent* event) {
    uint32_t state = event->value.load();
    if (state == ZovaEvent::FREE) {
        // On failure the exchange puts the current value into state: SET returns at once below,
        // FREE_WITH_WAITERS sleeps. On success state still reads FREE, which sleeps too.
        event->value.compare_exchange_strong(state, ZovaEvent::FREE_WITH_WAITERS);
    }
    if (state != ZovaEvent::SET) {
        // Sleeps only if the value is still FREE_WITH_WAITERS, so a set since the exchange is not
        // missed.
        futex_wait(&event->value, ZovaEvent::FREE_WITH_WAITERS);
    }
}

bool zova_event_timedwait(ZovaEvent* event, int ms) {
    uint32_t state = event->value.load();
    if (state == ZovaEvent::FREE) {
        event->value.compare_exchange_strong(state, ZovaEvent::FREE_WITH_WAITERS);
    }
    if (state == ZovaEvent::SET) {
        return true;
    }
    // For example, 1500 ms become 1 s and 500'000'000 ns.
    const timespec timeout{.tv_sec = ms / 1000, .tv_nsec = long(ms % 1000) * 1'000'000};
    // A set that lands just as the time runs out still counts, hence the second look at the value.
    return futex_wait_timeout(&event->value, ZovaEvent::FREE_WITH_WAITERS, timeout) ||
           event->value.load() == ZovaEvent::SET;
}

}  // namespace zova
