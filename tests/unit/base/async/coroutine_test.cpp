// Coroutines, their locks and their sleeps.

#include "base/async/coroutine.h"

#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include "base/async/aio_wait.h"
#include "base/async/co_lock.h"
#include "base/async/co_sleep.h"
#include "base/async/thread_pool.h"
#include "loop_fixture.h"

namespace zova {
namespace {

// These tests start coroutines that run at once until they first yield or wait, then wake them and
// check what they did, mostly through the order of letters in a shared log. The later ones put the
// mutex, the reader-writer lock, the counted resource and the timeout between the coroutines. Two
// tests also use other threads: one to confine the switching, one to move coroutines between event
// loops.
struct Coroutine : MainLoopTest {
    static ZovaCoroutine* start(Closure<void()> body) {
        ZovaCoroutine* co = zova_coroutine_new(std::move(body));
        zova_coroutine_run(co);
        return co;
    }

    std::string log;
};

TEST_F(Coroutine, WokenOnesRunDepthFirstAfterTheWaker) {
    const auto sleeper = [this](char name, ZovaCoroutine* wakes = nullptr) {
        // The captures are copies because the parameters are gone by the time the coroutine
        // resumes.
        return start([=, this] {
            zova_coroutine_yield();
            if (wakes) {
                aio_co_resume(wakes);
            }
            log += name;
        });
    };
    ZovaCoroutine* b = sleeper('b', sleeper('d'));
    ZovaCoroutine* c = sleeper('c');
    start([&] {
        aio_co_resume(b);
        aio_co_resume(c);
        log += 'a';
    });
    // b and c are queued while the waker runs, so 'a' comes first. b then wakes d, which runs
    // before c although c was queued earlier.
    EXPECT_EQ(log, "abdc");
    EXPECT_FALSE(zova_in_coroutine());
}

TEST_F(Coroutine, MisuseAborts) {
    EXPECT_DEATH(zova_coroutine_yield(), "yielding to no one");
    EXPECT_DEATH(start([] { zova_coroutine_run(zova_coroutine_self()); }), "re-entered recursively");
    // The sleep has already arranged its own wake-up, so entering the coroutine by hand would
    // resume it twice.
    EXPECT_DEATH(zova_coroutine_run(start([] { zova_co_sleep_ns(ZovaClockType::Virtual, 1); })),
                 "already scheduled in 'zova_co_sleep_ns'");
}

TEST_F(Coroutine, SwitchingMakesNoSystemCall) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizer makes calls of its own";
#endif
    // In strict mode nearly any system call ends the thread.
    bool survived = false;
    bool confined = false;
    const auto body = [&] {
        // Created before the confinement, since setting up a coroutine may itself need system
        // calls.
        ZovaCoroutine* co = start([] {
            for (;;) {
                zova_coroutine_yield();
            }
        });
        confined = prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT) == 0;
        for (int i = 0; i < 100; ++i) {
            zova_coroutine_run(co);
        }
        survived = true;
        // Strict mode permits the plain exit call, which ends this thread alone; returning
        // normally could make calls that it forbids.
        syscall(SYS_exit, 0);
    };
    ZovaThread thread;
    zova_thread_create(&thread, "confined", body, ZOVA_THREAD_JOINABLE);
    zova_thread_join(&thread);
    if (!confined) {
        GTEST_SKIP() << "strict seccomp is not available";
    }
    EXPECT_TRUE(survived);
}

TEST_F(Coroutine, MutexExcludesCoroutinesThatMoveBetweenThreads) {
    constexpr int COROUTINES = 200;
    constexpr int ROUNDS = 20;
    LoopThread threads[3];
    ZovaCoMutex mutex;
    int counter = 0;
    std::atomic<int> running = COROUTINES;
    for (int i = 0; i < COROUTINES; ++i) {
        start([&, i] {
            for (int round = 0; round < ROUNDS; ++round) {
                const LoopThread& target = threads[(i + round) % 3];
                aio_co_move_self(target.ctx());
                EXPECT_EQ(zova_get_current_aio_context(), target.ctx());
                LockGuard guard(mutex);
                const int seen = counter;
                if (round % 7 == 0) {
                    // In rounds 0, 7 and 14 the coroutine may change threads while it holds the
                    // mutex, between reading the counter and writing it. If another got in
                    // meanwhile, an increment would be lost and the total would miss 4000.
                    aio_co_move_self(threads[i % 3].ctx());
                }
                counter = seen + 1;
            }
            --running;
            // The count must drop before the wake-up, or the waiter could check its condition too
            // early and sleep on.
            aio_wait_wake_waiters();
        });
    }
    aio_wait_while(nullptr, [&] { return running > 0; });
    EXPECT_EQ(counter, COROUTINES * ROUNDS);
}

TEST_F(Coroutine, ReadersDoNotOvertakeAWaitingWriter) {
    ZovaCoRwlock lock;
    ZovaCoroutine* first = start([&] {
        CoReadGuard guard(lock);
        zova_coroutine_yield();
        zova_co_rwlock_upgrade(&lock);
        log += 'U';
    });
    start([&] {
        CoWriteGuard guard(lock);
        log += 'W';
        zova_co_rwlock_downgrade(&lock);
    });
    for (char name : {'1', '2'}) {
        start([&, name] {
            CoReadGuard guard(lock);
            log += name;
        });
    }
    EXPECT_EQ(log, "");
    zova_coroutine_run(first);
    // The upgrade queues behind the waiting writer and both readers. The writer goes first, its
    // downgrade admits the readers, and the upgrade succeeds once they have left.
    EXPECT_EQ(log, "W12U");
}

TEST_F(Coroutine, SharedResourceWaitsUntilThereIsEnough) {
    SharedResource resource(10);
    start([&] { co_get_from_shres(&resource, 8); });
    start([&] {
        co_get_from_shres(&resource, 5);
        log += "got";
    });
    // 2 units were left of 10, so this makes 4, still short of 5. The next 6 make 10, and the
    // waiter takes its 5.
    co_put_to_shres(&resource, 2);
    EXPECT_EQ(log, "");
    co_put_to_shres(&resource, 6);
    EXPECT_EQ(log, "got");
    co_put_to_shres(&resource, 5);
}

TEST_F(Coroutine, TimeoutAbandonsAndLaterCleansUp) {
    ZovaCoSleep stuck;
    start([&] {
        const auto cleanup = [&] { log += 'c'; };
        const auto quick = [] {
            EXPECT_EQ(thread_pool_submit_co(aio_context_thread_pool(zova_get_aio_context()), [] { return 5; }), 5);
        };
        EXPECT_EQ(zova_co_run_with_timeout(quick, UINT64_MAX, cleanup), 0);
        // The sleep outlives its timeout, so the cleanup waits until the sleep is woken below. The
        // second wake-up must change nothing.
        EXPECT_EQ(zova_co_run_with_timeout({zova_co_sleep, &stuck}, SCALE_MS, cleanup), -ETIMEDOUT);
        log += 't';
    });
    run_until([&] { return !log.empty(); });
    zova_co_sleep_wake(&stuck);
    zova_co_sleep_wake(&stuck);
    EXPECT_EQ(log, "tc");
}

}  // namespace
}  // namespace zova
