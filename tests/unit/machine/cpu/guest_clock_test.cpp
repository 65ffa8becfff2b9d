// What a change to the virtual clock's timers tells the vCPU whose thread runs them while instructions are counted.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/async/big_lock.h"
#include "base/async/loop_hooks.h"
#include "base/async/mutex.h"
#include "base/async/thread.h"
#include "base/zom/object.h"
#include "machine/cpu/cpu.h"
#include "machine/cpu/cpu_list.h"
#include "machine/cpu/guest_clock.h"
#include "machine/cpu/icount.h"
#include "machine/cpu/vcpu.h"

namespace zova {
namespace {

std::mutex done_mutex;
std::condition_variable done_cond;
bool checked = false;
bool kicked_between_slices = false;
bool kicked_in_slice = false;

bool kicked_by_notify(CPU* cpu, bool in_slice) {
    cpu->kick_pending = false;
    cpu->running = in_slice;
    cpu_clock_hooks.timers_notify(ZovaClockType::Virtual);
    cpu->running = false;
    return cpu->kick_pending.exchange(false);
}

void notifying_vcpu_thread(CPU* cpu) {
    BigLockGuard locked;
    vcpu_thread_signal_created(cpu);
    // The round-robin loop runs expired timers between slices, and the replay keeps one whose checkpoint the log has
    // later. A kick there would stop every slice that could reach it.
    kicked_between_slices = kicked_by_notify(cpu, false);
    kicked_in_slice = kicked_by_notify(cpu, true);
    {
        const std::lock_guard done(done_mutex);
        checked = true;
        done_cond.notify_all();
    }
    do {
        vcpu_wait_io_event(cpu);
    } while (!cpu->unplug_request);
}

TEST(GuestClock, ATimerChangeOnTheVcpuThreadKicksOnlyASliceInProgress) {
    const CpuClockHooks hooks = cpu_clock_hooks;
    const IcountMode mode = use_icount;
    guest_clock_init();
    use_icount = IcountMode::Precise;

    CPU* cpu;
    {
        BigLockGuard locked;
        cpu = static_cast<CPU*>(object_new("cortex-a57-arm-cpu"));
        cpu_list_add(cpu);
        cpu->stopped = true;
        vcpu_thread_create(cpu, "CPU 0/notify", notifying_vcpu_thread);
    }
    {
        std::unique_lock locked(done_mutex);
        ASSERT_TRUE(done_cond.wait_for(locked, std::chrono::seconds(60), [] { return checked; }));
    }
    EXPECT_FALSE(kicked_between_slices) << "the next turn would be lost for it";
    EXPECT_TRUE(kicked_in_slice) << "the slice's budget no longer knows the timer";

    {
        BigLockGuard locked;
        vcpu_remove_sync(cpu);
        cpu_list_remove(cpu);
    }
    delete cpu->thread;
    delete cpu->halt_cv;
    delete cpu->halt_mutex;
    cpu->thread = nullptr;
    object_unref(cpu);
    use_icount = mode;
    cpu_clock_hooks = hooks;
}

}  // namespace
}  // namespace zova
