// Scope guards for anything with lock() and unlock(): host mutexes, spin locks and coroutine mutexes.

#pragma once

namespace zova {

/// Locks on behalf of a call site, which the locks that are traced and profiled want to know.
template <class Lock>
void lock_at(Lock& lock, const char* file, int line) {
    if constexpr (requires { lock.lock(file, line); }) {
        lock.lock(file, line);
    } else {
        lock.lock();
    }
}

template <class Lock>
void unlock_at(Lock& lock, const char* file, int line) {
    if constexpr (requires { lock.unlock(file, line); }) {
        lock.unlock(file, line);
    } else {
        lock.unlock();
    }
}

/// `LockGuard guard(s->lock);` holds the lock until the scope ends.
template <class Lock>
class [[nodiscard]] LockGuard {
public:
    explicit LockGuard(Lock& lock, const char* file = __builtin_FILE(), int line = __builtin_LINE())
        : lock_(lock), file_(file), line_(line) {
        lock_at(lock_, file_, line_);
    }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;
    ~LockGuard() { unlock_at(lock_, file_, line_); }

private:
    Lock& lock_;
    const char* file_;
    int line_;
};

/// `UnlockGuard unlocked(s->lock);` lets go of a held lock and retakes it when the scope ends.
template <class Lock>
class [[nodiscard]] UnlockGuard {
public:
    explicit UnlockGuard(Lock& lock, const char* file = __builtin_FILE(), int line = __builtin_LINE())
        : lock_(lock), file_(file), line_(line) {
        unlock_at(lock_, file_, line_);
    }
    UnlockGuard(const UnlockGuard&) = delete;
    UnlockGuard& operator=(const UnlockGuard&) = delete;
    ~UnlockGuard() { lock_at(lock_, file_, line_); }

private:
    Lock& lock_;
    const char* file_;
    int line_;
};

}  // namespace zova
