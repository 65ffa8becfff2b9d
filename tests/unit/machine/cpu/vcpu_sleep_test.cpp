// A vCPU's thread that sleeps while it is idle, and work that a thread without the global lock queues for it in the
// moment between its finding itself idle and its sleep.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "base/async/big_lock.h"
#include "base/async/mutex.h"
#include "base/async/thread.h"
#include "base/zom/object.h"
#include "machine/cpu/cpu.h"
#include "machine/cpu/cpu_list.h"
#include "machine/cpu/cpu_work.h"
#include "machine/cpu/vcpu.h"

namespace zova {
namespace {

std::mutex done_mutex;
std::condition_variable done_cond;
bool work_ran = false;
bool queued = false;  // only on the vCPU's thread

void stopped_vcpu_thread(CPU* cpu) {
    BigLockGuard locked;
    vcpu_thread_signal_created(cpu);
    do {
        vcpu_wait_io_event(cpu);
    } while (!cpu->unplug_request);
}

// On the vCPU's thread, with the global lock held: the first time, another thread queues the work and has kicked
// the vCPU before this returns.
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

TEST(VcpuSleep, WorkQueuedBetweenTheIdleCheckAndTheSleepRuns) {
    // The thread starts with every signal blocked, so the kick's signal stays pending: only the halt condition can
    // wake it.
    vcpu_sleep_hooks.before_sleep = queue_from_another_thread;

    CPU* cpu;
    {
        BigLockGuard locked;
        cpu = static_cast<CPU*>(object_new("cortex-a57-arm-cpu"));
        cpu_list_add(cpu);
        cpu->stopped = true;  // idle until something is queued
        vcpu_thread_create(cpu, "CPU 0/sleep", stopped_vcpu_thread);
    }
    bool ran;
    {
        std::unique_lock locked(done_mutex);
        ran = done_cond.wait_for(locked, std::chrono::seconds(20), [] { return work_ran; });
    }
    EXPECT_TRUE(ran) << "the vCPU sleeps with work queued";

    {
        BigLockGuard locked;
        vcpu_remove_sync(cpu);  // the kick of a failed run wakes it too
        cpu_list_remove(cpu);
    }
    vcpu_sleep_hooks = {};
    delete cpu->thread;
    delete cpu->halt_cv;
    delete cpu->halt_mutex;
    cpu->thread = nullptr;
    object_unref(cpu);
}

}  // namespace
}  // namespace zova
