// The visitor count with a lock, on one futex word.

#include "base/async/lockcnt.h"

#include <cassert>

#include "base/async/futex.h"
#include "base/trace/trace.h"

namespace zova {
namespace {

enum LockState : uint32_t { FREE = 0, LOCKED = 1, LOCKED_WITH_WAITERS = 2 };
constexpr uint32_t STATE_MASK = 3;
constexpr uint32_t ONE_VISITOR = 4;

ZOVA_TRACE_EVENT(lockcnt_fast_path_attempt, "lockcnt %p fast path %d->%d");
ZOVA_TRACE_EVENT(lockcnt_fast_path_success, "lockcnt %p fast path %d->%d succeeded");
ZOVA_TRACE_EVENT(lockcnt_futex_wait_prepare, "lockcnt %p preparing slow path %d->%d");
ZOVA_TRACE_EVENT(lockcnt_futex_wait, "lockcnt %p waiting on %d");
ZOVA_TRACE_EVENT(lockcnt_futex_wait_resume, "lockcnt %p after wait: %d");
ZOVA_TRACE_EVENT(lockcnt_futex_wake, "lockcnt %p waking up one waiter");
ZOVA_TRACE_EVENT(lockcnt_unlock_attempt, "lockcnt %p unlock %d->%d");
ZOVA_TRACE_EVENT(lockcnt_unlock_success, "lockcnt %p unlock %d->%d succeeded");

/// One thread's attempt to change the word.
struct Attempt {
    explicit Attempt(const ZovaLockcnt* lockcnt) : seen(lockcnt->word.load(std::memory_order_relaxed)) {}

    /// Whoever has slept cannot know whether others still do, and so keeps the mark for them.
    uint32_t locked_state() const { return waited ? LOCKED_WITH_WAITERS : LOCKED; }

    uint32_t seen;
    bool waited = false;
};

/// Stores `desired` if the word is as seen and free. Otherwise waits for the lock to be free and returns
/// false, so that the caller can work out what it wants from the new value.
bool lockcnt_cmpxchg_or_wait(ZovaLockcnt* lockcnt, Attempt& attempt, uint32_t desired) {
    uint32_t& seen = attempt.seen;
    if ((seen & STATE_MASK) == FREE) {
        trace_lockcnt_fast_path_attempt(lockcnt, seen, desired);
        if (lockcnt->word.compare_exchange_strong(seen, desired)) {
            trace_lockcnt_fast_path_success(lockcnt, seen, desired);
            return true;
        }
    }
    while ((seen & STATE_MASK) != FREE) {
        if ((seen & STATE_MASK) == LOCKED) {
            const uint32_t marked = seen - LOCKED + LOCKED_WITH_WAITERS;
            trace_lockcnt_futex_wait_prepare(lockcnt, seen, marked);
            if (lockcnt->word.compare_exchange_strong(seen, marked)) {
                seen = marked;
            }
            continue;
        }
        assert((seen & STATE_MASK) == LOCKED_WITH_WAITERS);
        attempt.waited = true;
        trace_lockcnt_futex_wait(lockcnt, seen);
        futex_wait(&lockcnt->word, seen);
        seen = lockcnt->word.load();
        trace_lockcnt_futex_wait_resume(lockcnt, seen);
    }
    return false;
}

void lockcnt_wake(ZovaLockcnt* lockcnt) {
    trace_lockcnt_futex_wake(lockcnt);
    futex_wake(&lockcnt->word, 1);
}

/// A thread that was woken and leaves without the lock passes the wake-up on.
void lockcnt_pass_on(ZovaLockcnt* lockcnt, const Attempt& attempt) {
    if (attempt.waited) {
        lockcnt_wake(lockcnt);
    }
}

void lockcnt_release(ZovaLockcnt* lockcnt, uint32_t added_visitors) {
    uint32_t seen = lockcnt->word.load(std::memory_order_relaxed);
    uint32_t desired;
    do {
        desired = (seen + added_visitors * ONE_VISITOR) & ~STATE_MASK;
        trace_lockcnt_unlock_attempt(lockcnt, seen, desired);
    } while (!lockcnt->word.compare_exchange_strong(seen, desired));
    trace_lockcnt_unlock_success(lockcnt, seen, desired);
    if ((seen & STATE_MASK) == LOCKED_WITH_WAITERS) {
        lockcnt_wake(lockcnt);
    }
}

}  // namespace

unsigned zova_lockcnt_count(const ZovaLockcnt* lockcnt) { return lockcnt->word.load() / ONE_VISITOR; }

void zova_lockcnt_inc(ZovaLockcnt* lockcnt) {
    Attempt attempt(lockcnt);
    for (bool done = false; !done;) {
        done = attempt.seen >= ONE_VISITOR
                   ? lockcnt->word.compare_exchange_strong(attempt.seen, attempt.seen + ONE_VISITOR)
                   : lockcnt_cmpxchg_or_wait(lockcnt, attempt, ONE_VISITOR);
    }
    lockcnt_pass_on(lockcnt, attempt);
}

void zova_lockcnt_dec(ZovaLockcnt* lockcnt) { lockcnt->word.fetch_sub(ONE_VISITOR); }

bool zova_lockcnt_dec_if_lock(ZovaLockcnt* lockcnt) {
    Attempt attempt(lockcnt);
    while (attempt.seen < 2 * ONE_VISITOR) {
        if (lockcnt_cmpxchg_or_wait(lockcnt, attempt, attempt.locked_state())) {
            return true;
        }
    }
    lockcnt_pass_on(lockcnt, attempt);
    return false;
}

void zova_lockcnt_lock(ZovaLockcnt* lockcnt) {
    Attempt attempt(lockcnt);
    while (!lockcnt_cmpxchg_or_wait(lockcnt, attempt, attempt.seen + attempt.locked_state())) {
    }
}

void zova_lockcnt_unlock(ZovaLockcnt* lockcnt) { lockcnt_release(lockcnt, 0); }

void zova_lockcnt_inc_and_unlock(ZovaLockcnt* lockcnt) { lockcnt_release(lockcnt, 1); }

}  // namespace zova
