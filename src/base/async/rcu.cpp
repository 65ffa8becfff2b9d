// Grace periods, and the thread that runs the reclaim callbacks.

#include "base/async/rcu.h"

#include <malloc.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "base/async/atomic_stack.h"
#include "base/async/big_lock.h"
#include "base/async/rcu_internal.h"
#include "base/async/spin_lock.h"
#include "base/async/thread.h"
#include "base/util/units.h"

namespace zova {

// Always odd, so that it differs from the 0 of a reader outside any section.
constinit std::atomic<uintptr_t> rcu_gp_counter{1};

namespace {

// One grace period serves a batch: this many callbacks, or what has come after this many pauses.
constexpr int BATCH_SIZE = 30;
constexpr int BATCH_PAUSES = 5;
constexpr useconds_t BATCH_PAUSE_US = 10'000;
constexpr size_t HEAP_KEPT_WHEN_IDLE = 4 * MiB;
// A reader that holds a grace period up for longer is asked to leave its section, and asked again as often while it
// stays: a vCPU that spins in guest code with interrupts masked leaves it only when kicked.
constexpr int FORCE_AFTER_MS = 10;
// A grace period that has asked its readers to leave this many times takes them for held up by the thread that waits
// for it, such as a vCPU that waits for the big lock inside its section.
constexpr int STALLED_AFTER_ASKS = 20;

struct ThreadRecord : RcuReader {
    std::atomic<bool> awaiting_big_lock{false};  ///< It waits for the big lock inside a section.
    // All under rcu_readers_lock.
    ListLink link;
    bool awaited = false;  ///< The current grace period has not yet seen it outside an old section.
    IntrusiveList<RcuForceNotifier, &RcuForceNotifier::link> force_notifiers;
};

using ReclaimQueue = AtomicStack<RcuHead, &RcuHead::rcu_next>;

constinit thread_local ThreadRecord this_thread;

constinit ZovaMutex rcu_gp_lock;  // Taken first.
constinit ZovaMutex rcu_readers_lock;
constinit IntrusiveList<ThreadRecord, &ThreadRecord::link> registry;
constinit ZovaEvent rcu_quiescent_event{true};

constinit ReclaimQueue reclaim_queue;
constinit std::atomic<int> rcu_queued_count{0};
constinit ZovaEvent rcu_queue_ready_event;
// Views, mostly: a device that replaces them all through one long operation holds the big lock meanwhile.
constinit ReclaimQueue unlocked_reclaim_queue;
constinit std::atomic<int> unlocked_queued_count{0};
constinit ZovaEvent unlocked_queue_ready_event;

/// A queue of reclaims and the thread that runs them.
struct ReclaimLine {
    ReclaimQueue& queue;
    std::atomic<int>& queued_count;
    ZovaEvent& ready;
    bool big_lock;                    ///< Whether its callbacks run under the big lock.
    std::atomic<int> outstanding{0};  ///< Queued and not yet run.
    ZovaEvent progress{};             ///< Set as callbacks have run, and as a grace period is found held up.
};

constinit ReclaimLine locked_line{reclaim_queue, rcu_queued_count, rcu_queue_ready_event, true};
constinit ReclaimLine unlocked_line{unlocked_reclaim_queue, unlocked_queued_count, unlocked_queue_ready_event, false};
// The line whose callbacks the calling thread runs, if any.
constinit thread_local ReclaimLine* reclaiming_line = nullptr;
// The grace period in progress has asked its readers to leave STALLED_AFTER_ASKS times and some are still inside.
constinit std::atomic<bool> grace_period_held_up{false};
constinit std::atomic<int> rcu_drains_active{0};
// Callbacks queued by callbacks as they ran, such as the deletion of a view that lost its last user: a drain waits
// for those as well.
constinit std::atomic<uint64_t> rcu_queued_by_callbacks{0};
constinit thread_local bool running_callbacks = false;
constinit bool fork_handling = true;

bool in_old_section(const RcuReader* reader) {
    const uintptr_t began = reader->ctr.load();
    return began != 0 && began != rcu_gp_counter.load(std::memory_order_relaxed);
}

/// Strikes off the readers that have moved on, and returns whether any are left. With `force`, those left are
/// asked to leave their sections.
bool readers_remain(bool force) {
    bool remain = false;
    for (ThreadRecord* reader : registry) {
        if (!reader->awaited) {
            continue;
        }
        // Either the reader sees this flag when it leaves its section, or we see that it has left.
        reader->waiting.store(true);
        if (!in_old_section(reader)) {
            reader->awaited = false;
            reader->waiting.store(false, std::memory_order_relaxed);
            continue;
        }
        remain = true;
        if (force) {
            for (RcuForceNotifier* notifier : reader->force_notifiers) {
                notifier->notify();
            }
        }
    }
    return remain;
}

void wait_for_batch(ReclaimLine& line) {
    while (!line.queue.peek()) {
        zova_event_reset(&line.ready);
        if (!line.queue.peek()) {
            if (line.big_lock) {
                malloc_trim(HEAP_KEPT_WHEN_IDLE);
            }
            zova_event_wait(&line.ready);
        }
    }
    for (int pauses = 0; pauses < BATCH_PAUSES; ++pauses) {
        if (line.queued_count.load() >= BATCH_SIZE || rcu_drains_active.load() > 0) {
            break;
        }
        usleep(BATCH_PAUSE_US);
    }
}

void run_batch(ReclaimLine& line, RcuHead* batch) {
    running_callbacks = true;
    while (RcuHead* head = ReclaimQueue::pop(batch)) {
        head->rcu_func(head);
        line.outstanding.fetch_sub(1);
    }
    running_callbacks = false;
    zova_event_set(&line.progress);
}

[[noreturn]] void call_rcu_thread_run(ReclaimLine& line) {
    rcu_register_thread();
    reclaiming_line = &line;
    for (;;) {
        wait_for_batch(line);
        line.queued_count.store(0);
        RcuHead* batch = line.queue.take_oldest_first();
        rcu_wait_grace_period();
        if (line.big_lock) {
            BigLockGuard big_lock;
            run_batch(line, batch);
        } else {
            run_batch(line, batch);
        }
    }
}

// The reclaim threads start with the first reclaim queued, so that a process that forks early in its life, as a
// daemon does, forks while it has a single thread: a lock that another thread held at the fork would stay held in the
// child for ever.
constinit ZovaMutex reclaim_threads_lock;
constinit std::atomic<bool> reclaim_threads_started{false};

void start_reclaim_threads() {
    LockGuard guard(reclaim_threads_lock);
    if (reclaim_threads_started.load(std::memory_order_relaxed)) {
        return;
    }
    zova_thread_create(
        nullptr, "call_rcu", [] { call_rcu_thread_run(locked_line); }, ZOVA_THREAD_DETACHED);
    zova_thread_create(
        nullptr, "call_rcu_nolock", [] { call_rcu_thread_run(unlocked_line); }, ZOVA_THREAD_DETACHED);
    reclaim_threads_started.store(true, std::memory_order_release);
}

void start_reclaim_threads_if_needed() {
    if (!reclaim_threads_started.load(std::memory_order_acquire)) {
        start_reclaim_threads();
    }
}

void rcu_setup() {
    reclaim_threads_started.store(false, std::memory_order_relaxed);
    if (reclaim_queue.peek() || unlocked_reclaim_queue.peek()) {
        start_reclaim_threads();
    }
    rcu_register_thread();
}

void before_fork() {
    if (fork_handling) {
        reclaim_threads_lock.lock();
        rcu_gp_lock.lock();
        rcu_readers_lock.lock();
    }
}

void after_fork_in_parent() {
    if (fork_handling) {
        rcu_readers_lock.unlock();
        rcu_gp_lock.unlock();
        reclaim_threads_lock.unlock();
    }
}

/// Only the forking thread lives on in the child.
void after_fork_in_child() {
    if (fork_handling) {
        while (registry.pop_front()) {
        }
        after_fork_in_parent();
        rcu_setup();
    }
}

[[gnu::constructor]] void rcu_start() {
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    rcu_setup();
}

}  // namespace

RcuReader* get_ptr_rcu_reader() { return &this_thread; }

void rcu_report_quiescent(RcuReader* reader) {
    reader->waiting.store(false, std::memory_order_relaxed);
    zova_event_set(&rcu_quiescent_event);
}

void rcu_register_thread() {
    assert(get_ptr_rcu_reader()->ctr == 0);
    LockGuard guard(rcu_readers_lock);
    registry.push_front(&this_thread);
}

void rcu_unregister_thread() {
    LockGuard guard(rcu_readers_lock);
    registry.remove(&this_thread);
}

void rcu_add_force_notifier(RcuForceNotifier* notifier) {
    LockGuard guard(rcu_readers_lock);
    this_thread.force_notifiers.push_front(notifier);
}

void rcu_remove_force_notifier(RcuForceNotifier* notifier) {
    LockGuard guard(rcu_readers_lock);
    this_thread.force_notifiers.remove(notifier);
}

void rcu_wait_grace_period() {
    LockGuard one_at_a_time(rcu_gp_lock);
    full_barrier();
    LockGuard guard(rcu_readers_lock);
    if (registry.empty()) {
        return;
    }
    rcu_gp_counter.fetch_add(2);
    for (ThreadRecord* reader : registry) {
        reader->awaited = true;
    }
    // A drain waits for this grace period, and its readers are asked at once.
    int asks = 0;
    for (bool force = rcu_drains_active.load() > 0;;) {
        zova_event_reset(&rcu_quiescent_event);
        if (!readers_remain(force)) {
            grace_period_held_up.store(false);
            return;
        }
        UnlockGuard unlocked(rcu_readers_lock);
        const bool timed_out = !zova_event_timedwait(&rcu_quiescent_event, FORCE_AFTER_MS);
        force = timed_out || rcu_drains_active.load() > 0;
        if (timed_out && ++asks == STALLED_AFTER_ASKS) {
            grace_period_held_up.store(true);
            zova_event_set(&unlocked_line.progress);
        }
    }
}

namespace {

/// Whether a reader that a grace period waits for, or will, waits for the big lock that the caller holds.
bool reader_awaits_our_big_lock() {
    if (!zova_mutex_iothread_locked()) {
        return false;
    }
    LockGuard guard(rcu_readers_lock);
    for (ThreadRecord* reader : registry) {
        if (reader->awaiting_big_lock.load() && reader->ctr.load() != 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

void rcu_awaiting_big_lock(bool awaiting) { this_thread.awaiting_big_lock.store(awaiting); }

void rcu_unlocked_keep_up() {
    ReclaimLine& line = unlocked_line;
    // A thread inside a section would wait for itself, and the line's own thread for its own callbacks.
    if (line.outstanding.load() < RCU_UNLOCKED_BACKLOG_LIMIT || get_ptr_rcu_reader()->depth != 0 ||
        reclaiming_line == &line) {
        return;
    }
    // Half of the limit, so that a writer that goes on making them waits once for many. A reader that waits for
    // the caller's big lock is looked for again each time the grace period asks its readers to leave.
    while (line.outstanding.load() > RCU_UNLOCKED_BACKLOG_LIMIT / 2 && !grace_period_held_up.load() &&
           !reader_awaits_our_big_lock()) {
        zova_event_reset(&line.progress);
        if (line.outstanding.load() <= RCU_UNLOCKED_BACKLOG_LIMIT / 2 || grace_period_held_up.load()) {
            break;
        }
        zova_event_timedwait(&line.progress, FORCE_AFTER_MS);
    }
}

namespace {

void enqueue(ReclaimLine& line, RcuHead* head, void (*func)(RcuHead*)) {
    head->rcu_func = func;
    line.outstanding.fetch_add(1);
    line.queue.push(head);
    line.queued_count.fetch_add(1);
    zova_event_set(&line.ready);
    start_reclaim_threads_if_needed();
}

/// Queued by a drain. Its first run is in some batch; it then queues itself again, so that its second run, which
/// wakes the drain, comes only once that whole batch has run and has counted what its callbacks queued.
struct DrainMark : RcuHead {
    ZovaSem done;
    ReclaimLine* line = nullptr;
    bool queued_again = false;
};

void drain_mark_run(RcuHead* head) {
    auto* mark = static_cast<DrainMark*>(head);
    if (!std::exchange(mark->queued_again, true)) {
        enqueue(*mark->line, mark, drain_mark_run);
    } else {
        zova_sem_post(&mark->done);
    }
}

void count_if_from_callback() {
    if (running_callbacks) {
        rcu_queued_by_callbacks.fetch_add(1);
    }
}

}  // namespace

void call_rcu_enqueue(RcuHead* head, void (*func)(RcuHead*)) {
    count_if_from_callback();
    enqueue(locked_line, head, func);
}

void call_rcu_unlocked_enqueue(RcuHead* head, void (*func)(RcuHead*)) {
    count_if_from_callback();
    enqueue(unlocked_line, head, func);
}

namespace {

struct Deferred : RcuHead {
    Closure<void()> reclaim;
};

void run_deferred(RcuHead* head) { std::unique_ptr<Deferred>(static_cast<Deferred*>(head))->reclaim(); }

}  // namespace

void call_rcu(Closure<void()> reclaim) { call_rcu_enqueue(new Deferred{{}, std::move(reclaim)}, run_deferred); }

void call_rcu_unlocked(Closure<void()> reclaim) {
    call_rcu_unlocked_enqueue(new Deferred{{}, std::move(reclaim)}, run_deferred);
}

void rcu_drain_callbacks() {
    BigUnlockGuard unlocked;
    rcu_drains_active.fetch_add(1);
    // Until a round passes in which no callback queued another: those run in a later batch than the mark's first
    // run, and before the next round's.
    for (uint64_t before = rcu_queued_by_callbacks.load();;) {
        DrainMark unlocked_mark;
        DrainMark mark;
        unlocked_mark.line = &unlocked_line;
        mark.line = &locked_line;
        // A grace period that is already waiting must look again, to force its readers out.
        zova_event_set(&rcu_quiescent_event);
        enqueue(unlocked_line, &unlocked_mark, drain_mark_run);
        enqueue(locked_line, &mark, drain_mark_run);
        zova_sem_wait(&unlocked_mark.done);
        zova_sem_wait(&mark.done);
        const uint64_t after = rcu_queued_by_callbacks.load();
        if (after == before) {
            break;
        }
        before = after;
    }
    rcu_drains_active.fetch_sub(1);
}

void rcu_fork_handling_disable() { fork_handling = false; }

void rcu_fork_handling_enable() { fork_handling = true; }

}  // namespace zova
