// CPU throttling without vCPU threads: the work that the tick queues is run by hand.

#include <gtest/gtest.h>

#include "base/async/big_lock.h"
#include "base/zom/object.h"
#include "machine/cpu/cpu.h"
#include "machine/cpu/cpu_list.h"
#include "machine/cpu/cpu_throttle.h"
#include "machine/cpu/cpu_work.h"

namespace zova {
namespace {

// A vCPU whose throttling work ran after throttling was switched off is throttled again when it comes back on.
TEST(CpuThrottle, AVcpuIsThrottledAgainAfterAPauseAtZero) {
    BigLockGuard lock;
    CPU* cpu = static_cast<CPU*>(object_new("cortex-a57-arm-cpu"));
    cpu_list_add(cpu);

    cpu_throttle_set_percent(50);
    EXPECT_TRUE(cpu->throttle_queued);
    EXPECT_FALSE(cpu_work_list_empty(cpu));
    cpu_throttle_disable();
    process_queued_cpu_work(cpu);  // at 0 it sleeps for nothing
    EXPECT_FALSE(cpu->throttle_queued);

    cpu_throttle_set_percent(1);
    EXPECT_FALSE(cpu_work_list_empty(cpu)) << "the tick queues the work again";
    cpu_throttle_disable();
    process_queued_cpu_work(cpu);
    EXPECT_FALSE(cpu->throttle_queued);

    cpu_list_remove(cpu);
    object_unref(cpu);
}

}  // namespace
}  // namespace zova
