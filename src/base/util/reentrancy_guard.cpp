// The re-entrancy guard's scopes: a flag under the big lock, a mark of the thread's own without it.

#include "base/util/reentrancy_guard.h"

#include <algorithm>
#include <array>
#include <cassert>

#include "base/async/big_lock.h"

namespace zova {
namespace {

/// The guards that scopes of this thread engaged without the big lock, innermost last. Guards nest only as deep as
/// devices start one another's work, a few at most.
struct ThreadMarks {
    std::array<const MemReentrancyGuard*, 16> guards{};
    unsigned count = 0;
};

[[gnu::noinline]] ThreadMarks& thread_marks() {
    static thread_local ThreadMarks marks;
    return marks;
}

bool marked_by_this_thread(const MemReentrancyGuard* guard) {
    const ThreadMarks& marks = thread_marks();
    return std::find(marks.guards.begin(), marks.guards.begin() + marks.count, guard) !=
           marks.guards.begin() + marks.count;
}

MemReentrancyGuard* resolve(MemReentrancyGuard* guard) {
    while (guard && guard->shared) {
        guard = guard->shared;
    }
    return guard;
}

}  // namespace

void reentrancy_guard_share(MemReentrancyGuard* part, MemReentrancyGuard* whole) {
    assert(!part->engaged && part != whole);
    part->shared = whole;
}

ReentrancyScope::ReentrancyScope(MemReentrancyGuard* guard) : guard_(resolve(guard)) {
    if (!guard_) {
        return;
    }
    if (zova_mutex_iothread_locked()) {
        flag_ = true;
        flag_before_ = std::exchange(guard_->engaged, true);
        reentered_ = flag_before_ || marked_by_this_thread(guard_);
        return;
    }
    ThreadMarks& marks = thread_marks();
    reentered_ = marked_by_this_thread(guard_);
    // Deeper nesting than the marks hold does not happen; past it a scope still reports what it found.
    if (marks.count < marks.guards.size()) {
        marks.guards[marks.count++] = guard_;
    } else {
        guard_ = nullptr;
    }
}

ReentrancyScope::~ReentrancyScope() {
    if (!guard_) {
        return;
    }
    if (flag_) {
        guard_->engaged = flag_before_;
        return;
    }
    // The innermost mark of this guard: scopes end in the order they began unless a coroutine broke that.
    ThreadMarks& marks = thread_marks();
    for (unsigned i = marks.count; i-- > 0;) {
        if (marks.guards[i] == guard_) {
            std::copy(marks.guards.begin() + i + 1, marks.guards.begin() + marks.count, marks.guards.begin() + i);
            marks.count--;
            return;
        }
    }
    assert(!"a re-entrancy scope ended on a thread that did not begin it");
}

}  // namespace zova
