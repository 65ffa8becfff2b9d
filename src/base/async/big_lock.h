// The big lock, which serialises device models, the monitor and the main loop. It is not recursive, and it
// is taken after the replay mutex and before any AioContext lock.

#pragma once

namespace zova {

struct ZovaCond;

/// For code that a guest fault can jump out of, and for a thread's outermost loop. Elsewhere use a guard.
void zova_mutex_lock_iothread_impl(const char* file, int line);
inline void zova_mutex_lock_iothread(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    zova_mutex_lock_iothread_impl(file, line);
}
void zova_mutex_unlock_iothread();

/// Whether the calling thread holds the big lock.
bool zova_mutex_iothread_locked();
/// Whoever holds the big lock may act as the main thread.
inline bool zova_in_main_thread() { return zova_mutex_iothread_locked(); }

/// Waits on `cond` with the big lock as its mutex.
void iothread_cond_wait(ZovaCond* cond, const char* file = __builtin_FILE(), int line = __builtin_LINE());
void iothread_cond_timedwait(ZovaCond* cond, int ms, const char* file = __builtin_FILE(), int line = __builtin_LINE());

/// Holds the big lock for a scope: takes it unless this thread has it already.
class [[nodiscard]] BigLockGuard {
public:
    explicit BigLockGuard(const char* file = __builtin_FILE(), int line = __builtin_LINE())
        : taken_(!zova_mutex_iothread_locked()) {
        if (taken_) {
            zova_mutex_lock_iothread_impl(file, line);
        }
    }
    BigLockGuard(const BigLockGuard&) = delete;
    BigLockGuard& operator=(const BigLockGuard&) = delete;
    ~BigLockGuard() {
        if (taken_) {
            zova_mutex_unlock_iothread();
        }
    }

private:
    bool taken_;
};

/// Does without the big lock for a scope: releases it if this thread has it, and then retakes it.
class [[nodiscard]] BigUnlockGuard {
public:
    explicit BigUnlockGuard(const char* file = __builtin_FILE(), int line = __builtin_LINE())
        : file_(file), line_(line), released_(zova_mutex_iothread_locked()) {
        if (released_) {
            zova_mutex_unlock_iothread();
        }
    }
    BigUnlockGuard(const BigUnlockGuard&) = delete;
    BigUnlockGuard& operator=(const BigUnlockGuard&) = delete;
    ~BigUnlockGuard() {
        if (released_) {
            zova_mutex_lock_iothread_impl(file_, line_);
        }
    }

private:
    const char* file_;
    int line_;
    bool released_;
};

}  // namespace zova
