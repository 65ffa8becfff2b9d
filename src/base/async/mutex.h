// Blocking locks: mutexes, condition variables, semaphores and events.
//
// All of them are ready for use when constructed and have trivial destructors, so a global one is simply
// `constinit`. A failure of the host primitive ends the program. None may be held across a coroutine yield.

#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "base/async/lock_guard.h"

namespace zova {

struct ZovaMutex;
struct ZovaRecMutex;
struct ZovaCond;

// What the hooks below point at unless the lock profiler is on. Trylock returns 0 or -EBUSY.
void zova_mutex_lock_impl(ZovaMutex* mutex, const char* file, int line);
int zova_mutex_trylock_impl(ZovaMutex* mutex, const char* file, int line);
void zova_mutex_unlock_impl(ZovaMutex* mutex, const char* file, int line);
void zova_rec_mutex_lock_impl(ZovaRecMutex* mutex, const char* file, int line);
int zova_rec_mutex_trylock_impl(ZovaRecMutex* mutex, const char* file, int line);
void zova_rec_mutex_unlock_impl(ZovaRecMutex* mutex, const char* file, int line);
void zova_cond_wait_impl(ZovaCond* cond, ZovaMutex* mutex, const char* file, int line);
bool zova_cond_timedwait_impl(ZovaCond* cond, ZovaMutex* mutex, int ms, const char* file, int line);

// Every locking call goes through one of these. Only the lock profiler writes them.
extern std::atomic<decltype(&zova_cond_timedwait_impl)> zova_cond_timedwait_hook;
extern std::atomic<decltype(&zova_cond_wait_impl)> zova_cond_wait_hook;
extern std::atomic<decltype(&zova_rec_mutex_trylock_impl)> zova_rec_mutex_trylock_hook;
extern std::atomic<decltype(&zova_rec_mutex_lock_impl)> zova_rec_mutex_lock_hook;
extern std::atomic<decltype(&zova_mutex_trylock_impl)> zova_mutex_trylock_hook;
extern std::atomic<decltype(&zova_mutex_lock_impl)> zova_mutex_lock_hook;
extern std::atomic<decltype(&zova_mutex_lock_impl)> zova_bql_lock_hook;

/// Prefer a LockGuard to calling lock() and unlock().
struct ZovaMutex {
    constexpr ZovaMutex() = default;
    ZovaMutex(const ZovaMutex&) = delete;
    ZovaMutex& operator=(const ZovaMutex&) = delete;

    void lock(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
        zova_mutex_lock_hook.load(std::memory_order_relaxed)(this, file, line);
    }
    [[nodiscard]] bool try_lock(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
        return zova_mutex_trylock_hook.load(std::memory_order_relaxed)(this, file, line) == 0;
    }
    void unlock(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
        zova_mutex_unlock_impl(this, file, line);
    }

    pthread_mutex_t host = PTHREAD_MUTEX_INITIALIZER;
};

/// A mutex that its holder may take again.
struct ZovaRecMutex {
    constexpr ZovaRecMutex() = default;
    ZovaRecMutex(const ZovaRecMutex&) = delete;
    ZovaRecMutex& operator=(const ZovaRecMutex&) = delete;

    void lock(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
        zova_rec_mutex_lock_hook.load(std::memory_order_relaxed)(this, file, line);
    }
    [[nodiscard]] bool try_lock(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
        return zova_rec_mutex_trylock_hook.load(std::memory_order_relaxed)(this, file, line) == 0;
    }
    void unlock(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
        zova_rec_mutex_unlock_impl(this, file, line);
    }

    pthread_mutex_t host = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
};

/// A condition variable. Wake-ups can be spurious, and timed waits follow the host's wall clock.
struct ZovaCond {
    constexpr ZovaCond() = default;
    ZovaCond(const ZovaCond&) = delete;
    ZovaCond& operator=(const ZovaCond&) = delete;

    pthread_cond_t host = PTHREAD_COND_INITIALIZER;
};

void zova_cond_signal(ZovaCond* cond);
void zova_cond_broadcast(ZovaCond* cond);

inline void zova_cond_wait(ZovaCond* cond, ZovaMutex* mutex, const char* file = __builtin_FILE(),
                           int line = __builtin_LINE()) {
    zova_cond_wait_hook.load(std::memory_order_relaxed)(cond, mutex, file, line);
}

/// Returns false when the time ran out.
inline bool zova_cond_timedwait(ZovaCond* cond, ZovaMutex* mutex, int ms, const char* file = __builtin_FILE(),
                                int line = __builtin_LINE()) {
    return zova_cond_timedwait_hook.load(std::memory_order_relaxed)(cond, mutex, ms, file, line);
}

/// The same with an absolute wall-clock deadline.
bool zova_cond_timedwait_ts(ZovaCond* cond, ZovaMutex* mutex, const timespec& deadline,
                            const char* file = __builtin_FILE(), int line = __builtin_LINE());

/// A counting semaphore.
struct ZovaSem {
    constexpr ZovaSem() = default;
    constexpr explicit ZovaSem(uint32_t initial) : count(initial) {}

    ZovaMutex mutex;
    ZovaCond cond;
    uint32_t count = 0;
};

void zova_sem_post(ZovaSem* sem);
void zova_sem_wait(ZovaSem* sem);
/// Returns 0 when a unit was taken and -1 when the time ran out.
int zova_sem_wait_timeout(ZovaSem* sem, int ms);

/// A flag that threads can wait for. Setting it costs no system call unless someone waits.
struct ZovaEvent {
    enum State : uint32_t { SET = 0, FREE = 1, FREE_WITH_WAITERS = ~0u };

    constexpr ZovaEvent() = default;
    constexpr explicit ZovaEvent(bool initially_set) : value(initially_set ? SET : FREE) {}

    std::atomic<uint32_t> value{FREE};
};

void zova_event_set(ZovaEvent* event);
void zova_event_reset(ZovaEvent* event);
/// Returns at once when the event is set, else after the first wake-up; callers test their condition again.
void zova_event_wait(ZovaEvent* event);
/// The same, giving up after `ms` milliseconds; returns false then.
bool zova_event_timedwait(ZovaEvent* event, int ms);

}  // namespace zova
