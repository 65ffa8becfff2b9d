// Read-copy-update. Readers never block; a writer publishes a new version and has the old one reclaimed
// once every reader that could see it has left its read section.

#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>

#include "base/util/callback.h"
#include "base/util/hook.h"
#include "base/util/intrusive_list.h"

namespace zova {

/// One thread's read-side state.
struct RcuReader {
    std::atomic<uintptr_t> ctr{0};  ///< rcu_gp_counter when the outermost section began; 0 outside.
    std::atomic<bool> waiting{false};
    unsigned depth = 0;
};

extern std::atomic<uintptr_t> rcu_gp_counter;

/// The calling thread's reader. Out of line, because a coroutine can change threads between two calls.
RcuReader* get_ptr_rcu_reader();
void rcu_report_quiescent(RcuReader* reader);

/// Sections nest. Prefer RcuReadGuard, except where a guest fault can jump out.
inline void rcu_read_lock() {
    RcuReader* reader = get_ptr_rcu_reader();
    if (reader->depth++ == 0) {
        reader->ctr.exchange(rcu_gp_counter.load(std::memory_order_acquire));
    }
}

inline void rcu_read_unlock() {
    RcuReader* reader = get_ptr_rcu_reader();
    assert(reader->depth != 0);
    if (--reader->depth == 0) {
        reader->ctr.exchange(0);
        if (reader->waiting.load()) [[unlikely]] {
            rcu_report_quiescent(reader);
        }
    }
}

/// Puts the calling thread's nesting at `depth`, in a section begun afresh unless that is 0: where a long jump has
/// left sections without their ends, the loop that it lands in puts back the depth that it had.
inline void rcu_read_restart(unsigned depth) {
    RcuReader* reader = get_ptr_rcu_reader();
    if (reader->depth != 0) {
        reader->depth = 1;
        rcu_read_unlock();
    }
    if (depth != 0) {
        rcu_read_lock();
        reader->depth = depth;
    }
}

/// Leaves the calling thread's read section for a scope, if it has only the one, and begins another when the scope
/// ends: what was found in the section is then no longer safe to use, unless it is held by reference. A long
/// operation that a memory access sets off in a device thereby lets what it replaces be reclaimed while it runs.
/// Where an enclosing section is still open, nothing changes.
class [[nodiscard]] RcuReadPause {
public:
    RcuReadPause() : paused_(rcu_read_pause()) {}
    RcuReadPause(const RcuReadPause&) = delete;
    RcuReadPause& operator=(const RcuReadPause&) = delete;
    ~RcuReadPause() {
        if (paused_) {
            rcu_read_restart(1);
        }
    }
    bool paused() const { return paused_; }

    /// Whether a pause at this point would leave the section.
    static bool possible() { return get_ptr_rcu_reader()->depth == 1; }

    /// Leaves the only section; false, and nothing done, where there are more.
    static bool rcu_read_pause() {
        RcuReader* reader = get_ptr_rcu_reader();
        if (reader->depth != 1) {
            return false;
        }
        rcu_read_unlock();
        return true;
    }

private:
    bool paused_;
};

/// `RcuReadGuard rcu;` is a read section until the scope ends.
class [[nodiscard]] RcuReadGuard {
public:
    RcuReadGuard() { rcu_read_lock(); }
    RcuReadGuard(const RcuReadGuard&) = delete;
    RcuReadGuard& operator=(const RcuReadGuard&) = delete;
    ~RcuReadGuard() { rcu_read_unlock(); }
};

/// Only the sections of registered threads are waited for. The main thread is registered from the start.
void rcu_register_thread();
void rcu_unregister_thread();

/// `RcuThreadGuard registered;` at the top of a thread's body.
class [[nodiscard]] RcuThreadGuard {
public:
    RcuThreadGuard() { rcu_register_thread(); }
    RcuThreadGuard(const RcuThreadGuard&) = delete;
    RcuThreadGuard& operator=(const RcuThreadGuard&) = delete;
    ~RcuThreadGuard() { rcu_unregister_thread(); }
};

/// Makes a thread leave a long read section. Called from another thread, with the reader registry locked, when a
/// grace period has waited a while for the thread (at once while a drain waits), and again as long as it stays.
struct RcuForceNotifier {
    Callback<void()> notify;
    ListLink link;
};

/// Both work on the calling thread's list.
void rcu_add_force_notifier(RcuForceNotifier* notifier);
void rcu_remove_force_notifier(RcuForceNotifier* notifier);

/// Returns when every reader that was in a section at the call has left it.
void rcu_wait_grace_period();

/// The base of a record that is reclaimed after a grace period.
struct RcuHead {
    RcuHead* rcu_next = nullptr;
    void (*rcu_func)(RcuHead*) = nullptr;
};

/// `call_rcu_enqueue(view, hook<flatview_destroy>)` calls the function after a grace period, in the
/// reclaim thread and with the big lock held. Any thread may call it, and it never blocks.
void call_rcu_enqueue(RcuHead* head, void (*func)(RcuHead*));

/// The same for a function that carries what it reclaims.
void call_rcu(Closure<void()> reclaim);

/// Deletes `record`, if there is one, after a grace period.
template <class T>
void rcu_delete(T* record) {
    if (!record) {
        return;
    }
    if constexpr (std::is_base_of_v<RcuHead, T>) {
        call_rcu_enqueue(record, [](RcuHead* head) { delete static_cast<T*>(head); });
    } else {
        call_rcu([record] { delete record; });
    }
}

/// The same for reclaims that need no big lock: they run in a thread of their own, which a long operation under the big
/// lock does not hold up.
void call_rcu_unlocked_enqueue(RcuHead* head, void (*func)(RcuHead*));
void call_rcu_unlocked(Closure<void()> reclaim);

template <class T>
void rcu_delete_unlocked(T* record) {
    if (record) {
        call_rcu_unlocked([record] { delete record; });
    }
}

/// Reclaims that may wait for the thread that needs no big lock before rcu_unlocked_keep_up holds up a thread that
/// queues more. The memory map queues a view or two for each change, of some tens of KiB each.
inline constexpr int RCU_UNLOCKED_BACKLOG_LIMIT = 512;

/// Where many reclaims wait for the thread that needs no big lock, waits until that thread has run most of them, as a
/// bounded queue would: a thread that queues them faster than the host runs that thread would otherwise hold ever more
/// memory. Returns at once inside a read section, and when a grace period is held up by a reader that may be waiting
/// for the caller.
void rcu_unlocked_keep_up();

/// Returns when the callbacks that this thread has queued have run. Drops the big lock meanwhile.
void rcu_drain_callbacks();

/// Until this is called a forked child gets a reclaim thread of its own, as a daemon needs.
void rcu_fork_handling_disable();
/// Undoes that, for a program that forks children of its own once the machine is up.
void rcu_fork_handling_enable();

/// A pointer that is read under RCU. Writers exclude each other by some other lock.
template <class T>
class RcuPtr {
public:
    constexpr RcuPtr() = default;

    /// Good until the caller's read section ends.
    T* get() const { return target_.load(std::memory_order_acquire); }
    /// Returns the previous version, for the caller to reclaim.
    T* publish(T* fresh) { return target_.exchange(fresh, std::memory_order_acq_rel); }

private:
    std::atomic<T*> target_{nullptr};
};

}  // namespace zova
