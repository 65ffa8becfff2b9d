// Bottom halves, descriptor handlers, timers, the thread pool and the main loop.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "base/async/aio_internal.h"
#include "base/async/aio_wait.h"
#include "base/async/loop_hooks.h"
#include "base/async/thread_pool.h"
#include "base/async/timer.h"
#include "base/util/format.h"
#include "base/util/reentrancy_guard.h"
#include "base/util/scope_guard.h"
#include "base/util/unique_fd.h"
#include "loop_fixture.h"
#include "tests/unit/support/trace_capture.h"

namespace zova {
namespace {

struct EventLoop : MainLoopTest {
    // The limits of the pool are the main context's, whose pool every later test of the process shares: with one
    // worker left to it, a later test that holds one request in a worker while another is served would wait for ever.
    ~EventLoop() override {
        EXPECT_TRUE(aio_context_set_thread_pool_params(ctx, pool_limits.first, pool_limits.second, nullptr));
    }

    Callback<void()> note(char letter) {
        return [this, letter] { log += letter; };
    }

    AioContext* ctx = zova_get_aio_context();
    const std::pair<int, int> pool_limits{ctx->thread_pool_min, ctx->thread_pool_max};
    std::string log;
};

TEST_F(EventLoop, BottomHalvesRunOnceNewestFirst) {
    BottomHalfPtr a = aio_bh_create(ctx, note('a'), "a");
    BottomHalfPtr b = aio_bh_create(ctx, note('b'), "b");
    BottomHalfPtr cancelled = aio_bh_create(ctx, note('c'), "c");
    BottomHalfPtr deleted = aio_bh_create(ctx, note('d'), "d");
    for (const auto* bh : {&a, &b, &a, &cancelled, &deleted}) {
        bh_schedule(*bh);
    }
    bh_cancel(cancelled);
    deleted.reset();
    EXPECT_TRUE(aio_poll(ctx, false));
    EXPECT_FALSE(aio_poll(ctx, false));
    EXPECT_EQ(log, "ba");
}

TEST_F(EventLoop, NestedRunFinishesOlderBottomHalvesFirst) {
    MemReentrancyGuard guard;
    BottomHalfPtr outer;
    const auto nest = [&] {
        log += guard.engaged ? '(' : '?';
        outer.reset();
        aio_bh_schedule_once(ctx, note('n'), "newer");
        aio_poll(ctx, false);
        log += ')';
    };
    outer = aio_bh_create(ctx, nest, "outer", &guard);
    aio_bh_schedule_once(ctx, note('o'), "older");
    bh_schedule(outer);
    aio_poll(ctx, false);
    EXPECT_EQ(log, "(on)");
    EXPECT_FALSE(guard.engaged);
}

TEST_F(EventLoop, LeakedBottomHalfAborts) {
    EXPECT_DEATH(aio_bh_schedule_once(
                     aio_context_new(&error_abort).get(), [] {}, "x"),
                 "BH 'x' leaked");
}

TEST_F(EventLoop, HandlerMayRemoveItself) {
    EventNotifier notifier;
    ASSERT_EQ(event_notifier_init(&notifier, true), 0);
    const int fd = event_notifier_fd(&notifier);
    const auto read = [this, fd] {
        log += 'r';
        aio_context_set_fd_handler(ctx, fd, {});
    };
    aio_context_set_fd_handler(ctx, fd, {.read = read, .write = note('w')});
    EXPECT_TRUE(aio_poll(ctx, true));
    EXPECT_FALSE(aio_poll(ctx, false));
    EXPECT_EQ(log, "r");
}

/// A socket shut down while its peer reads nothing reports only a hang-up, never that it can be written: whoever
/// waits to write on it must still be told, and learn of the end by writing, or it waits for ever while the poll
/// returns at once.
TEST_F(EventLoop, AHangUpWakesAWriterOfAFullSocket) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends), 0);
    const UniqueFd writer(ends[0]);
    const UniqueFd reader(ends[1]);
    const std::string chunk(65536, 'x');
    while (write(writer.get(), chunk.data(), chunk.size()) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
    ASSERT_EQ(shutdown(writer.get(), SHUT_RDWR), 0);
    aio_context_set_fd_handler(ctx, writer.get(), {.write = note('w')});
    EXPECT_TRUE(aio_poll(ctx, false));
    aio_context_set_fd_handler(ctx, writer.get(), {});
    EXPECT_EQ(log, "w");
}

TEST_F(EventLoop, ManyDescriptorsUseEpollAndStillHonourExternal) {
    std::deque<EventNotifier> notifiers(70);
    for (EventNotifier& notifier : notifiers) {
        ASSERT_EQ(event_notifier_init(&notifier, false), 0);
        const auto read = [this, &notifier] { log += event_notifier_drain(&notifier) ? 'r' : '?'; };
        aio_context_set_event_notifier(ctx, &notifier, {.read = read, .is_external = true});
    }
    event_notifier_signal(&notifiers[3]);
    EXPECT_TRUE(aio_poll(ctx, true));
    EXPECT_NE(ctx->fdmon_ops, &fdmon_poll_ops);

    aio_disable_external(ctx);
    event_notifier_signal(&notifiers[69]);
    EXPECT_FALSE(aio_poll(ctx, false));
    aio_enable_external(ctx);
    EXPECT_TRUE(aio_poll(ctx, true));

    for (EventNotifier& notifier : notifiers) {
        aio_context_set_event_notifier(ctx, &notifier, {});
        event_notifier_signal(&notifier);
    }
    EXPECT_FALSE(aio_poll(ctx, false));
    EXPECT_EQ(log, "rr");
}

TEST_F(EventLoop, BusyPollingFindsWorkThatSignalsNoDescriptor) {
    EventNotifier notifier;
    ASSERT_EQ(event_notifier_init(&notifier, true), 0);
    int polls_until_work = 3;
    bool drained = false;
    aio_context_set_polling(ctx, NANOSECONDS_PER_SECOND, 0, 0);
    aio_context_set_event_notifier(ctx, &notifier,
                                   {.read =
                                        [&] {
                                            event_notifier_drain(&notifier);
                                            drained = true;
                                        },
                                    .poll = [&] { return --polls_until_work == 0; },
                                    .poll_ready = note('p')});
    aio_context_set_event_notifier_poll(ctx, &notifier, note('['), note(']'));
    // As below: the handler is polled from its own first event, which other work of the context may precede.
    while (!drained) {
        aio_poll(ctx, true);
    }
    EXPECT_GT(ctx->poll_ns, 0);

    ctx->poll_ns = NANOSECONDS_PER_SECOND;
    EXPECT_TRUE(aio_poll(ctx, true));
    main_loop_wait(true);
    EXPECT_EQ(log, "[p]");
    aio_context_set_event_notifier(ctx, &notifier, {});
    aio_context_set_polling(ctx, 0, 0, 0);
}

// The polling of a context is traced: each handler as it joins, each round with its budget and its outcome, and
// the budget as it grows after a wait that polling could have covered.
TEST_F(EventLoop, BusyPollingIsTraced) {
    EventNotifier notifier;
    ASSERT_EQ(event_notifier_init(&notifier, true), 0);
    int polls_until_work = 3;
    bool drained = false;
    aio_context_set_polling(ctx, NANOSECONDS_PER_SECOND, 0, 0);
    TraceCapture trace("*poll*");
    aio_context_set_event_notifier(ctx, &notifier,
                                   {.read =
                                        [&] {
                                            event_notifier_drain(&notifier);
                                            drained = true;
                                        },
                                    .poll = [&] { return --polls_until_work == 0; },
                                    .poll_ready = note('p')});
    // The handler joins the polled ones at its first event. Other work of the main context (what an earlier case
    // left scheduled) can be the progress of a round before that.
    while (!drained) {
        aio_poll(ctx, true);
    }
    // The first wait blocked without polling; with a budget the handler is polled until it finds work.
    ctx->poll_ns = NANOSECONDS_PER_SECOND;
    polls_until_work = 2;
    EXPECT_TRUE(aio_poll(ctx, true));
    const std::string text = trace.take();
    const std::string context = string_printf("ctx %p", static_cast<void*>(ctx));
    EXPECT_NE(text.find("poll_add " + context + " node 0x"), std::string::npos) << text;
    EXPECT_NE(text.find("run_poll_handlers_begin " + context + " max_ns 1000000000 timeout "), std::string::npos)
        << text;
    EXPECT_NE(text.find("run_poll_handlers_end " + context + " progress 1 new timeout "), std::string::npos) << text;
    EXPECT_NE(text.find("poll_grow " + context + " old 0 new "), std::string::npos) << text;
    aio_context_set_event_notifier(ctx, &notifier, {});
    aio_context_set_polling(ctx, 0, 0, 0);
    main_loop_wait(true);
}

TEST_F(EventLoop, TimersFireInOrderOfExpiryThenOfArming) {
    // The clock starts at zero in each run of the case, not only the first.
    static int64_t now;
    now = 0;
    ScopeGuard restore([hooks = cpu_clock_hooks] { cpu_clock_hooks = hooks; });
    cpu_clock_hooks.virtual_clock_ns = [] { return now; };
    Timer timers[4];
    for (int i = 0; i < 4; ++i) {
        timer_setup(&timers[i], nullptr, ZovaClockType::Virtual, SCALE_US, i == 2 ? TIMER_ATTR_EXTERNAL : 0,
                    note('a' + i));
    }
    timer_arm(&timers[1], 5);
    timer_arm(&timers[0], 5);
    timer_arm_earlier(&timers[0], 9);
    timer_arm(&timers[2], 9);
    timer_arm_earlier(&timers[2], 2);
    timer_arm(&timers[3], INT64_MAX / 2);

    zova_clock_enable(ZovaClockType::Virtual, false);
    EXPECT_EQ(zova_clock_deadline_all_ns(ZovaClockType::Virtual, TIMER_ATTR_ALL), -1);
    zova_clock_enable(ZovaClockType::Virtual, true);
    EXPECT_EQ(zova_clock_deadline_all_ns(ZovaClockType::Virtual, TIMER_ATTR_ALL), 2000);
    EXPECT_EQ(zova_clock_deadline_all_ns(ZovaClockType::Virtual, 0), 5000);

    now = 5000;
    EXPECT_TRUE(zova_clock_run_all_expired());
    EXPECT_EQ(log, "cba");
    EXPECT_FALSE(timer_pending(&timers[0]));
    EXPECT_TRUE(timer_pending(&timers[3]));
}

TEST_F(EventLoop, IdleMainLoopSleepsUntilItsTimer) {
    Timer timer;
    timer_setup(&timer, ZovaClockType::Realtime, SCALE_MS, note('t'));
    timer_arm(&timer, zova_clock_now_ms(ZovaClockType::Realtime) + 30);
    int passes = 0;
    run_until([&] { return ++passes, !log.empty(); });
    EXPECT_LE(passes, 5);
}

// A thread that owns GLib's default context is the one to run its sources, the main context's among them: until it
// lets go, the main loop's passes run none of them, and each still returns.
TEST_F(EventLoop, APassRunsNothingWhileAnotherThreadOwnsGlibsContext) {
    std::mutex mutex;
    std::condition_variable changed;
    bool owned = false;
    bool let_go = false;
    std::thread owner([&] {
        GMainContext* context = g_main_context_default();
        const bool acquired = g_main_context_acquire(context);
        EXPECT_TRUE(acquired);
        std::unique_lock locked(mutex);
        owned = true;
        changed.notify_all();
        changed.wait(locked, [&] { return let_go; });
        if (acquired) {
            g_main_context_release(context);
        }
    });
    {
        std::unique_lock locked(mutex);
        changed.wait(locked, [&] { return owned; });
    }

    BottomHalfPtr bh = aio_bh_create(ctx, note('b'), "b");
    bh_schedule(bh);
    main_loop_wait(true);
    EXPECT_EQ(log, "");
    if (log.empty()) {
        main_loop_wait(false);  // nothing of its own is ready, and it returns all the same
        EXPECT_EQ(log, "");
    }

    {
        const std::lock_guard locked(mutex);
        let_go = true;
        changed.notify_all();
    }
    owner.join();
    run_until([&] { return !log.empty(); });
    EXPECT_EQ(log, "b");
}

TEST_F(EventLoop, SignalHandlersRunFromTheMainLoop) {
    // Nothing received at the start of each run of the case, not only the first.
    static int received;
    received = 0;
    signal(SIGALRM, [](int number) { received = number; });
    kill(getpid(), SIGALRM);
    EXPECT_EQ(received, 0);
    run_until([] { return received == SIGALRM; });
    signal(SIGALRM, SIG_DFL);
}

TEST_F(EventLoop, NoWakeUpBetweenThreadsIsLost) {
    LoopThread other;
    int round_trips = 0;
    AioContextGuard guard(other.ctx());
    for (int i = 0; i < 500; ++i) {
        aio_wait_bh_oneshot(other.ctx(), [&] { round_trips += other.is_current(); });
    }
    EXPECT_EQ(round_trips, 500);
}

// A thread that holds the big lock runs the main context, as a vCPU does that waits for a request of its own, while
// the main loop thread sleeps in GLib's poll with the lock released. A bottom half scheduled after that thread ran
// its bottom halves signals the context's notifier for the sleeper, and the same pass then drains the notifier: the
// wake-up must still reach the main loop thread. The second thread runs in that window, after the main loop
// thread has let go of the lock and before its poll, from the hook that stands there.
TEST_F(EventLoop, AWakeUpThatAnotherHolderOfTheBigLockDrainsStillWakesTheMainLoop) {
    // A descriptor that only the host can tell about makes every pass of the context poll, so the second thread's
    // pass finds the notifier signalled and drains it.
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    const UniqueFd read_end(ends[0]), write_end(ends[1]);
    aio_context_set_fd_handler(ctx, read_end.get(), {.read = [] {}});

    static struct {
        AioContext* ctx;
        BottomHalf* late;
        int64_t deadline_ms;
        bool done, woken, ran, ran_at_deadline;
    } s;
    BottomHalfPtr late = aio_bh_create(
        ctx,
        [] {
            s.ran = true;
            s.ran_at_deadline = zova_clock_now_ms(ZovaClockType::Realtime) >= s.deadline_ms;
        },
        "late");
    s = {.ctx = ctx, .late = late.get()};
    // Bounds the sleep where the wake-up is lost; only then does the test wait for it.
    s.deadline_ms = zova_clock_now_ms(ZovaClockType::Realtime) + 10'000;
    Timer deadline;
    timer_setup(&deadline, ZovaClockType::Realtime, SCALE_MS, [] {});
    timer_arm(&deadline, s.deadline_ms);

    const auto hooks = replay_loop_hooks;
    ScopeGuard restore([&] {
        replay_loop_hooks = hooks;
        aio_context_set_fd_handler(ctx, read_end.get(), {});
    });
    // In the first pass that is going to sleep.
    replay_loop_hooks.mutex_unlock = [] {
        if (s.done || !(s.ctx->notify_me.load() & AioContext::IN_GLIB_POLL)) {
            return;
        }
        s.done = true;
        aio_bh_schedule_once(
            s.ctx, [] { bh_schedule(s.late); }, "early");
        ZovaThread holder;
        zova_thread_create(
            &holder, "holder",
            [] {
                BigLockGuard locked;
                aio_poll(s.ctx, false);
            },
            ZOVA_THREAD_JOINABLE);
        zova_thread_join(&holder);
        GPollFD notifier{.fd = event_notifier_fd(&s.ctx->notifier), .events = G_IO_IN};
        s.woken = zova_poll_ns(&notifier, 1, 0) == 1;
    };
    run_until([] { return s.ran; });
    EXPECT_TRUE(s.woken);
    EXPECT_FALSE(s.ran_at_deadline);
}

TEST_F(EventLoop, AWaitGivesUpEveryLevelOfTheContextLockItsCallerHolds) {
    // A command that holds a node's context and a graph change under it that takes it again both wait for work
    // that the context's thread runs under its lock, as a scheduled coroutine does.
    LoopThread other;
    int ran = 0;
    AioContextGuard outer(other.ctx());
    {
        AioContextGuard inner(other.ctx());
        aio_wait_bh_oneshot(other.ctx(), [&] {
            AioContextGuard guard(other.ctx());
            ran += other.is_current();
        });
    }
    EXPECT_EQ(ran, 1);
}

TEST_F(EventLoop, ThreadPoolKeepsToItsLimitAndCancelsQueuedRequests) {
    EXPECT_FALSE(aio_context_set_thread_pool_params(ctx, 4, 2, nullptr));
    ASSERT_TRUE(aio_context_set_thread_pool_params(ctx, 0, 2, nullptr));
    ThreadPool* pool = thread_pool_create(ctx);
    ZovaSem release;
    std::atomic<int> started = 0;
    std::vector<int> results;
    const auto work = [&] {
        ++started;
        main_loop_wakeup();
        zova_sem_wait(&release);
        return 7;
    };
    Aiocb* requests[3];
    for (Aiocb*& request : requests) {
        request = thread_pool_submit(pool, work, [&](int ret) { results.push_back(ret); });
    }
    run_until([&] { return started == 2; });
    for (Aiocb* request : requests) {
        request->info->cancel_async(request);
    }
    run_until([&] { return results.size() == 1; });
    zova_sem_post(&release);
    zova_sem_post(&release);
    run_until([&] { return results.size() == 3; });
    EXPECT_EQ(results, (std::vector{-ECANCELED, 7, 7}));
    thread_pool_free(pool);
}

// The worker is held where it has let go of the pool until the pool is freed; under the address sanitizer a
// worker that still signals one of the pool's conditions then is a use after free.
TEST_F(EventLoop, AWorkerThatLeavesTouchesNoPoolThatMayBeFreed) {
    ASSERT_TRUE(aio_context_set_thread_pool_params(ctx, 0, 1, nullptr));
    ThreadPool* pool = thread_pool_create(ctx);
    int result = 0;
    thread_pool_submit(
        pool, [] { return 3; }, [&](int ret) { result = ret; });
    run_until([&] { return result == 3; });

    static ThreadPool* held;
    static ZovaSem freed, ended;
    held = pool;
    thread_pool_test_hooks.worker_left = [](ThreadPool* left) {
        if (left == held) {
            zova_thread_at_exit_add([] { zova_sem_post(&ended); });
            zova_sem_wait(&freed);
        }
    };
    ScopeGuard restore([] { thread_pool_test_hooks = {}; });
    thread_pool_free(pool);
    zova_sem_post(&freed);
    zova_sem_wait(&ended);
}

}  // namespace
}  // namespace zova
