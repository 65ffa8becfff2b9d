// The round-robin thread's wait for its first vCPU to be started, and work that a thread without the global lock
// queues for a vCPU in the moment between the thread's last look at its work and that wait.

#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/async/big_lock.h"
#include "base/zom/object.h"
#include "jit/exec/vcpu_threads.h"
#include "jit/tcg/context.h"
#include "machine/cpu/cpu.h"
#include "machine/cpu/cpu_list.h"
#include "machine/cpu/cpu_work.h"
#include "machine/cpu/vcpu.h"

namespace zova {
namespace {

std::mutex done_mutex;
std::condition_variable done_cond;
bool work_ran = false;
bool queued = false;  // only on the round-robin thread

// On the round-robin thread, with the global lock held: the first time, another thread queues the work and has
// kicked the vCPU before this returns.
void queue_from_another_thread(CPU* cpu) {
    if (!std::exchange(queued, true)) {
        std::thread([cpu] {
            async_run_on_cpu(cpu, [](CPU*) {
                const std::lock_guard locked(done_mutex);
                work_ran = true;
                done_cond.notify_all();
            });
        }).join();
    }
}

/// Starts the thread with a stopped vCPU, as zova_init_vcpu() leaves it until the machine runs, and exits with 0 once
/// the work has run.
[[noreturn]] void start_and_queue() {
    // The code generator takes one thread: the round-robin one.
    tcg_init(32 << 20, 0, 1);
    // The thread starts with every signal blocked, so the kick's signal stays pending: only the halt condition can
    // wake it.
    vcpu_sleep_hooks.before_sleep = queue_from_another_thread;
    {
        BigLockGuard locked;
        CPU* cpu = static_cast<CPU*>(object_new("cortex-a57-arm-cpu"));
        cpu_list_add(cpu);
        cpu->stopped = true;
        rr_start_vcpu_thread(cpu);
    }
    std::unique_lock locked(done_mutex);
    const bool ran = done_cond.wait_for(locked, std::chrono::seconds(20), [] { return work_ran; });
    fprintf(stderr, ran ? "the work ran\n" : "the work waits for the vCPU to be started\n");
    _exit(ran ? 0 : 1);
}

// The thread never ends, and it needs a code generator of its own: it runs in a process started afresh.
TEST(RoundRobinStartDeathTest, WorkQueuedBeforeTheFirstWaitRunsWhileTheVcpuIsStopped) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(start_and_queue(), testing::ExitedWithCode(0), "the work ran");
    GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
}  // namespace zova
