// Threads, blocking locks, the lock counter and RCU.

#include "base/async/thread.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <optional>

#include "base/async/big_lock.h"
#include "base/async/lockcnt.h"
#include "base/async/rcu.h"

namespace zova {
namespace {

template <class F>
void run_in_threads(int count, F body) {
    std::vector<ZovaThread> threads(count);
    for (int i = 0; i < count; ++i) {
        zova_thread_create(
            &threads[i], "test", [&body, i] { body(i); }, ZOVA_THREAD_JOINABLE);
    }
    for (ZovaThread& thread : threads) {
        zova_thread_join(&thread);
    }
}

TEST(Thread, HasNameMaskAffinityAndExitList) {
    zova_thread_enable_naming(true);
    std::string exits;
    run_in_threads(1, [&](int) {
        char name[16];
        pthread_getname_np(pthread_self(), name, sizeof name);
        EXPECT_STREQ(name, "test");

        sigset_t mask;
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        EXPECT_TRUE(sigismember(&mask, SIGTERM));
        EXPECT_FALSE(sigismember(&mask, SIGSEGV));

        ZovaThread self;
        zova_thread_self(&self);
        std::vector<bool> wanted(sched_getcpu() + 1);
        wanted.back() = true;
        std::vector<bool> actual;
        EXPECT_EQ(zova_thread_set_affinity(&self, wanted), 0);
        EXPECT_EQ(zova_thread_get_affinity(&self, &actual), 0);
        wanted.resize(actual.size());
        EXPECT_EQ(actual, wanted);

        zova_thread_at_exit_add([&] { exits += 'a'; });
        zova_thread_at_exit_add([&] { exits += 'b'; });
    });
    EXPECT_EQ(exits, "ba");
}

TEST(Locks, TimeOutAndRefuse) {
    ZovaSem sem(1);
    EXPECT_EQ(zova_sem_wait_timeout(&sem, 0), 0);
    EXPECT_EQ(zova_sem_wait_timeout(&sem, 0), -1);
    EXPECT_EQ(zova_sem_wait_timeout(&sem, 2), -1);

    ZovaMutex mutex;
    ZovaCond cond;
    LockGuard guard(mutex);
    EXPECT_FALSE(mutex.try_lock());
    EXPECT_FALSE(zova_cond_timedwait(&cond, &mutex, 1));

    ZovaSem full(UINT32_MAX);
    EXPECT_DEATH(zova_sem_post(&full), "zova: zova_sem_post: Invalid argument");
}

int64_t thread_cpu_ns() {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1'000'000'000 + now.tv_nsec;
}

// A thread that finds the big lock held tries again for a while and then sleeps, however long it is held, and takes
// it once it is let go.
TEST(Locks, AWaiterForTheBigLockSleepsOnceItsTriesRunOut) {
    std::atomic<bool> started = false;
    int written = 0;
    int seen = 0;
    int64_t spent_ns = 0;
    zova_mutex_lock_iothread();
    ZovaThread waiter;
    zova_thread_create(
        &waiter, "waiter",
        [&] {
            started = true;
            const int64_t before = thread_cpu_ns();
            zova_mutex_lock_iothread();
            spent_ns = thread_cpu_ns() - before;
            seen = written;
            zova_mutex_unlock_iothread();
        },
        ZOVA_THREAD_JOINABLE);
    while (!started) {
        sched_yield();
    }
    usleep(50'000);
    written = 1;
    zova_mutex_unlock_iothread();
    zova_thread_join(&waiter);
    EXPECT_EQ(seen, 1);
    EXPECT_LT(spent_ns, 10'000'000);
}

TEST(Lockcnt, OnlyTheLastVisitorGetsTheLock) {
    ZovaLockcnt lockcnt;
    std::atomic<int> visitors = 0;
    int locked_sections = 0;
    run_in_threads(4, [&](int) {
        for (int i = 0; i < 20'000; ++i) {
            zova_lockcnt_inc(&lockcnt);
            ++visitors;
            --visitors;
            if (zova_lockcnt_dec_if_lock(&lockcnt)) {
                ASSERT_EQ(visitors, 0);
                zova_lockcnt_inc_and_unlock(&lockcnt);
            }
            zova_lockcnt_dec(&lockcnt);
            LockGuard guard(lockcnt);
            ++locked_sections;
        }
    });
    EXPECT_EQ(locked_sections, 80'000);
    EXPECT_EQ(lockcnt.word, 0u);
}

TEST(Rcu, ReclaimsNothingThatAReaderSees) {
    struct Version : RcuHead {
        std::atomic<bool> reclaimed = false;
    };
    std::vector<Version> versions(2000);
    RcuPtr<Version> current;
    current.publish(&versions[0]);
    std::atomic<bool> writing = true;

    const auto write = [&] {
        for (size_t i = 1; i < versions.size(); ++i) {
            Version* old = current.publish(&versions[i]);
            if (i % 50 == 0) {
                rcu_wait_grace_period();
                old->reclaimed = true;
            } else {
                call_rcu_enqueue(old, [](RcuHead* head) { static_cast<Version*>(head)->reclaimed = true; });
            }
        }
        rcu_drain_callbacks();
        writing = false;
    };
    const auto read = [&] {
        RcuThreadGuard registered;
        while (writing) {
            RcuReadGuard outer;
            const Version* version = current.get();
            for (int i = 0; i < 200; ++i) {
                RcuReadGuard inner;
                ASSERT_FALSE(version->reclaimed);
            }
        }
    };
    run_in_threads(3, [&](int index) { index == 2 ? write() : read(); });
    for (const Version& version : versions) {
        EXPECT_EQ(version.reclaimed, &version != current.get());
    }
}

TEST(Rcu, DrainForcesReadersOutAndRunsCallbacksInOrderUnderTheBigLock) {
    ZovaSem reading;
    ZovaSem leave;
    std::string order;
    run_in_threads(2, [&](int index) {
        if (index == 0) {
            RcuThreadGuard registered;
            RcuForceNotifier notifier{.notify = {zova_sem_post, &leave}};
            rcu_add_force_notifier(&notifier);
            {
                RcuReadGuard rcu;
                zova_sem_post(&reading);
                zova_sem_wait(&leave);
                order += 'r';
            }
            rcu_remove_force_notifier(&notifier);
        } else {
            zova_sem_wait(&reading);
            BigLockGuard big_lock;
            call_rcu([&] { order += zova_mutex_iothread_locked() ? '1' : '?'; });
            call_rcu([&] { order += '2'; });
            rcu_drain_callbacks();
        }
    });
    EXPECT_EQ(order, "r12");
}

// A vCPU that spins in guest code with interrupts masked leaves its read section only when asked: a grace period
// that nobody drains must ask it all the same.
TEST(Rcu, GracePeriodAsksAReaderThatStaysToLeave) {
    ZovaSem reading;
    ZovaSem leave;
    ZovaSem reclaimed;
    std::atomic<bool> asked = false;
    std::string order;
    run_in_threads(2, [&](int index) {
        if (index == 0) {
            RcuThreadGuard registered;
            RcuForceNotifier notifier{.notify = {zova_sem_post, &leave}};
            rcu_add_force_notifier(&notifier);
            {
                RcuReadGuard rcu;
                zova_sem_post(&reading);
                asked = zova_sem_wait_timeout(&leave, 30'000) == 0;
                order += 'r';
            }
            rcu_remove_force_notifier(&notifier);
        } else {
            zova_sem_wait(&reading);
            call_rcu([&] {
                order += 'c';
                zova_sem_post(&reclaimed);
            });
            EXPECT_EQ(zova_sem_wait_timeout(&reclaimed, 60'000), 0);
        }
    });
    EXPECT_TRUE(asked);
    EXPECT_EQ(order, "rc");
}

// A paused section holds up no grace period, and reclaims that need no big lock run while the thread that queued
// them holds it, as a device does through a long operation that a memory access started.
TEST(Rcu, APausedSectionHoldsUpNoReclaimThatNeedsNoBigLock) {
    BigLockGuard big_lock;
    RcuReadGuard rcu;
    {
        RcuReadGuard inner;
        const RcuReadPause pause;
        EXPECT_FALSE(pause.paused());
    }
    ZovaSem reclaimed;
    {
        const RcuReadPause pause;
        EXPECT_TRUE(pause.paused());
        call_rcu_unlocked([&] { zova_sem_post(&reclaimed); });
        EXPECT_EQ(zova_sem_wait_timeout(&reclaimed, 30'000), 0);
    }
    EXPECT_EQ(get_ptr_rcu_reader()->depth, 1u);
    // The loop that a long jump lands in puts back its depth, whatever the jump left.
    rcu_read_lock();
    rcu_read_lock();
    rcu_read_restart(1);
    EXPECT_EQ(get_ptr_rcu_reader()->depth, 1u);
}

// A thread that queues reclaims faster than the reclaim thread runs them, as a guest whose DMA keeps switching a
// flash makes the memory map do, holds no more than a bounded backlog, however slow that thread is.
TEST(Rcu, KeepingUpBoundsTheBacklogOfASlowReclaimThread) {
    constexpr int RECORDS = 4 * RCU_UNLOCKED_BACKLOG_LIMIT;
    std::atomic<int> ran = 0;
    int most = 0;
    for (int queued = 1; queued <= RECORDS; ++queued) {
        call_rcu_unlocked([&] {
            usleep(50);
            ran++;
        });
        rcu_unlocked_keep_up();
        most = std::max(most, queued - ran.load());
    }
    EXPECT_LE(most, RCU_UNLOCKED_BACKLOG_LIMIT);
    rcu_drain_callbacks();
    EXPECT_EQ(ran, RECORDS);
}

// A reader that stays in its section holds up the grace period: keeping up then gives up rather than wait for ever,
// whether the reader waits for something else or, as a vCPU that touches a device does, for the big lock that the
// thread which keeps up holds.
TEST(Rcu, KeepingUpGivesUpOnAGracePeriodThatAReaderHoldsUp) {
    for (const bool for_big_lock : {false, true}) {
        ZovaSem locked;
        ZovaSem reading;
        ZovaSem leave;
        std::atomic<int> ran = 0;
        bool backlog_kept = false;
        run_in_threads(2, [&](int index) {
            if (index == 0) {
                RcuThreadGuard registered;
                if (for_big_lock) {
                    zova_sem_wait(&locked);
                }
                RcuReadGuard rcu;
                zova_sem_post(&reading);
                if (for_big_lock) {
                    const BigLockGuard big_lock;
                } else {
                    zova_sem_wait(&leave);
                }
            } else {
                std::optional<BigLockGuard> big_lock;
                if (for_big_lock) {
                    big_lock.emplace();
                    zova_sem_post(&locked);
                }
                zova_sem_wait(&reading);
                for (int i = 0; i < 2 * RCU_UNLOCKED_BACKLOG_LIMIT; ++i) {
                    call_rcu_unlocked([&] { ran++; });
                }
                rcu_unlocked_keep_up();
                backlog_kept = ran == 0;
                // Given up once, it does not wait again while that grace period lasts.
                call_rcu_unlocked([&] { ran++; });
                rcu_unlocked_keep_up();
                if (!for_big_lock) {
                    zova_sem_post(&leave);
                }
            }
        });
        EXPECT_TRUE(backlog_kept) << for_big_lock;
        rcu_drain_callbacks();
        EXPECT_EQ(ran, 2 * RCU_UNLOCKED_BACKLOG_LIMIT + 1) << for_big_lock;
    }
}

// A view that loses its last user at the end of one grace period is deleted after the next: a drain waits for that
// too, however deep the chain.
TEST(Rcu, DrainWaitsForWhatCallbacksQueueInTurn) {
    std::atomic<int> depth = 0;
    call_rcu([&] {
        depth = 1;
        call_rcu([&] {
            depth = 2;
            call_rcu([&] { depth = 3; });
        });
    });
    rcu_drain_callbacks();
    EXPECT_EQ(depth, 3);
}

// The fork is made from a fresh copy of the program: after other cases, the threads they left may hold locks that
// the child would wait for.
TEST(Rcu, GoesOnInAForkedChild) {
    EXPECT_EXIT(
        {
            const pid_t child = fork();
            if (child == 0) {
                alarm(10);
                call_rcu([] { _exit(42); });
                rcu_drain_callbacks();
                _exit(1);
            }
            int status;
            waitpid(child, &status, 0);
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        },
        testing::ExitedWithCode(42), "");
}

int thread_count() {
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<int>(std::distance(begin(tasks), end(tasks)));
}

// A process that forks before it reclaims anything, as a daemon does, forks with its one thread; the reclaim threads
// start with the first reclaim, in the child as well. Looked at in a process started afresh, in which no other test
// has queued a reclaim.
TEST(RcuDeathTest, ReclaimThreadsStartWithTheFirstReclaim) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const int at_start = thread_count();
            const pid_t child = fork();
            if (child == 0) {
                const int in_child = thread_count();
                bool ran = false;
                call_rcu([&] { ran = true; });
                rcu_drain_callbacks();
                _exit(in_child == 1 && ran && thread_count() == 3 ? 0 : 1);
            }
            int status = 0;
            waitpid(child, &status, 0);
            bool ran = false;
            call_rcu([&] { ran = true; });
            rcu_drain_callbacks();
            fprintf(stderr, "threads %d, then %d; child %d\n", at_start, thread_count(), status);
            _exit(0);
        },
        testing::ExitedWithCode(0), "threads 1, then 3; child 0");
    GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
}  // namespace zova
